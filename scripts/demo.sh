#!/usr/bin/env bash
# The main job on a fresh Debian 12 machine: installs the packages, builds,
# starts an emulated scanner (l350-emud) and the service (l350d), scans the
# emulator's test chart to scan.png at 300 dpi in colour with l350-scan
# (calibrating the new scanner first), and stops what it started.
#
# Usage: scripts/demo.sh [--no-install] [OUTPUT]   (OUTPUT defaults to scan.png)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
install=1
if [ "${1:-}" = "--no-install" ]; then
    install=0
    shift
fi
output=$(realpath -m "${1:-scan.png}")

cd "$top"
if [ "$install" = 1 ]; then
    scripts/install-deps.sh
fi
scripts/build.sh build

run=$(mktemp -d)
pids=()
stop() {
    # The service first (it closes the scanner), then the emulator.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill -TERM "${pids[i]}" 2>/dev/null && wait "${pids[i]}" 2>/dev/null || true
    done
    rm -rf "$run"
}
trap stop EXIT

# Names of this run's shared objects apart from any other scanner service.
export L350_IPC_NAMESPACE="demo$$"
export L350_EMULATOR="$run/emu.sock"

echo "== emulated scanner: build/emulator/l350-emud (log $run/emud.log)"
build/emulator/l350-emud --socket "$L350_EMULATOR" --nvram "$run/nvram.bin" --speed 0 \
    >"$run/emud.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    [ -S "$L350_EMULATOR" ] && break
    sleep 0.1
done
[ -S "$L350_EMULATOR" ] || { cat "$run/emud.log"; exit 1; }

if [ -x build/tools/l350d/l350d ]; then
    echo "== service: build/tools/l350d/l350d"
    build/tools/l350d/l350d >"$run/l350d.log" 2>&1 &
    pids+=($!)
    listed=0
    for _ in $(seq 300); do
        if build/tools/l350-scan/l350-scan --list-devices >/dev/null 2>&1; then
            listed=1
            break
        fi
        kill -0 "${pids[-1]}" 2>/dev/null || break
        sleep 0.1
    done
    [ "$listed" = 1 ] || { cat "$run/l350d.log"; exit 1; }
    build/tools/l350-scan/l350-scan --list-devices
else
    # A build without the service: l350-scan creates the device itself.
    echo "== no l350d in this build: l350-scan opens the scanner itself"
    export L350_CREATOR=1
fi

echo "== scanning the test chart (a letter page) at 300 dpi in colour"
build/tools/l350-scan/l350-scan --mode Color --resolution 300 -x 215.9 -y 279.4 \
    --progress --output "$output"
echo "== done: $output"
