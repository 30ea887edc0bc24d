#!/usr/bin/env bash
# The journal's crash-state check at length: the test suite's run (seed 1, two random mixes a
# prefix) widened to many seeds with more random mixes. Not part of the test suite.
#   scripts/crash-states.sh [seeds] [random mixes a prefix]     defaults: 20 50
# Environment: BUILD_DIR (default build), JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."

seeds=${1:-20}
mixes=${2:-50}
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}

cmake -S . -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" --target journal_crash_tests -j "$JOBS" >/dev/null
for seed in $(seq 1 "$seeds"); do
    FERROW_CRASH_SEED=$seed FERROW_CRASH_RANDOM=$mixes \
        "$BUILD_DIR/tests/journal/journal_crash_tests" --gtest_brief=1 | grep -E 'checked|runs with|Failure' -A3
done
