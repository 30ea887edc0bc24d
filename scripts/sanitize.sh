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
ctest --output-on-failure -j "$JOBS" "${filter[@]}" "$@"
