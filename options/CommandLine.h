#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qelvar {

// What the command line of "qelvar" asks for. The program's switches begin with "-" or "/" and
// are compared without regard to case: "INSTALL", "UNINSTALL", "SILENT" (installation),
// "user=<account>" and "pass=<password>" (installation; the password goes to the Windows service
// manager only, Linux accepts and drops it), "CONSOLE" (Windows: run in the console instead of
// under the service manager; Linux always runs in the foreground),
// "NOGUI", "SaveSettings", "ForgetSettings" (settings writes), "DEBUGLOG", "DEBUGMODE" (the
// start-up trace). "--check-config", "--status" (with "--json") and "--help" (or "-h") are the
// administrator's own; "--restart-limit=<limit>" is the systemd unit's step after each stop, its
// value judged by the service application (framework/ServiceUtils.h). Any other argument is a
// usage error that names it.
struct TQelvarCommandLine {
  bool Help = false;
  bool CheckConfig = false;
  bool Status = false;
  bool Json = false;  // only with Status
  bool Install = false;
  bool Uninstall = false;
  bool Silent = false;
  bool Console = false;
  bool DebugTrace = false;
  std::optional<std::string> User;
  std::optional<std::string> RestartLimit;
  // The usage error, for example "unknown option '--bogus'"; empty when the command line is
  // fine. Control characters of the argument are shown escaped.
  std::string Error;
};

// `pArguments` without the program name.
TQelvarCommandLine ParseQelvarCommandLine(const std::vector<std::string>& pArguments);

// The exit status of a program that was called wrongly (sysexits' usage error).
inline constexpr int kExitUsage = 64;

// What the program does first, before anything writes a message: keeps the arguments for the
// platform (settings writes ask them) and evaluates the debug trace switch (TDebug::Create).
// `pArguments` without the program name. Main thread, once.
void StartProgram(const std::vector<std::string>& pArguments);

}  // namespace qelvar
