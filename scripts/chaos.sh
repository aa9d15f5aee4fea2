#!/usr/bin/env bash
# The chaos run of scripts/reliability.sh: scripts/chaos.sh BUILD_DIR SECONDS
set -uo pipefail
cd "$(dirname "$0")/.."
build=$1
seconds=$2
clients=${L350_CHAOS_CLIENTS:-5}
client=$build/tests/reliability/reliab_client
emud=$build/emulator/l350-emud
ctl=$build/emulator/l350-emuctl
cmake --build "$build" -j 2 --target reliab_client l350-emud l350-emuctl >/dev/null || exit 1

work=$(mktemp -d /tmp/l350-chaos.XXXXXX)
chmod 755 "$work"
log=$work/chaos.log
export L350_IPC_DIR=$work/ipc L350_IPC_NAMESPACE=chaos L350_EMULATOR=$work/scanner.sock
mkdir -p "$L350_IPC_DIR"
say() { echo "$(date +%T) $*" | tee -a "$log"; }

"$emud" --socket "$L350_EMULATOR" --nvram "$work/nvram.bin" --speed 0 &
emud_pid=$!
for _ in $(seq 100); do [ -S "$L350_EMULATOR" ] && break; sleep 0.1; done

pids=()
cleanup() {
    for p in "${pids[@]}" $(jobs -p); do kill -9 "$p" 2>/dev/null; done
    kill "$emud_pid" 2>/dev/null
    wait 2>/dev/null
}
trap cleanup EXIT

# The service: a creating reliab_client kept alive on a pipe.
service_pid=
start_service() {
    mkfifo "$work/service.in.$1"
    (L350_CREATOR=1 exec "$client" <"$work/service.in.$1" >"$work/service.out.$1" 2>/dev/null) &
    service_pid=$!
    exec 7>"$work/service.in.$1"
    echo init >&7
    [ "$1" = 0 ] && echo calib >&7
    for _ in $(seq 600); do [ -s "$work/service.out.$1" ] && break; sleep 0.1; done
    say "service $service_pid started: $(head -1 "$work/service.out.$1")"
}

# One client slot: a program doing random calls for a while, started again
# whenever it ends or is killed.
client_slot() {
    local index=$1 round=0
    while :; do
        round=$((round + 1))
        local out=$work/client.$index.$round
        printf 'init\nchaos %d %d %d\nterm\nquit\n' $((10 + RANDOM % 20)) $RANDOM "$index" |
            L350_CREATOR=0 "$client" >"$out" 2>/dev/null
        echo "exit=$?" >>"$out"
    done
}

start_service 0
for i in $(seq "$clients"); do client_slot "$i" & pids+=($!); done
if [ "$(id -u)" = 0 ] && id nobody >/dev/null 2>&1; then
    # Outside the scanner's users: may reach nothing, must block nothing.
    (while :; do su -s /bin/sh nobody -c "L350_IPC_DIR=$L350_IPC_DIR L350_IPC_NAMESPACE=chaos \
        L350_EMULATOR=$L350_EMULATOR L350_CREATOR=0 $client" <<<"init" >>"$work/nobody.out" 2>&1
        sleep 2; done) &
    pids+=($!)
fi

end=$(($(date +%s) + seconds))
restarts=0 client_kills=0 faults=0 n=1
while [ "$(date +%s)" -lt "$end" ]; do
    sleep $((3 + RANDOM % 5))
    case $((RANDOM % 6)) in
    0)  kill -9 "$service_pid" 2>/dev/null
        exec 7>&-
        restarts=$((restarts + 1))
        say "service killed"
        start_service $n
        n=$((n + 1)) ;;
    1)  fault=$([ $((RANDOM % 2)) = 0 ] && echo never-ready || echo nak)
        "$ctl" --socket "$L350_EMULATOR" fault "$fault" >/dev/null
        say "fault $fault on"
        sleep 5
        "$ctl" --socket "$L350_EMULATOR" faults clear >/dev/null
        faults=$((faults + 1))
        say "faults cleared" ;;
    *)  victim=$(pgrep -P "${pids[$((RANDOM % clients))]}" -f reliab_client | head -1)
        if [ -n "$victim" ]; then
            kill -9 "$victim" 2>/dev/null && client_kills=$((client_kills + 1))
            say "client $victim killed"
        fi ;;
    esac
done
for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
sleep "${L350_CHAOS_SETTLE:-40}" # let the last programs' calls end (each is bounded)
hung=$(pgrep -f "^$client" | grep -vx "$service_pid" | wc -l)
violations=$("$ctl" --socket "$L350_EMULATOR" violations)
summaries=$(cat "$work"/client.* | grep '^ok calls=' || true)
calls=$(awk -F'[ =]' '{s += $3} END {print s + 0}' <<<"$summaries")
failed=$(awk -F'[ =]' '{s += $5} END {print s + 0}' <<<"$summaries")
pages=$(awk -F'[ =]' '{s += $7} END {print s + 0}' <<<"$summaries")
maxms=$(awk -F'[ =]' '$9 > m {m = $9} END {print m + 0}' <<<"$summaries")
over=$(awk -F'[ =]' '{s += $11} END {print s + 0}' <<<"$summaries")
runs=$(ls "$work"/client.* | wc -l)
say "== chaos: ${seconds} s, $clients looping programs, $runs program runs, $client_kills programs killed, $restarts service restarts, $faults fault phases"
say "calls (in runs that ended normally) $calls, refused $failed, pages $pages, longest call $maxms ms, calls over 20 s $over, programs still in a call 40 s after the end $hung"
say "emulator: $(head -1 <<<"$violations")"
[ -f "$work/nobody.out" ] && say "nobody: $(sort "$work/nobody.out" | uniq -c | tr '\n' ' ')"
say "log: $log"
status=0
[ "$(head -1 <<<"$violations")" = "violations 0" ] || { echo "$violations"; status=1; }
[ "$over" = 0 ] && [ "$hung" = 0 ] || status=1
exit $status
