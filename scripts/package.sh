#!/usr/bin/env bash
# Installs what is missing, builds in Release with Debian's hardening flags and makes the
# Debian package build-package/jukewarden_VERSION_ARCH.deb.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-package"
"$root/scripts/install-deps.sh" --package
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DJUKEWARDEN_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_STRIP="$root/dist/debian/strip" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$build" -j "$(nproc)"
rm -f "$build"/jukewarden_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/jukewarden_*.deb
