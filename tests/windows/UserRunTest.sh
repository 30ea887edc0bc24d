#!/usr/bin/env bash
# The installed FerrowServer as a user without the right to write the install folder meets it,
# in a fresh Wine prefix: installed silently with the logon start chosen (/AUTOSTART), the install
# folder then made the administrator's (as root: owned by root, and the test runs as an
# unprivileged account; otherwise: read-only), started by opening the logon shortcut itself
# (ferrow-start.exe FerrowServer --connect), with no search path but its own folder. It must work
# in the user's folder, connect to the test PostgreSQL through the libpq.dll it ships, store a
# record, and end through Файл → Выход → Да.
#   tests/windows/UserRunTest.sh <ferrow-…-win64.exe>
# Needs PGHOST, PGPORT, PGUSER and psql; a display (DISPLAY) for Wine's windows.
set -euo pipefail
installer=$(readlink -f "$1")
here=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d /tmp/ferrow-userrun.XXXXXX)
chmod 755 "$WORK"
db=ferrow_userrun_$$
wine64=wine
[ -x /usr/lib/wine/wine64 ] && wine64=/usr/lib/wine/wine64

# The user: as root an account of its own, which Wine and the file system treat as any user.
runner=()
if [ "$(id -u)" -eq 0 ]; then
    user=ferrow-user
    id -u "$user" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$user"
    mkdir -p "$WORK/home"
    chown "$user:" "$WORK/home"
    runner=(runuser -u "$user" --)
    if [ -n "${XAUTHORITY:-}" ] && [ -f "$XAUTHORITY" ]; then
        cp "$XAUTHORITY" "$WORK/Xauthority"
        chown "$user:" "$WORK/Xauthority"
        export XAUTHORITY=$WORK/Xauthority
    fi
else
    mkdir -p "$WORK/home"
fi
export WINEPREFIX=$WORK/home/prefix HOME=$WORK/home WINEDEBUG=-all LANG=ru_RU.UTF-8 LC_ALL=
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
as_user() {
    "${runner[@]}" env -u WINEPATH -u QT_PLUGIN_PATH -u QT_QPA_PLATFORM HOME="$HOME" WINEPREFIX="$WINEPREFIX" WINEDEBUG="$WINEDEBUG" LANG="$LANG" LC_ALL= \
        WINEDLLOVERRIDES="$WINEDLLOVERRIDES" DISPLAY="${DISPLAY:-}" XAUTHORITY="${XAUTHORITY:-}" \
        PGUSER="$PGUSER" "$@"
}
cleanup() {
    as_user wineserver -k 2>/dev/null || true
    psql -qX -d postgres -c "DROP DATABASE IF EXISTS $db" >/dev/null 2>&1 || true
    if [ -z "${FERROW_KEEP_PREFIX:-}" ]; then
        chmod -R u+w "$WORK" 2>/dev/null || true
        rm -rf "$WORK"
    fi
}
trap cleanup EXIT INT TERM
fail() {
    echo "FAIL: $*" >&2
    echo "windows open:" >&2
    as_user "$wine64" "$WORK/window-keys.exe" list >&2 || true
    exit 1
}

x86_64-w64-mingw32-gcc -municode -O2 -static -o "$WORK/window-keys.exe" "$here/window-keys.c"
# The checkout may be in a folder the account cannot read (root's home in CI): a copy of its own.
cp "$installer" "$WORK/setup.exe"
chmod 644 "$WORK/setup.exe"
chmod 755 "$WORK/window-keys.exe"
installer=$WORK/setup.exe
as_user wine wineboot --init >/dev/null 2>&1
as_user wineserver -w
as_user wine "$installer" /S /AUTOSTART
as_user wineserver -w
app="$WINEPREFIX/drive_c/Program Files/Ferrow"
[ -f "$app/FerrowServer.exe" ] || fail "not installed"
# Only what was chosen: the logon shortcut, and no service.
as_user wine reg query 'HKLM\System\CurrentControlSet\Services\ferrowd' >/dev/null 2>&1 &&
    fail "a silent installation without /SERVICE registered the service ferrowd"
startup=$(find "$WINEPREFIX/drive_c" -ipath '*Startup*' -name FerrowServer.lnk | head -n 1)
[ -n "$startup" ] || fail "no FerrowServer.lnk in the Startup folder"
if [ "$(id -u)" -eq 0 ]; then
    chown -R root:root "$app"
    chmod -R go-w "$app"
else
    chmod -R a-w "$app"
fi
as_user touch "$app/probe" 2>/dev/null && fail "the install folder is still the user's to write"
local_app=$(find "$WINEPREFIX/drive_c/users" -maxdepth 3 -type d -path '*/AppData/Local' ! -path '*/Public/*' | head -n 1)
folder=$local_app/FerrowServer

# What the operator chose in an earlier session: the port to listen on and the database.
psql -qX -d postgres -c "CREATE DATABASE $db" >/dev/null
psql -qX -d "$db" -f "$here/../../setup/Users.sql" -f "$here/../../setup/Values.sql" >/dev/null
source "$here/../../scripts/pg.sh" # pg_free_port
port=$(pg_free_port)
as_user mkdir -p "$folder"
printf '[TCP_IP]\r\nIP=127.0.0.1\r\n[TCP_PORT]\r\nPort=%s\r\n[BASE]\r\nNameDataBase=%s\r\nAddressBase=127.0.0.1\r\nPortBase=%s\r\n' \
    "$port" "$db" "$PGPORT" | as_user tee "$folder/Settings.ini" >/dev/null

# The logon shortcut opened as the shell opens it at logon: no WINEPATH, so every DLL comes from
# the install folder.
as_user "$wine64" start /unix "$startup"
record() {
    printf '{"FirstName":"Анна"}\n{"LastName":"Смирнова"}\n{"MiddleName":"Игоревна"}\n{"DateBirth":"03.09.1990"}\n'
    printf '{"CardGender":"Ж"}\n{"Telephone":"+7 900 000-00-00"}\n{"EMail":"a@example.ru"}\n'
    printf '{"GUID":"{6F1C2B9A-1D2E-4F30-8A41-5B6C7D8E9F01}"}\n{"SendData":"из установленной программы"}\n'
}
stored=
reached=no
for _ in $(seq 1 120); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port" && record >&3 && exec 3>&-) 2>/dev/null; then
        reached=yes
        for _ in $(seq 1 60); do
            stored=$(psql -qAtX -d "$db" -c "SELECT firstname FROM users WHERE guid = '{6F1C2B9A-1D2E-4F30-8A41-5B6C7D8E9F01}'" 2>/dev/null || true)
            [ -n "$stored" ] && break
            sleep 0.5
        done
        break
    fi
    sleep 0.5
done
[ "$stored" = "Анна" ] || ls -lR "$folder" >&2
[ "$stored" = "Анна" ] ||
    fail "no record stored through the installed program (users: '$stored'; its port reached: $reached)"
psql -qAtX -d "$db" -c "SELECT senddata FROM value" | grep -qx 'из установленной программы' ||
    fail "the record's value row is missing"

# Файл → Выход, then "Да" in the question (a window of its own, titled with the program's name),
# whose default is "Нет".
as_user "$wine64" "$WORK/window-keys.exe" send "Сервер" alt enter down enter || fail "cannot reach the menu"
as_user "$wine64" "$WORK/window-keys.exe" send "FerrowServer" shift+tab space || fail "cannot answer the question"
running() { pgrep -u "$(as_user id -u)" -f 'FerrowServer\.exe' >/dev/null; }
for _ in $(seq 1 60); do
    running || break
    sleep 0.5
done
running && fail "FerrowServer still runs after Выход → Да"
tr -d '\r' <"$folder/Settings.ini" | grep -q '^Width=[1-9]' || fail "the window's size was not saved in the user's folder"
[ -d "$folder/Journal" ] || fail "no journal in the user's folder: $(ls "$folder")"
[ ! -e "$app/Settings.ini" ] || fail "Settings.ini written into the install folder"
echo "ok: the installed FerrowServer, run by a user who cannot write its folder, stored a record and ended through Выход"
