#!/usr/bin/env bash
# Fuzzes the parsers of outside input with libFuzzer (clang), one target at a
# time, each for a time budget, and prints the executions and findings of
# each. New interesting inputs collect in <build>/fuzz-corpus/<target>;
# crashes, leaks and hangs are written to <build>/fuzz-findings/<target>/ (copy
# them into tests/fuzz/corpus/<target>/ once fixed, so every build replays
# them).
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#
# Default: 60 seconds for each of the targets below. The build directory is
# build-fuzz (L350_FUZZ_BUILD overrides it). The exit status is 1 when any
# target found something.
set -euo pipefail
cd "$(dirname "$0")/.."

budget=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=(scan_request_fuzz nvm_records_fuzz nvram_image_fuzz emulator_wire_fuzz
             emulator_control_fuzz)
fi
build=${L350_FUZZ_BUILD:-build-fuzz}

launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DL350_FUZZ=ON -DL350_BUILD_LAUNCHER=OFF -DL350_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" --target "${targets[@]}"

status=0
report=()
for target in "${targets[@]}"; do
    corpus="$build/fuzz-corpus/$target"
    findings="$build/fuzz-findings/$target"
    log="$build/fuzz-$target.log"
    mkdir -p "$corpus" "$findings"
    echo "== $target: ${budget} s"
    # -fork would need more cores than we have: one process, one target.
    set +e
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
        "$build/tests/fuzz/$target" -max_total_time="$budget" -timeout=60 -max_len=4096 \
        -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$findings/" \
        "$corpus" "tests/fuzz/corpus/$target" >"$log" 2>&1
    rc=$?
    set -e
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    # Slow inputs (over 10 s, libFuzzer's report) are kept apart from findings.
    found=$(find "$findings" -type f ! -name 'slow-unit-*' | wc -l)
    slow=$(find "$findings" -type f -name 'slow-unit-*' | wc -l)
    units=$(find "$corpus" -type f | wc -l)
    if [ "$rc" -ne 0 ] || [ "$found" -ne 0 ]; then
        status=1
        grep -m 5 -E 'ERROR|SUMMARY|fuzz check failed|runtime error' "$log" || true
    fi
    report+=("$(printf '%-24s %12s %8s %8s %9s %6s  %s' "$target" "${runs:-?}" "${speed:-?}" \
        "$units" "$found" "$slow" "$log")")
done

echo
printf '%-24s %12s %8s %8s %9s %6s  %s\n' target executions exec/s corpus findings slow log
printf '%s\n' "${report[@]}"
exit $status
