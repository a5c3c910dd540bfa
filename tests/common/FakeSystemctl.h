#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/TempDir.h"

namespace qelvar::testing {

// A stand-in "systemctl" first on PATH, a unit folder and a runtime folder of its own
// (QELVAR_SYSTEMD_UNIT_DIR, QELVAR_SYSTEMD_RUNTIME_DIR) and systemd taken as running, for the
// life of the object.
//
// The stand-in records every call (its arguments, one line each) and answers from files in its
// state folder: "show" prints "<unit>.state" (or "LoadState=not-found"); start, stop, freeze and
// thaw replace "<unit>.state" by "<unit>.<verb>" and "<unit>.jobs" by "<unit>.<verb>.jobs" when
// those exist, and fail with "not found" for a unit without state; "list-jobs" prints
// "<unit>.jobs"; "is-enabled" prints "<unit>.enabled"; "is-active" succeeds while
// "<unit>.active" exists; "disable" removes both; a "<verb>.fail" file makes that verb print its
// content to standard error and exit 1.
class FakeSystemctl {
 public:
  FakeSystemctl();
  ~FakeSystemctl();
  FakeSystemctl(const FakeSystemctl&) = delete;
  FakeSystemctl& operator=(const FakeSystemctl&) = delete;

  // Sets a file of the state folder ("QelvarControl.service.state", "spamd.service.enabled").
  void Set(const std::string& pName, const std::string& pContent);
  // Every call so far.
  std::vector<std::string> Calls() const;
  std::string UnitFolder() const { return fDir.File("units"); }
  std::string StateFolder() const { return fDir.File("state"); }
  std::string BinFolder() const { return fDir.File("bin"); }
  std::string RuntimeFolder() const { return fDir.File("run"); }

 private:
  TempDir fDir;
  std::optional<std::string> fOldPath;
  std::optional<std::string> fOldUnitDir;
  std::optional<std::string> fOldRuntimeDir;
};

}  // namespace qelvar::testing
