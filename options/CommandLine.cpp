/*
 * Turns the program's arguments into a TQelvarCommandLine, and does the process-wide preparation
 * that comes before any message is written. Arguments are looked at one by one in the given order.
 * Only the first usage error is kept, while later valid switches still take effect.
 */
#include "options/CommandLine.h"

#include <string_view>

#include "messages/Debug.h"
#include "messages/TextEncoding.h"
#include "platform/Environment.h"
#include "support/StringUtils.h"

namespace qelvar {

TQelvarCommandLine ParseQelvarCommandLine(const std::vector<std::string>& pArguments) {
  TQelvarCommandLine result;
  for (const std::string& argument : pArguments) {
    // The administrator's long options are matched exactly and with case before the switch rules,
    // so "--status" is never taken for a switch named "-status".
    if (argument == "--check-config") {
      result.CheckConfig = true;
      continue;
    }
    if (argument == "--status") {
      result.Status = true;
      continue;
    }
    if (argument == "--json") {
      result.Json = true;
      continue;
    }
    if (argument == "--help" || argument == "-h") {
      result.Help = true;
      continue;
    }
    if (argument.starts_with("--restart-limit=")) {
      // 16 is the length of "--restart-limit=", so "--restart-limit=5" stores "5";
      // "--restart-limit=" alone stores an empty text, which is still a value.
      result.RestartLimit = argument.substr(16);
      continue;
    }
    // A lone "-" or "/" is no switch: its empty name matches none of the names below, and it is
    // reported as an unexpected argument.
    const bool isSwitch = argument.size() > 1 && (argument[0] == '-' || argument[0] == '/');
    const std::string_view name = isSwitch ? std::string_view(argument).substr(1) : std::string_view();
    // "--bogus" gets the name "-bogus", which matches nothing and yields "unknown option
    // '--bogus'"; "/h" is unknown as well, since only "-h" is matched exactly above.
    if (SameText(name, "INSTALL")) result.Install = true;
    else if (SameText(name, "UNINSTALL")) result.Uninstall = true;
    else if (SameText(name, "SILENT")) result.Silent = true;
    else if (SameText(name, "CONSOLE")) result.Console = true;
    else if (SameText(name, "DEBUGLOG") || SameText(name, "DEBUGMODE")) result.DebugTrace = true;
    else if (SameText(name, "NOGUI") || SameText(name, "SaveSettings") || SameText(name, "ForgetSettings")) continue;
    else if (StartsText(name, "user=")) result.User = std::string(name.substr(5));
    else if (StartsText(name, "pass=")) continue;  // read by the installation itself
    else if (result.Error.empty())
      result.Error = (isSwitch ? "unknown option '" : "unexpected argument '") + EscapeControlCharacters(argument, false) + "'";
  }
  // Checked once all arguments are seen, so "--json --status" is accepted in either order; an
  // earlier usage error is not replaced.
  if (result.Json && !result.Status && result.Error.empty()) result.Error = "'--json' goes with '--status'";
  return result;
}

void StartProgram(const std::vector<std::string>& pArguments) {
  platform::SetCommandLineArguments(pArguments);
  TDebug::Create(pArguments);
}

}  // namespace qelvar
