#!/usr/bin/env bash
# ferrow-start.exe under Wine, beside stand-ins for the programs that record how they were started:
# arguments with quotes and trailing backslashes arrive whole; the manual is left alone when it is
# the same, replaced when it differs, and when a viewer holds it open the program starts anyway.
#   tests/windows/LauncherTest.sh <ferrow-start.exe>
set -uo pipefail
launcher=$(readlink -f "$1")
WORK=$(mktemp -d /tmp/ferrow-launcher.XXXXXX)
export WINEPREFIX=$WORK/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=ru_RU.UTF-8 LC_ALL=
WINE=${WINE:-wine}
holder=
cleanup() {
    [ -z "$holder" ] || kill "$holder" 2>/dev/null
    wineserver -k 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
status=0
fail() {
    echo "FAIL: $*" >&2
    status=1
}

# The stand-in program writes its arguments, one a line, to started.txt in its working folder;
# the holder opens a file as a viewer does (others may read it, nobody may replace it) until
# it is killed.
cat >"$WORK/standin.c" <<'C'
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
int main(void) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    FILE* out = _wfopen(L"started.txt", L"w, ccs=UTF-8");
    if (!out) return 1;
    for (int i = 1; i < argc; ++i) fwprintf(out, L"%ls\n", argv[i]);
    fclose(out);
    return 0;
}
C
cat >"$WORK/holder.c" <<'C'
#include <windows.h>
int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    HANDLE h = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE) return 1;
    CloseHandle(CreateFileW(argv[2], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL));
    Sleep(INFINITE);
    return 0;
}
C
app=$WORK/app
mkdir -p "$app"
x86_64-w64-mingw32-gcc -O2 -static -o "$app/FerrowServer.exe" "$WORK/standin.c" -lshell32 || exit 1
x86_64-w64-mingw32-gcc -O2 -static -municode -o "$WORK/holder.exe" "$WORK/holder.c" || exit 1
cp "$launcher" "$app/ferrow-start.exe"
printf 'installed manual\n' >"$app/Manual.chm"

"$WINE" wineboot --init >/dev/null 2>&1
wineserver -w
local_app=$(find "$WINEPREFIX/drive_c/users" -maxdepth 3 -type d -path '*/AppData/Local' ! -path '*/Public/*' | head -n 1)
folder=$local_app/FerrowServer

# One start through the launcher; true once the stand-in has recorded its arguments.
start() {
    rm -f "$folder/started.txt"
    "$WINE" "$app/ferrow-start.exe" FerrowServer "$@"
    for _ in $(seq 1 200); do
        [ -s "$folder/started.txt" ] && return 0
        sleep 0.05
    done
    return 1
}

echo "-- arguments with quotes, spaces and trailing backslashes"
args=('say "hi"' 'C:\Data\' 'C:\Two\\' 'a\"b' '' --connect)
start "${args[@]}" || fail "the program did not start"
expected=$(printf '%s\n' "${args[@]}")
actual=$(tr -d '\r' <"$folder/started.txt" | sed '1s/^\xEF\xBB\xBF//')
[ "$actual" = "$expected" ] || fail "arguments arrived as: $(printf '[%s]' "$actual")"
cmp -s "$app/Manual.chm" "$folder/Manual.chm" || fail "the manual was not placed"

echo "-- the same manual is left alone"
touch -d '2000-01-01' "$folder/Manual.chm"
start || fail "the program did not start"
[ "$(stat -c %Y "$folder/Manual.chm")" = "$(date -d 2000-01-01 +%s)" ] || fail "the same manual was rewritten"

echo "-- a different manual held open by a viewer: the program starts, the old manual stays"
printf 'older manual\n' >"$folder/Manual.chm"
"$WINE" "$WORK/holder.exe" 'C:\users\'"$(basename "$(dirname "$(dirname "$local_app")")")"'\AppData\Local\FerrowServer\Manual.chm' \
    'C:\held.txt' &
holder=$!
for _ in $(seq 1 200); do [ -e "$WINEPREFIX/drive_c/held.txt" ] && break; sleep 0.05; done
[ -e "$WINEPREFIX/drive_c/held.txt" ] || fail "the holder did not open the manual"
start || fail "the program did not start while the manual was held open"
[ "$(cat "$folder/Manual.chm")" = "older manual" ] || echo "note: Wine let the held manual be replaced"
ls "$folder" | grep -qi '\.tmp$' && fail "a temporary copy was left: $(ls "$folder")"
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
holder=

echo "-- a different manual, not held: replaced"
start || fail "the program did not start"
cmp -s "$app/Manual.chm" "$folder/Manual.chm" || fail "the manual was not replaced: $(cat "$folder/Manual.chm")"

[ $status -eq 0 ] && echo "ok: launcher under Wine"
exit $status
