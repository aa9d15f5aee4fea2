#!/usr/bin/env bash
# Usage: scripts/build.sh BUILD_DIR [extra cmake arguments]
# Configures (the first time, and again when options are given) and builds one
# build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" -G Ninja "$@"
elif [ "$#" -gt 0 ]; then
    # An existing tree takes the options given now (e.g. -DL350_WERROR=ON).
    cmake -S . -B "$dir" "$@"
fi
cmake --build "$dir" -j "$(nproc)"
