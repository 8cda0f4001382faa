#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks that everything lands where a desktop
# looks for it.
set -euo pipefail
build=$1
action=$2
version=$3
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
         share/icons/hicolor/256x256/apps/org.jukewarden.Jukewarden.png \
         share/metainfo/org.jukewarden.Jukewarden.metainfo.xml share/man/man1/jukewarden.1.gz \
         share/man/man1/jukewarden-scan.1.gz share/doc/jukewarden/copyright \
         share/doc/jukewarden/changelog.gz share/jukewarden/kiosk/openbox/rc.xml; do
  [ -e "$prefix/$f" ] || { echo "missing: $f"; fail=1; }
done
desktop-file-validate "$prefix/share/applications/org.jukewarden.Jukewarden.desktop" || fail=1
appstreamcli validate --no-net --explain "$prefix/share/metainfo/org.jukewarden.Jukewarden.metainfo.xml" \
  >"$root/appstream.log" 2>&1 || { cat "$root/appstream.log"; fail=1; }
# The metadata names the program's own launcher.
grep -q '<launchable type="desktop-id">org.jukewarden.Jukewarden.desktop</launchable>' \
  "$prefix/share/metainfo/org.jukewarden.Jukewarden.metainfo.xml" || { echo "no launchable"; fail=1; }
# The manual pages format without a warning, and name the installed version.
for page in "$prefix"/share/man/man1/*.1.gz; do
  warnings=$(zcat "$page" | LC_ALL=C.UTF-8 groff -man -ww -z -Tutf8 2>&1)
  [ -z "$warnings" ] || { echo "$(basename "$page"): $warnings"; fail=1; }
  zcat "$page" | grep -q "^\.TH .*\"Jukewarden $version\"" || { echo "$(basename "$page"): not $version"; fail=1; }
done
[ "$fail" -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit "$fail"
