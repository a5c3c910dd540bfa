#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelvar {

// The program's command line, read once at the start into this value, which is then handed to
// whoever acts on a switch (the service framework, the settings framework's write rule, the
// installation, the start-up trace), so that a switch means the same wherever it is read.
//
// Switches begin with "-" or "/" and are compared without regard to case; the value of
// "user=" and "pass=" keeps its case, and a later one wins. "--check-config", "--status" (with
// "--json"), "--help" (or "-h") and "--restart-limit=<limit>" are written as they are here.
struct TCommandLine {
  // What the program does: show its help, check the settings, tell the running service's
  // status, install, uninstall, or judge a stop of its unit (the value of "--restart-limit=",
  // judged by the service framework). At most one of these but the help; none: run the service.
  bool Help = false;
  bool CheckConfig = false;
  bool Status = false;
  bool Json = false;  // only with Status
  bool Install = false;
  bool Uninstall = false;
  std::optional<std::string> RestartLimit;
  // "SILENT": no success or error text of an installation or removal (only with one of them).
  bool Silent = false;
  // "CONSOLE": Windows runs the service in the console instead of under the service manager;
  // Linux always runs in the foreground (only for a run of the service).
  bool Console = false;
  // "DEBUGLOG" or "DEBUGMODE": the start-up trace is written.
  bool DebugTrace = false;
  // "NOGUI", "SaveSettings", "ForgetSettings": whether settings files are written
  // (SettingsWriteIntended).
  bool NoGui = false;
  bool SaveSettings = false;
  bool ForgetSettings = false;
  // "user=<account>" and "pass=<password>" (only with Install): the account the service is
  // installed to run as and its password, which goes to the Windows service manager only (a
  // systemd unit needs none). Never write Password anywhere.
  std::optional<std::string> User;
  std::optional<std::string> Password;

  // The arguments as they may be shown (the start-up trace): the value of every "pass=" switch
  // is "***".
  std::vector<std::string> Shown;
  // Why the command line cannot be honoured, for example "unknown option '--bogus'"; empty when
  // it is fine. It never holds a password, and the control characters of an argument are shown
  // escaped (EscapeControlCharacters), so that it may go to a terminal as it is.
  std::string Error;
};

// `pArguments` without the program name. A pure function.
TCommandLine ParseCommandLine(const std::vector<std::string>& pArguments);

// The exit status of a program that was called wrongly (sysexits' usage error).
inline constexpr int kExitUsage = 64;

// Overwrites the value of every password switch ("-pass=" and "/pass=", any case) where other
// processes read the program's command line (platform::HideArgumentValues). Main thread, at the
// start, after the arguments have been copied.
void HidePasswordArguments(int pArgc, char** pArgv);

}  // namespace qelvar
