#!/usr/bin/env bash
# Both Windows programs carry their application manifest as a resource: execution level asInvoker
# (no elevation prompt) and per-monitor DPI awareness (PerMonitorV2); and the icon and version
# information that the Start menu, Explorer and "Programs and Features" show (wrestool, icoutils).
#   tests/windows/ManifestTest.sh <FerrowServer.exe> <Basewright.exe> [more .exe]
set -euo pipefail
# Without programs to look at nothing would be checked, and a pass would prove nothing.
if [ $# -eq 0 ]; then
    echo "FAIL: no programs given; usage: $0 <FerrowServer.exe> <Basewright.exe>" >&2
    exit 2
fi
status=0
for exe in "$@"; do
    if ! x86_64-w64-mingw32-objdump -h "$exe" | grep -q ' \.rsrc '; then
        echo "FAIL $exe: no resource section" >&2
        status=1
        continue
    fi
    resources=$(mktemp)
    x86_64-w64-mingw32-objcopy -O binary --only-section=.rsrc "$exe" "$resources"
    for wanted in 'level="asInvoker"' '>PerMonitorV2<'; do
        if ! grep -aqF "$wanted" "$resources"; then
            echo "FAIL $exe: the embedded manifest lacks $wanted" >&2
            status=1
        fi
    done
    rm -f "$resources"
    # Type 14 is a group icon, 16 the version information.
    listing=$(wrestool -l "$exe")
    for type in 14 16; do
        grep -q -- "--type=$type " <<<"$listing" || { echo "FAIL $exe: no resource of type $type" >&2; status=1; }
    done
    version=$(wrestool -x --raw --type=16 "$exe" | iconv -f UTF-16LE -t UTF-8 -c | tr -d '\000')
    for wanted in ProductName Ferrow FileDescription "Ferrow: " ProductVersion "$(basename "$exe")"; do
        grep -qF -- "$wanted" <<<"$version" || { echo "FAIL $exe: the version information lacks $wanted" >&2; status=1; }
    done
    LC_ALL=C.UTF-8 grep -qP 'FileDescription.*Ferrow: \p{Cyrillic}' <<<"$version" ||
        { echo "FAIL $exe: the description is not Russian" >&2; status=1; }
    [ $status -ne 0 ] || echo "ok $(basename "$exe"): manifest (asInvoker, PerMonitorV2), icon and version information"
done
exit $status
