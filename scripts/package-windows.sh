#!/usr/bin/env bash
# Makes the Windows installer (NSIS) and a zip of the same program folder from the cross build:
#   scripts/package-windows.sh   ->  build-windows/ferrow-<version>-win64.exe and .zip
# Environment as for scripts/build-windows.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh nsis
targets=(FerrowServer Basewright ferrowd ferrow-start)
# The client library goes in beside the programs, built from Debian's sources and cached.
FERROW_LIBPQ_DLL=$(scripts/build-libpq-windows.sh)/libpq.dll
export FERROW_LIBPQ_DLL
BUILD_DIR=${BUILD_DIR:-build-windows}
# The manual goes in when this build makes it (chmcmd present, FERROW_MANUAL on).
if [ -f "$BUILD_DIR/Makefile" ] && grep -q '^manual:' "$BUILD_DIR/Makefile"; then targets+=(manual); fi
scripts/build-windows.sh "${targets[@]}"
(cd "$BUILD_DIR" && nice -n 10 cpack -G "NSIS;ZIP")
ls -l "$BUILD_DIR"/ferrow-*-win64.*
