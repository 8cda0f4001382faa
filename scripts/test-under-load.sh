#!/usr/bin/env bash
# Runs the README's test command (scripts/test.sh) RUNS times in a row (3 unless given) while a
# CPU hog keeps every core busy: one busy loop per core, at normal priority, for as long as the
# runs take. Tests that wait for conditions pass here; one that counts on an idle machine
# fails. Prints each run's result and time, and exits non-zero when any run failed.
# TEST_COMMAND replaces scripts/test.sh (say, "ctest --test-dir build-test -j2" for a quick
# look); FUZZ_SECONDS is passed on as usual.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
command=${TEST_COMMAND:-"$root/scripts/test.sh"}

hogs=()
stop_hogs() {
  for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
}
trap stop_hogs EXIT
for _ in $(seq "$(nproc)"); do
  (while :; do :; done) &
  hogs+=($!)
done
echo "test-under-load: $(nproc) busy loops running (load $(cut -d' ' -f1 /proc/loadavg))"

failed=0
for run in $(seq "$runs"); do
  start=$(date +%s)
  if bash -c "$command" >"/tmp/test-under-load.$$.$run.log" 2>&1; then
    result=passed
  else
    result=FAILED
    failed=$((failed + 1))
  fi
  echo "test-under-load: run $run of $runs $result in $(($(date +%s) - start)) s" \
    "(load $(cut -d' ' -f1 /proc/loadavg); log /tmp/test-under-load.$$.$run.log)"
  if [ "$result" = FAILED ]; then
    grep -E "FAIL!|\*\*\*Failed|Failed|Timeout" "/tmp/test-under-load.$$.$run.log" | head -n 20
  fi
done
echo "test-under-load: $((runs - failed)) of $runs runs passed"
[ "$failed" -eq 0 ]
