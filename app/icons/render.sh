#!/bin/sh
# Renders the pictures the program loads from their SVG sources; run after editing an SVG.
# Needs rsvg-convert (Debian package librsvg2-bin); the PNGs are kept in the repository.
set -eu
cd "$(dirname "$0")"
rsvg-convert -w 21 -h 21 gear.svg -o gear.png
rsvg-convert -w 21 -h 21 link.svg -o link.png
rsvg-convert -w 256 -h 256 keldora.svg -o keldora.png
# The Windows icon: the 256-pixel PNG as the one image of an ICO file, which Windows scales.
png_size=$(wc -c < keldora.png)
byte() { printf "\\$(printf '%03o' "$(( $1 & 255 ))")"; }
le32() { byte "$1"; byte "$(( $1 >> 8 ))"; byte "$(( $1 >> 16 ))"; byte "$(( $1 >> 24 ))"; }
{
    printf '\000\000\001\000\001\000'           # reserved, type 1 (icon), one image
    printf '\000\000\000\000\001\000\040\000'   # 256 x 256, no palette, 1 plane, 32 bits
    le32 "$png_size"
    le32 22                                     # the image follows the 22-byte header
    cat keldora.png
} > keldora.ico
