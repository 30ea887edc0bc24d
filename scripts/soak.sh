#!/usr/bin/env bash
# The soak: records from many senders through the listener into the record store, beside a
# crowd of connections that dribble one byte a second. Not part of the test suite.
#   scripts/soak.sh [records] [senders] [dribblers]     defaults: 1000000 64 5000
# Passes when the log holds exactly one line per record, `value` exactly one row per same-GUID
# record (and `users` one row), the dribbling connections were all kept open, and resident
# memory after the run is within 10 % of its level before it. A throwaway PostgreSQL serves it.
#   scripts/soak.sh --faults [seconds]                  default 600
# Instead: the random fault run of the test suite (ReliabilityRandomFaults, a minute there) for
# longer; FERROW_FAULT_SEED replays a printed seed. It starts a PostgreSQL cluster of its own.
# Environment: BUILD_DIR (default build-soak), JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = --faults ]; then
    BUILD_DIR=${BUILD_DIR:-build-soak}
    cmake -S . -B "$BUILD_DIR" >/dev/null
    cmake --build "$BUILD_DIR" --target reliability_journal_tests reliability_journal_harness \
        -j "${JOBS:-$(nproc)}" >/dev/null
    export LANG=C.UTF-8 LC_ALL= LC_TIME=ru_RU.UTF-8 FERROW_FAULT_SECONDS=${2:-600}
    exec "$BUILD_DIR/tests/reliability/reliability_journal_tests" --gtest_filter='ReliabilityRandomFaults.*'
fi

records=${1:-1000000}
senders=${2:-64}
dribblers=${3:-5000}
BUILD_DIR=${BUILD_DIR:-build-soak}
JOBS=${JOBS:-$(nproc)}

cmake -S . -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" --target reliability_soak reliability_dribble ferrow-send -j "$JOBS" >/dev/null
bin=$BUILD_DIR/tests/reliability

source scripts/pg.sh
harness_pid= dribble_pid=
cleanup() {
    [ -n "$dribble_pid" ] && kill "$dribble_pid" 2>/dev/null || true
    [ -n "$harness_pid" ] && kill "$harness_pid" 2>/dev/null || true
    pg_stop
}
trap cleanup EXIT INT TERM
pg_start
# Both sides of every connection live in this shell's children.
ulimit -n "$(ulimit -Hn)"

guid="{$(tr a-f A-F </proc/sys/kernel/random/uuid)}"
out=$(mktemp -d /tmp/ferrow-soak.XXXXXX)
mkfifo "$out/harness"
"$bin/reliability_soak" --records "$records" --guid "$guid" --crowd "$dribblers" >"$out/harness" &
harness_pid=$!
exec 3<"$out/harness"
read -r ready port <&3 || { echo "soak: the harness did not start" >&2; exit 1; }
[ "$ready" = ready ] || { echo "soak: unexpected harness output: $ready $port" >&2; exit 1; }
echo "soak: $records records from $senders senders, $dribblers dribbling connections, GUID $guid, port $port"

"$bin/reliability_dribble" --port "$port" --connections "$dribblers" >"$out/dribble" &
dribble_pid=$!
# The dribblers are connected before the load begins.
until grep -q '^dribbling' "$out/dribble" 2>/dev/null; do
    kill -0 "$dribble_pid" 2>/dev/null || { cat "$out/dribble"; exit 1; }
    sleep 0.2
done

status=0
"$BUILD_DIR/tools/sender/ferrow-send" --port "$port" -n "$records" -c "$senders" --guid "$guid" --quiet || status=1
kill -TERM "$dribble_pid"
wait "$dribble_pid" || status=1
dribble_pid=
cat "$out/dribble"
cat <&3
wait "$harness_pid" || status=1
harness_pid=
rm -rf "$out"
[ $status -eq 0 ] && echo "soak: PASSED" || echo "soak: FAILED"
exit $status
