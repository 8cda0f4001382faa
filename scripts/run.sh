#!/usr/bin/env bash
# Installs what is missing, builds, makes the demo library and starts the jukebox on it
# with settings kept under build/, so the user's own settings are never touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJUKEWARDEN_TESTS=OFF >/dev/null
cmake --build "$build" --target jukewarden jukewarden-scan
"$root/scripts/make-demo-library.sh" "$build/demo"
# polkit reads the unlock action from its own folder only.
for policy in "$build"/dist/*.policy; do
  target="/usr/share/polkit-1/actions/$(basename "$policy")"
  if ! cmp -s "$policy" "$target"; then
    echo "run.sh: installing $target into the system: polkit reads the jukebox's unlock action" \
      "only from there, and without it a locked jukebox cannot be unlocked from its screen." >&2
    sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" install -m 644 "$policy" "$target" ||
      echo "could not install $target: a locked jukebox cannot be unlocked" >&2
  fi
done
export XDG_CONFIG_HOME="$build/demo-config"
export XDG_STATE_HOME="$build/demo-state"
conf="$XDG_CONFIG_HOME/Jukewarden/Jukewarden.conf"
if [ ! -f "$conf" ]; then
  mkdir -p "$(dirname "$conf")"
  # QSettings writes strings verbatim unless they need quoting; a path with a comma does.
  printf '[General]\npath="%s"\nplayEmpty=1\nfavoriteMusic=jazz\nbeg=0\n' \
    "$build/demo/iTunes Music Library.xml" >"$conf"
elif ! grep -q '^beg=' "$conf"; then
  # A demo made before: no donation reminder over it either.
  sed -i '/^\[General\]$/a beg=0' "$conf"
fi
exec "$build/bin/jukewarden" "$@"
