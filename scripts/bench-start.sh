#!/usr/bin/env bash
# Measures from outside what a host sees at start, on a generated library (100,000 tracks unless
# given): the CPU time of a fresh load (jukewarden-scan --count) against grep's over the same
# file, and, under Xvfb, the time from launch until the window is viewable (xdotool) and the
# resident memory once the songs are listed and looked for, against an empty library. Paired
# runs, three of each. Needs the Release build of scripts/bench.sh (build-bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build-bench/bin"
tracks=${1:-100000}
work=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT
"$bin/make_library" "$tracks" "$work/library.xml"
"$bin/make_library" 0 "$work/empty.xml"

# Output to a file, not /dev/null: grep stops at the first match when its output goes nowhere.
cpu() { /usr/bin/time -f "%U %S" "$@" 2>&1 >"$work/out" | tail -1 | awk '{print $1 + $2}'; }
echo "load CPU seconds, $tracks tracks: jukewarden-scan --count, grep -c -i"
for run in 1 2 3; do
  echo "  $(cpu "$bin/jukewarden-scan" --count "$work/library.xml")" \
    "$(cpu grep -c -i '<key>Track ID</key>' "$work/library.xml")"
done

Xvfb :71 -screen 0 1280x800x24 >/dev/null 2>&1 &
xvfb=$!
sleep 1
start() { # library, seconds to wait before reading the memory
  local home="$work/home" pid begin shown
  rm -rf "$home" && mkdir -p "$home/.config/Jukewarden"
  printf '[General]\nbeg=0\n' >"$home/.config/Jukewarden/Jukewarden.conf"
  begin=$(date +%s.%N)
  DISPLAY=:71 HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home" \
    JUKEWARDEN_AUDIO_SINK=fakesink "$bin/jukewarden" --library "$1" >/dev/null 2>&1 &
  pid=$!
  until DISPLAY=:71 xdotool search --onlyvisible --pid "$pid" >/dev/null 2>&1; do sleep 0.01; done
  shown=$(date +%s.%N)
  sleep "$2"
  echo "$(echo "$shown - $begin" | bc) s, $(($(awk '/VmRSS/ {print $2}' /proc/$pid/status) / 1024)) MB"
  kill "$pid" && wait "$pid" 2>/dev/null || true
}
echo "window viewable after launch, and resident memory: empty library, $tracks tracks"
for run in 1 2 3; do
  echo "  $(start "$work/empty.xml" 1) | $(start "$work/library.xml" 4)"
done
