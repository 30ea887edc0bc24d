#!/usr/bin/env bash
# A throwaway PostgreSQL 15 on 127.0.0.1 at a free port, for tests and trial runs.
#   source scripts/pg.sh; pg_start   -> exports PGHOST PGPORT PGUSER PGDATABASE, PG_TMP
#   pg_stop                          -> stops the server and removes its directory
# initdb refuses to run as root, so as root the cluster belongs to the postgres user.

pg_bin() {
    local v
    for v in 15 16 17 14 13; do
        [ -x /usr/lib/postgresql/$v/bin/initdb ] && { echo /usr/lib/postgresql/$v/bin; return 0; }
    done
    echo "PostgreSQL server binaries not found (install the postgresql package)" >&2
    return 1
}

pg_as_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

pg_free_port() {
    local p
    for _ in $(seq 1 200); do
        p=$(( 20000 + RANDOM % 40000 ))
        (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null || { echo $p; return 0; }
    done
    return 1
}

pg_start() {
    local bin port tries
    bin=$(pg_bin) || return 1
    PG_TMP=$(mktemp -d /tmp/ferrow-pg.XXXXXX)
    chmod 755 "$PG_TMP"
    [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$PG_TMP"
    pg_as_owner "$bin/initdb" -D "$PG_TMP/data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 \
        >"$PG_TMP/initdb.log" 2>&1 || { cat "$PG_TMP/initdb.log" >&2; return 1; }
    for tries in 1 2 3 4 5; do
        port=$(pg_free_port) || return 1
        if pg_as_owner "$bin/pg_ctl" -D "$PG_TMP/data" -l "$PG_TMP/server.log" -w -t 30 \
            -o "-c listen_addresses=127.0.0.1 -p $port -k $PG_TMP -c fsync=off" start >/dev/null 2>&1; then
            export PGHOST=127.0.0.1 PGPORT=$port PGUSER=postgres PGDATABASE=postgres PG_TMP PG_BIN=$bin
            return 0
        fi
    done
    cat "$PG_TMP/server.log" >&2
    return 1
}

pg_stop() {
    [ -n "${PG_TMP:-}" ] && [ -d "$PG_TMP" ] || return 0
    pg_as_owner "$(pg_bin)/pg_ctl" -D "$PG_TMP/data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf "$PG_TMP"
    unset PG_TMP
}
