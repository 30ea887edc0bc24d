#!/usr/bin/env bash
# Opens the compiled manual with chmls and checks what an operator's viewer shows: the table of
# contents (titles, order and the pages they open), that every page it names and every picture a
# page shows is inside the file, and one page's Russian heading.
#   ManualTest.sh <chmls> <Manual.chm>
set -euo pipefail
chmls=$1
chm=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    [ -s "$work/chmls.err" ] && grep -v '^chmls, a CHM utility\|^<Section>\|^$' "$work/chmls.err" >&2
    exit 1
}
# chmls prints a banner on every call; what it says besides goes with a failure's report.
chm_() { "$chmls" "$@" 2>>"$work/chmls.err"; }
[ -s "$chm" ] || fail "$chm is missing or empty"

chm_ -n -p list "$chm" >"$work/list" || fail "chmls cannot list $chm"
has() { grep -qxF "/$1" "$work/list"; }

# The viewer reads the contents of a Russian help file in Windows-1251.
chm_ extracttoc "$chm" "$work/toc.cp1251" >/dev/null
[ -s "$work/toc.cp1251" ] || fail "the manual has no table of contents"
iconv -f CP1251 -t UTF-8 "$work/toc.cp1251" >"$work/toc" || fail "the table of contents is not Windows-1251 text"
grep -o 'name="\(Name\|Local\)" value="[^"]*"' "$work/toc" | sed 's/.*value="\(.*\)"/\1/' | paste - - >"$work/entries"

expected=$'О программах FerrowServer и Basewright\tindex.html
Установка и запуск\tinstall.html
Windows: установка, папки, библиотека PostgreSQL\twindows.html
Подготовка базы данных\tdatabase.html
Запуск сервера и подключение к базе данных\tserver.html
Настройки сети\tnetwork.html
Темы оформления\tthemes.html
Лог и его сохранение\tlog.html
Файл Settings.ini\tsettings.html
Строка состояния\tstatus.html
Работа без оператора\tunattended.html
База данных с резервным сервером\treplica.html
Устранение неполадок\ttroubleshooting.html'
if [ "$(cat "$work/entries")" != "$expected" ]; then
    diff <(echo "$expected") "$work/entries" >&2 || true
    fail "table of contents differs from the chapters expected (above: expected, then found)"
fi

while IFS=$'\t' read -r title page; do
    has "$page" || fail "contents entry \"$title\" opens $page, which is not in the manual"
    chm_ extract "$chm" "/$page" "$work/page" >/dev/null
    [ -s "$work/page" ] || fail "$page cannot be read from the manual"
    # Each chapter opens with its contents title as its heading.
    grep -qF "<h1>$title</h1>" "$work/page" || fail "$page does not start with the heading \"$title\""
    for picture in $(grep -o '<img src="[^"]*"' "$work/page" | sed 's/<img src="\(.*\)"/\1/'); do
        has "$picture" || fail "$page shows $picture, which is not in the manual"
    done
done <"$work/entries"

# One page by its content: connecting the server to the database, with its success message.
chm_ extract "$chm" /server.html "$work/server.html" >/dev/null
grep -qF '<h1>Запуск сервера и подключение к базе данных</h1>' "$work/server.html" ||
    fail "server.html lacks its heading"
grep -qF 'Подключение успешное' "$work/server.html" || fail "server.html does not name the success message"
grep -qF 'images/server-database.png' "$work/server.html" || fail "server.html does not show the database dialog"

echo "Manual.chm: $(wc -l <"$work/entries") chapters in the contents, $(grep -c '^/.*\.html$' "$work/list") pages"
