#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them; JSON lands in build-bench/<name>.json.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DJUKEWARDEN_BENCH=ON \
  -DJUKEWARDEN_TESTS=OFF >/dev/null
cmake --build "$root/build-bench"
export QT_QPA_PLATFORM=offscreen
for bench in bench_library bench_playback; do
  "$root/build-bench/bin/$bench" --benchmark_out="$root/build-bench/$bench.json" \
    --benchmark_out_format=json "$@"
done
