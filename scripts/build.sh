#!/usr/bin/env bash
# Usage: scripts/build.sh BUILD_DIR [extra cmake arguments]
# Configures (once) and builds one build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" -G Ninja "$@"
fi
cmake --build "$dir" -j "$(nproc)"
