#!/usr/bin/env bash
# The Debian package under a real systemd, as an administrator meets it: boots Debian's systemd
# as PID 1 of a throwaway container made from this machine (tests/package/container.sh: an
# overlay whose changes land in a tmpfs, namespaces of its own, loopback only, fresh device
# nodes), installs the package built in BUILD_FOLDER there and checks the service through
# installation, failures, stops, a reboot, an upgrade, removal and purge, with the real spamd on
# port 783 and the real sa-update installing a signed rules update from a local file.
#
# Usage: systemd_stage.sh BUILD_FOLDER [PACKAGE]
# PACKAGE: a .deb to check instead of the one built in BUILD_FOLDER (an older one, to compare).
# Prints one line per check and "N passed, N failed" at the end; exit 1 when a check failed,
# 77 (skipped) without root. A check marked "after the service's change" needs a change of the
# service's stop that is not in yet: its failure is reported and not counted.
set -euo pipefail

build=$(cd "$1" && pwd)
given_package=${2:+$(realpath "$2")}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/verdicts.sh"
. "$here/container.sh"

[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
for tool in unshare nsenter setpriv cpack lintian; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps installs it)"
done
[ -x /lib/systemd/systemd ] || fail "systemd is missing (scripts/deps installs it)"

unit=QelvarControl.service
appdata="/var/lib/ZEL Software/Qelvar"
passed=0
failed=0
stage_start=$SECONDS
package_folder=

# The machine's spamd processes are shared by every test on it: the service's tests end them
# all. The container's daemons are this stage's own, as a test's own daemon is.
exec 9>/tmp/qelvar-tests-spamd.lock
flock -s 9

null_before=$(stat -c '%F %t:%T %a %U' /dev/null)
finish() {
  local status=$?
  if [ "$status" -ne 0 ] && [ -n "$container_launcher" ]; then
    echo "--- the container's journal, last lines:" >&2
    container_run journalctl --no-pager -n 60 -o short-monotonic >&2 2>/dev/null || true
  fi
  container_cleanup
  [ -z "$package_folder" ] || rm -rf -- "$package_folder"
  exit $status
}
trap finish EXIT

check() {  # DESCRIPTION COMMAND...
  local description=$1
  shift
  if "$@"; then
    echo "ok: $description"
    passed=$((passed + 1))
  else
    echo "FAILED: $description"
    failed=$((failed + 1))
    echo "--- the container's journal, last lines:"
    container_run journalctl --no-pager -n 40 -o short-monotonic 2>&1 || true
  fi
}

section() { echo "== $1 (at $((SECONDS - stage_start)) s)"; }

# Waits up to $1 seconds for COMMAND to succeed.
wait_for() {  # SECONDS COMMAND...
  local limit=$(($1 * 4))
  shift
  local tries=0
  until "$@"; do
    tries=$((tries + 1))
    [ $tries -lt $limit ] || return 1
    sleep 0.25
  done
}

inside() { container_run "$@"; }
quiet() { "$@" >/dev/null 2>&1; }
not() { ! "$@"; }
# Runs a command and shows what it said only when it failed.
quietly() {
  local output
  output=$("$@" 2>&1) || { printf '%s\n' "$output" >&2; return 1; }
}
property() { inside systemctl show -P "$1" "${2:-$unit}"; }
is_state() { [ "$(property ActiveState "${2:-$unit}")" = "$1" ]; }
is_enabled() { [ "$(inside systemctl is-enabled "$1" 2>/dev/null || true)" = "$2" ]; }
answers() { quiet inside spamc -d 127.0.0.1 -p 783 -K; }
daemon_pids() { inside pgrep -x spamd || true; }
no_daemon() { [ -z "$(daemon_pids)" ] && ! quiet inside pgrep -f '^spamd child'; }
journal_since() { inside journalctl --no-pager -o cat --since "@$1" "${@:2}"; }
now() { inside date +%s; }
journal_has() { journal_since "$1" "${@:3}" | grep -qF -- "$2"; }
journal_lacks() { ! journal_since "$1" "${@:3}" | grep -qF -- "$2"; }
main_pid() { property MainPID; }
# SIGKILL to one process of the container; nothing when there is none (0 would be the caller's
# own process group), so that a run against a package that fails earlier checks goes on.
kill_process() { [ -z "$1" ] || [ "$1" = 0 ] || inside kill -KILL "$1" || true; }
running_with_new_pid() { [ "$(main_pid)" != "$1" ] && [ "$(main_pid)" != 0 ] && is_state active; }

# The daemon's workers under an account of their own, what they learn theirs alone, and an
# older version's "sa-bayes" of nobody given to that account at the next start.
owner_and_mode_is() { [ "$(inside stat -c '%U:%G %a' "$1")" = "$2" ]; }
account_of() { inside ps -o user:32= -p "$1" | tr -d ' '; }
workers_run_as_their_account() {
  local daemon children child
  daemon=$(daemon_pids | head -n 1)
  [ -n "$daemon" ] && [ "$(account_of "$daemon")" = root ] || return 1
  children=$(inside pgrep -P "$daemon" || true)
  [ -n "$children" ] || return 1
  for child in $children; do
    [ "$(account_of "$child")" = debian-spamd ] || return 1
  done
}
check_worker_account() {
  local workers=debian-spamd:debian-spamd
  check "the daemon stays root, its workers run as debian-spamd" wait_for 30 workers_run_as_their_account
  check "sa-bayes belongs to debian-spamd, mode 700" owner_and_mode_is "$appdata/sa-bayes" "$workers 700"
  check "the Bayes database belongs to debian-spamd, mode 600" \
    owner_and_mode_is "$appdata/sa-bayes/bayes_toks" "$workers 600"
  check "local.cf is readable by debian-spamd alone: root:debian-spamd, mode 640" \
    owner_and_mode_is "$appdata/sa-config/local.cf" "root:debian-spamd 640"
  inside systemctl stop "$unit"
  inside chown -R nobody:nogroup "$appdata/sa-bayes"
  inside chmod 755 "$appdata/sa-bayes"
  inside systemctl start "$unit"
  wait_for 60 answers || true
  given_back() {
    owner_and_mode_is "$appdata/sa-bayes" "$workers 700" && owner_and_mode_is "$appdata/sa-bayes/bayes_toks" "$workers 600"
  }
  check "a start gives an older version's sa-bayes of nobody to debian-spamd" given_back
  learned_ham() {
    inside sh -c 'spamc -d 127.0.0.1 -p 783 -L ham </usr/share/doc/spamassassin/examples/sample-nonspam.txt' |
      grep -q "successfully"
  }
  check "learning works after that" learned_ham
}

# "qelvar /INSTALL" from the package's program: any account but root is refused, and the unit
# it writes (into a folder of its own here, beside the package's) has the Linux description.
check_install_account() {
  local output status=0
  output=$(inside /usr/lib/qelvar/qelvar /INSTALL /user=mail 2>&1) || status=$?
  refused() {
    [ "$status" = 1 ] && printf '%s\n' "$output" | grep -qF 'The account "mail" given with "/user=" is refused' &&
      printf '%s\n' "$output" | grep -qF 'port 783' && not inside test -e "/etc/systemd/system/$unit"
  }
  check "/INSTALL /user=mail is refused, says what the account would lack, and writes no unit" refused
  inside mkdir -p /root/units
  quietly inside env QELVAR_SYSTEMD_UNIT_DIR=/root/units /usr/lib/qelvar/qelvar /INSTALL /SILENT
  check "the unit /INSTALL writes has the Linux description" \
    inside grep -qx 'Description=Qelvar: runs and supervises the SpamAssassin daemon spamd' /root/units/$unit
}

section "the package"
if [ -n "$given_package" ]; then
  deb=$given_package
else
  # Into a folder of this run: another run may build from the same folder at the same time.
  package_folder=$(mktemp -d /tmp/qelvar-stage-package.XXXXXX)
  (cd "$build" && cpack -G DEB -B "$package_folder" >/dev/null)
  deb=$(ls "$package_folder"/qelvar_*.deb)
fi
lintian_output=$(lintian --pedantic "$deb" 2>&1 | grep -E '^[EWIP]: ' || true)
echo "lintian (pedantic): ${lintian_output:-no errors, warnings or notes}"
lintian_clean() { [ -z "$(printf '%s\n' "$lintian_output" | grep -E '^[EW]: ')" ]; }
check "lintian finds no error and no warning" lintian_clean

section "boot"
container_prepare
container_boot
# The machine image blocks service starts during image builds; a booted Debian has no such rule.
inside rm -f /usr/sbin/policy-rc.d
container_copy_in "$deb" /root/qelvar.deb
spamd_enabled_before=$(inside systemctl is-enabled spamd.service 2>/dev/null || true)
spamd_active_before=$(property ActiveState spamd.service)
echo "the distribution's spamd.service before: $spamd_enabled_before, $spamd_active_before"

section "installation"
since=$(now)
quietly inside apt-get install -y -q /root/qelvar.deb
check "after the installation the service is active without a manual start" wait_for 90 is_state active
check "spamc gets an answer on 127.0.0.1:783" wait_for 60 answers
check "the service is enabled" is_enabled "$unit" enabled
check "the distribution's spamd.service is stopped and disabled" \
  sh -c '[ "$1" = disabled ] && [ "$2" = inactive ]' sh "$(inside systemctl is-enabled spamd.service || true)" \
  "$(property ActiveState spamd.service)"
check "the journal shows the service's entries under Velmoor" journal_has "$since" "The service has been started." -t Velmoor
unit_is_linux() { ! property Description | grep -q Windows; }
check "the unit's description is a Linux text" unit_is_linux
waits_for_network() {
  property After | grep -qw network-online.target && property Wants | grep -qw network-online.target
}
check "the unit waits for network-online.target" waits_for_network
check "the unit conflicts with spamd.service" sh -c 'printf "%s\n" "$1" | grep -qw spamd.service' sh "$(property Conflicts)"
# mixed: SIGTERM to the service, SIGKILL to whatever of the unit is left after it ("process" or
# "none", or no SIGKILL, would keep what left the service's process groups).
check "the unit stops with KillMode=mixed and SIGKILL for what is left" \
  sh -c '[ "$1" = mixed ] && [ "$2" = yes ]' sh "$(property KillMode)" "$(property SendSIGKILL)"
restart_rule() {
  [ "$(property StartLimitIntervalUSec)" = 0 ] && [ "$(property Restart)" = on-failure ] &&
    [ "$(property RestartUSec)" = 10s ] &&
    property ExecStopPost | grep -qF 'argv[]=/usr/lib/qelvar/qelvar --restart-limit=3/86400 ; ignore_errors=yes'
}
check "the restart rule: 10 s after a failure, three restarts counted after each stop, no start limit" restart_rule
for name in "$unit" spamd.service; do
  echo "systemd-analyze security $name: $(inside systemd-analyze security "$name" 2>/dev/null | sed -n 's/^→ Overall exposure level for [^:]*: //p')"
done

section "the work under the unit's sandboxing"
learned() {
  inside sh -c 'spamc -d 127.0.0.1 -p 783 -L spam </usr/share/doc/spamassassin/examples/sample-spam.txt' |
    grep -q "successfully"
}
check "Bayes learning works" learned
check "the Bayes database is written" inside test -s "$appdata/sa-bayes/bayes_toks"
# The installed service's web listener on its default address, in a process of its own that gave
# up root for its account before it listened.
web_metrics() {
  inside bash -c 'exec 3<>/dev/tcp/127.0.0.1/9783 && printf "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" >&3 && cat <&3'
}
web_listener_answers_unprivileged() {
  local pid
  pid=$(inside pgrep -x qelvar-web | head -n 1) || return 1
  web_metrics | grep -q '^qelvar_daemon_up 1' && [ "$(account_of "$pid")" = _qelvar-web ] &&
    [ "$(inside ps -o ppid= -p "$pid" | tr -d ' ')" = "$(main_pid)" ]
}
check "the web listener answers /metrics on 127.0.0.1:9783 as _qelvar-web, a child of the service" \
  wait_for 30 web_listener_answers_unprivileged
check_worker_account
check_install_account

# A rules update the real sa-update installs offline: a signed archive of one rule, with the key
# imported into sa-update's keyring, named in the service's SaUpdateParameters.
inside sh -euc '
  mkdir -p /root/rules-update/rules
  export GNUPGHOME=/root/rules-update/gnupg
  mkdir -m 700 "$GNUPGHOME"
  gpg --batch --quiet --passphrase "" --quick-gen-key "Qelvar stage rules <rules@qelvar.invalid>" rsa2048 sign never 2>/dev/null
  gpg --batch --quiet --armor --export >/root/rules-update/key.asc
  cd /root/rules-update/rules
  printf "header QELVAR_STAGE_RULE Subject =~ /qelvar-stage-marker/\nscore QELVAR_STAGE_RULE 0.1\n" >99_qelvar_stage.cf
  tar -czf /root/rules-update/1000001.tar.gz 99_qelvar_stage.cf
  cd /root/rules-update
  sha256sum 1000001.tar.gz | cut -d" " -f1 >1000001.tar.gz.sha256
  sha512sum 1000001.tar.gz | cut -d" " -f1 >1000001.tar.gz.sha512
  gpg --batch --quiet --armor --detach-sign 1000001.tar.gz
  sa-update --import key.asc
  gpg --batch --with-colons --list-keys | awk -F: "/^fpr/ { print \$10; exit }" >keyid
  gpgconf --kill gpg-agent
' 2>&1 | { grep -v '^gpg: ' || true; }
keyid=$(inside cat /root/rules-update/keyid)
inside systemctl stop "$unit"
inside sed -i "s|<SaUpdateParameters>.*</SaUpdateParameters>|<SaUpdateParameters>--verbose --install /root/rules-update/1000001.tar.gz --gpgkey $keyid --updatedir=\"$appdata/sa-rules\"</SaUpdateParameters>|" \
  "$appdata/Service.config"
since=$(now)
inside systemctl start "$unit"
check "the rules update installs the signed update" wait_for 120 journal_has "$since" "SpamAssassin rules update successful." -t Velmoor
marker_hits() {
  inside sh -c 'printf "Subject: qelvar-stage-marker\n\nhello\n" | spamc -d 127.0.0.1 -p 783 -y' | grep -q QELVAR_STAGE_RULE
}
check "the daemon checks with the updated rules" wait_for 90 marker_hits
check "nothing of the service met a read-only file system" journal_lacks "$since" "Read-only file system" -u "$unit"
# From here on no rules update runs at a start until the stop section needs one again: an update
# that installs rules restarts the daemon, which would race with the kills below.
inside systemctl stop "$unit"
inside sed -i -e "s|<SaUpdateParameters>.*</SaUpdateParameters>|<SaUpdateParameters></SaUpdateParameters>|" \
  -e "s|<AutoUpdateRules>[^<]*</AutoUpdateRules>|<AutoUpdateRules>False</AutoUpdateRules>|" "$appdata/Service.config"
inside systemctl start "$unit"
wait_for 60 answers || true
pid=$(main_pid)
check "a restart works" quiet inside systemctl restart "$unit"
restarted_and_answers() { wait_for 60 answers && [ "$(main_pid)" != "$1" ]; }
check "after the restart the daemon answers" restarted_and_answers "$pid"

section "the daemon's log"
since=$(now)
inside sh -c 'spamc -d 127.0.0.1 -p 783 -c </usr/share/doc/spamassassin/examples/sample-nonspam.txt' >/dev/null || true
check "the daemon's lines go to SpamD.log" wait_for 10 inside grep -q "spamd: result:" "$appdata/sa-logs/SpamD.log"
check "the daemon's lines do not reach the journal" journal_lacks "$since" "spamd: " -u "$unit"

section "restarts by hand"
one_daemon_answers() { [ "$(daemon_pids | wc -l)" = 1 ] && answers; }
# An administrator restarts after every change of a setting: systemd never refuses that.
refused_restarts=0
for round in $(seq 1 50); do
  inside systemctl restart "$unit" 2>/dev/null || refused_restarts=$((refused_restarts + 1))
done
echo "50 restarts by hand: $refused_restarts refused"
check "50 systemctl restart in a row: none refused" test "$refused_restarts" = 0
active_with_one_daemon() { is_state active && one_daemon_answers; }
check "after them the service is active with one daemon answering" wait_for 60 active_with_one_daemon
check "none of them counted as a failure or as one of systemd's restarts" \
  sh -c '[ "$1" = success ] && [ "$2" = 0 ]' sh "$(property Result)" "$(property NRestarts)"

section "failures"
wait_for 60 one_daemon_answers || true
pid=$(main_pid)
daemon=$(daemon_pids)
since=$(now)
kill_process "$daemon"
daemon_back() { [ -n "$(daemon_pids)" ] && [ "$(daemon_pids)" != "$daemon" ] && answers; }
check "a killed spamd is brought back" wait_for 60 daemon_back
noticed_and_stayed() { journal_has "$1" "was terminated unexpectedly" -t Velmoor && [ "$(main_pid)" = "$2" ]; }
check "the service noticed it and stayed" wait_for 10 noticed_and_stayed "$since" "$pid"

# The count of failures starts with a start by a person, as with the one at boot.
inside systemctl restart "$unit"
for round in 1 2 3; do
  pid=$(main_pid)
  kill_process "$pid"
  check "SIGKILL $round of the service: restarted after 10 s" wait_for 60 running_with_new_pid "$pid"
  wait_for 60 answers || true
done
pid=$(main_pid)
since=$(now)
kill_process "$pid"
limit_line="$unit is not restarted after this failure (signal): it failed 4 times with less than 24 h between one failure and the next, and its restart rule allows 3 restarts."
# Failed is where the unit ends once the step after the stop has run; an automatic restart would
# still be pending ("activating", "auto-restart") or under way.
stayed_failed() {
  is_state failed && [ "$(property SubState)" = failed ] && [ -z "$(inside systemctl list-jobs --no-legend --plain "$unit")" ]
}
check "SIGKILL 4 of the service: not restarted, the unit stays failed" wait_for 60 stayed_failed
echo "after 4 kills: NRestarts=$(property NRestarts), $(property ActiveState)/$(property SubState), result $(property Result)"
check "systemd made three restarts in all" test "$(property NRestarts)" = 3
limit_said_once() { [ "$(journal_since "$since" -t Velmoor -p err | grep -cF -- "$limit_line")" = 1 ]; }
check "the journal says why in one error line" limit_said_once
# A person's start needs no reset-failed, and begins a new count: the next failure is restarted.
start_status=0
inside systemctl start "$unit" || start_status=$?
back_at_once() { [ "$start_status" = 0 ] && is_state active && wait_for 60 answers; }
check "a start by a person after the limit starts the service at once" back_at_once
pid=$(main_pid)
kill_process "$pid"
check "after that start a failure is restarted again" wait_for 60 running_with_new_pid "$pid"
wait_for 60 answers || true

section "stop"
since=$(now)
stop_status=0
inside systemctl stop "$unit" || stop_status=$?
check "systemctl stop exits 0" test "$stop_status" = 0
clean_stop() { is_state inactive && [ "$(property Result)" = success ] && [ "$(property ExecMainStatus)" = 0 ]; }
check "the stop is clean (inactive, result success, exit status 0)" clean_stop
check "no spamd is left" no_daemon
check "the service said it stopped" journal_has "$since" "The service has been stopped." -t Velmoor

# A stop while the start's rules update runs, as at every upgrade's restart: an update tool
# that takes its time, and has started a gpg-agent, as the real one's gpg does, which leaves the
# tool's process group and session.
inside sed -i "s|<AutoUpdateRules>[^<]*</AutoUpdateRules>|<AutoUpdateRules>True</AutoUpdateRules>|" "$appdata/Service.config"
inside mv /usr/lib/qelvar/sa-update /usr/lib/qelvar/sa-update.real
inside mkdir -m 700 -p /root/stage-gnupg
inside sh -c 'printf "%s\n" "#!/usr/bin/perl" "system(\"gpg-agent\", \"--homedir\", \"/root/stage-gnupg\", \"--daemon\");" \
  "sleep 300;" >/usr/lib/qelvar/sa-update && chmod 755 /usr/lib/qelvar/sa-update'
# The update starts before the daemon, so the stop comes while the service is still starting.
inside systemctl start --no-block "$unit"
wait_for 60 quiet inside pgrep -x sa-update || true
# The processes in the unit's control group, and the agent of the update tool.
unit_processes() { inside sh -c 'grep -l "/QelvarControl.service$" /proc/[0-9]*/cgroup 2>/dev/null' | cut -d/ -f3; }
tool_agent() { inside pgrep -f '^gpg-agent --homedir /root/stage-gnupg' || true; }
agent_apart() {
  local agent tool
  agent=$(tool_agent) && tool=$(inside pgrep -x sa-update) || return 1
  [ -n "$agent" ] && [ "$agent" = "${agent%[[:space:]]*}" ] && [ -n "$tool" ] && [ "$tool" = "${tool%[[:space:]]*}" ] &&
    [ "$(inside ps -o pgid= -p "$agent")" != "$(inside ps -o pgid= -p "$tool")" ] && unit_processes | grep -qx "$agent"
}
check "the update tool's gpg-agent runs in the unit, outside the tool's process group" wait_for 60 agent_apart
echo "stopping while the service is $(property ActiveState)"
since=$(now)
stop_status=0
inside systemctl stop "$unit" || stop_status=$?
stop_during_update_clean() {
  [ "$stop_status" = 0 ] && clean_stop && no_daemon && ! quiet inside pgrep -x sa-update &&
    journal_lacks "$since" "rules update failed" -t Velmoor && journal_lacks "$since" "Please contact support" -t Velmoor
}
check "a stop during the start's rules update is clean, with no update failure reported" \
  stop_during_update_clean
# What SIGKILL ended may take a moment to be reaped.
nothing_left() { [ -z "$(tool_agent)" ] && [ -z "$(unit_processes)" ]; }
check "the stop leaves nothing of the unit running, the gpg-agent included" wait_for 10 nothing_left
inside rm -f /usr/lib/qelvar/sa-update
inside mv /usr/lib/qelvar/sa-update.real /usr/lib/qelvar/sa-update

section "reboot"
inside systemctl reboot --no-block >/dev/null 2>&1 || true
container_wait_end 600 || fail "the container did not end at its reboot"
container_boot
check "after a reboot the service is active" wait_for 90 is_state active
check "after a reboot spamc gets an answer" wait_for 60 answers

section "status at a glance"
# The container has no network: a name of the service's internet test in /etc/hosts lets the
# daemon run its network tests as on a connected machine, so that all can be well.
inside sh -c 'echo "127.0.0.2 www.debian.org" >>/etc/hosts'
inside systemctl restart "$unit"
wait_for 60 answers || true
status_line_shown() {
  inside systemctl status --no-pager "$unit" 2>/dev/null | grep -qF "Status: \"spamd PID $(daemon_pids) since "
}
check "systemctl status shows the daemon's process in the unit's status line" wait_for 30 status_line_shown
status_answers() {  # EXIT_CODE
  local code=0
  inside qelvar --status >/dev/null 2>&1 || code=$?
  [ "$code" = "$1" ]
}
inside qelvar --status || true
check "qelvar --status answers 0 while the service runs" wait_for 30 status_answers 0
inside systemctl stop "$unit"
check "qelvar --status answers 2 after systemctl stop" status_answers 2
inside sed -i '/^127\.0\.0\.2 www\.debian\.org$/d' /etc/hosts
inside systemctl start "$unit"
wait_for 60 answers || true

section "upgrade"
inside systemctl disable --quiet "$unit"
inside mkdir -p "/etc/systemd/system/$unit.d"
inside sh -c "printf '[Service]\nEnvironment=QELVAR_STAGE_DROPIN=kept\n' >/etc/systemd/system/$unit.d/override.conf"
inside systemctl daemon-reload
pid=$(main_pid)
quietly inside apt-get install -y -q --reinstall /root/qelvar.deb
check "a re-installation keeps the administrator's disable" is_enabled "$unit" disabled
check "a re-installation keeps the drop-in" sh -c 'printf "%s\n" "$1" | grep -q QELVAR_STAGE_DROPIN=kept' sh "$(property Environment)"
check "a re-installation restarts the running service" wait_for 90 running_with_new_pid "$pid"
inside systemctl stop "$unit"
quietly inside apt-get install -y -q --reinstall /root/qelvar.deb
check "a re-installation leaves a stopped service stopped" is_state inactive
inside rm -rf "/etc/systemd/system/$unit.d"
inside systemctl enable --quiet --now "$unit"
wait_for 60 answers || true

section "removal"
quietly inside apt-get remove -y -q qelvar
removal_stopped() { ! is_state active && ! quiet inside pgrep -f '^/usr/lib/qelvar/qelvar'; }
check "the removal stops the service" removal_stopped
spamd_given_back() {
  [ "$(inside systemctl is-enabled spamd.service 2>/dev/null || true)" = "$spamd_enabled_before" ] &&
    [ "$(property ActiveState spamd.service)" = "$spamd_active_before" ]
}
check "the distribution's spamd.service is back as it was ($spamd_enabled_before, $spamd_active_before)" \
  wait_for 30 spamd_given_back
if [ "$spamd_active_before" = active ]; then
  check "the distribution's spamd answers on port 783" wait_for 60 answers
fi
check "the data stays until the purge" inside test -f "$appdata/Service.config"

section "purge"
quietly inside apt-get purge -y -q qelvar
check "the purge removes the data" not inside test -e "$appdata"
check "the purge removes the memory of spamd.service's state" not inside test -e /var/lib/qelvar
check "the purge leaves no unit state behind" not inside test -e "/var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also"

container_poweroff
container_cleanup
check "the machine's /dev/null is as it was" test "$(stat -c '%F %t:%T %a %U' /dev/null)" = "$null_before"
echo "systemd stage: $((SECONDS - stage_start)) s"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
