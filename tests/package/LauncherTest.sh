#!/usr/bin/env bash
# The menu's launcher (packaging/ferrow-start) in a scratch installation whose programs are
# stand-ins that record where and how they were started, and with a PATH that holds exactly the
# tools a case gives it, so that which desktop notifier is there is the case's choice.
#   LauncherTest.sh <configured ferrow-start>
set -uo pipefail
launcher=$(readlink -f "$1")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL [$case_name]: $*" >&2
    failures=$((failures + 1))
}

# The installed layout the launcher expects around itself.
root=$work/root
mkdir -p "$root/libexec/ferrow" "$root/bin" "$root/share/ferrow"
install -m 0755 "$launcher" "$root/libexec/ferrow/ferrow-start"
printf 'installed manual\n' >"$root/share/ferrow/Manual.chm"
printf -- '-- users\n' >"$root/share/ferrow/Users.sql"
printf -- '-- values\n' >"$root/share/ferrow/Values.sql"
for program in FerrowServer Basewright; do
    cat >"$root/bin/$program" <<'EOF'
#!/bin/sh
{ echo "cwd=$PWD"; for a in "$@"; do echo "arg=$a"; done; } >"$STARTED.$$"
EOF
    chmod +x "$root/bin/$program"
done

# The commands a POSIX shell script may use, and nothing else of /usr/bin.
base=$work/base-path
mkdir -p "$base"
for tool in sh cat cmp cp dirname mkdir mktemp mv readlink rm ln sleep; do
    ln -s "$(command -v "$tool")" "$base/$tool"
done
# A notifier stand-in that records what it was asked to show; "broken" ones fail, as
# notify-send does without a notification service.
notifier() { # folder name exit-code
    mkdir -p "$1"
    printf '#!/bin/sh\necho "%s $*" >>"$NOTICES"\nexit %s\n' "$2" "$3" >"$1/$2"
    chmod +x "$1/$2"
}

# One start: its exit code, standard error and what the stand-in program recorded.
start() { # home, then arguments of ferrow-start; env from the caller's variables
    local home=$1
    shift
    env -i HOME="$home" PATH="$path" STARTED="$work/started" NOTICES="$work/notices" \
        ${xdg+XDG_DATA_HOME="$xdg"} sh -c 'cd "$1" && shift && exec "$@"' sh "$cwd" \
        "$root/libexec/ferrow/ferrow-start" "$@" 2>"$work/stderr"
}
reset() {
    rm -rf "$work/home" "$work/cwd" "$work"/started.* "$work/notices" "$work/stderr" "$work/notify"
    mkdir -p "$work/home" "$work/cwd"
    printf 'the user profile\n' >"$work/home/.profile"
    home=$work/home cwd=$work/cwd path=$base
    unset xdg
}
started() { cat "$work"/started.* 2>/dev/null; }

# --- the cases: each sets up, starts, and checks
case_name="first start: the folder made, the manual placed, the program started there with its arguments"
reset
start "$home" FerrowServer --connect "two words" || fail "exit $?: $(cat "$work/stderr")"
folder=$home/.local/share/FerrowServer
cmp -s "$root/share/ferrow/Manual.chm" "$folder/Manual.chm" || fail "no manual in $folder"
[ "$(started)" = "$(printf 'cwd=%s\narg=--connect\narg=two words' "$folder")" ] || fail "started as: $(started)"

case_name="a Manual.chm.new link to the profile: the profile stays, the manual is a file of its own"
reset
folder=$home/.local/share/FerrowServer
mkdir -p "$folder"
printf 'older manual\n' >"$folder/Manual.chm"
ln -s "$home/.profile" "$folder/Manual.chm.new"
start "$home" FerrowServer || fail "exit $?: $(cat "$work/stderr")"
[ "$(cat "$home/.profile")" = "the user profile" ] || fail "the profile now holds: $(cat "$home/.profile")"
[ -f "$folder/Manual.chm" ] && [ ! -L "$folder/Manual.chm" ] || fail "Manual.chm is not a plain file"
cmp -s "$root/share/ferrow/Manual.chm" "$folder/Manual.chm" || fail "the manual was not replaced"

case_name="a Manual.chm link to the profile: replaced by the manual, the profile stays"
reset
folder=$home/.local/share/FerrowServer
mkdir -p "$folder"
ln -s "$home/.profile" "$folder/Manual.chm"
start "$home" FerrowServer || fail "exit $?: $(cat "$work/stderr")"
[ "$(cat "$home/.profile")" = "the user profile" ] || fail "the profile now holds: $(cat "$home/.profile")"
[ ! -L "$folder/Manual.chm" ] && cmp -s "$root/share/ferrow/Manual.chm" "$folder/Manual.chm" ||
    fail "Manual.chm is still the link"

case_name="twenty pairs of starts at once, each pair finding an older manual: every start succeeds"
reset
folder=$home/.local/share/FerrowServer
mkdir -p "$folder"
failed_starts=0
for pair in $(seq 1 20); do
    printf 'older manual %s\n' "$pair" >"$folder/Manual.chm"
    start "$home" FerrowServer & first=$!
    start "$home" FerrowServer & second=$!
    wait $first || failed_starts=$((failed_starts + 1))
    wait $second || failed_starts=$((failed_starts + 1))
done
[ $failed_starts -eq 0 ] || fail "$failed_starts of 40 starts failed"
[ "$(started | grep -c '^cwd=')" -eq 40 ] || fail "$(started | grep -c '^cwd=') of 40 programs started"
cmp -s "$root/share/ferrow/Manual.chm" "$folder/Manual.chm" || fail "the manual is not the installed one"
leftovers=$(cd "$folder" && echo Manual.chm?*)
[ "$leftovers" = 'Manual.chm?*' ] || fail "left behind: $leftovers"

case_name="a manual that cannot be replaced: the program starts all the same, the user is told"
reset
folder=$home/.local/share/FerrowServer
mkdir -p "$folder/Manual.chm/in-the-way"
notifier "$work/notify" notify-send 0
path=$base:$work/notify
start "$home" FerrowServer || fail "exit $?: $(cat "$work/stderr")"
[ "$(started | head -n 1)" = "cwd=$folder" ] || fail "started as: $(started)"
grep -q "Manual.chm" "$work/notices" 2>/dev/null || fail "not shown: $(cat "$work/notices" 2>/dev/null)"
leftovers=$(cd "$folder" && echo Manual.chm?*)
[ "$leftovers" = 'Manual.chm?*' ] || fail "left behind: $leftovers"

case_name="a relative XDG_DATA_HOME is ignored"
reset
xdg=relative/data
start "$home" FerrowServer || fail "exit $?: $(cat "$work/stderr")"
[ ! -e "$cwd/relative" ] || fail "made a folder under the current directory"
[ "$(started | head -n 1)" = "cwd=$home/.local/share/FerrowServer" ] || fail "started as: $(started)"

case_name="an absolute XDG_DATA_HOME is used"
reset
xdg=$work/home/data
start "$home" FerrowServer || fail "exit $?: $(cat "$work/stderr")"
[ "$(started | head -n 1)" = "cwd=$xdg/FerrowServer" ] || fail "started as: $(started)"

case_name="Basewright: the SQL scripts placed when missing, an operator's edit kept"
reset
folder=$home/.local/share/Basewright
mkdir -p "$folder"
printf -- '-- my own\n' >"$folder/Users.sql"
start "$home" Basewright || fail "exit $?: $(cat "$work/stderr")"
[ "$(cat "$folder/Users.sql")" = "-- my own" ] || fail "the operator's Users.sql was replaced"
cmp -s "$root/share/ferrow/Values.sql" "$folder/Values.sql" || fail "Values.sql was not placed"

# An error: the folder cannot be made (a file stands where it would be). It must reach standard
# error and the first notifier that works, and never hang or crash for want of one.
error_case() { # name, notifiers (name:exit-code ...), the notifier that must show it or "none"
    case_name=$1
    reset
    mkdir -p "$home/.local"
    printf 'not a folder\n' >"$home/.local/share"
    for n in $2; do notifier "$work/notify" "${n%%:*}" "${n##*:}"; done
    path=$base:$work/notify
    start "$home" FerrowServer
    local code=$?
    [ $code -ne 0 ] || fail "the start succeeded"
    [ -z "$(started)" ] || fail "the program was started"
    grep -q "$home/.local/share/FerrowServer" "$work/stderr" || fail "standard error: $(cat "$work/stderr")"
    if [ "$3" = none ]; then
        [ ! -s "$work/notices" ] || fail "shown by: $(cat "$work/notices")"
    else
        local shown
        shown=$(cat "$work/notices" 2>/dev/null)
        [[ "$shown" == *"$3 "*"$home/.local/share/FerrowServer"* ]] || fail "not shown by $3: $shown"
    fi
}
error_case "an error shown by notify-send" "notify-send:0 zenity:0" notify-send
error_case "an error shown by zenity when notify-send fails" "notify-send:1 zenity:0" zenity
error_case "an error shown by kdialog when it is the only one" "kdialog:0" kdialog
error_case "an error shown by xmessage when it is the only one" "xmessage:0" xmessage
error_case "an error with no notifier at all: standard error only" "" none

if [ $failures -gt 0 ]; then
    echo "$failures launcher check(s) failed" >&2
    exit 1
fi
echo "ok: launcher"
