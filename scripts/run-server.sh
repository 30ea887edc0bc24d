#!/usr/bin/env bash
# Starts FerrowServer for a trial on a fresh Debian 12 machine: installs what is missing, builds,
# starts a throwaway PostgreSQL holding the tables users and value, prepares the run folder run/
# whose Settings.ini points the database dialog at that server, and starts the server there.
# The PostgreSQL is removed again when the server ends ("Файл" -> "Выход").
#   scripts/run-server.sh
# Environment: FERROW_PORT (default 7000) is the port clients send to; the program's own default
# port 7 needs root on Linux. BUILD_DIR (default build), JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PORT=${FERROW_PORT:-7000}
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    cat >&2 <<'TEXT'
FerrowServer is a desktop program and needs a display, and none is set.
  - On a desktop session, run this command from a terminal there (DISPLAY is then set).
  - Over SSH, connect with X forwarding (ssh -X) or set DISPLAY to a running X server.
  - Without any screen, use a virtual one:  xvfb-run -a scripts/run-server.sh
TEXT
    exit 1
fi

scripts/deps.sh
cmake -S . -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target FerrowServer ferrow-send

source scripts/pg.sh
trap pg_stop EXIT INT TERM
pg_start
PSQL="$PG_BIN/psql"
[ -x "$PSQL" ] || PSQL=psql
if [ -f setup/Users.sql ] && [ -f setup/Values.sql ]; then
    "$PSQL" -q -v ON_ERROR_STOP=1 -d postgres -f setup/Users.sql -f setup/Values.sql
else
    "$PSQL" -q -v ON_ERROR_STOP=1 -d postgres -c \
        "CREATE TABLE IF NOT EXISTS users (id serial PRIMARY KEY, firstname text, lastname text, middlename text,
           datebirth date, cardgender text, telephone text, email text, guid text);
         CREATE TABLE IF NOT EXISTS value (id serial PRIMARY KEY, guid text, senddata text);"
fi

# Settings.ini keeps the theme and window size of earlier trials; the database and listener keys
# are written afresh, since the throwaway server gets a new port each time.
mkdir -p run
SETTINGS=run/Settings.ini
touch "$SETTINGS"
awk 'BEGIN { skip = 0 }
     /^[ \t]*\[/ { name = toupper($0); gsub(/[ \t\r\[\]]/, "", name);
                   skip = (name == "BASE" || name == "TCP_IP" || name == "TCP_PORT") }
     !skip' "$SETTINGS" > "$SETTINGS.tmp"
printf '[TCP_IP]\r\nIP=127.0.0.1\r\n[TCP_PORT]\r\nPort=%s\r\n[BASE]\r\nAddressBase=%s\r\nNameDataBase=postgres\r\nPortBase=%s\r\n' \
    "$PORT" "$PGHOST" "$PGPORT" >> "$SETTINGS.tmp"
mv "$SETTINGS.tmp" "$SETTINGS"

cat <<TEXT
PostgreSQL for this trial: $PGHOST:$PGPORT, database postgres, user postgres (any password).
FerrowServer listens on port $PORT. In the window: "Настройки" -> "База" -> "Применить".
Then send records from another terminal, for example:
  $ROOT/$BUILD_DIR/tools/sender/ferrow-send --host 127.0.0.1 --port $PORT -n 5
and look at them:
  $PSQL -h $PGHOST -p $PGPORT -U postgres -d postgres -c 'select * from users' -c 'select * from value'
End the server with "Файл" -> "Выход"; this PostgreSQL is removed then.
TEXT
cd run
"$ROOT/$BUILD_DIR/server/shell/FerrowServer"
