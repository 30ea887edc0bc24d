#!/usr/bin/env bash
# Builds the PostgreSQL client library for 64-bit Windows, libpq.dll, from Debian's own source
# packages (postgresql-15, and openssl for sslmode=require) with the project's MinGW-w64
# toolchain, and caches it by version. The DLL needs no Visual C++ run time: OpenSSL is linked
# into it statically, and what it imports beside Windows' own DLLs is the toolchain's
# libwinpthread-1.dll, which the package ships anyway.
#   scripts/build-libpq-windows.sh        prints the folder that holds libpq.dll
# Only what libpq needs is built: OpenSSL's static libraries (no tests, no apps, no shared
# libraries, no legacy provider), and of PostgreSQL the generated headers, the shared-library
# variants of the port and common libraries, and libpq.
# Environment: FERROW_CACHE (default ~/.cache/ferrow), JOBS (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
CACHE=${FERROW_CACHE:-$HOME/.cache/ferrow}
JOBS=${JOBS:-2}
HOST=x86_64-w64-mingw32

scripts/deps.sh g++-mingw-w64-x86-64-posix dpkg-dev perl make >&2

# Debian's source packages come through a deb-src entry beside the machine's own.
ensure_sources() {
    apt-cache showsrc postgresql-15 2>/dev/null | grep -q '^Version:' && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "No deb-src entry for Debian's sources: add one (see README, Windows) and run apt-get update" >&2
        exit 1
    fi
    cat > /etc/apt/sources.list.d/ferrow-debian-src.sources <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    apt-get update -qq >&2
}
ensure_sources
source_version() { apt-cache showsrc "$1" | awk '/^Version:/ { print $2; exit }'; }
PG_VERSION=${FERROW_PG_SOURCE_VERSION:-$(source_version postgresql-15)}
SSL_VERSION=${FERROW_SSL_SOURCE_VERSION:-$(source_version openssl)}
# RECIPE changes whenever the options below do, so that a cached DLL is what they make.
RECIPE=2
OUT=$CACHE/libpq-mingw-${PG_VERSION//[~+:]/_}-openssl-${SSL_VERSION//[~+:]/_}-r$RECIPE
if [ -f "$OUT/libpq.dll" ]; then
    echo "$OUT"
    exit 0
fi

started=$(date +%s)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/ferrow-libpq.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
SRC=$CACHE/src
mkdir -p "$SRC"
(cd "$SRC" && apt-get source --download-only "postgresql-15=$PG_VERSION" "openssl=$SSL_VERSION" >&2)
# Debian's patches (security fixes among them) applied, as Debian builds it.
dpkg-source -x "$SRC/openssl_${SSL_VERSION#*:}.dsc" "$WORK/openssl" >&2
dpkg-source -x "$SRC/postgresql-15_${PG_VERSION#*:}.dsc" "$WORK/postgresql" >&2

PREFIX=$WORK/prefix
echo "== OpenSSL $SSL_VERSION (static, for $HOST)" >&2
(
    cd "$WORK/openssl"
    # No configuration file read at start: its compiled-in folder would be this build's scratch
    # path, which on Windows names a folder anyone may create. No engines: libpq's sslengine
    # option goes with them, and so does their compiled-in load path.
    ./Configure mingw64 --cross-compile-prefix=$HOST- --prefix="$PREFIX" --libdir=lib \
        no-autoload-config no-shared no-tests no-legacy no-module no-engine >&2
    nice -n 10 make -j"$JOBS" build_libs >&2
    make install_dev >&2
)

echo "== libpq $PG_VERSION (for $HOST)" >&2
(
    cd "$WORK/postgresql"
    # The static libcrypto needs these Windows libraries wherever it is linked.
    ./configure --host=$HOST --without-readline --without-zlib --without-icu --with-openssl \
        CC=$HOST-gcc-posix CPPFLAGS="-I$PREFIX/include" LDFLAGS="-L$PREFIX/lib -static-libgcc" \
        LIBS="-lcrypt32 -lws2_32 -lgdi32 -luser32 -ladvapi32" >&2
    # Not the server's variants of the port and common libraries, which libpq's own prerequisite
    # would build too (the DLL's link on Windows names the plain ones besides the _shlib ones).
    nice -n 10 make -C src/backend generated-headers >&2
    nice -n 10 make -j"$JOBS" -C src/port libpgport.a libpgport_shlib.a >&2
    nice -n 10 make -j"$JOBS" -C src/common libpgcommon.a libpgcommon_shlib.a >&2
    nice -n 10 make -j"$JOBS" -C src/interfaces/libpq SHLIB_PREREQS= >&2
)

rm -rf "$OUT.tmp" && mkdir -p "$OUT.tmp"
cp "$WORK/postgresql/src/interfaces/libpq/libpq.dll" "$OUT.tmp/"
$HOST-strip --strip-unneeded "$OUT.tmp/libpq.dll"
# What the DLL imports, for the record: no VCRUNTIME140.dll, no libssl or libcrypto.
$HOST-objdump -p "$OUT.tmp/libpq.dll" | awk '/DLL Name:/ { print $3 }' > "$OUT.tmp/imports.txt"
echo "postgresql-15 $PG_VERSION, openssl $SSL_VERSION, $(( $(date +%s) - started )) s" > "$OUT.tmp/VERSION"
rm -rf "$OUT" && mv "$OUT.tmp" "$OUT"
cat "$OUT/VERSION" >&2
echo "$OUT"
