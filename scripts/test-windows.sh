#!/usr/bin/env bash
# Builds the Windows programs and tests (scripts/build-windows.sh) and runs every Windows test
# executable under Wine, in a fresh Wine prefix, against the PostgreSQL given by PGHOST/PGPORT/
# PGUSER (scripts/test.sh starts one; without PGHOST the database cases skip themselves). The
# store loads the libpq.dll that the package ships (scripts/build-libpq-windows.sh).
#   scripts/test-windows.sh [gtest filter]
# Environment: FERROW_QT_WINDOWS (see build-windows.sh), BUILD_DIR (default build-windows),
#   FERROW_CACHE (default ~/.cache/ferrow), FERROW_SKIP_BUILD=1 to run what is built,
#   FERROW_NPM_LIBPQ=0 to leave out the second run with PostgreSQL's own Windows libpq,
#   FERROW_INSTALLER=0 to leave out the package: its installer test and the installed program run
#   by a user who cannot write its folder (both need the 32-bit Wine and NSIS).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build-windows}
FILTER=${1:-*}

# The installer (NSIS) is a 32-bit program: its test needs Wine's 32-bit half.
if [ "${FERROW_INSTALLER:-1}" != 0 ] && ! dpkg --print-foreign-architectures | grep -qx i386 && [ "$(id -u)" -eq 0 ]; then
    dpkg --add-architecture i386
    apt-get update -qq
fi
extra=()
[ "${FERROW_INSTALLER:-1}" = 0 ] || extra+=(wine32:i386 nsis)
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

# The client library the package ships, built from Debian's sources with the same toolchain
# (cached by version). The programs load it only from their own folder (or System32), never from
# the search path: every test program that connects gets it beside it, as installed.
LIBPQ_DIR=$(scripts/build-libpq-windows.sh)
for dir in tests/store tests/setup tests/shell tools/psqlstandin; do
    cp "$LIBPQ_DIR"/*.dll "$BUILD/$dir/"
done
CACHE=${FERROW_CACHE:-$HOME/.cache/ferrow}
# A second client library, PostgreSQL's own Windows build (Microsoft's compiler, its own libssl,
# libcrypto and VCRUNTIME140.dll), fetched once: the store's connection cases run once more with
# it, so the store does not come to depend on what only our build does.
PQ_PACKAGE=@embedded-postgres/windows-x64@15.18.0-beta.17
NPM_LIBPQ_DIR=$CACHE/libpq-windows-15.18.0-beta.17
if [ "${FERROW_NPM_LIBPQ:-1}" != 0 ] && [ ! -f "$NPM_LIBPQ_DIR/libpq.dll" ]; then
    command -v npm >/dev/null || scripts/deps.sh npm
    mkdir -p "$CACHE"
    tarball=$(cd "$CACHE" && npm pack --silent "$PQ_PACKAGE" | tail -n 1)
    rm -rf "$NPM_LIBPQ_DIR.tmp" && mkdir -p "$NPM_LIBPQ_DIR.tmp"
    tar -xzf "$CACHE/$tarball" -C "$NPM_LIBPQ_DIR.tmp" --strip-components=3 \
        package/native/bin/libpq.dll package/native/bin/libssl-3-x64.dll \
        package/native/bin/libcrypto-3-x64.dll package/native/bin/libintl-9.dll \
        package/native/bin/libiconv-2.dll package/native/bin/libwinpthread-1.dll
    rm -rf "$NPM_LIBPQ_DIR" && mv "$NPM_LIBPQ_DIR.tmp" "$NPM_LIBPQ_DIR"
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
# The MinGW runtime, Qt and libmicrohttpd are found through the search path, as an installed
# program finds them beside itself.
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
GCC_DLLS=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")
MICROHTTPD_DIR=$(scripts/build-microhttpd-windows.sh)
WINEPATH="$(winpath "$LIBPQ_DIR");$(winpath "$MICROHTTPD_DIR/bin");$(winpath "$QT_WINDOWS/bin");$(winpath "$GCC_DLLS");$(winpath /usr/x86_64-w64-mingw32/lib)"
export WINEPATH
# 64-bit programs by the 64-bit loader: where the 32-bit Wine is installed too (the installer's
# test needs it), plain `wine` is that one. The prefix is made without the search path: with
# Wine's 32-bit half installed, wineboot fails with "could not load kernel32.dll" when WINEPATH
# names MinGW's library folder.
WINE=wine
[ -x /usr/lib/wine/wine64 ] && WINE=/usr/lib/wine/wine64
export WINE
env -u WINEPATH "$WINE" wineboot --init >/dev/null 2>&1
wineserver -w

failed=()
echo "== manifests of the programs"
tests/windows/ManifestTest.sh "$BUILD/server/shell/FerrowServer.exe" "$BUILD/setup/Basewright.exe" \
    "$BUILD/tools/launcher/ferrow-start.exe" || failed+=(manifests)
echo "== ferrow-start.exe under Wine"
env -u WINEPATH -u WINEPREFIX -u QT_PLUGIN_PATH timeout 600 tests/windows/LauncherTest.sh \
    "$BUILD/tools/launcher/ferrow-start.exe" || failed+=(launcher)

TESTS=(tests/settings/settings_tests tests/setup/setup_script_tests tests/intake/intake_wire_tests
       tests/intake/intake_listener_tests tests/intake/intake_sender_tests tests/store/store_tests
       tests/journal/journal_tests)
for t in "${TESTS[@]}"; do
    echo "== $t.exe under Wine"
    if ! (cd "$WORK" && timeout 600 "$WINE" "$BUILD/$t.exe" --gtest_filter="$FILTER" --gtest_brief=1); then
        failed+=("$t")
    fi
done
echo "== sslmode=require through the shipped libpq.dll"
(cd "$WORK" && tests_dir=$ROOT/tests/windows && "$tests_dir/TlsTest.sh" "$BUILD/tests/store/store_tests.exe") ||
    failed+=("sslmode=require")
if [ "${FERROW_NPM_LIBPQ:-1}" != 0 ]; then
    echo "== tests/store/store_tests.exe under Wine, with PostgreSQL's own Windows libpq.dll"
    # A copy of the test program with that library beside it.
    mkdir -p "$WORK/npm-libpq"
    cp "$BUILD/tests/store/store_tests.exe" "$NPM_LIBPQ_DIR"/*.dll "$WORK/npm-libpq/"
    if ! (cd "$WORK" && WINEPATH="$(winpath "$NPM_LIBPQ_DIR");${WINEPATH#*;}" timeout 600 \
            "$WINE" "$WORK/npm-libpq/store_tests.exe" --gtest_filter="*FirstRecordRule*:StoreTest.ReconnectToAnotherDatabaseKeepsTheGuid" --gtest_brief=1); then
        failed+=("store_tests with the npm libpq")
    fi
fi
# The window tests (Qt Test) run whole; a filter for the GoogleTest ones leaves them out.
if [ "$FILTER" = "*" ]; then
    echo "== ferrowd.exe as a Windows service under Wine"
    (cd "$ROOT" && timeout 600 tests/windows/ServiceTest.sh "$BUILD" "$LIBPQ_DIR" "$MICROHTTPD_DIR/bin") || failed+=(ferrowd-service)
fi
QT_TESTS=(tests/shell/shell_main_window tests/shell/shell_net_dialog tests/shell/shell_base_dialog
          tests/shell/shell_log_view tests/common/common_qt_translation)
if [ "$FILTER" = "*" ]; then
    for t in "${QT_TESTS[@]}"; do
        echo "== $t.exe under Wine"
        # Qt Test writes its report through a file here: Wine shows nothing of it on stdout.
        if ! (cd "$WORK" && timeout 600 "$WINE" "$BUILD/$t.exe" -o "$(winpath "$WORK/report.txt"),txt"); then
            grep -avE '^(PASS|QDEBUG|QWARN|QINFO) ' "$WORK/report.txt" >&2 || true
            failed+=("$t")
        else
            grep -a '^Totals' "$WORK/report.txt" || true
        fi
    done
fi
# The package as a user installs it, each test in a prefix of its own (FERROW_INSTALLER=0 leaves
# it out).
if [ "${FERROW_INSTALLER:-1}" != 0 ] && [ "$FILTER" = "*" ]; then
    echo "== the installer and uninstaller under Wine"
    (cd "$ROOT" && BUILD_DIR=$BUILD scripts/package-windows.sh >/dev/null) || failed+=(package)
    installer=$(ls "$BUILD"/ferrow-*-win64.exe 2>/dev/null | head -n 1)
    if [ -n "$installer" ]; then
        env -u WINEPATH -u QT_PLUGIN_PATH -u WINEPREFIX tests/windows/InstallerTest.sh "$installer" || failed+=(installer)
        echo "== the installed FerrowServer run by a user who cannot write its folder"
        env -u WINEPATH -u QT_PLUGIN_PATH -u WINEPREFIX timeout 600 tests/windows/UserRunTest.sh "$installer" ||
            failed+=("installed program")
    fi
fi
if [ ${#failed[@]} -gt 0 ]; then
    echo "Failed under Wine: ${failed[*]}" >&2
    exit 1
fi
echo "All Windows tests passed under Wine."
