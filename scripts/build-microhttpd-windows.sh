#!/usr/bin/env bash
# Builds libmicrohttpd for 64-bit Windows, the HTTP library of the metrics endpoint, from Debian's
# own source package with the project's MinGW-w64 toolchain, and caches it by version.
#   scripts/build-microhttpd-windows.sh        prints the folder that holds include/, lib/, bin/
# Only the library: no HTTPS (the endpoint serves plain HTTP on an address the operator chooses;
# without GnuTLS the DLL imports nothing beside Windows' own DLLs), no examples, documentation or
# tests. configure picks Windows' own threads (asking for them by name fails its check with this
# toolchain), so the DLL imports only KERNEL32, msvcrt and WS2_32 (see imports.txt in the cache).
# Environment: FERROW_CACHE (default ~/.cache/ferrow), JOBS (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
CACHE=${FERROW_CACHE:-$HOME/.cache/ferrow}
JOBS=${JOBS:-2}
HOST=x86_64-w64-mingw32

scripts/deps.sh g++-mingw-w64-x86-64-posix dpkg-dev make >&2

# Debian's source packages come through a deb-src entry beside the machine's own.
ensure_sources() {
    apt-cache showsrc libmicrohttpd 2>/dev/null | grep -q '^Version:' && return 0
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
VERSION=${FERROW_MICROHTTPD_SOURCE_VERSION:-$(apt-cache showsrc libmicrohttpd | awk '/^Version:/ { print $2; exit }')}
# RECIPE changes whenever the options below do, so that a cached DLL is what they make.
RECIPE=1
OUT=$CACHE/microhttpd-mingw-${VERSION//[~+:]/_}-r$RECIPE
if [ -f "$OUT/bin/libmicrohttpd-12.dll" ]; then
    echo "$OUT"
    exit 0
fi

started=$(date +%s)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/ferrow-microhttpd.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
SRC=$CACHE/src
mkdir -p "$SRC"
(cd "$SRC" && apt-get source --download-only "libmicrohttpd=$VERSION" >&2)
# Debian's patches applied, as Debian builds it.
dpkg-source -x "$SRC/libmicrohttpd_${VERSION#*:}.dsc" "$WORK/microhttpd" >&2

echo "== libmicrohttpd $VERSION (for $HOST)" >&2
(
    cd "$WORK/microhttpd"
    ./configure --host=$HOST --prefix="$WORK/prefix" --enable-shared --disable-static \
        --disable-https --without-gnutls --disable-curl --disable-doc \
        --disable-examples --disable-tools --disable-nls \
        CC=$HOST-gcc-posix LDFLAGS="-static-libgcc" >&2
    nice -n 10 make -j"$JOBS" -C src/microhttpd >&2
    make -C src/microhttpd install >&2
    make -C src/include install >&2
)

rm -rf "$OUT.tmp" && mkdir -p "$OUT.tmp/include" "$OUT.tmp/lib" "$OUT.tmp/bin"
cp "$WORK/prefix/include/microhttpd.h" "$OUT.tmp/include/"
cp "$WORK/prefix/lib/libmicrohttpd.dll.a" "$OUT.tmp/lib/"
cp "$WORK/prefix/bin/libmicrohttpd-12.dll" "$OUT.tmp/bin/"
$HOST-strip --strip-unneeded "$OUT.tmp/bin/libmicrohttpd-12.dll"
# What the DLL imports, for the record: Windows' own DLLs only.
$HOST-objdump -p "$OUT.tmp/bin/libmicrohttpd-12.dll" | awk '/DLL Name:/ { print $3 }' > "$OUT.tmp/imports.txt"
echo "libmicrohttpd $VERSION, $(( $(date +%s) - started )) s" > "$OUT.tmp/VERSION"
rm -rf "$OUT" && mv "$OUT.tmp" "$OUT"
cat "$OUT/VERSION" >&2
echo "$OUT"
