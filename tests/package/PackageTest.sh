#!/usr/bin/env bash
# Makes the Debian package from this build as scripts/package.sh does, unpacks it into a scratch
# root with dpkg -x, and starts each program the way its menu entry does (the Exec line of its
# .desktop file, with the scratch root in front of the paths and HOME in a fresh folder). A
# program counts as started once Qt has painted its main window, which Qt's own painting log
# reports; then its folder, files and process are checked and it is ended. lintian, where it is
# installed, must find no error and no warning in the package.
#   PackageTest.sh <cpack> <build directory>
set -euo pipefail
cpack=$1
build=$2

work=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# --- the package
"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack could not make the package"; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -s "${debs[0]}" ] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
echo "Depends: $depends"
echo "Recommends: $recommends"
# libpq is opened at run time and psql is started by Basewright's script: no link shows either.
for p in libqt6widgets6 libqt6gui6 libqt6core6 libpq5 postgresql-client qt6-translations-l10n; do
    [[ ", $depends," == *", $p"[\ ,]* ]] || fail "Depends lacks $p"
done
[[ ", $recommends," == *", xchm"[\ ,]* ]] || fail "Recommends lacks a CHM viewer (xchm)"

root=$work/root
dpkg -x "$deb" "$root"
for f in usr/bin/FerrowServer usr/bin/Basewright usr/libexec/ferrow/ferrow-start \
    usr/share/ferrow/Manual.chm usr/share/ferrow/Users.sql usr/share/ferrow/Values.sql \
    usr/share/applications/FerrowServer.desktop usr/share/applications/Basewright.desktop \
    usr/share/icons/hicolor/48x48/apps/ferrow.png usr/share/icons/hicolor/256x256/apps/ferrow.png \
    usr/share/icons/hicolor/scalable/apps/ferrow.svg \
    usr/bin/ferrowd usr/lib/systemd/system/ferrowd.service usr/lib/sysusers.d/ferrowd.conf \
    usr/share/doc/ferrow/copyright usr/share/doc/ferrow/changelog.gz; do
    [ -s "$root/$f" ] || fail "the package lacks /$f"
done
for program in FerrowServer Basewright ferrowd; do
    for dir in man1 ru/man1; do
        [ -s "$root/usr/share/man/$dir/$program.1.gz" ] || fail "the package lacks the manual page $dir/$program.1.gz"
    done
done

# Nothing else ties the changelog to the version the build gives the package.
latest=$(gzip -dc "$root/usr/share/doc/ferrow/changelog.gz" | dpkg-parsechangelog -l - -S Version)
[ "$latest" = "$(dpkg-deb -f "$deb" Version)" ] ||
    fail "the changelog's latest entry is $latest, the package is $(dpkg-deb -f "$deb" Version)"

# lintian's own warning about running as root goes to standard error and is no finding.
if command -v lintian >/dev/null; then
    lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>"$work/lintian.err" ||
        { cat "$work/lintian.log" "$work/lintian.err" >&2; fail "lintian finds errors or warnings in the package"; }
    echo "lintian: no errors or warnings"
else
    echo "lintian is not installed: the package's Debian checks are skipped"
fi

# The service's user comes from the package's postinst; the service ships disabled: nothing in
# the package enables it.
dpkg-deb -I "$deb" postinst | grep -q systemd-sysusers || fail "the package does not create the user ferrowd"
[ ! -e "$root/etc/systemd" ] || fail "the package enables a systemd unit"

# --- each program from its menu entry
start_from_menu() {
    local program=$1 copies=$2
    local entry=$root/usr/share/applications/$program.desktop
    local exec
    exec=$(sed -n 's/^Exec=//p' "$entry")
    [[ "$exec" == /usr/* ]] || fail "$program.desktop: Exec is not an installed path: $exec"
    local -a argv
    read -ra argv <<<"$exec"
    argv[0]=$root${argv[0]}

    local home=$work/home-$program
    local folder=$home/.local/share/$program
    local log=$work/$program.log
    mkdir -p "$home"
    # A first start: no folder yet. Qt's painting log names each window it draws.
    env -u XDG_DATA_HOME -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" QT_QPA_PLATFORM=offscreen \
        QT_LOGGING_RULES="qt.widgets.painting=true" "${argv[@]}" >"$log" 2>&1 &
    pid=$!
    local deadline=$((SECONDS + 60))
    until grep -q 'Drawing .*name="formMain"' "$log"; do
        if ! kill -0 "$pid" 2>/dev/null; then
            wait "$pid" && rc=0 || rc=$?
            grep -v '^qt\.widgets\.painting' "$log" | tail -20 >&2
            fail "$program ended (exit $rc) before it showed its main window"
        fi
        [ $SECONDS -lt $deadline ] || fail "$program showed no main window within 60 s"
        sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null || fail "$program ended right after showing its main window"

    # The launcher exec'd the installed program in the user's folder.
    [ "$(readlink -f /proc/$pid/exe)" = "$(readlink -f "$root/usr/bin/$program")" ] ||
        fail "$program: the process runs $(readlink -f /proc/$pid/exe)"
    [ "$(readlink -f /proc/$pid/cwd)" = "$(readlink -f "$folder")" ] ||
        fail "$program: working directory is $(readlink -f /proc/$pid/cwd), not $folder"
    for f in $copies; do
        cmp -s "$root/usr/share/ferrow/$f" "$folder/$f" || fail "$program: $f was not placed in $folder"
    done

    kill "$pid"
    wait "$pid" 2>/dev/null || true
    pid=
    echo "$program: main window shown, working in $folder with: $(cd "$folder" && echo *)"
}

start_from_menu FerrowServer "Manual.chm"
start_from_menu Basewright "Manual.chm Users.sql Values.sql"
