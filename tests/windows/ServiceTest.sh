#!/usr/bin/env bash
# ferrowd.exe as a Windows service under Wine, through the service control manager's own tools:
# registered with --install-service to run as its own virtual account, started and stopped with
# sc and net; it tells the manager it takes the pre-shutdown request; records sent while it runs
# are stored; records journaled while the database is out of reach survive a stop and are stored
# after the next start; a libpq.dll planted in its working folder is never loaded, whether the
# real one is beside the program or only on PATH; --remove-service unregisters it.
#   ServiceTest.sh <Windows build directory> <folder of libpq.dll and its DLLs> [<folder of libmicrohttpd-12.dll>]
# Runs in the caller's WINEPREFIX; needs PGHOST, PGPORT, PGUSER and psql on the Linux side.
set -euo pipefail

build=$1
libpq=$2
microhttpd=${3:-$(scripts/build-microhttpd-windows.sh)/bin}
wine=wine
# With wine32 installed, `wine` is the 32-bit loader, which cannot run a 64-bit program's service.
[ -x /usr/lib/wine/wine64 ] && wine=/usr/lib/wine/wine64
fail() { echo "ServiceTest: $*" >&2; [ -f "$work/ferrowd.log" ] && sed 's/^/  ferrowd.log: /' "$work/ferrowd.log" >&2; exit 1; }

work=$(mktemp -d /tmp/ferrowd-service.XXXXXX)
db=ferrowd_service_$$
keeper=
cleanup() {
    "$wine" sc stop ferrowd >/dev/null 2>&1 || true
    "$wine" "$work/bin/ferrowd.exe" --remove-service >/dev/null 2>&1 || true
    [ -n "$keeper" ] && kill "$keeper" 2>/dev/null || true
    psql -qX -d postgres -c "DROP DATABASE IF EXISTS $db" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

# The installed layout: the program with the MinGW run time, libpq and libmicrohttpd beside it, since a service
# does not get the test's WINEPATH.
mkdir -p "$work/bin"
cp "$build/server/daemon/ferrowd.exe" "$libpq"/*.dll "$microhttpd"/*.dll "$work/bin/"
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    found=$(x86_64-w64-mingw32-g++-posix -print-file-name=$dll)
    [ -f "$found" ] || found=/usr/x86_64-w64-mingw32/lib/$dll
    cp "$found" "$work/bin/"
done

# What Wine's sc lacks: a control sent by number, answered with the service's status (the
# controls it accepts, its check point).
cat >"$work/control.c" <<'EOF'
#include <windows.h>
#include <stdio.h>
int wmain(int argc, wchar_t** argv) {
    SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager && argc == 3 ? OpenServiceW(manager, argv[1], SERVICE_ALL_ACCESS) : NULL;
    SERVICE_STATUS status;
    if (!service || !ControlService(service, (DWORD)_wtoi(argv[2]), &status)) {
        printf("error %lu\n", GetLastError());
        return 1;
    }
    printf("state %lu accepted %lu checkpoint %lu\n", status.dwCurrentState, status.dwControlsAccepted,
           status.dwCheckPoint);
    return 0;
}
EOF
x86_64-w64-mingw32-gcc -municode -O2 -static -o "$work/control.exe" "$work/control.c"
# A libpq.dll as someone who may write the working folder would plant it: loaded, it leaves a
# mark there.
cat >"$work/planted.c" <<'EOF'
#include <windows.h>
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        HANDLE mark = CreateFileW(L"planted-libpq-loaded", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        if (mark != INVALID_HANDLE_VALUE)
            CloseHandle(mark);
    }
    return TRUE;
}
EOF
x86_64-w64-mingw32-gcc -shared -O2 -static -o "$work/libpq.dll" "$work/planted.c"
# The real one also in a folder on the system's PATH, where it was once found when it was not
# beside the program.
mkdir -p "$work/pathdir"
cp "$libpq"/*.dll "$work/pathdir/"

psql -qX -d postgres -c "CREATE DATABASE $db" >/dev/null
psql -qX -d "$db" -f setup/Users.sql -f setup/Values.sql >/dev/null
# shellcheck source=../../scripts/pg.sh
source scripts/pg.sh # pg_free_port
port=$(pg_free_port)
metrics=$(pg_free_port)
settings() { # the database's port
    printf '[TCP_IP]\r\nIP=127.0.0.1\r\n[TCP_PORT]\r\nPort=%s\r\n[BASE]\r\nNameDataBase=%s\r\nAddressBase=127.0.0.1\r\nPortBase=%s\r\n' \
        "$port" "$db" "$1" >"$work/Settings.ini"
}
# A service gets the system's environment, not the test's: the login's user goes there.
environment='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
"$wine" reg add "$environment" /v PGUSER /t REG_SZ /d "$PGUSER" /f >/dev/null
system_path=$("$wine" reg query "$environment" /v PATH | tr -d '\r' | sed -n 's/^ *PATH *REG_[A-Z_]*SZ *//p')
"$wine" reg add "$environment" /v PATH /t REG_EXPAND_SZ /d "$system_path;$("$wine" winepath -w "$work/pathdir")" \
    /f >/dev/null
# Wine's service manager takes that environment when it starts, which the command above has
# already done: end the prefix's processes, so that the next command starts it afresh.
wineserver -k 2>/dev/null || true
wineserver -w
# Wine ends its services once no other Windows process runs; one idle process keeps them.
(sleep 600 | "$wine" cmd >/dev/null 2>&1) &
keeper=$!

state() { "$wine" sc query ferrowd 2>/dev/null | tr -d '\r' | awk '/STATE/ { print $4 }'; }
wait_state() {
    for _ in $(seq 1 300); do
        [ "$(state)" = "$1" ] && return 0
        sleep 0.1
    done
    fail "the service did not reach $1 (it is $(state))"
}
send() { # n: a record whose SendData is "service n"
    local n=$1 line i keys=(FirstName LastName MiddleName DateBirth CardGender Telephone EMail GUID SendData)
    local values=(Иван Петров Сергеевич 05.03.1990 М "+7 900" ivan@example.ru "{SERVICE-GUID}" "service $n")
    exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
    for i in "${!keys[@]}"; do printf '{"%s":"%s"}\n' "${keys[$i]}" "${values[$i]}" >&3; done
    cat <&3 >/dev/null # the server closes once it has the record
    exec 3<&-
}
stored() { psql -qAtX -d "$db" -c "SELECT count(*) FROM value"; }
wait_stored() {
    for _ in $(seq 1 300); do
        [ "$(stored)" = "$1" ] && return 0
        sleep 0.1
    done
    fail "$(stored) records stored, expected $1"
}

# --- registered from the folder it is to work in, with --metrics passed on
settings "$PGPORT"
(cd "$work" && "$wine" bin/ferrowd.exe --install-service --metrics "127.0.0.1:$metrics") | grep -q "registered" ||
    fail "--install-service did not register the service"
# Start 3: by hand, as its own virtual account, with time at shutdown to keep the journal (Wine's
# sc has no qc; the registry holds the same). Wine keeps no failure actions: the restart after a
# crash cannot be seen here.
config=$("$wine" reg query 'HKLM\System\CurrentControlSet\Services\ferrowd' | tr -d '\r')
grep -q "Start.*0x3" <<<"$config" || fail "the service is not set to start by hand"
grep -q 'ObjectName *REG_SZ *NT SERVICE\\ferrowd$' <<<"$config" || fail "the service does not run as NT SERVICE\ferrowd: $config"
grep -q "PreshutdownTimeout *REG_DWORD *0x7530$" <<<"$config" || fail "the service does not take 30 s at pre-shutdown"

# --- sc start, records, sc stop; the planted libpq.dll waits in the working folder throughout
"$wine" sc start ferrowd >/dev/null
wait_state RUNNING
# Interrogated, it names the controls it takes: stop (1), shutdown (4) and pre-shutdown (0x100).
accepted=$("$wine" "$work/control.exe" ferrowd 4 | tr -d '\r' | awk '{ print $4 }')
[ $((accepted & 0x105)) = $((0x105)) ] || fail "the service accepts the controls '$accepted', not stop, shutdown and pre-shutdown"
for n in 1 2 3; do send $n || fail "record $n not delivered"; done
wait_stored 3
health() {
    exec 4<>"/dev/tcp/127.0.0.1/$metrics" || return 1
    printf 'GET /health HTTP/1.0\r\n\r\n' >&4
    cat <&4
    exec 4<&-
}
[[ "$(health)" == "HTTP/1.1 200 OK"* ]] || fail "/health does not answer while the service runs"
"$wine" sc stop ferrowd >/dev/null
wait_state STOPPED
grep -q "Остановка службы по команде" "$work/ferrowd.log" || fail "ferrowd.log does not say that a command stopped it"

# --- the database out of reach: records wait in the journal, a stop keeps them
settings 1
"$wine" net start ferrowd >/dev/null 2>&1 || fail "net start failed"
wait_state RUNNING
for n in 4 5; do send $n || fail "record $n not delivered"; done
"$wine" net stop ferrowd >/dev/null 2>&1 || fail "net stop failed"
wait_state STOPPED
[ "$(stored)" = 3 ] || fail "records were stored without the database"
settings "$PGPORT"
"$wine" sc start ferrowd >/dev/null
wait_state RUNNING
wait_stored 5
"$wine" sc stop ferrowd >/dev/null
wait_state STOPPED
[ "$(psql -qAtX -d "$db" -c "SELECT count(DISTINCT senddata) FROM value")" = 5 ] || fail "a record was stored twice"
grep -q "в базу данных пришла запись" "$work/ferrowd.log" || fail "ferrowd.log lacks the log lines"
[ ! -e "$work/planted-libpq-loaded" ] || fail "the libpq.dll planted in the working folder was loaded"

# --- no libpq.dll beside the program: neither the planted one nor the one on PATH is loaded
mv "$work/bin/libpq.dll" "$work/libpq.dll.real"
"$wine" sc start ferrowd >/dev/null
wait_state RUNNING
for _ in $(seq 1 300); do grep -q "could not be loaded" "$work/ferrowd.log" && break; sleep 0.1; done
"$wine" sc stop ferrowd >/dev/null
wait_state STOPPED
[ ! -e "$work/planted-libpq-loaded" ] || fail "the libpq.dll planted in the working folder was loaded"
grep -q "The PostgreSQL client library could not be loaded (libpq.dll" "$work/ferrowd.log" ||
    fail "without libpq.dll beside it, ferrowd loaded one from elsewhere"
mv "$work/libpq.dll.real" "$work/bin/libpq.dll"

# --- removed again
"$wine" "$work/bin/ferrowd.exe" --remove-service | grep -q "removed" || fail "--remove-service failed"
"$wine" sc query ferrowd >/dev/null 2>&1 && fail "the service is still registered"
echo "ferrowd service under Wine: its own account, started and stopped by sc and net, 5 records stored, the journal kept across a stop, no planted libpq.dll loaded"
