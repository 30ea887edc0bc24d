#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and running need, if any is missing.
# As root it installs them; otherwise it prints the apt-get line to run with sudo and fails.
set -euo pipefail

PACKAGES=(g++ cmake make qt6-base-dev libasio-dev rapidjson-dev libpq-dev libgtest-dev
          postgresql postgresql-client xvfb xauth fonts-dejavu-core locales)
# The manual's compiler and lister (chmcmd, chmls); dpkg-shlibdeps and file for the package;
# lintian, which the package test runs on it.
PACKAGES+=(fp-utils-3.2.2 dpkg-dev file lintian)
# ferrowd: the service manager's notify protocol; its tests: systemd-analyze, promtool, and strace
# for the calls the unit's filter must let through.
PACKAGES+=(libsystemd-dev pkg-config systemd prometheus strace)
# The metrics endpoint: its HTTP library and the exposition's serializer.
PACKAGES+=(libmicrohttpd-dev prometheus-cpp-dev)
# Qt's own texts in Russian (standard buttons, file dialogs), for both programs and the Windows package.
PACKAGES+=(qt6-translations-l10n)
PACKAGES+=("$@")

ensure_locale() {
    # Dates and times follow the Russian locale that operators use; tests read it from LC_TIME.
    locale -a 2>/dev/null | grep -qi '^ru_RU\.utf-\?8$' && return 0
    [ "$(id -u)" -eq 0 ] || { echo "note: locale ru_RU.UTF-8 missing (sudo localedef -i ru_RU -f UTF-8 ru_RU.UTF-8)" >&2; return 0; }
    localedef -i ru_RU -f UTF-8 ru_RU.UTF-8
}

missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && { ensure_locale; exit 0; }

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them once with: sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
ensure_locale
