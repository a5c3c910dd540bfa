/*
 * Reads and changes the process's environment on POSIX systems. Arguments come from
 * /proc/self/cmdline. Variables are read and set under one shared mutex, so getenv never overlaps
 * setenv or unsetenv. The folders come from variables or the user database, with fixed fallbacks.
 * HideArgumentValues overwrites switch values in argv in place.
 */
#include "platform/Environment.h"
#include "platform/BackEnd.h"
#include "platform/posix/EnvironmentLock.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <strings.h>

namespace qelvar::platform {
namespace {

std::vector<std::string> RealArguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  // The file holds the arguments, each ending in NUL. "prog\0-a\0" splits into {"prog", "-a"} with
  // no empty last entry, and the program name is then dropped.
  const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

}  // namespace

std::mutex& EnvironmentLock() {
  static std::mutex lock;
  return lock;
}

std::vector<std::string> CommandLineArguments() { return RealArguments(); }

std::optional<std::string> GetEnvironmentVariable(std::string_view pName) {
  const std::string name(pName);
  std::lock_guard lock(EnvironmentLock());
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string CommonAppDataFolder() {
  auto value = GetEnvironmentVariable("QELVAR_COMMON_APPDATA");
  if (value && !value->empty()) {
    while (value->size() > 1 && value->back() == '/') value->pop_back();
    return *value;
  }
  return "/var/lib";
}

namespace backend {

std::string HomeFolder() {
  passwd entry{};
  passwd* found = nullptr;
  std::string buffer(16384, '\0');
  // The home folder is taken from the account of the effective user. When the lookup fails or
  // gives an empty path, HOME is used, and the result is empty when HOME is unset.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return found->pw_dir;
  }
  return GetEnvironmentVariable("HOME").value_or("");
}

}  // namespace backend

std::string UserConfigFolder() {
  auto value = GetEnvironmentVariable("XDG_CONFIG_HOME");
  if (value && !value->empty()) return *value;
  const std::string home = HomeFolder();
  return home.empty() ? std::string(".config") : home + "/.config";
}

}  // namespace qelvar::platform

namespace qelvar::platform {

void SetEnvironmentVariable(std::string_view pName, std::optional<std::string_view> pValue) {
  const std::string name(pName);
  std::lock_guard lock(EnvironmentLock());
  if (pValue)
    ::setenv(name.c_str(), std::string(*pValue).c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

std::string WindowsFolder() { return {}; }

bool RunningAsAdministrator() { return ::geteuid() == 0; }

void HideArgumentValues(int pArgc, char** pArgv, std::string_view pSwitch) {
  for (int index = 1; index < pArgc; ++index) {
    const std::size_t length = std::strlen(pArgv[index]);
    // The switch prefix matches without regard to case. Every character after it becomes '*' and
    // the length is kept, so with the switch "-key=", "-KEY=abc" becomes "-KEY=***".
    if (length >= pSwitch.size() && ::strncasecmp(pArgv[index], std::string(pSwitch).c_str(), pSwitch.size()) == 0)
      std::memset(pArgv[index] + pSwitch.size(), '*', length - pSwitch.size());
  }
}

}  // namespace qelvar::platform
