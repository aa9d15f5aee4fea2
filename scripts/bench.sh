#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs every one of them. The image
# pipeline's program runs with repetitions; its results are then summarised as
# ratios to a memory copy of the same bytes in the same run (the machine may
# be shared, so absolute figures drift while ratios hold), each beside its
# target with a pass/fail mark. The exit status is 1 when a target is missed.
#
# Then the end-to-end program e2e_page scans through the exported library
# against the emulator daemon in real time and prints the driver's CPU share of
# every mode and resolution against its 5 % target, and the peak memory of a
# 1200 dpi colour letter page; a missed share also makes the exit status 1.
#
# Extra arguments go to each benchmark program (e.g. --benchmark_filter=Gamma);
# L350_BENCH_REPETITIONS sets the repetitions of the image program (default 5).
# L350_BENCH_E2E=0 skips the end-to-end program (whole pages, about twelve minutes on
# the emulator's real-time clock); L350_BENCH_E2E_ARGS passes it arguments
# (e.g. "--modes colour --resolutions 300,1200").
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DL350_BUILD_TESTS=OFF -DL350_BUILD_LAUNCHER=OFF

repetitions=${L350_BENCH_REPETITIONS:-5}
json=$(mktemp --suffix=.json)
trap 'rm -f "$json"' EXIT

for program in build-bench/bench/*/bench_*; do
    [ -x "$program" ] || continue
    echo "== $program"
    if [ "$(basename "$program")" = bench_image ]; then
        "$program" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
            --benchmark_out="$json" --benchmark_out_format=json "$@"
    else
        "$program" "$@"
    fi
done

status=0
if [ -s "$json" ]; then
    echo
    echo "== image pipeline against its targets (medians of $repetitions runs)"
    python3 scripts/bench_ratios.py "$json" || status=1
fi

e2e=build-bench/bench/e2e/e2e_page
if [ "${L350_BENCH_E2E:-1}" != 0 ] && [ -x "$e2e" ]; then
    echo
    # shellcheck disable=SC2086 # the arguments are words on purpose
    "$e2e" ${L350_BENCH_E2E_ARGS:-} || status=1
fi
exit "$status"
