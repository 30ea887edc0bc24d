#!/usr/bin/env bash
# Sanitizer passes over the test suite, each in a build directory of its own.
#   scripts/sanitize.sh address [ctest args]  -> build-asan: AddressSanitizer with
#                                                 UndefinedBehaviorSanitizer, every test
#   scripts/sanitize.sh thread  [ctest args]  -> build-tsan: ThreadSanitizer, the listener's and
#                                                 the store's tests and the fault tests
# Any sanitizer report fails the test it occurs in. A throwaway PostgreSQL serves the run.
# Environment: JOBS (build jobs, default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-address}
[ $# -gt 0 ] && shift
JOBS=${JOBS:-$(nproc)}

scripts/deps.sh clang libclang-rt-14-dev

case "$kind" in
address)
    dir=build-asan
    targets=(all)
    filter=()
    # Leaks are reported too; a report makes the process fail. UBSan stops at its first finding
    # (the build passes -fno-sanitize-recover).
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    ;;
thread)
    dir=build-tsan
    # Only the threaded cores: the listener, the store, and the fault tests that drive both.
    targets=(intake_listener_tests store_tests reliability_fault_tests)
    filter=(-R '^(intake\.IntakeListener|intake\.IntakeWatcher|store\.|reliability\.)')
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
    ;;
*)
    echo "usage: $0 address|thread [ctest arguments]" >&2
    exit 2
    ;;
esac

cmake -S . -B "$dir" -DFERROW_SANITIZE="$kind" >/dev/null
for t in "${targets[@]}"; do
    cmake --build "$dir" --target "$t" -j "$JOBS"
done

source scripts/pg.sh
trap pg_stop EXIT INT TERM
pg_start
echo "PostgreSQL for the $kind pass at $PGHOST:$PGPORT"

export LANG=C.UTF-8 LC_ALL= LC_TIME=ru_RU.UTF-8 QT_QPA_PLATFORM=offscreen
cd "$dir"
if ctest --output-on-failure -j "$JOBS" "${filter[@]}" "$@"; then
    exit 0
fi

# LeakSanitizer scans for leaks at exit from a tracer thread that stops all others; now and then
# that tracer itself dies ("Tracer caught signal 11 ... LeakSanitizer has encountered a fatal
# error") after the test has passed, which says nothing about the test. A failed test whose
# output shows that crash and no finding of its own (no sanitizer report, no failed check) runs
# once more; any other failure fails the pass as it stands.
tracer_only=$(awk '
    /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); tracer = 0; other = 0; next }
    /LeakSanitizer has encountered a fatal error/ { tracer = 1 }
    /ERROR: AddressSanitizer|ERROR: LeakSanitizer: detected|runtime error:|\[  FAILED  \]|^FAIL!/ { other = 1 }
    /^Test Failed\./ { if (tracer && !other) print name }
' Testing/Temporary/LastTest.log | sort -u)
failed=$(cut -d: -f2- Testing/Temporary/LastTestsFailed.log | sort -u)
if [ -z "$tracer_only" ] || [ "$failed" != "$tracer_only" ]; then
    exit 1
fi
echo "== LeakSanitizer's tracer crashed after these tests passed; running them once more:"
echo "$tracer_only"
pattern=$(printf '%s\n' "$tracer_only" | sed 's/[][\\^$.|()*+?-]/\\&/g; s/^/^/; s/$/$/' | paste -sd'|')
ctest --output-on-failure -R "$pattern"
