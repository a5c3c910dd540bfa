#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelvar::platform {

// Facts about the running program and its user. Safe for concurrent use by multiple threads;
// the overrides are meant for tests and for the program's start-up.

// Full path of the running executable ("/usr/lib/example/example",
// "C:\Program Files\Example\Example.exe"); empty when it cannot be found.
std::string ModuleFileName();
// Folder of the running executable, with a trailing path delimiter; empty when unknown.
std::string ModuleFolder();

// Whether the running executable's file name is pName with the system's executable suffix
// (".exe" on Windows), compared without regard to case: how the service's own executable knows
// itself from a test program or a tool built from the same code.
bool RunningAsExecutable(std::string_view pName);
// Replaces the answer of RunningAsExecutable and the executable's path for the whole process (a
// test binary that plays the service). nullopt restores the real ones.
struct TModuleOverride {
  bool RunningInsideService = false;  // what RunningAsExecutable answers, whatever the name
  std::string ModuleFileName;  // empty: keep the real one
};
void SetModuleOverride(std::optional<TModuleOverride> pOverride);

// This process's command-line arguments without the program name, as the system keeps them (the
// program reads them once at its start and hands on what it parsed).
std::vector<std::string> CommandLineArguments();
// Overwrites with "*" the value of every argument that starts with pSwitch (compared without
// regard to case) where a process listing reads the command line: argv on Linux; on Windows
// also the command line the system keeps for the process. Call on the main thread at start,
// after the arguments have been copied; CommandLineArguments reads the overwritten text after
// this.
void HideArgumentValues(int pArgc, char** pArgv, std::string_view pSwitch);

// Value of an environment variable; nullopt when it is not set.
std::optional<std::string> GetEnvironmentVariable(std::string_view pName);

// The machine-wide application-data folder: QELVAR_COMMON_APPDATA when set and not empty,
// else "/var/lib" (Linux) or the ProgramData known folder ("C:\ProgramData"). No trailing
// delimiter.
std::string CommonAppDataFolder();
// The per-user application-data folder: XDG_CONFIG_HOME when set and not empty, else
// "<home>/.config" (Linux); the roaming AppData known folder (Windows).
std::string UserConfigFolder();
// Home folder of the effective user (from the user database, else HOME; the profile folder on
// Windows); empty when unknown. SetHomeFolderOverride replaces it process-wide (tests); nullopt
// restores the real one.
std::string HomeFolder();
void SetHomeFolderOverride(std::optional<std::string> pFolder);

// Sets a variable of this process's environment, which the programs it starts inherit; nullopt
// removes it (an empty value stays set and empty). Safe against programs being started on
// other threads at the same moment.
void SetEnvironmentVariable(std::string_view pName, std::optional<std::string_view> pValue);

// The Windows folder ("C:\Windows"); empty on systems that have none.
std::string WindowsFolder();

// Whether the process runs with the rights of the system's administrator account (root).
bool RunningAsAdministrator();

}  // namespace qelvar::platform
