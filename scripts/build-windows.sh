#!/usr/bin/env bash
# Builds FerrowServer, Basewright, ferrow-send and the test executables for 64-bit Windows on
# Debian, with MinGW-w64 (POSIX threads) and a Qt built for Windows, into build-windows/.
#   scripts/build-windows.sh [targets...]      (no targets: the programs and the Windows tests)
# Environment:
#   FERROW_QT_WINDOWS  Qt 6 for x86_64-w64-mingw32 (default: ../shared/qt6-mingw beside the repository)
#   BUILD_DIR          default build-windows
#   JOBS               parallel compile jobs (default: the number of processors)
#   FERROW_LIBPQ_DLL   libpq.dll that the package ships (scripts/package-windows.sh sets it)
#   FERROW_MICROHTTPD  libmicrohttpd for Windows (default: what scripts/build-microhttpd-windows.sh
#                      builds from Debian's source and caches)
#   FERROW_PROMETHEUS_CPP  prometheus-cpp's core for Windows (default: what
#                      scripts/build-prometheus-cpp-windows.sh builds and caches)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

QT_WINDOWS=${FERROW_QT_WINDOWS:-$ROOT/../shared/qt6-mingw}
if [ ! -d "$QT_WINDOWS/lib/cmake/Qt6" ]; then
    echo "Qt for Windows not found at $QT_WINDOWS (set FERROW_QT_WINDOWS)" >&2
    exit 1
fi
QT_WINDOWS=$(cd "$QT_WINDOWS" && pwd)

# The cross compiler and GoogleTest's sources; the host's Qt tools (moc, rcc, uic) come with
# qt6-base-dev, which the Linux build installs.
scripts/deps.sh g++-mingw-w64-x86-64-posix googletest qt6-base-dev-tools qt6-translations-l10n

# The metrics endpoint's HTTP library and exposition writer, built once from Debian's sources and
# cached.
MICROHTTPD=${FERROW_MICROHTTPD:-$(scripts/build-microhttpd-windows.sh)}
PROMETHEUS_CPP=${FERROW_PROMETHEUS_CPP:-$(scripts/build-prometheus-cpp-windows.sh)}

BUILD_DIR=${BUILD_DIR:-build-windows}
JOBS=${JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
fi

nice -n 10 cmake -S . -B "$BUILD_DIR" \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DFERROW_QT_WINDOWS="$QT_WINDOWS" -DQT_HOST_PATH=/usr \
    -DCMAKE_BUILD_TYPE=Release -DFERROW_LIBPQ_DLL="${FERROW_LIBPQ_DLL:-}" \
    -DFERROW_MICROHTTPD="$MICROHTTPD" -DFERROW_PROMETHEUS_CPP="$PROMETHEUS_CPP" "${launcher[@]}" >/dev/null
# What scripts/test-windows.sh runs, and the three programs.
WINDOWS_TARGETS=(FerrowServer Basewright ferrow-start ferrow-send ferrowd
                 settings_tests setup_script_tests intake_wire_tests intake_listener_tests
                 intake_sender_tests store_tests journal_tests psql_standin
                 shell_main_window shell_net_dialog shell_base_dialog shell_log_view
                 common_qt_translation)
[ $# -gt 0 ] || set -- "${WINDOWS_TARGETS[@]}"
targets=()
for t in "$@"; do targets+=(--target "$t"); done
nice -n 10 cmake --build "$BUILD_DIR" -j "$JOBS" "${targets[@]}"
