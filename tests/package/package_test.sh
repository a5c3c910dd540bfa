#!/usr/bin/env bash
# The Debian package where systemd does not run, as in a chroot or an image build: builds it
# (cpack -G DEB in the build folder), installs it in a throwaway root made from this machine
# (tests/package/container.sh; nothing of the machine changes), and checks the files, the
# layout, the manual pages, the unit (enabled without a running systemd, the same settings as
# the unit "qelvar /INSTALL" writes), the distribution's spamd.service disabled; then the
# removal (spamd.service as it was, settings kept) and the purge (nothing left).
# tests/package/systemd_stage.sh checks the same package under a running systemd.
#
# Usage: package_test.sh BUILD_FOLDER
# Skipped (exit 77) without root.
set -euo pipefail

build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/verdicts.sh"
. "$here/container.sh"

[ "$(id -u)" -eq 0 ] || skip "a throwaway root needs root"
unit=/lib/systemd/system/QelvarControl.service
program=/usr/lib/qelvar
appdata="/var/lib/ZEL Software/Qelvar"

cd "$build"
rm -f qelvar_*.deb
cpack -G DEB >/dev/null
deb=$(ls "$build"/qelvar_*.deb)

trap container_cleanup EXIT
container_prepare
root=$(container_root)
inside() { container_chroot "$@"; }
exists() { nsenter -t "$container_holder" -m -- test "$@"; }
read_file() { nsenter -t "$container_holder" -m -- cat "$root$1"; }
# Runs a command and shows what it said only when it failed.
quietly() {
  local output
  output=$("$@" 2>&1) || { printf '%s\n' "$output" >&2; return 1; }
}
enabled_state() { inside systemctl is-enabled "$1" 2>/dev/null || true; }

container_copy_in "$deb" /root/qelvar.deb
spamd_before=$(enabled_state spamd.service)
# What versions before the packaged unit left: the unit "qelvar /INSTALL" wrote into /etc, which
# would hide the packaged one.
old_unit=/etc/systemd/system/QelvarControl.service
inside sh -c 'printf "%s\n" "# Written by \"qelvar /INSTALL\"; \"qelvar /UNINSTALL\" removes it." "" "[Service]" \
  "ExecStart=\"/usr/lib/qelvar/qelvar\"" >"$1"' sh "$old_unit"
quietly inside apt-get install -y -q /root/qelvar.deb
exists -e "$root$old_unit" && fail "the unit of an older version is left in /etc and hides the packaged one"

for file in "$program/qelvar" "$program/qelvar-web" "$program/layout" /usr/bin/qelvar-client; do
  exists -x "$root$file" || fail "$file is not installed"
done
exists -f "$root$program/qelvar.de" || fail "the German catalogue is not installed"
[ "$(nsenter -t "$container_holder" -m -- readlink "$root$program/spamd")" = /usr/sbin/spamd ] ||
  fail "$program/spamd does not link to the distribution's spamd"
exists -L "$root$program/sa-update" || fail "$program/sa-update is missing"
exists -f "$root$program/UpdateChannels.txt" || fail "UpdateChannels.txt is missing"
exists -f "$root$appdata/sa-config/local.cf" || fail "sa-config was not laid out"
exists -f "$root$appdata/sa-rules/user_prefs.template" || fail "sa-rules was not laid out"
inside qelvar-client --help >/dev/null || fail "qelvar-client does not run"
for example in prometheus-qelvar.yml grafana-qelvar.json; do
  exists -f "$root/usr/share/doc/qelvar/examples/$example" || fail "the example $example is not installed"
done
# The web listener's account: a system account without a shell, in no group but its own.
web_account=$(inside getent passwd _qelvar-web) || fail "the web listener's account _qelvar-web was not created"
uid=$(printf '%s' "$web_account" | cut -d: -f3)
[ "$uid" -gt 0 ] && [ "$uid" -lt 1000 ] || fail "_qelvar-web is not a system account: $web_account"
[ "$(printf '%s' "$web_account" | cut -d: -f7)" = /usr/sbin/nologin ] || fail "_qelvar-web has a shell: $web_account"
[ "$(inside id -Gn _qelvar-web)" = _qelvar-web ] || fail "_qelvar-web is in other groups: $(inside id -Gn _qelvar-web)"
# A second configure (an upgrade) finds the account there.
quietly inside sh /var/lib/dpkg/info/qelvar.postinst configure 1.0.0.0 || fail "a second configure failed"
for page in qelvar qelvar-client; do
  inside env MANWIDTH=80 man "$page" 2>/dev/null | grep -q "^NAME" || fail "man $page shows no manual page"
done

exists -f "$root$unit" || fail "the unit is not in /lib/systemd/system"
[ "$(enabled_state QelvarControl.service)" = enabled ] || fail "the unit is not enabled without a running systemd"
if [ "$spamd_before" = enabled ]; then
  [ "$(enabled_state spamd.service)" = disabled ] || fail "the distribution's spamd.service is still enabled"
fi

# The unit of an installation from the build folder ("qelvar /INSTALL") has the same settings,
# apart from its description (the service's own text) and the program's path.
settings() { grep -E '^[A-Za-z]+=' | grep -vE '^(Description|Documentation|ExecStart|ReadWritePaths)='; }
inside mkdir -p /root/units
inside env QELVAR_SYSTEMD_UNIT_DIR=/root/units "$program/qelvar" /INSTALL /SILENT ||
  fail "qelvar /INSTALL failed"
installed_unit=$(read_file /root/units/QelvarControl.service)
difference=$(diff <(read_file "$unit" | settings | sort) <(printf '%s\n' "$installed_unit" | settings | sort) || true)
[ -z "$difference" ] || fail "the packaged unit and the unit of qelvar /INSTALL differ: $difference"
printf '%s\n' "$installed_unit" | grep -qxF "ReadWritePaths=\"$program\" -/etc/spamassassin" ||
  fail "the unit of qelvar /INSTALL does not open the program folder for path.config"
read_file "$unit" | grep -qxF "ReadWritePaths=\"$program\" -/etc/spamassassin" ||
  fail "the packaged unit does not open the program folder for path.config"

# systemd reads both without a complaint (it only warns, and goes on, about a setting it
# cannot parse).
for file in "$unit" /root/units/QelvarControl.service; do
  complaints=$(inside systemd-analyze verify "$file" 2>&1) || fail "systemd-analyze verify $file failed: $complaints"
  [ -z "$complaints" ] || fail "systemd reads $file with complaints: $complaints"
done

quietly inside apt-get remove -y -q qelvar
exists -e "$root$unit" && fail "the unit is left after removal"
exists -e "$root$program" && fail "$program is left after removal"
exists -e "$root/usr/bin/qelvar-client" && fail "qelvar-client is left after removal"
exists -d "$root$appdata" || fail "removal (without purge) deleted the settings"
[ "$(enabled_state spamd.service)" = "$spamd_before" ] ||
  fail "the removal did not give spamd.service back its state ($spamd_before)"

quietly inside apt-get purge -y -q qelvar
exists -e "$root$appdata" && fail "$appdata is left after purge"
exists -e "$root/var/lib/qelvar" && fail "the memory of spamd.service's state is left after purge"
if inside dpkg-query -W -f='${Status}' qelvar 2>/dev/null | grep -q "installed"; then
  fail "dpkg still lists qelvar"
fi
echo "package test: installed without systemd, checked, removed and purged"
