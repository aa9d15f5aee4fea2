#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs every one of them.
# Extra arguments go to each benchmark program (e.g. --benchmark_filter=Gamma).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DL350_BUILD_TESTS=OFF -DL350_BUILD_LAUNCHER=OFF
for program in build-bench/bench/*/bench_*; do
    [ -x "$program" ] || continue
    echo "== $program"
    "$program" "$@"
done
