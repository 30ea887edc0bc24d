#!/usr/bin/env bash
# ferrowd's intake with the store open through the journal, against FerrowServer --connect in the
# same run; under a flood of /metrics scrapes and broken HTTP at its own endpoint, against no
# flood at all (the flood's clients take their share of the cores too: what the flood costs the
# intake, all told); then ferrowd's CPU time while idle. FERROW_BENCH_NO_WINDOW=1 leaves
# FerrowServer out, for a build without it. Each figure is the time from the first record sent to the last one stored (read from
# the program's own /metrics), so the store's work counts.
#   bench-daemon.sh BUILD_DIR [--records N] [--senders C] [--runs R] [--idle SECONDS]
# Needs PGHOST, PGPORT, PGUSER (bench/run.sh starts a server) and QT_QPA_PLATFORM=offscreen.
set -euo pipefail

build=$(cd "$1" && pwd)
shift
records=5000 senders=8 runs=5 idle=10
while [ $# -gt 0 ]; do
    case $1 in
    --records) records=$2; shift ;;
    --senders) senders=$2; shift ;;
    --runs) runs=$2; shift ;;
    --idle) idle=$2; shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
    shift
done
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../../scripts/pg.sh
source "$root/scripts/pg.sh"
send=$build/tools/sender/ferrow-send
work=$(mktemp -d /tmp/bench-daemon.XXXXXX)
pid=
flood_pids=()
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    for p in "${flood_pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

db=bench_daemon_$$
psql -qX -d postgres -c "CREATE DATABASE $db" >/dev/null
trap 'cleanup; psql -qX -d postgres -c "DROP DATABASE IF EXISTS $db" >/dev/null 2>&1 || true' EXIT
psql -qX -d "$db" -f "$root/setup/Users.sql" -f "$root/setup/Values.sql" >/dev/null

metric() { # port, series
    curl -s "http://127.0.0.1:$1/metrics" | awk -v s="$2" '$1 == s { print $2 }'
}

# Starts a program in a fresh folder; sets pid, port, mport.
start() {
    local folder=$work/$1
    shift
    rm -rf "$folder"
    mkdir -p "$folder"
    port=$(pg_free_port)
    mport=$(pg_free_port)
    printf '[TCP_IP]\nIP=127.0.0.1\n[TCP_PORT]\nPort=%s\n[BASE]\nNameDataBase=%s\nAddressBase=%s\nPortBase=%s\n' \
        "$port" "$db" "$PGHOST" "$PGPORT" >"$folder/Settings.ini"
    (cd "$folder" && exec "$@" --metrics "127.0.0.1:$mport" >"$folder/out.txt" 2>&1) &
    pid=$!
    for _ in $(seq 1 300); do
        [ "$(metric "$mport" 'ferrow_store_state{state="connected"}')" = 1 ] && return 0
        sleep 0.05
    done
    echo "$1 did not connect" >&2
    cat "$folder/out.txt" >&2
    return 1
}

stop() {
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
}

# Records per second from the first sent to the last stored.
measure() {
    psql -qX -d "$db" -c "TRUNCATE users, value" >/dev/null
    local begin end
    begin=$(date +%s.%N)
    "$send" --host 127.0.0.1 --port "$port" -n "$records" -c "$senders" --quiet >/dev/null
    while [ "$(metric "$mport" ferrow_records_stored_total)" != "$records" ]; do sleep 0.01; done
    end=$(date +%s.%N)
    awk -v n="$records" -v a="$begin" -v b="$end" 'BEGIN { printf "%.0f", n / (b - a) }'
}

flood() { # the metrics port to flood
    local target=$1
    for i in 1 2; do
        (
            while :; do
                curl -s -o /dev/null "http://127.0.0.1:$target/metrics" || true
                { exec 3<>"/dev/tcp/127.0.0.1/$target" && printf 'GARBAGE %s\r\n\r\n' "$i" >&3 && exec 3>&-; } 2>/dev/null || true
                { exec 3<>"/dev/tcp/127.0.0.1/$target" && head -c 9000 /dev/zero | tr '\0' x >&3 && exec 3>&-; } 2>/dev/null || true
            done
        ) &
        flood_pids+=($!)
    done
}
unflood() {
    for p in "${flood_pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait "${flood_pids[@]}" 2>/dev/null || true
    flood_pids=()
}

echo "records $records, senders $senders, runs $runs"
echo "run  FerrowServer--connect  ferrowd  ferrowd+flood-at-its-metrics  (records/s, first sent to last stored)"
window=() daemon=() flooded=()
for r in $(seq 1 "$runs"); do
    w=0
    if [ "${FERROW_BENCH_NO_WINDOW:-0}" != 1 ]; then
        start window "$build/server/shell/FerrowServer" --connect
        w=$(measure)
        stop
    fi
    start daemon "$build/server/daemon/ferrowd"
    d=$(measure)
    flood "$mport"
    f=$(measure)
    unflood
    stop
    window+=("$w") daemon+=("$d") flooded+=("$f")
    echo "$r  $w  $d  $f"
done
median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
ratios() { # two arrays' per-run ratios
    local -n xs=$1 ys=$2
    for i in "${!xs[@]}"; do awk -v a="${ys[$i]}" -v b="${xs[$i]}" 'BEGIN { printf "%.3f\n", a / b }'; done
}
echo "RESULT daemon_window $(median "${window[@]}")"
echo "RESULT daemon_ours $(median "${daemon[@]}")"
[ "${FERROW_BENCH_NO_WINDOW:-0}" = 1 ] || echo "RESULT daemon_ratio $(median $(ratios window daemon))"
echo "RESULT daemon_flooded $(median "${flooded[@]}")"
echo "RESULT daemon_flood_ratio $(median $(ratios daemon flooded))"

# Idle: connected, no records, nobody scraping; only the process's own wake-ups cost CPU.
start idle "$build/server/daemon/ferrowd"
ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
sleep 1
before=$(ticks)
sleep "$idle"
after=$(ticks)
stop
hz=$(getconf CLK_TCK)
echo "idle ${idle} s: $((after - before)) clock ticks of CPU (1 tick = $((1000 / hz)) ms)"
echo "RESULT daemon_idle_cpu_ms $(( (after - before) * 1000 / hz ))"
