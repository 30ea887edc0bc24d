#!/usr/bin/env bash
# The installer as a new Windows user meets it, in a fresh Wine prefix: a silent install, what it
# puts where (files, Start-menu shortcuts through the launcher, the uninstall entry with an icon,
# the firewall rule, the service and the logon shortcut chosen on its command line, the service's
# folder with its permissions and Settings.ini), the launcher preparing each program's folder of
# the user's own, and a silent uninstall that leaves nothing of its own and the user's folders
# untouched.
#   tests/windows/InstallerTest.sh <ferrow-…-win64.exe>
# NSIS installers are 32-bit programs: Wine needs wine32:i386 (see WINE-NOTES in the README).
set -euo pipefail
installer=$(readlink -f "$1")
WORK=$(mktemp -d /tmp/ferrow-installer.XXXXXX)
export WINEPREFIX=$WORK/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=ru_RU.UTF-8 LC_ALL=
cleanup() {
    wineserver -k 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
status=0
fail() {
    echo "FAIL: $*" >&2
    status=1
}

wine wineboot --init >/dev/null 2>&1
wineserver -w
drive=$WINEPREFIX/drive_c
[ -f "$drive/windows/syswow64/ntdll.dll" ] || { echo "FAIL: no 32-bit Wine (install wine32:i386)" >&2; exit 1; }

# netsh and icacls as the installer meets them: stand-ins that record how they were called, each
# in C:\<name>.log, and whether the service ferrowd existed by then (Wine's netsh has no
# advfirewall, its icacls changes nothing). The 32-bit installer finds them in syswow64.
cat > "$WORK/recorder.c" <<'EOF'
#include <windows.h>
#include <stdio.h>
#include <wchar.h>
int main(void) {
    wchar_t self[MAX_PATH], name[MAX_PATH];
    GetModuleFileNameW(NULL, self, MAX_PATH);
    _wsplitpath(self, NULL, NULL, name, NULL);
    wchar_t path[MAX_PATH + 8];
    swprintf(path, MAX_PATH + 8, L"C:\\%ls.log", name);
    FILE* log = _wfopen(path, L"a, ccs=UTF-8");
    if (!log) return 1;
    SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, L"ferrowd", SERVICE_QUERY_STATUS) : NULL;
    fwprintf(log, L"%ls%ls\n", GetCommandLineW(), service ? L"\t(the service exists)" : L"");
    fclose(log);
    return 0;
}
EOF
x86_64-w64-mingw32-gcc -O2 -static -o "$WORK/recorder.exe" "$WORK/recorder.c"
for dir in system32 syswow64; do
    for tool in netsh icacls; do cp "$WORK/recorder.exe" "$drive/windows/$dir/$tool.exe"; done
done

# Silently, with both of the installer's questions answered "yes" from its command line.
wine "$installer" /S /SERVICE /AUTOSTART
wineserver -w
app="$drive/Program Files/Ferrow"
for f in FerrowServer.exe Basewright.exe ferrow-start.exe libpq.dll libmicrohttpd-12.dll Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll \
         libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll platforms/qwindows.dll \
         translations/qtbase_ru.qm Users.sql Values.sql Uninstall.exe; do
    [ -f "$app/$f" ] || fail "not installed: $f"
done
# Shipped DLLs carry no debug sections.
for dll in "$app"/*.dll; do
    if x86_64-w64-mingw32-objdump -h "$dll" | grep -q ' \.debug_'; then fail "not stripped: $(basename "$dll")"; fi
done

# A shortcut's strings are UTF-16: its target, arguments, icon and working folder.
# The all-users Start menu; the folder's name is the installer's choice.
menu=$(dirname "$(find "$drive" -ipath '*Start Menu*' -name Basewright.lnk | head -n 1)")
echo "Start-menu folder: ${menu#$drive/}"
for program in FerrowServer Basewright; do
    lnk="$menu/$program.lnk"
    if [ ! -f "$lnk" ]; then fail "no shortcut $program.lnk"; continue; fi
    text=$(iconv -f UTF-16LE -t UTF-8 -c "$lnk" | tr -c '[:print:]' '\n'; tr -c '[:print:]' '\n' <"$lnk")
    grep -qi 'ferrow-start.exe' <<<"$text" || fail "$program.lnk does not start ferrow-start.exe"
    grep -qx "$program" <<<"$text" || fail "$program.lnk does not name $program as the argument"
    grep -qi "Program Files.Ferrow.$program.exe" <<<"$text" || fail "$program.lnk takes its icon elsewhere"
    # The launcher chooses the program's folder; the shortcut's own is the install folder.
    grep -qix 'C:.Program Files.Ferrow' <<<"$text" || fail "$program.lnk has another working folder"
done

key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Ferrow'
entry=$(wine reg query "$key" /reg:32 2>/dev/null | tr -d '\r' || true)
grep -q 'DisplayIcon.*FerrowServer.exe' <<<"$entry" || fail "the uninstall entry has no icon: $entry"
grep -qi 'firewall add rule name="FerrowServer" dir=in action=allow program=".*FerrowServer.exe"' "$drive/netsh.log" 2>/dev/null ||
    fail "no inbound firewall rule added for FerrowServer.exe"

# The two choices: ferrowd registered to work in ProgramData, and FerrowServer started at logon
# through the launcher, so that it works in the user's folder.
service='HKLM\System\CurrentControlSet\Services\ferrowd'
image=$(wine reg query "$service" /v ImagePath 2>/dev/null | tr -d '\r' || true)
grep -qi 'ferrowd.exe" --service "C:.ProgramData.Ferrow.ferrowd"' <<<"$image" ||
    fail "ferrowd is not registered as a service working in ProgramData: $image"
# Its folder: owned by Administrators, inheriting nothing, open to SYSTEM and Administrators, and
# to the service's own account once that exists; the exact commands, in that order.
expected_icacls='icacls "C:\ProgramData\Ferrow\ferrowd" /setowner *S-1-5-32-544
icacls "C:\ProgramData\Ferrow\ferrowd" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F
icacls "C:\ProgramData\Ferrow\ferrowd" /grant:r "NT SERVICE\ferrowd:(OI)(CI)M"'$'\t''(the service exists)'
# (The log is UTF-8 with a byte-order mark.)
[ "$(sed '1s/^\xEF\xBB\xBF//' "$drive/icacls.log" 2>/dev/null | tr -d '\r')" = "$expected_icacls" ] ||
    fail "the service's folder got other permissions: $(cat "$drive/icacls.log" 2>/dev/null)"
grep -qi 'ObjectName.*NT SERVICE.ferrowd' <<<"$(wine reg query "$service" /v ObjectName 2>/dev/null | tr -d '\r')" ||
    fail "ferrowd is not registered to run as NT SERVICE\ferrowd"
# Settings.ini is the installer's own, with the program's defaults.
settings_ini=$drive/ProgramData/Ferrow/ferrowd/Settings.ini
printf '[TCP_IP]\r\nIP=127.0.0.1\r\n[TCP_PORT]\r\nPort=7\r\n[BASE]\r\nNameDataBase=postgres\r\nAddressBase=localhost\r\nPortBase=5432\r\n' |
    cmp -s - "$settings_ini" || fail "the installer did not write the default Settings.ini: $(cat -A "$settings_ini" 2>&1)"
startup=$(find "$drive" -ipath '*Startup*' -name FerrowServer.lnk | head -n 1)
if [ -z "$startup" ]; then
    fail "no FerrowServer.lnk in the Startup folder"
else
    text=$(iconv -f UTF-16LE -t UTF-8 -c "$startup" | tr -c '[:print:]' '\n'; tr -c '[:print:]' '\n' <"$startup")
    grep -qi 'ferrow-start.exe' <<<"$text" || fail "the logon shortcut does not start ferrow-start.exe"
    grep -qx 'FerrowServer --connect' <<<"$text" || fail "the logon shortcut does not pass FerrowServer --connect"
fi

# The launcher as the shortcut runs it: the user's folders prepared, the programs started there.
local_app=$(find "$drive/users" -maxdepth 3 -type d -path '*/AppData/Local' ! -path '*/Public/*' | head -n 1)
wine "$app/ferrow-start.exe" Basewright -platform offscreen
wine "$app/ferrow-start.exe" FerrowServer -platform offscreen
for f in Basewright/Users.sql Basewright/Values.sql; do
    [ -f "$local_app/$f" ] || fail "the launcher did not prepare $f"
done
[ -d "$local_app/FerrowServer" ] || fail "the launcher did not make FerrowServer's folder"
if [ -f "$app/Manual.chm" ]; then
    for f in FerrowServer/Manual.chm Basewright/Manual.chm; do
        cmp -s "$app/Manual.chm" "$local_app/$f" || fail "the launcher did not copy $f"
    done
fi
echo "-- my own" > "$local_app/Basewright/Users.sql"
wine "$app/ferrow-start.exe" Basewright -platform offscreen
[ "$(cat "$local_app/Basewright/Users.sql")" = "-- my own" ] || fail "the launcher replaced the user's Users.sql"
wineserver -k 2>/dev/null || true
wineserver -w

wine "$app/Uninstall.exe" /S
wineserver -w
# The uninstaller runs from a copy of itself in the temporary folder: wait for it to finish.
for _ in $(seq 1 100); do [ -e "$app/FerrowServer.exe" ] || break; sleep 0.1; done
wineserver -w
left=$(find "$app" 2>/dev/null || true)
[ -z "$left" ] || fail "the uninstaller left: $left"
[ ! -e "$menu" ] || fail "the uninstaller left the Start-menu folder: $(ls "$menu")"
for k in "$key" 'HKLM\Software\Ferrow'; do
    if wine reg query "$k" /reg:32 >/dev/null 2>&1; then fail "the uninstaller left the key $k"; fi
done
if wine reg query "$service" >/dev/null 2>&1; then fail "the uninstaller left the service ferrowd"; fi
[ -z "$startup" ] || [ ! -e "$startup" ] || fail "the uninstaller left the logon shortcut"
grep -qi 'firewall delete rule name="FerrowServer"' "$drive/netsh.log" 2>/dev/null || fail "the firewall rule was not removed"
[ "$(cat "$local_app/Basewright/Users.sql" 2>/dev/null)" = "-- my own" ] || fail "the uninstaller touched the user's folder"

[ $status -eq 0 ] && echo "ok: installer and uninstaller"
[ -z "${FERROW_KEEP_PREFIX:-}" ] || { trap - EXIT; echo "prefix kept: $WINEPREFIX"; }
exit $status
