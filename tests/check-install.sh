#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks that everything lands where a desktop
# looks for it.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail=0
for f in bin/jukewarden bin/jukewarden-scan share/applications/org.jukewarden.Jukewarden.desktop \
         share/icons/hicolor/scalable/apps/org.jukewarden.Jukewarden.svg \
         share/icons/hicolor/48x48/apps/org.jukewarden.Jukewarden.png \
         share/icons/hicolor/256x256/apps/org.jukewarden.Jukewarden.png; do
  [ -e "$prefix/$f" ] || { echo "missing: $f"; fail=1; }
done
desktop-file-validate "$prefix/share/applications/org.jukewarden.Jukewarden.desktop" || fail=1
[ "$fail" -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit "$fail"
