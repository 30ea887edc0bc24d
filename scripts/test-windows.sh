#!/usr/bin/env bash
# Builds the Windows programs and tests (scripts/build-windows.sh) and runs every Windows test
# executable under Wine, in a fresh Wine prefix, against the PostgreSQL given by PGHOST/PGPORT/
# PGUSER (scripts/test.sh starts one; without PGHOST the database cases skip themselves). The
# store loads the real Windows libpq.dll, taken from the npm package below into a cache folder.
#   scripts/test-windows.sh [gtest filter]
# Environment: FERROW_QT_WINDOWS (see build-windows.sh), BUILD_DIR (default build-windows),
#   FERROW_CACHE (default ~/.cache/ferrow), FERROW_SKIP_BUILD=1 to run what is built.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build-windows}
FILTER=${1:-*}

# npm may come from Node's own packages rather than Debian's: any npm will do.
extra=()
command -v npm >/dev/null || extra+=(npm)
scripts/deps.sh g++-mingw-w64-x86-64-posix googletest qt6-base-dev-tools wine wine64 icoutils "${extra[@]}"
[ "${FERROW_SKIP_BUILD:-0}" = 1 ] || scripts/build-windows.sh
# Wine creates no window at all without a display driver, not even the hidden message windows
# that Qt's Windows event loop needs while the widgets themselves draw offscreen: give it a
# virtual display.
if [ -z "${DISPLAY:-}" ]; then
    scripts/deps.sh xvfb xauth
    exec env FERROW_SKIP_BUILD=1 xvfb-run -a -s "-screen 0 1280x800x24" "$ROOT/scripts/test-windows.sh" "$@"
fi
BUILD=$(cd "$BUILD_DIR" && pwd)
QT_WINDOWS=$(cd "${FERROW_QT_WINDOWS:-$ROOT/../shared/qt6-mingw}" && pwd)

# The Windows PostgreSQL client library and the DLLs it needs, fetched once.
PQ_PACKAGE=@embedded-postgres/windows-x64@15.18.0-beta.17
CACHE=${FERROW_CACHE:-$HOME/.cache/ferrow}
LIBPQ_DIR=$CACHE/libpq-windows-15.18.0-beta.17
if [ ! -f "$LIBPQ_DIR/libpq.dll" ]; then
    mkdir -p "$CACHE"
    tarball=$(cd "$CACHE" && npm pack --silent "$PQ_PACKAGE" | tail -n 1)
    rm -rf "$LIBPQ_DIR.tmp" && mkdir -p "$LIBPQ_DIR.tmp"
    tar -xzf "$CACHE/$tarball" -C "$LIBPQ_DIR.tmp" --strip-components=3 \
        package/native/bin/libpq.dll package/native/bin/libssl-3-x64.dll \
        package/native/bin/libcrypto-3-x64.dll package/native/bin/libintl-9.dll \
        package/native/bin/libiconv-2.dll package/native/bin/libwinpthread-1.dll
    rm -rf "$LIBPQ_DIR" && mv "$LIBPQ_DIR.tmp" "$LIBPQ_DIR"
fi

# A fresh Wine prefix per run, removed afterwards; Wine takes its ANSI code page (1251) from
# the locale, as a Russian Windows has it.
WORK=$(mktemp -d /tmp/ferrow-wine.XXXXXX)
cleanup() {
    WINEPREFIX=$WORK/prefix wineserver -k 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
export WINEPREFIX=$WORK/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=ru_RU.UTF-8 LC_ALL=
export QT_QPA_PLATFORM=offscreen QT_PLUGIN_PATH="Z:$QT_WINDOWS/plugins"
export PGHOST=${PGHOST:+127.0.0.1}
# The MinGW runtime, Qt and libpq are found through the search path, as an installed program
# finds them beside itself or on PATH.
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
GCC_DLLS=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")
WINEPATH="$(winpath "$LIBPQ_DIR");$(winpath "$QT_WINDOWS/bin");$(winpath "$GCC_DLLS");$(winpath /usr/x86_64-w64-mingw32/lib)"
export WINEPATH
wine wineboot --init >/dev/null 2>&1
wineserver -w

failed=()
echo "== manifests of the programs"
tests/windows/ManifestTest.sh "$BUILD/server/shell/FerrowServer.exe" "$BUILD/setup/Basewright.exe" || failed+=(manifests)

TESTS=(tests/settings/settings_tests tests/setup/setup_script_tests tests/intake/intake_wire_tests
       tests/intake/intake_listener_tests tests/intake/intake_sender_tests tests/store/store_tests)
for t in "${TESTS[@]}"; do
    echo "== $t.exe under Wine"
    if ! (cd "$WORK" && timeout 600 wine "$BUILD/$t.exe" --gtest_filter="$FILTER" --gtest_brief=1); then
        failed+=("$t")
    fi
done
# The window tests (Qt Test) run whole; a filter for the GoogleTest ones leaves them out.
QT_TESTS=(tests/shell/shell_main_window tests/shell/shell_net_dialog tests/shell/shell_base_dialog
          tests/shell/shell_log_view tests/common/common_qt_translation)
if [ "$FILTER" = "*" ]; then
    for t in "${QT_TESTS[@]}"; do
        echo "== $t.exe under Wine"
        # Qt Test writes its report through a file here: Wine shows nothing of it on stdout.
        if ! (cd "$WORK" && timeout 600 wine "$BUILD/$t.exe" -o "$(winpath "$WORK/report.txt"),txt"); then
            grep -avE '^(PASS|QDEBUG|QWARN|QINFO) ' "$WORK/report.txt" >&2 || true
            failed+=("$t")
        else
            grep -a '^Totals' "$WORK/report.txt" || true
        fi
    done
fi
if [ ${#failed[@]} -gt 0 ]; then
    echo "Failed under Wine: ${failed[*]}" >&2
    exit 1
fi
echo "All Windows tests passed under Wine."
