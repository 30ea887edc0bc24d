#!/usr/bin/env bash
# sslmode=require through the shipped libpq.dll: the test PostgreSQL gets a self-signed
# certificate and refuses every TCP connection without TLS for the duration, so the store's
# cases pass only if the DLL speaks TLS. Restores the server's settings on every way out.
#   tests/windows/TlsTest.sh <store_tests.exe>     (Wine's environment set; PG_TMP from scripts/pg.sh)
set -euo pipefail
exe=$1
[ -n "${PG_TMP:-}" ] && [ -d "$PG_TMP/data" ] || { echo "skip: no throwaway PostgreSQL (PG_TMP)"; exit 0; }
data=$PG_TMP/data
admin() { psql -X -q -v ON_ERROR_STOP=1 -h "$PG_TMP" -p "$PGPORT" -U postgres -d postgres "$@"; }

openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
    -keyout "$data/ferrow-tls.key" -out "$data/ferrow-tls.crt" 2>/dev/null
chmod 600 "$data/ferrow-tls.key"
[ "$(id -u)" -ne 0 ] || chown postgres:postgres "$data/ferrow-tls.key" "$data/ferrow-tls.crt"
cp "$data/pg_hba.conf" "$PG_TMP/pg_hba.conf.plain"
restore() {
    cp "$PG_TMP/pg_hba.conf.plain" "$data/pg_hba.conf"
    admin -c "ALTER SYSTEM RESET ssl" -c "ALTER SYSTEM RESET ssl_cert_file" \
          -c "ALTER SYSTEM RESET ssl_key_file" -c "SELECT pg_reload_conf()" >/dev/null || true
}
trap restore EXIT
{ echo "hostnossl all all all reject"; cat "$PG_TMP/pg_hba.conf.plain"; } > "$data/pg_hba.conf"
admin -c "ALTER SYSTEM SET ssl_cert_file = 'ferrow-tls.crt'" -c "ALTER SYSTEM SET ssl_key_file = 'ferrow-tls.key'" \
      -c "ALTER SYSTEM SET ssl = on" -c "SELECT pg_reload_conf()" >/dev/null
# The reload is asynchronous: wait until a TLS-less connection is refused.
for _ in $(seq 1 50); do
    PGSSLMODE=disable psql -X -h 127.0.0.1 -p "$PGPORT" -U postgres -d postgres -c 'SELECT 1' >/dev/null 2>&1 || break
    sleep 0.1
done
if PGSSLMODE=disable psql -X -h 127.0.0.1 -p "$PGPORT" -U postgres -d postgres -c 'SELECT 1' >/dev/null 2>&1; then
    echo "FAIL: the server still takes connections without TLS" >&2
    exit 1
fi
out=$(PGSSLMODE=require timeout 300 "${WINE:-wine}" "$exe" --gtest_filter="*FirstRecordRule*" --gtest_brief=1 2>&1) || {
    echo "$out" >&2
    echo "FAIL: the store's cases failed with sslmode=require" >&2
    exit 1
}
echo "$out" | tail -n 2
# Skipped cases would prove nothing.
passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' <<<"$out")
[ "${passed:-0}" -gt 0 ] || { echo "FAIL: no case ran with sslmode=require" >&2; exit 1; }
echo "ok: the store connected with sslmode=require to a server that refuses plain connections"
