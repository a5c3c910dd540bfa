/*
 * Answers questions about the running process and its system on Linux: executable path, process
 * id, superuser rights and a readable system name.
 */
#include "platform/ThisProcess.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qelvar::platform {

std::string ExecutablePath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  // A failed lookup gives an empty string rather than an error.
  return error ? std::string() : path.string();
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

bool RunningAsSuperuser() { return ::geteuid() == 0; }

void SetPreferredUILanguage(const std::string&) {}

std::string OperatingSystemName() {
  std::string name;
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);) {
    // Twelve is the length of "PRETTY_NAME=", so the rest of the line is the value; surrounding
    // double quotes are stripped.
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      name = line.substr(12);
      if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
      break;
    }
  }
  utsname system{};
  if (::uname(&system) == 0) {
    std::string kernel = std::string(system.sysname) + " " + system.release;
    // Result reads "<pretty name>, <sysname> <release>"; without /etc/os-release only the kernel
    // part remains, and empty if uname fails too.
    name = name.empty() ? kernel : name + ", " + kernel;
  }
  return name;
}

}  // namespace qelvar::platform
