#!/usr/bin/env bash
# Runs every test: AddressSanitizer + UndefinedBehaviorSanitizer over the whole
# suite, ThreadSanitizer over the tests of threaded code (CTest label
# "threads"), and last the whole suite on the plain build. Warnings are
# errors in all three builds. The sanitizer builds are optimised (-O1, minimal
# debug information), the test programs themselves are built at -Og in every
# build, and the ThreadSanitizer build holds only what its tests run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
# Each build and test run reports its wall and processor times.
TIMEFORMAT='-- %R s wall, %U s user, %S s system'

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
time scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DL350_WERROR=ON -DL350_SANITIZE=address,undefined \
    -DL350_SANITIZE_OPTIMIZE=ON -DL350_BUILD_BENCH=OFF
time ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -j "$jobs" --output-on-failure

echo "== ThreadSanitizer (label threads)"
time scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=Debug -DL350_WERROR=ON -DL350_SANITIZE=thread \
    -DL350_SANITIZE_OPTIMIZE=ON -DL350_BUILD_BENCH=OFF -DL350_BUILD_LAUNCHER=OFF -- l350_threads_tests
time TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-tsan -j "$jobs" --output-on-failure -L threads --no-tests=ignore

echo "== plain build"
time scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DL350_WERROR=ON
time ctest --test-dir build -j "$jobs" --output-on-failure
