/*
 * Answers where the running executable lies, whether it is the service, and the home folder,
 * letting overrides kept under one mutex win over what the system reports. Each reader checks its
 * override while holding gLock and lets go before asking the system, so the system calls never run
 * under the lock.
 */
#include "platform/Environment.h"

#include <algorithm>
#include <mutex>

#include "platform/BackEnd.h"
#include "platform/System.h"
#include "platform/ThisProcess.h"

// What the program and its tests may replace of the environment, the same on every system.
namespace qelvar::platform {
namespace {

std::mutex gLock;
std::optional<TModuleOverride> gModuleOverride;
std::optional<std::string> gHomeOverride;

// Where the file name of pPath begins: after its last path delimiter, 0 without one.
std::size_t FileNameStart(std::string_view pPath) {
  // For "/a/b.exe" the loop stops just after the '/' at index 2, giving 3; for "b.exe" it reaches
  // 0.
  std::size_t start = pPath.size();
  while (start > 0 && !IsPathDelimiter(pPath[start - 1])) --start;
  return start;
}

}  // namespace

std::string ModuleFileName() {
  {
    std::lock_guard lock(gLock);
    // An override whose path is empty falls back to the real executable path.
    if (gModuleOverride && !gModuleOverride->ModuleFileName.empty()) return gModuleOverride->ModuleFileName;
  }
  return ExecutablePath();
}

std::string ModuleFolder() {
  const std::string path = ModuleFileName();
  // The cut keeps the trailing delimiter; a path without one gives an empty folder.
  return path.substr(0, FileNameStart(path));
}

bool RunningAsExecutable(std::string_view pName) {
  {
    std::lock_guard lock(gLock);
    // Any override decides the answer, whatever pName is.
    if (gModuleOverride) return gModuleOverride->RunningInsideService;
  }
  const std::string path = ExecutablePath();
  // Only ASCII letters are folded, so the comparison needs no locale.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(std::string_view(path).substr(FileNameStart(path)), std::string(pName) + cExecutableSuffix,
                            {}, lower, lower);
}

void SetModuleOverride(std::optional<TModuleOverride> pOverride) {
  std::lock_guard lock(gLock);
  gModuleOverride = std::move(pOverride);
}

void SetHomeFolderOverride(std::optional<std::string> pFolder) {
  std::lock_guard lock(gLock);
  gHomeOverride = std::move(pFolder);
}

std::string HomeFolder() {
  {
    std::lock_guard lock(gLock);
    if (gHomeOverride) return *gHomeOverride;
  }
  return backend::HomeFolder();
}

}  // namespace qelvar::platform
