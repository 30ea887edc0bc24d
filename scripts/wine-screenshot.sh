#!/usr/bin/env bash
# Photographs FerrowServer.exe from the Windows build, run by Wine on Qt's `windows` platform on a
# virtual display, for the README:
#   scripts/wine-screenshot.sh docs/screenshots/server-wine.png
# Needs build-windows (scripts/build-windows.sh). Environment: FERROW_QT_WINDOWS, BUILD_DIR, and
# FERROW_SEND, a (Linux) ferrow-send that sends three records first, so that the log shows them.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
OUT=$(realpath -m "${1:?usage: scripts/wine-screenshot.sh <picture.png>}")
scripts/deps.sh wine wine64 xvfb xauth x11-apps netpbm xdotool
BUILD=$(cd "${BUILD_DIR:-build-windows}" && pwd)
QT_WINDOWS=$(cd "${FERROW_QT_WINDOWS:-$ROOT/../shared/qt6-mingw}" && pwd)

WORK=$(mktemp -d /tmp/ferrow-wine-shot.XXXXXX)
trap 'WINEPREFIX=$WORK/prefix wineserver -k 2>/dev/null || true; rm -rf "$WORK"' EXIT INT TERM
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
GCC_DLLS=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")
export WINEPREFIX=$WORK/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=ru_RU.UTF-8 LC_ALL=
export QT_QPA_PLATFORM=windows QT_PLUGIN_PATH="Z:$QT_WINDOWS/plugins"
export WINEPATH="$(winpath "$QT_WINDOWS/bin");$(winpath "$GCC_DLLS");$(winpath /usr/x86_64-w64-mingw32/lib)"
# A working folder of its own; a port that needs no privileges.
mkdir -p "$WORK/run"
printf '[TCP_PORT]\r\nPort=7000\r\n' > "$WORK/run/Settings.ini"

export BUILD WORK OUT FERROW_SEND=${FERROW_SEND:-}
xvfb-run -a -s "-screen 0 1024x720x24" bash -c '
    set -euo pipefail
    wine wineboot --init >/dev/null 2>&1; wineserver -w
    cd "$WORK/run"
    wine "$BUILD/server/shell/FerrowServer.exe" >/dev/null 2>&1 &
    window=$(timeout 60 xdotool search --sync --onlyvisible --name "^Сервер$" | head -n 1)
    if [ -n "$FERROW_SEND" ]; then
        "$FERROW_SEND" --host 127.0.0.1 --port 7000 -n 3 --quiet
    fi
    # The window is mapped before Qt has painted it (and the log lines arrive): a moment to draw.
    sleep 3
    xwd -silent -id "$window" | xwdtopnm 2>/dev/null | pnmtopng > "$OUT"
    wineserver -k'
echo "written: $OUT"
