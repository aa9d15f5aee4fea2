#!/usr/bin/env bash
# Compares the image pipeline's speed with the image tools a user would
# otherwise reach for, when they are installed: ImageMagick (magick or
# convert), GraphicsMagick (gm), netpbm (pamscale, pamditherbw, pgmtopbm) and
# vips. Run by hand; it installs nothing and is not part of CI.
#
# The same operations on the same page (a 300 dpi letter page, 2550 x 3300,
# gray and colour, random samples): bilinear resampling to 200 dpi, a gamma
# table, Floyd-Steinberg error diffusion to one bit. The tools are timed as
# whole processes (start, read, work, write), the way a user runs them; our
# figures come from the benchmark program (work only). Speeds are in MB/s of
# input samples; each figure is the median of L350_PEER_RUNS runs (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DL350_BUILD_TESTS=OFF -DL350_BUILD_LAUNCHER=OFF \
    >/dev/null
exec python3 scripts/bench_peers.py build-bench/bench/image/bench_image
