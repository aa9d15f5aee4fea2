#!/usr/bin/env bash
# Runs the reliability tests (fault matrix, killed programs and service, load,
# access rights) and prints their figures, as RELIABILITY.md reports them.
#
#   scripts/reliability.sh [BUILD_DIR] [LOAD_SECONDS]
#
# BUILD_DIR (default build) is built first (configured as RelWithDebInfo when new); LOAD_SECONDS
# (default 120) is the length of the load run, L350_LOAD_PROCESSES (default 8)
# its number of programs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-120}
jobs=$(nproc)

if [ -f "$build/CMakeCache.txt" ]; then
    cmake --build "$build" -j "$jobs" >/dev/null
else
    scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DL350_BUILD_BENCH=OFF \
        -DL350_BUILD_LAUNCHER=OFF >/dev/null
fi
figures=$(mktemp)
trap 'rm -f "$figures"' EXIT
export L350_RELIABILITY_FIGURES=$figures
export L350_LOAD_SECONDS=$seconds
start=$(date +%s)
ctest --test-dir "$build" -j "$jobs" --output-on-failure -L reliability --timeout $((seconds + 300))
echo "== figures ($(($(date +%s) - start)) s, $(date -u +%Y-%m-%dT%H:%MZ))"
awk '
    { n[$1]++; sum[$1] += $2; if (!($1 in max) || $2 > max[$1]) max[$1] = $2 }
    END {
        for (k in n) {
            if (k ~ /_ms/) printf "%-36s runs %d, mean %.0f ms, max %.0f ms\n", k, n[k], sum[k] / n[k], max[k]
            else printf "%-36s %d\n", k, sum[k]
        }
    }' "$figures" | sort
