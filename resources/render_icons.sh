#!/usr/bin/env bash
# Renders the application icons (a map pin with a signal mark on a teal tile) with ImageMagick,
# and the macOS icon file with icnsutils' png2icns. The rendered files are committed; run this
# only after changing the drawing.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Drawn at 1024 px (4x the 256 px design grid) and scaled down.
convert -size 1024x1024 gradient:'#1f8a8a-#0f5360' "$tmp/bg.png"
convert -size 1024x1024 xc:none -fill white -draw "roundrectangle 32,32 991,991 192,192" "$tmp/tile_mask.png"
convert "$tmp/bg.png" "$tmp/tile_mask.png" -alpha off -compose CopyOpacity -composite "$tmp/tile.png"
convert "$tmp/tile.png" \
  -fill white -stroke none \
  -draw "path 'M 448,880 C 448,880 200,600 200,432 A 248,248 0 0 1 696,432 C 696,600 448,880 448,880 Z'" \
  -fill '#137079' -draw "circle 448,424 448,520" \
  -fill none -stroke '#ffd166' -strokewidth 56 -draw "stroke-linecap round" \
  -draw "fill none path 'M 704,232 A 136,136 0 0 1 824,352'" \
  -draw "fill none path 'M 728,88 A 272,272 0 0 1 960,320'" \
  "$tmp/master.png"

for size in 16 24 32 48 256; do
  convert "$tmp/master.png" -filter Lanczos -resize ${size}x${size} -strip PNG32:Quorvel${size}.png
done
for size in 16 32 48 128 256 512; do
  convert "$tmp/master.png" -filter Lanczos -resize ${size}x${size} -strip PNG32:"$tmp/icns_${size}.png"
done
png2icns Quorvel.icns "$tmp"/icns_{16,32,48,128,256,512}.png >/dev/null
