#!/usr/bin/env bash
# Renders the PNG icons from the SVG (needs rsvg-convert from librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/../dist/icons"
for size in 16 24 32 48 64 128 256 512; do
  rsvg-convert -w "$size" -h "$size" org.jukewarden.Jukewarden.svg -o "org.jukewarden.Jukewarden-$size.png"
done
