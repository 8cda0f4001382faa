#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs the tests; then builds
# again with AddressSanitizer and UndefinedBehaviorSanitizer and runs them again; then runs
# the fuzz targets for a short while. FUZZ_SECONDS=0 skips the fuzzing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

cmake -S "$root" -B "$root/build-test" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DJUKEWARDEN_WERROR=ON >/dev/null
cmake --build "$root/build-test" -j "$jobs"
ctest --test-dir "$root/build-test" --output-on-failure -j "$jobs"

cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DJUKEWARDEN_WERROR=ON \
  -DJUKEWARDEN_SANITIZE=ON >/dev/null
cmake --build "$root/build-asan" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS="fast_unwind_on_malloc=0:suppressions=$root/tests/lsan.supp" \
  ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs"

fuzz_seconds=${FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" -gt 0 ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DJUKEWARDEN_FUZZ=ON -DJUKEWARDEN_TESTS=OFF >/dev/null
  cmake --build "$root/build-fuzz" -j "$jobs"
  for target in "$root"/build-fuzz/bin/fuzz_*; do
    name=$(basename "$target")
    corpus=$(mktemp -d)
    cp "$root/fuzz/corpus/${name#fuzz_}"/* "$corpus"/ 2>/dev/null || true
    echo "fuzzing $name for ${fuzz_seconds}s"
    LSAN_OPTIONS="suppressions=$root/tests/lsan.supp" "$target" -max_total_time="$fuzz_seconds" \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$corpus" 2>&1 | tail -n 40
    rm -rf "$corpus"
  done
fi
