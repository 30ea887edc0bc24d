#!/usr/bin/env bash
# The installer as a new Windows user meets it, in a fresh Wine prefix: a silent install, what it
# puts where (files, Start-menu shortcuts through the launcher, the uninstall entry with an icon,
# the firewall rule, the service and the logon shortcut chosen on its command line), the launcher preparing each program's folder of the user's own, and a
# silent uninstall that leaves nothing of its own and the user's folders untouched.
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

# netsh as the installer meets it: a stand-in that records how it was called (Wine's own has no
# advfirewall). The 32-bit installer finds it in syswow64.
cat > "$WORK/netsh.c" <<'EOF'
#include <windows.h>
#include <stdio.h>
int main(void) {
    FILE* log = _wfopen(L"C:\\netsh.log", L"a, ccs=UTF-8");
    if (!log) return 1;
    fwprintf(log, L"%ls\n", GetCommandLineW());
    fclose(log);
    return 0;
}
EOF
x86_64-w64-mingw32-gcc -O2 -static -o "$WORK/netsh.exe" "$WORK/netsh.c"
for dir in system32 syswow64; do cp "$WORK/netsh.exe" "$drive/windows/$dir/netsh.exe"; done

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
