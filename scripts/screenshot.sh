#!/usr/bin/env bash
# Makes docs/screenshot.png: the jukebox locked as a kiosk, playing the demo library, in a real
# window under Xvfb, with a few songs queued from the keyboard as a guest would.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
"$root/scripts/install-deps.sh"
missing=()
for p in xdotool imagemagick; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target jukewarden
"$root/scripts/make-demo-library.sh" "$build/demo"
config=$(mktemp -d)
trap 'rm -rf "$config"' EXIT
mkdir -p "$config/Jukewarden"
printf '[General]\npath="%s"\nplayEmpty=1\nfavoriteMusic=jazz\nbeg=0\n' \
  "$build/demo/iTunes Music Library.xml" >"$config/Jukewarden/Jukewarden.conf"
mkdir -p "$root/docs"
XDG_CONFIG_HOME="$config" XDG_STATE_HOME="$config/state" JUKEWARDEN_AUDIO_SINK="fakesink sync=true" \
  xvfb-run -a -s "-screen 0 1100x700x24" bash -c '
    "$0" --lock &
    app=$!
    for i in $(seq 50); do wid=$(xdotool search --onlyvisible --name "^Jukewarden$" 2>/dev/null | head -1) && [ -n "$wid" ] && break; sleep 0.2; done
    sleep 2
    # Locked, the jukebox holds the keyboard: the keys go to it as a guest types them.
    for word in noise tempo "deep cuts"; do
      xdotool key ctrl+f
      xdotool type --delay 40 "$word"
      xdotool key Tab Down Return
      sleep 0.5
    done
    xdotool key ctrl+f ctrl+a BackSpace
    sleep 3
    import -window "$wid" "$1"
    kill $app' "$build/bin/jukewarden" "$root/docs/screenshot.png"
echo "wrote docs/screenshot.png"
