#!/usr/bin/env bash
# Makes the Debian package and proves it as a user would meet it: lintian and appstreamcli are
# clean, `apt-get install ./jukewarden_….deb` installs a jukebox that runs from /usr/bin, and
# `apt-get remove` leaves none of its files behind. Needs root (it installs on this machine);
# files the package would replace (an earlier `cmake --install` into /usr, say) are put back
# afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "check-package.sh installs the package: run it as root" >&2; exit 1; }
log=$(mktemp)
"$root/scripts/package.sh" >"$log" 2>&1 || { cat "$log"; rm -f "$log"; exit 1; }
rm -f "$log"
deb=$(ls "$root"/build-package/jukewarden_*.deb)
work=$(mktemp -d)
backup="$work/backup"
installed() { dpkg-query -W -f='${Status}' jukewarden 2>/dev/null | grep -q "install ok installed"; }
cleanup() {
  if installed; then apt-get remove -y -q jukewarden >/dev/null 2>&1 || true; fi
  if [ -d "$backup" ]; then
    cp -a "$backup"/. / 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail=0
check() { # check DESCRIPTION COMMAND...: runs COMMAND, and counts a failure when it fails
  local what=$1
  shift
  if "$@" >"$work/out" 2>&1; then echo "ok: $what"; else echo "FAILED: $what"; cat "$work/out"; fail=1; fi
}

echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes, installed size $(dpkg-deb -f "$deb" Installed-Size) KiB"
echo "depends: $(dpkg-deb -f "$deb" Depends)"
check "lintian reports no errors or warnings" lintian --fail-on error,warning "$deb"
cat "$work/out"
mkdir "$work/unpacked"
dpkg-deb -x "$deb" "$work/unpacked"
check "appstreamcli validates the metadata" \
  appstreamcli validate --no-net "$work/unpacked/usr/share/metainfo/org.jukewarden.Jukewarden.metainfo.xml"

# The package's files, and the folders only it fills.
dpkg-deb -c "$deb" | awk '{print substr($0, index($0, "./") + 1)}' | sed 's|/$||' >"$work/contents"
grep -v '^$' "$work/contents" | while read -r path; do
  [ -d "$work/unpacked$path" ] || echo "$path"
done >"$work/files"
grep -qx /usr/bin/jukewarden "$work/files" || { echo "cannot read the package's files"; exit 1; }
own_dirs=(/usr/share/doc/jukewarden /usr/share/jukewarden)
if installed; then apt-get remove -y -q jukewarden >/dev/null; fi
while read -r path; do
  if [ -e "$path" ]; then
    mkdir -p "$backup$(dirname "$path")"
    mv "$path" "$backup$path"
  fi
done <"$work/files"

export DEBIAN_FRONTEND=noninteractive
check "apt-get install $(basename "$deb")" apt-get install -y -q --no-install-recommends "$deb"
check "jukewarden --version from /usr/bin, with no display" \
  bash -c '[ "$(command -v jukewarden)" = /usr/bin/jukewarden ] &&
           [ "$(env -u DISPLAY -u QT_QPA_PLATFORM jukewarden --version)" = "jukewarden '"$(dpkg-deb -f "$deb" Version)"'" ]'
"$root/scripts/make-demo-library.sh" "$work/demo" >/dev/null
demo="$work/demo/iTunes Music Library.xml"
songs=$(grep -c '<key>Location</key>' "$demo")
check "jukewarden-scan --count on the demo library gives its $songs songs" \
  bash -c 'count=$(/usr/bin/jukewarden-scan --count "$1"); echo "counted $count"; [ "$count" = "$2" ]' - "$demo" "$songs"
check "the manual pages open" bash -c 'man -w jukewarden && man -w jukewarden-scan &&
  MANWIDTH=80 man -P cat jukewarden-scan | grep -q "EXIT STATUS"'
check "the launcher is valid" desktop-file-validate /usr/share/applications/org.jukewarden.Jukewarden.desktop
check "the icon and the unlock action are in place" test -f /usr/share/icons/hicolor/256x256/apps/org.jukewarden.Jukewarden.png -a \
  -f /usr/share/polkit-1/actions/org.jukewarden.policy
# The installed jukebox opens its window on the demo library in an X session (Xvfb), with
# settings of its own that --library leaves as they were, and no session bus.
cat >"$work/window.sh" <<'SCRIPT'
export XDG_CONFIG_HOME="$1/config" XDG_STATE_HOME="$1/state" QT_QPA_PLATFORM=xcb
unset DBUS_SESSION_BUS_ADDRESS
mkdir -p "$XDG_CONFIG_HOME/Jukewarden"
printf '[General]\nbeg=false\n' >"$XDG_CONFIG_HOME/Jukewarden/Jukewarden.conf"
/usr/bin/jukewarden --library "$2" 2>"$1/jukewarden.log" &
pid=$!
shown=
for _ in $(seq 1 100); do
  if xdotool search --onlyvisible --name '^Jukewarden$' >/dev/null 2>&1; then shown=1; break; fi
  sleep 0.1
done
kill "$pid"; wait "$pid" || true
cat "$1/jukewarden.log"
[ -n "$shown" ] && [ "$(cat "$XDG_CONFIG_HOME/Jukewarden/Jukewarden.conf")" = "$(printf '[General]\nbeg=false')" ]
SCRIPT
check "the installed jukebox shows its window on the demo library" \
  xvfb-run -a bash "$work/window.sh" "$work" "$demo"

check "apt-get remove jukewarden" apt-get remove -y -q jukewarden
left=$(while read -r path; do if [ -e "$path" ]; then echo "$path"; fi; done <"$work/files")
for dir in "${own_dirs[@]}"; do if [ -e "$dir" ]; then left+=$'\n'"$dir"; fi; done
left=$(echo "$left" | grep -v '^$' || true)
check "no file is left behind" test -z "$left"
[ -z "$left" ] || echo "left behind: $left"
check "dpkg no longer knows the package" bash -c '! dpkg-query -W -f="\${Status}" jukewarden 2>/dev/null | grep -q installed'
[ "$fail" -eq 0 ] && echo "package checks passed" || echo "package checks FAILED"
exit "$fail"
