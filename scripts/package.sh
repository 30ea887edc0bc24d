#!/usr/bin/env bash
# Builds the Debian package of FerrowServer and Basewright with the operator's manual:
#   scripts/package.sh            ->  build-package/ferrow_<version>_<arch>.deb
# A Release build of only what the package holds, in a build directory of its own; installs what
# is missing first (scripts/deps.sh). Install the result with: sudo apt install ./build-package/*.deb
# Environment: BUILD_DIR (default build-package), JOBS (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

BUILD_DIR=${BUILD_DIR:-build-package}
JOBS=${JOBS:-$(nproc)}
# The package is made from what is built here, so installing must not first build the tests.
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DFERROW_SANITIZE= \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$BUILD_DIR" --target installables -j "$JOBS"
(cd "$BUILD_DIR" && cpack -G DEB)

deb=$(ls -t "$BUILD_DIR"/*.deb | head -n 1)
echo
echo "Package: $deb"
dpkg-deb -f "$deb" Package Version Architecture Depends Recommends
