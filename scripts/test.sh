#!/usr/bin/env bash
# One command for a fresh Debian 12 machine: installs what is missing, builds, starts a
# throwaway PostgreSQL, runs every test through CTest, and removes that PostgreSQL again.
#   scripts/test.sh [extra ctest arguments]
# After the plain pass the whole suite runs again under AddressSanitizer with
# UndefinedBehaviorSanitizer (scripts/sanitize.sh address); FERROW_QUICK=1 skips that pass.
# Then the Windows build runs its tests under Wine (scripts/test-windows.sh); FERROW_WINDOWS=0
# skips that.
# Environment: BUILD_DIR (default build), FERROW_SANITIZE (address or thread), JOBS, FERROW_QUICK,
# FERROW_WINDOWS.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

scripts/deps.sh clang libclang-rt-14-dev

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -DFERROW_SANITIZE="${FERROW_SANITIZE:-}" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"

source scripts/pg.sh
trap pg_stop EXIT INT TERM
pg_start
echo "PostgreSQL for the tests at $PGHOST:$PGPORT"

# Texts in files are written in the locale's character set: make it UTF-8. Dates are read in
# the Russian short format that Ferrow clients send.
export LANG=C.UTF-8 LC_ALL= LC_TIME=ru_RU.UTF-8 QT_QPA_PLATFORM=offscreen
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$JOBS" "$@")

# The Windows programs: built with MinGW-w64 and their tests run under Wine against the same
# PostgreSQL, with the real libpq.dll. Not under sanitizers; FERROW_WINDOWS=0 leaves it out.
if [ -z "${FERROW_SANITIZE:-}" ] && [ "${FERROW_WINDOWS:-1}" != 0 ]; then
    echo "== The Windows programs under Wine"
    JOBS=$JOBS scripts/test-windows.sh
fi

if [ "${FERROW_QUICK:-0}" != 1 ] && [ -z "${FERROW_SANITIZE:-}" ]; then
    pg_stop
    echo "== The suite again under AddressSanitizer and UndefinedBehaviorSanitizer"
    # The fuzzers already run under both sanitizers in the plain pass.
    JOBS=$JOBS scripts/sanitize.sh address -E '^reliability_fuzz$' "$@"
fi
