#!/usr/bin/env bash
# Installs what is missing, builds in Release and installs under PREFIX (default /usr/local).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${PREFIX:-/usr/local}
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DJUKEWARDEN_TESTS=OFF >/dev/null
cmake --build "$root/build-release"
sudo=()
[ -w "$prefix" ] || [ "$(id -u)" -eq 0 ] || sudo=(sudo)
"${sudo[@]}" cmake --install "$root/build-release"
command -v gtk-update-icon-cache >/dev/null && "${sudo[@]}" gtk-update-icon-cache -q -t "$prefix/share/icons/hicolor" || true
echo "installed under $prefix"
