#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks that everything lands where a desktop
# looks for it.
set -euo pipefail
build=$1
action=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
# Staged as a package would be: polkit's folder lies outside the prefix.
DESTDIR="$root" cmake --install "$build" --prefix /usr/local >/dev/null
prefix="$root/usr/local"
fail=0
policy=$(find "$root" -name '*.policy')
case "$policy" in
  "$root"/usr/share/polkit-1/actions/*.policy) ;;
  *) echo "policy not in polkit's folder: ${policy:-none}"; fail=1 ;;
esac
grep -q "<action id=\"$action\">" "$policy" 2>/dev/null || { echo "no action $action in the policy"; fail=1; }
for f in bin/jukewarden bin/jukewarden-scan share/applications/org.jukewarden.Jukewarden.desktop \
         share/icons/hicolor/scalable/apps/org.jukewarden.Jukewarden.svg \
         share/icons/hicolor/48x48/apps/org.jukewarden.Jukewarden.png \
         share/icons/hicolor/256x256/apps/org.jukewarden.Jukewarden.png; do
  [ -e "$prefix/$f" ] || { echo "missing: $f"; fail=1; }
done
desktop-file-validate "$prefix/share/applications/org.jukewarden.Jukewarden.desktop" || fail=1
[ "$fail" -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit "$fail"
