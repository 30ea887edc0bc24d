#!/usr/bin/env bash
# Both Windows programs carry their application manifest as a resource: execution level asInvoker
# (no elevation prompt) and per-monitor DPI awareness (PerMonitorV2).
#   tests/windows/ManifestTest.sh <FerrowServer.exe> <Basewright.exe>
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
    [ $status -ne 0 ] || echo "ok $(basename "$exe"): manifest embedded (asInvoker, PerMonitorV2)"
done
exit $status
