#!/bin/sh
# Renders the pictures the program loads from their SVG sources; run after editing an SVG.
# Needs rsvg-convert (Debian package librsvg2-bin); the PNGs are kept in the repository.
set -eu
cd "$(dirname "$0")"
rsvg-convert -w 21 -h 21 gear.svg -o gear.png
rsvg-convert -w 21 -h 21 link.svg -o link.png
rsvg-convert -w 256 -h 256 keldora.svg -o keldora.png
