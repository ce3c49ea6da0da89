#!/bin/sh
# What the INDI link costs a night: the headless run armed through
# indiserver with its telescope simulator and, beside it on the same
# server, its CCD simulator (a device the night does not use), then
#   1. the wakeups per second of each of the program's threads (context
#      switches, from /proc) over SECONDS, and the bytes the program
#      received from the server in that time;
#   2. its resident memory as the server is killed and started again
#      RESTARTS times, the link finding it again each time (0: skipped).
#   sh tools/link_cost.sh [SECONDS] [RESTARTS]      (defaults 30 and 100)
# Needs a built ./build/ui/pavlune and indi-bin.
set -eu

cd "$(dirname "$0")/.."
seconds=${1:-30}
restarts=${2:-100}
program=$(pwd)/build/ui/pavlune
work=$(mktemp -d)
port=$((20000 + $$ % 20000))
server=""
night=""
end() {
    [ -n "$night" ] && kill "$night" 2>/dev/null
    [ -n "$server" ] && kill "$server" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap end EXIT INT TERM

start_server() {
    HOME=$work indiserver -p "$port" indi_simulator_telescope indi_simulator_ccd >>"$work/server.log" 2>&1 &
    server=$!
}

connections() { grep -c "に接続しました" "$work/pavlune.log" 2>/dev/null || true; }

wait_for_connections() {
    want=$1
    for _ in $(seq 1 300); do
        [ "$(connections)" -ge "$want" ] && return 0
        sleep 0.1
    done
    echo "the link did not come back (connection $want)" >&2
    return 1
}

# Each thread's context switches: "tid name count".
switches() {
    for t in /proc/"$night"/task/*; do
        printf '%s %s %s\n' "$(basename "$t")" "$(tr ' ' _ <"$t/comm")" \
            "$(awk '/ctxt_switches/ {n += $2} END {print n}' "$t/status")"
    done | sort
}

# What the program's connection to the server has received, in bytes.
received() {
    ss -tinH state established "( dport = :$port )" | grep -o 'bytes_received:[0-9]*' | cut -d: -f2 | head -n 1
}

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$night/status"; }

# Stopping at a clock time twelve hours away: armed all through the run.
stop_at=$(TZ=Asia/Tokyo date -d '+12 hours' +%H:%M)
printf '1\r\n%s\r\n1\r\n30\r\n140\r\n0\r\n0\r\n1\r\n3\r\n0\r\n\r\n' "$stop_at" >"$work/pavlune.ini"

start_server
sleep 1
cd "$work"
DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent "$program" --headless --arm --indi "127.0.0.1:$port" \
    --indi-device "Telescope Simulator" >"$work/run.out" 2>&1 &
night=$!
cd - >/dev/null
for _ in $(seq 1 300); do
    grep -q "タイマー実行: " "$work/pavlune.log" 2>/dev/null && break
    sleep 0.1
done
grep -q "タイマー実行: " "$work/pavlune.log" || { echo "the night did not arm:" >&2; cat "$work/run.out" >&2; exit 1; }
sleep 2

echo "== wakeups per second, armed, over $seconds s =="
switches >"$work/before"
bytes_before=$(received)
sleep "$seconds"
switches >"$work/after"
bytes_after=$(received)
join "$work/before" "$work/after" |
    awk -v s="$seconds" '{ d = $5 - $3; t += d; printf "  %-8s %-18s %6.1f\n", $1, $2, d / s } END { printf "  all threads                 %6.1f\n", t / s }'
echo "== received from the server over $seconds s =="
echo "  $((${bytes_after:-0} - ${bytes_before:-0})) bytes"

[ "$restarts" -gt 0 ] || exit 0

echo "== resident memory over $restarts server restarts =="
echo "  at the start: $(rss_kb) kB"
for i in $(seq 1 "$restarts"); do
    before=$(connections)
    kill -9 "$server"
    wait "$server" 2>/dev/null || true
    start_server
    wait_for_connections $((before + 1))
    case $i in 1 | 10 | 50 | "$restarts") echo "  after $i: $(rss_kb) kB" ;; esac
done
