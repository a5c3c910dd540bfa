#include "support/CommandLine.h"

#include <array>
#include <utility>

#include "platform/Environment.h"
#include "support/StringUtils.h"
#include "support/TextEncoding.h"

namespace qelvar {
namespace {

constexpr std::array<std::string_view, 2> kPasswordSwitches = {"/pass=", "-pass="};

// The argument as it may be shown: whatever follows "pass=" (any case, anywhere: a mistyped
// password switch holds a password too) becomes "***".
std::string Shown(const std::string& pArgument) {
  for (std::size_t at = 0; at + 5 < pArgument.size(); ++at)
    if (StartsText(std::string_view(pArgument).substr(at), "pass=")) return pArgument.substr(0, at + 5) + "***";
  return pArgument;
}

// The first usage error found, so that the administrator is told about the first fault.
void Refuse(TCommandLine& pLine, std::string pError) {
  if (pLine.Error.empty()) pLine.Error = std::move(pError);
}

// The combinations that cannot be honoured: more than one thing to do, a switch that belongs to
// something the command line does not ask for.
void CheckCombinations(TCommandLine& pLine, std::string_view pUserForm, std::string_view pPasswordForm) {
  const std::pair<bool, std::string_view> actions[] = {{pLine.Install, "/INSTALL"},
                                                       {pLine.Uninstall, "/UNINSTALL"},
                                                       {pLine.Status, "--status"},
                                                       {pLine.CheckConfig, "--check-config"},
                                                       {pLine.RestartLimit.has_value(), "--restart-limit"}};
  std::string_view first;
  for (const auto& [given, name] : actions) {
    if (!given) continue;
    if (first.empty()) {
      first = name;
      continue;
    }
    Refuse(pLine, "'" + std::string(first) + "' does not go with '" + std::string(name) + "'");
  }
  if (pLine.Json && !pLine.Status) Refuse(pLine, "'--json' goes with '--status'");
  if (pLine.Console && !first.empty()) Refuse(pLine, "'/CONSOLE' does not go with '" + std::string(first) + "'");
  if (pLine.Silent && !pLine.Install && !pLine.Uninstall) Refuse(pLine, "'/SILENT' goes with '/INSTALL' or '/UNINSTALL'");
  // An account or a password for anything but an installation would be dropped without a word.
  if (pLine.User && !pLine.Install) Refuse(pLine, "'" + std::string(pUserForm) + "' goes with '/INSTALL'");
  if (pLine.Password && !pLine.Install) Refuse(pLine, "'" + std::string(pPasswordForm) + "' goes with '/INSTALL'");
}

}  // namespace

TCommandLine ParseCommandLine(const std::vector<std::string>& pArguments) {
  TCommandLine line;
  std::string userForm;
  std::string passwordForm;
  for (const std::string& argument : pArguments) {
    line.Shown.push_back(Shown(argument));
    if (argument == "--check-config") {
      line.CheckConfig = true;
      continue;
    }
    if (argument == "--status") {
      line.Status = true;
      continue;
    }
    if (argument == "--json") {
      line.Json = true;
      continue;
    }
    if (argument == "--help" || argument == "-h") {
      line.Help = true;
      continue;
    }
    if (argument.starts_with("--restart-limit=")) {
      line.RestartLimit = argument.substr(16);
      continue;
    }
    const bool isSwitch = argument.size() > 1 && (argument[0] == '-' || argument[0] == '/');
    const std::string_view name = isSwitch ? std::string_view(argument).substr(1) : std::string_view();
    if (SameText(name, "INSTALL")) line.Install = true;
    else if (SameText(name, "UNINSTALL")) line.Uninstall = true;
    else if (SameText(name, "SILENT")) line.Silent = true;
    else if (SameText(name, "CONSOLE")) line.Console = true;
    else if (SameText(name, "DEBUGLOG") || SameText(name, "DEBUGMODE")) line.DebugTrace = true;
    else if (SameText(name, "NOGUI")) line.NoGui = true;
    else if (SameText(name, "SaveSettings")) line.SaveSettings = true;
    else if (SameText(name, "ForgetSettings")) line.ForgetSettings = true;
    else if (StartsText(name, "user=")) {
      line.User = std::string(name.substr(5));
      userForm = argument.substr(0, 6);
    } else if (StartsText(name, "pass=")) {
      line.Password = std::string(name.substr(5));
      passwordForm = argument.substr(0, 6);
    } else {
      // Shown on a terminal: an argument's control characters must not act on it.
      Refuse(line, (isSwitch ? "unknown option '" : "unexpected argument '") +
                       EscapeControlCharacters(Shown(argument), false) + "'");
    }
  }
  CheckCombinations(line, userForm, passwordForm);
  return line;
}

void HidePasswordArguments(int pArgc, char** pArgv) {
  for (const std::string_view form : kPasswordSwitches) platform::HideArgumentValues(pArgc, pArgv, form);
}

}  // namespace qelvar
