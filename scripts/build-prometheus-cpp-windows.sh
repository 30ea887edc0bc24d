#!/usr/bin/env bash
# Builds prometheus-cpp's core for 64-bit Windows, whose serializer writes the metrics text, from
# Debian's own source package with the project's MinGW-w64 toolchain, and caches it by version.
#   scripts/build-prometheus-cpp-windows.sh    prints the folder that holds include/ and lib/
# Only the core, as a static library (nothing more to ship): not the pull part with its own HTTP
# server (the endpoint uses libmicrohttpd), not push, compression or tests.
# Environment: FERROW_CACHE (default ~/.cache/ferrow), JOBS (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
CACHE=${FERROW_CACHE:-$HOME/.cache/ferrow}
JOBS=${JOBS:-2}

scripts/deps.sh g++-mingw-w64-x86-64-posix dpkg-dev cmake make >&2

# Debian's source packages come through a deb-src entry beside the machine's own.
ensure_sources() {
    apt-cache showsrc prometheus-cpp 2>/dev/null | grep -q '^Version:' && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "No deb-src entry for Debian's sources: add one (see README, Windows) and run apt-get update" >&2
        exit 1
    fi
    cat > /etc/apt/sources.list.d/ferrow-debian-src.sources <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    apt-get update -qq >&2
}
ensure_sources
VERSION=${FERROW_PROMETHEUS_CPP_SOURCE_VERSION:-$(apt-cache showsrc prometheus-cpp | awk '/^Version:/ { print $2; exit }')}
# RECIPE changes whenever the options below do, so that a cached library is what they make.
RECIPE=1
OUT=$CACHE/prometheus-cpp-mingw-${VERSION//[~+:]/_}-r$RECIPE
if [ -f "$OUT/lib/libprometheus-cpp-core.a" ]; then
    echo "$OUT"
    exit 0
fi

started=$(date +%s)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/ferrow-prometheus-cpp.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
SRC=$CACHE/src
mkdir -p "$SRC"
(cd "$SRC" && apt-get source --download-only "prometheus-cpp=$VERSION" >&2)
# Debian's patches applied, as Debian builds it.
dpkg-source -x "$SRC/prometheus-cpp_${VERSION#*:}.dsc" "$WORK/prometheus-cpp" >&2

echo "== prometheus-cpp $VERSION core (static, for x86_64-w64-mingw32)" >&2
cmake -S "$WORK/prometheus-cpp" -B "$WORK/build" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$WORK/prefix" -DBUILD_SHARED_LIBS=OFF \
    -DENABLE_PULL=OFF -DENABLE_PUSH=OFF -DENABLE_COMPRESSION=OFF -DENABLE_TESTING=OFF \
    -DUSE_THIRDPARTY_LIBRARIES=OFF -DGENERATE_PKGCONFIG=OFF >&2
nice -n 10 cmake --build "$WORK/build" -j "$JOBS" --target core >&2
cmake --install "$WORK/build" >&2

rm -rf "$OUT.tmp" && mkdir -p "$OUT.tmp/lib"
cp -r "$WORK/prefix/include" "$OUT.tmp/"
cp "$WORK/prefix/lib/libprometheus-cpp-core.a" "$OUT.tmp/lib/"
echo "prometheus-cpp $VERSION, $(( $(date +%s) - started )) s" > "$OUT.tmp/VERSION"
rm -rf "$OUT" && mv "$OUT.tmp" "$OUT"
cat "$OUT/VERSION" >&2
echo "$OUT"
