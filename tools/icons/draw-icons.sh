#!/usr/bin/env bash
# Draws the program's icons into icons/: a rounded blue square with a white
# "V" above a sync arc, at 512 px, then the smaller sizes and the icns and ico
# bundles. Needs ImageMagick and python3. The results are committed; run this
# only to change the picture.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$root/icons
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

convert -size 512x512 xc:none -fill white \
    -draw "roundrectangle 24,24 487,487 112,112" "$work/mask.png"
convert -size 512x512 gradient:'#3b82f6-#0e7490' "$work/gradient.png"
convert "$work/gradient.png" "$work/mask.png" -alpha off -compose CopyOpacity -composite \
    "$work/base.png"
convert "$work/base.png" -fill none -stroke white -strokewidth 58 \
    -draw "stroke-linecap round stroke-linejoin round polyline 148,138 256,352 364,138" \
    -strokewidth 26 -stroke '#bfdbfe' \
    -draw "stroke-linecap round line 176,408 336,408" \
    "PNG32:$out/icon.png"

convert "$out/icon.png" -filter Lanczos -resize 32x32 "PNG32:$out/32x32.png"
convert "$out/icon.png" -filter Lanczos -resize 128x128 "PNG32:$out/128x128.png"
convert "$out/icon.png" -filter Lanczos -resize 256x256 "PNG32:$out/128x128@2x.png"
convert "$out/icon.png" -define icon:auto-resize=256,128,64,48,32,16 "$out/icon.ico"

# icns: a header and one PNG entry per size (ic07 128 px, ic08 256 px, ic09 512 px).
convert "$out/icon.png" -filter Lanczos -resize 64x64 "PNG32:$work/64.png"
python3 - "$out/icon.icns" "$out/128x128.png" "$out/128x128@2x.png" "$out/icon.png" \
    "$work/64.png" <<'PY'
import struct, sys
target, png128, png256, png512, png64 = sys.argv[1:]
entries = b""
for kind, path in ((b"ic07", png128), (b"ic08", png256), (b"ic09", png512), (b"ic12", png64)):
    data = open(path, "rb").read()
    entries += kind + struct.pack(">I", len(data) + 8) + data
open(target, "wb").write(b"icns" + struct.pack(">I", len(entries) + 8) + entries)
PY
echo "icons written to $out"
