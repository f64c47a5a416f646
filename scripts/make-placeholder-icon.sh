#!/usr/bin/env bash
# Makes launcher/resources/launcher.ico, the placeholder icon the program
# carries when the publisher names none: a white arrow on a blue rounded
# square, at 16, 32 and 48 pixels. Needs ImageMagick and icoutils
# (apt-get install imagemagick icoutils).
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for size in 16 32 48; do
  corner=$((size / 6))
  convert -size "${size}x${size}" xc:none \
    -fill '#2b5797' -draw "roundrectangle 0,0 $((size - 1)),$((size - 1)) $corner,$corner" \
    -fill white -draw "polygon $((size * 3 / 8)),$((size / 4)) $((size * 3 / 8)),$((size * 3 / 4)) $((size * 3 / 4)),$((size / 2))" \
    "$work/icon-$size.png"
done
icotool --create --output=launcher/resources/launcher.ico "$work"/icon-{16,32,48}.png
