/*
 * Sets up a scripted systemctl for tests. The constructor saves PATH and both systemd folder
 * variables, creates the four folders, writes the script into the bin folder and makes it
 * executable. It then puts that folder first on PATH, points the variables at its own folders and
 * forces systemd to count as running. The destructor undoes the override and restores the saved
 * variables. Set and Calls work on files in the state folder, which the script finds from its own
 * location.
 */
#include "common/FakeSystemctl.h"

#include <filesystem>

#include "platform/Environment.h"
#include "platform/Systemd.h"
#include "support/StringUtils.h"

namespace qelvar::testing {
namespace {

// The first argument that does not start with a dash is the verb and the last such argument is the
// unit. For example, "--no-pager show a.service" gives the verb show and the unit a.service. Each
// call appends "$*" to the calls file before anything can fail.
constexpr const char* cScript = R"(#!/bin/bash
state="$(dirname "$0")/../state"
echo "$*" >> "$state/calls"
verb=""; unit=""
for argument in "$@"; do
  case "$argument" in
    -*) ;;
    *) if [ -z "$verb" ]; then verb="$argument"; else unit="$argument"; fi ;;
  esac
done
if [ -f "$state/$verb.fail" ]; then cat "$state/$verb.fail" >&2; exit 1; fi
case "$verb" in
  show)
    if [ -f "$state/$unit.state" ]; then cat "$state/$unit.state"; else echo "LoadState=not-found"; echo "ActiveState=inactive"; fi ;;
  start|stop|freeze|thaw)
    if [ ! -f "$state/$unit.state" ]; then echo "Failed to $verb $unit: Unit $unit not found." >&2; exit 5; fi
    if [ -f "$state/$unit.$verb" ]; then cp "$state/$unit.$verb" "$state/$unit.state"; fi
    if [ -f "$state/$unit.$verb.jobs" ]; then cp "$state/$unit.$verb.jobs" "$state/$unit.jobs"; fi ;;
  list-jobs)
    if [ -f "$state/$unit.jobs" ]; then cat "$state/$unit.jobs"; fi ;;
  is-enabled)
    if [ -f "$state/$unit.enabled" ]; then cat "$state/$unit.enabled"; exit 0; fi
    echo disabled; exit 1 ;;
  is-active)
    if [ -f "$state/$unit.active" ]; then echo active; exit 0; fi
    echo inactive; exit 3 ;;
  disable) rm -f "$state/$unit.enabled" "$state/$unit.active" ;;
esac
exit 0
)";

}  // namespace

FakeSystemctl::FakeSystemctl()
    : fOldPath(platform::GetEnvironmentVariable("PATH")),
      fOldUnitDir(platform::GetEnvironmentVariable("QELVAR_SYSTEMD_UNIT_DIR")),
      fOldRuntimeDir(platform::GetEnvironmentVariable("QELVAR_SYSTEMD_RUNTIME_DIR")) {
  std::filesystem::create_directories(BinFolder());
  std::filesystem::create_directories(StateFolder());
  std::filesystem::create_directories(UnitFolder());
  std::filesystem::create_directories(RuntimeFolder());
  WriteFile(BinFolder() + "/systemctl", cScript);
  // Adds the owner's read, write and execute bits, so the script can be run through PATH.
  std::filesystem::permissions(BinFolder() + "/systemctl", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add);
  // When PATH was unset, the fallback still lets the script's bash, cat, cp and rm be found.
  platform::SetEnvironmentVariable("PATH", BinFolder() + ":" + fOldPath.value_or("/usr/bin:/bin"));
  platform::SetEnvironmentVariable("QELVAR_SYSTEMD_UNIT_DIR", UnitFolder());
  platform::SetEnvironmentVariable("QELVAR_SYSTEMD_RUNTIME_DIR", RuntimeFolder());
  platform::SetSystemdRunningOverride(true);
}

FakeSystemctl::~FakeSystemctl() {
  platform::SetSystemdRunningOverride(std::nullopt);
  // Each saved optional is handed back as read, including an empty one for a variable that was
  // unset.
  platform::SetEnvironmentVariable("PATH", fOldPath);
  platform::SetEnvironmentVariable("QELVAR_SYSTEMD_UNIT_DIR", fOldUnitDir);
  platform::SetEnvironmentVariable("QELVAR_SYSTEMD_RUNTIME_DIR", fOldRuntimeDir);
}

void FakeSystemctl::Set(const std::string& pName, const std::string& pContent) {
  WriteFile(StateFolder() + "/" + pName, pContent);
}

// One line per call, with the arguments joined by single blanks.
std::vector<std::string> FakeSystemctl::Calls() const { return SplitLines(ReadFile(StateFolder() + "/calls")); }

}  // namespace qelvar::testing
