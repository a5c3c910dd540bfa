#include <iostream>
#include <string>
#include <vector>

#include "messages/Debug.h"
#include "options/ConfigCheck.h"
#include "options/PathConfig.h"
#include "platform/Environment.h"
#include "service/QelvarControl.h"
#include "spamd/SpamdOptions.h"
#include "support/PathUtils.h"
#include "support/Translation.h"

namespace {

// "SpamD.config" beside "Service.config". The service forces some of its values before each
// daemon start, but it repairs none at load, so the check reports only unreadable files and
// unconvertible texts for it.
std::vector<std::string> CheckSpamdConfig() {
  using namespace qelvar;
  const std::string file = TPath::Combine(GetAppDataPath(), std::string(kSpamdConfigFileName));
  auto options = TZelGlobalOptions::Create<TSpamdOptions>(CheckOnlyParams(file));
  return CheckSettingsFile(*options, [] { return std::vector<TSettingRepair>{}; });
}

constexpr const char* kUsage =
    "Usage: qelvar [--check-config | --help]\n"
    "\n"
    "  (no option)     Run the service in the foreground until SIGTERM or SIGINT (Ctrl+C):\n"
    "                  start SpamAssassin's daemon and supervise it. Under systemd the\n"
    "                  service reports its state (Type=notify). Settings and logs are in\n"
    "                  the application-data folder ($QELVAR_COMMON_APPDATA or /var/lib,\n"
    "                  then \"ZEL Software/Qelvar\").\n"
    "  --check-config  Read \"Service.config\" (and \"SpamD.config\") in the application-data\n"
    "                  folder without writing or repairing anything, and print one line per\n"
    "                  problem: a file that is not well-formed, an element whose text cannot\n"
    "                  be converted, a value the service would change when it starts.\n"
    "                  Exit status 0 when there is no problem, 1 otherwise.\n"
    "  --help          Show this text.\n"
    "\n"
    "  DEBUGLOG or DEBUGMODE (with \"-\" or \"/\") also writes a start-up trace file.\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  qelvar::platform::SetCommandLineArguments(arguments);
  qelvar::TDebug::Create(std::vector<std::string>(argv, argv + argc));
  qelvar::TTranslation::Initialize();
  for (const std::string& argument : arguments) {
    if (argument == "--help" || argument == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (argument == "--check-config") {
      return qelvar::RunConfigCheck(std::cout, std::cerr, {CheckSpamdConfig});
    }
  }
  qelvar::TQelvarControl control;
  return control.Run();
}
