#!/usr/bin/env bash
# Usage: scripts/build.sh BUILD_DIR [extra cmake arguments] [-- TARGET...]
# Configures (the first time, and again when options are given) and builds one
# build tree: every target, or only the targets named after "--".
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
options=()
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
    options+=("$1")
    shift
done
targets=()
if [ "$#" -gt 0 ]; then
    shift
    for target in "$@"; do
        targets+=(--target "$target")
    done
fi
if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" -G Ninja "${options[@]}"
elif [ "${#options[@]}" -gt 0 ]; then
    # An existing tree takes the options given now (e.g. -DL350_WERROR=ON).
    cmake -S . -B "$dir" "${options[@]}"
fi
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
