#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Jukewarden need; with
# --package, also what making and checking its Debian package needs.
# Uses sudo only when not run as root; does nothing when everything is there.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  libxcb1-dev libxcb-ewmh-dev
  libpolkit-gobject-1-dev libpolkit-agent-1-dev polkitd
  libbenchmark-dev xvfb xauth dbus desktop-file-utils openbox xdotool wmctrl
  appstream groff-base fuse3 python3-fusepy snapserver snapclient
  libqrencode-dev zbar-tools chromium chromium-driver python3-selenium
)
[ "${1:-}" = --package ] && packages+=(dpkg-dev file lintian man-db)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
