#!/usr/bin/env bash
# The Windows installer as an administrator uses it, under Wine: builds it (cpack -G NSIS in the
# Windows build folder), installs it silently, checks the files and the service's registration,
# uninstalls it silently (service and files gone, settings and logs kept).
#
# Usage: windows_installer_test.sh BUILD_FOLDER
# Runs in the Wine prefix of scripts/test-windows ($WINEPREFIX); skipped (exit 77) without one.
set -euo pipefail

# The installer starts Wine's desktop, which stays after it and keeps the output it was given
# open; ctest would wait for that pipe until its time limit. The test's output goes to a file
# instead and is shown once the test has ended (scripts/wine-test does the same).
if [ -z "${QELVAR_INSTALLER_TEST_OUTPUT:-}" ]; then
  output="$(mktemp "${TMPDIR:-/tmp}/qelvar-installer-test.XXXXXX")"
  status=0
  QELVAR_INSTALLER_TEST_OUTPUT="$output" bash "$0" "$@" >"$output" 2>&1 </dev/null || status=$?
  cat "$output"
  rm -f "$output"
  exit "$status"
fi

build=$1
. "$(dirname "$0")/verdicts.sh"
[ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX/drive_c/windows/system32" ] || skip "no Wine prefix (run it through scripts/test-windows)"

drive="$WINEPREFIX/drive_c"
program="$drive/Program Files/Qelvar"
appdata="$drive/ProgramData/ZEL Software/Qelvar"
service_key='HKLM\SYSTEM\CurrentControlSet\Services\QelvarControl'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Qelvar Setup'
[ ! -e "$program" ] || fail "$program is there before the installation"

# The administrator's environment: none of the test variables that move Qelvar's folders or logs.
run() { env -u QELVAR_COMMON_APPDATA -u QELVAR_SYSLOG_SOCKET -u QELVAR_SYSTEMD_UNIT_DIR "$@"; }
registry_value() {  # key value → the value's data, empty when it is missing
  run wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -nE "s/^ +$2 +REG_[A-Z_]+ +(.*)$/\1/p"
}
cleanup() {
  if [ -x "$program/Qelvar.exe" ]; then run wine "$program/Qelvar.exe" /UNINSTALL /SILENT >/dev/null 2>&1 || true; fi
  rm -rf "$program"
  # A run cut short leaves the list entry, whose missing uninstaller an older installer would run.
  run wine reg delete "$uninstall_key" /f >/dev/null 2>&1 || true
}
trap cleanup EXIT

cd "$build"
rm -f Qelvar-*-setup.exe
cpack -G NSIS >/dev/null
setup=$(ls Qelvar-*-setup.exe)

# An English Windows (Wine takes its interface language from the locale) without a choice: no
# German catalogue beside the service, so its texts are English.
run env LC_ALL=en_US.UTF-8 wine "$setup" /S || fail "the silent installation ended with $?"
for file in Qelvar.exe qelvar-client.exe Uninstall.exe; do
  [ -f "$program/$file" ] || fail "$file is not installed"
done
[ ! -e "$program/qelvar.de" ] || fail "the German catalogue is installed on an English system without being chosen"
[ "$(registry_value "$service_key" ImagePath)" = '"C:\Program Files\Qelvar\Qelvar.exe"' ] ||
  fail "the service's image path is $(registry_value "$service_key" ImagePath)"
[ "$(registry_value "$service_key" DisplayName)" = Velmoor ] || fail "the service is not registered as Velmoor"
[ "$(registry_value "$service_key" Start)" = 0x2 ] || fail "the service does not start automatically"
[ -n "$(registry_value "$uninstall_key" UninstallString)" ] || fail "the installation is not in the list of programs"
# The settings key of old versions, which the service would import and delete at its start.
! run wine reg query 'HKLM\SOFTWARE\ZEL Software\qelvar' >/dev/null 2>&1 || fail "the installer wrote the old versions' settings key"
grep -q "The service has been installed." "$appdata/Service.log" || fail "Service.log does not tell of the installation"
run wine "$program/qelvar-client.exe" --help >/dev/null || fail "qelvar-client.exe does not run"

# An upgrade over it keeps the registration as the administrator changed it (start type, the
# service's environment; the account's password could not be restored at all) and puts the
# German catalogue there when it is chosen.
# (Written into the registration's key: Wine's sc cannot change a service's start type.)
for change in 'Start /t REG_DWORD /d 3' 'ObjectName /t REG_SZ /d .\qelvar' \
  'Environment /t REG_MULTI_SZ /d QELVAR_UPGRADE_MARK=1'; do
  # shellcheck disable=SC2086  # the words of one change
  run wine reg add "$service_key" /v $change /f >/dev/null 2>&1 || fail "reg add $change failed"
done
[ "$(registry_value "$service_key" Start)" = 0x3 ] || fail "the test could not make the start manual"
run env LC_ALL=en_US.UTF-8 wine "$setup" /S /LANGUAGE=de || fail "the silent upgrade ended with $?"
[ "$(registry_value "$service_key" Start)" = 0x3 ] || fail "the upgrade reset the start type"
registry_value "$service_key" Environment | grep -q QELVAR_UPGRADE_MARK || fail "the upgrade lost the service's environment"
[ "$(registry_value "$service_key" ObjectName)" = '.\qelvar' ] || fail "the upgrade lost the service's account"
[ -f "$program/qelvar.de" ] || fail "the German catalogue chosen with /LANGUAGE=de is not installed"
# And the other way round: English chosen takes away the catalogue the last installation left.
run env LC_ALL=en_US.UTF-8 wine "$setup" /S /LANGUAGE=en || fail "the second silent upgrade ended with $?"
[ ! -e "$program/qelvar.de" ] || fail "the German catalogue stays although English was chosen"

# The uninstaller copies itself away and returns at once: wait for its work to be done.
run wine "$program/Uninstall.exe" /S || fail "the silent uninstallation ended with $?"
for _ in $(seq 1 600); do
  [ -e "$program" ] || break
  sleep 0.2
done
[ ! -e "$program" ] || fail "the program folder is left after the uninstallation: $(ls "$program")"
[ -z "$(registry_value "$service_key" ImagePath)" ] || fail "the service is still registered"
[ -z "$(registry_value "$uninstall_key" UninstallString)" ] || fail "the program is still in the list of programs"
[ -f "$appdata/Service.log" ] || fail "the uninstallation deleted Service.log"
echo "installed, checked and removed $setup"
