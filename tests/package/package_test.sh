#!/usr/bin/env bash
# The Debian package as an administrator uses it: builds it (cpack -G DEB in the build folder),
# installs it on this machine with dpkg -i, checks the files, the layout and the systemd unit,
# removes it (no unit, no program folder left; settings kept) and purges it (nothing left).
#
# Usage: package_test.sh BUILD_FOLDER
# Skipped (exit 77) where it would change more than itself: without root, where systemd runs
# (the installation would stop and disable the distribution's spamd.service), or when Qelvar
# is installed on this machine already.
set -euo pipefail

build=$1
unit=/etc/systemd/system/QelvarControl.service
program=/usr/lib/qelvar
appdata="/var/lib/ZEL Software/Qelvar"

. "$(dirname "$0")/verdicts.sh"
installed() { dpkg-query -W -f='${Status}' qelvar 2>/dev/null | grep -qv "not-installed"; }

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
[ ! -d /run/systemd/system ] || skip "systemd runs on this machine"
if installed || [ -e "$unit" ] || [ -e "$program" ] || [ -e "$appdata" ]; then
  skip "Qelvar is installed on this machine already"
fi

cd "$build"
rm -f qelvar_*.deb
cpack -G DEB >/dev/null
deb=$(ls qelvar_*.deb)

# The administrator's environment: none of the test variables that move Qelvar's folders.
run() { env -u QELVAR_SYSTEMD_UNIT_DIR -u QELVAR_COMMON_APPDATA -u QELVAR_SYSLOG_SOCKET "$@"; }
trap 'if installed; then run dpkg --purge qelvar >/dev/null 2>&1 || true; fi' EXIT

run dpkg -i "$deb" >/dev/null

for file in "$program/qelvar" "$program/layout" /usr/bin/qelvar-client; do
  [ -x "$file" ] || fail "$file is not installed"
done
[ -f "$program/qelvar.de" ] || fail "the German catalogue is not installed"
[ "$(readlink "$program/spamd")" = /usr/sbin/spamd ] || fail "$program/spamd does not link to the distribution's spamd"
[ -n "$(readlink "$program/sa-update")" ] || fail "$program/sa-update is missing"
[ -f "$program/UpdateChannels.txt" ] || fail "UpdateChannels.txt is missing"
[ -f "$appdata/sa-config/local.cf" ] || fail "sa-config was not laid out"
[ -f "$appdata/sa-rules/user_prefs.template" ] || fail "sa-rules was not laid out"
for line in 'ExecStart="/usr/lib/qelvar/qelvar"' 'Type=notify' 'Restart=on-failure' 'RestartSec=10' \
            'StartLimitBurst=3' 'StartLimitIntervalSec=86400' 'WantedBy=multi-user.target'; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done
grep -q "The service has been installed." "$appdata/Service.log" || fail "Service.log does not tell of the installation"
/usr/bin/qelvar-client --help >/dev/null || fail "qelvar-client does not run"

run dpkg --remove qelvar >/dev/null
[ ! -e "$unit" ] || fail "the unit is left after removal"
[ ! -e "$program" ] || fail "$program is left after removal: $(ls -A "$program")"
[ ! -e /usr/bin/qelvar-client ] || fail "qelvar-client is left after removal"
[ -d "$appdata" ] || fail "removal (without purge) deleted the settings"

run dpkg --purge qelvar >/dev/null
[ ! -e "$appdata" ] || fail "$appdata is left after purge"
! installed || fail "dpkg still lists qelvar"
echo "package test: installed, checked, removed and purged"
