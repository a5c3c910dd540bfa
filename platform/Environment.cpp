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

}  // namespace

std::string ModuleFileName() {
  {
    std::lock_guard lock(gLock);
    if (gModuleOverride && !gModuleOverride->ModuleFileName.empty()) return gModuleOverride->ModuleFileName;
  }
  return ExecutablePath();
}

std::string ModuleFolder() {
  const std::string path = ModuleFileName();
  for (std::size_t end = path.size(); end > 0; --end)
    if (IsPathDelimiter(path[end - 1])) return path.substr(0, end);
  return {};
}

bool RunningAsExecutable(std::string_view pName) {
  {
    std::lock_guard lock(gLock);
    if (gModuleOverride) return gModuleOverride->RunningInsideService;
  }
  const std::string path = ExecutablePath();
  std::size_t start = path.size();
  while (start > 0 && !IsPathDelimiter(path[start - 1])) --start;
  const std::string_view fileName = std::string_view(path).substr(start);
  const std::string wanted = std::string(pName) + cExecutableSuffix;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return fileName.size() == wanted.size() &&
         std::equal(fileName.begin(), fileName.end(), wanted.begin(), [&](char a, char b) { return lower(a) == lower(b); });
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
