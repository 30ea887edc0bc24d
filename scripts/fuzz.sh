#!/usr/bin/env bash
# libFuzzer runs of the code that reads outside input: the wire's line framing and extraction,
# the profile-file reader and editor, the short date parser. Built with clang into their own
# directory (the main build uses g++), under AddressSanitizer and UndefinedBehaviorSanitizer.
#   scripts/fuzz.sh --ci        -> 20 s per target, as the test suite runs it
#   scripts/fuzz.sh [seconds]   -> a longer run, seconds per target (default 600)
#   scripts/fuzz.sh SECONDS wire|profile|date   -> one target only
# Fails on a crash, a hang (one input over 10 s), a leak, a sanitizer report or a broken check;
# the input that did it is left as FUZZ_DIR/<target>-crash-* (or -timeout-, -leak-).
# Environment: FUZZ_DIR (default build-fuzz), CXX_FUZZ (default clang++).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

seconds=600
if [ "${1:-}" = "--ci" ]; then
    seconds=20
    shift
elif [ $# -gt 0 ]; then
    seconds=$1
    shift
fi
only=${1:-}

CXX_FUZZ=${CXX_FUZZ:-clang++}
command -v "$CXX_FUZZ" >/dev/null || scripts/deps.sh clang libclang-rt-14-dev
OUT=${FUZZ_DIR:-$ROOT/build-fuzz}
mkdir -p "$OUT"

# Every undefined-behaviour check stops the run, except pointer overflow, which must stay
# recoverable so that the one suppression below (inside RapidJSON) can apply; halt_on_error
# still stops at any other pointer-overflow report.
FLAGS=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -fsanitize-recover=pointer-overflow -fno-omit-frame-pointer -Wall -Wextra
       -Wno-ambiguous-reversed-operator) # clang only, about RapidJSON's own iterators
FUZZ=$ROOT/tests/reliability/fuzz

# The platform layer and code page go into every target: the cores may lean on them.
COMMON="common/Platform.cpp common/CodePage.cpp"
declare -A sources includes
sources[wire]="server/intake/LineReader.cpp server/intake/RecordAssembler.cpp server/intake/UnitJSON.cpp $COMMON"
includes[wire]="-Iserver/intake -Icommon"
sources[profile]="server/shell/IniProfile.cpp $COMMON"
includes[profile]="-Iserver/shell -Icommon"
sources[date]="server/intake/ShortDateParser.cpp $COMMON"
includes[date]="-Iserver/intake -Icommon"
entry() { case $1 in wire) echo FuzzWire.cpp ;; profile) echo FuzzProfile.cpp ;; date) echo FuzzDate.cpp ;; esac; }

targets=(wire profile date)
[ -n "$only" ] && targets=("$only")

# Rebuilt only when a source is newer than the fuzzer, so repeated test runs start at once.
build() {
    local name=$1 binary=$OUT/fuzz_$1 src newest=0
    local files=($FUZZ/$name/$(entry "$name") ${sources[$name]})
    for src in "${files[@]}" "$0"; do
        [ "$src" -nt "$binary" ] && newest=1
    done
    [ -x "$binary" ] && [ $newest -eq 0 ] && return 0
    echo "building fuzz_$name"
    # shellcheck disable=SC2086
    "$CXX_FUZZ" "${FLAGS[@]}" ${includes[$name]} "${files[@]}" -o "$binary.tmp"
    mv "$binary.tmp" "$binary"
}

status=0
for name in "${targets[@]}"; do
    build "$name"
done
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
# Options given from outside (scripts/sanitize.sh sets its own) come first; the suppression is
# always added.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}:suppressions=$FUZZ/ubsan.supp"
for name in "${targets[@]}"; do
    # New inputs go into a working corpus outside the repository; the seeds stay as they are.
    work=$OUT/$name-corpus
    mkdir -p "$work"
    echo "fuzzing $name for ${seconds}s"
    if ! "$OUT/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
        -print_final_stats=1 -artifact_prefix="$OUT/$name-" "$work" "$FUZZ/$name/corpus" \
        >"$OUT/$name.log" 2>&1; then
        echo "fuzz_$name FAILED; the last lines of $OUT/$name.log:"
        tail -n 60 "$OUT/$name.log"
        status=1
    else
        grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$OUT/$name.log" | tr '\n' ' '
        echo
    fi
done
exit $status
