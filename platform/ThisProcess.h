#pragma once

#include <cstdint>
#include <string>

namespace qelvar::platform {

// Facts about the running process and its machine (the executable's path and the folders are
// in platform/Environment.h). Safe for concurrent use by multiple threads.

// Full path of the running executable as the system reports it; empty when it cannot be read.
// (platform/Environment.h's ModuleFileName honours the test override; prefer it.)
std::string ExecutablePath();

// The process ID of the running process.
std::uint32_t CurrentProcessId();

// Whether the process runs with the superuser's rights (effective user ID 0).
bool RunningAsSuperuser();

// Name and version of the operating system, for trace lines (for example
// "Debian GNU/Linux 12 (bookworm), Linux 6.1.0").
std::string OperatingSystemName();

// Makes pLanguage ("de-DE", "en-US") the process's only preferred user-interface language, so
// that the system's own texts (error messages) follow the program's. Windows 7 and later only;
// a refusal is told to the debugger and otherwise ignored. Nothing on other systems, whose
// language comes from the locale variables.
void SetPreferredUILanguage(const std::string& pLanguage);

}  // namespace qelvar::platform
