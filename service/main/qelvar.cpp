#include <iostream>
#include <string>
#include <vector>

#include "options/CommandLine.h"
#include "options/ConfigCheck.h"
#include "options/PathConfig.h"
#include "spamd/SpamdOptions.h"
#include "support/PathUtils.h"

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
    "  --check-config  Read \"Service.config\" (and \"SpamD.config\") in the application-data\n"
    "                  folder ($QELVAR_COMMON_APPDATA or /var/lib, then \"ZEL Software/Qelvar\")\n"
    "                  without writing or repairing anything, and print one line per problem:\n"
    "                  a file that is not well-formed, an element whose text cannot be\n"
    "                  converted, a value the service would change when it starts.\n"
    "                  Exit status 0 when there is no problem, 1 otherwise.\n"
    "  -DEBUGLOG       Also write a start-up trace to \"ZEL Software/qelvar/\" in the\n"
    "                  machine-wide application-data folder (\"-DEBUGMODE\", \"/\" and any\n"
    "                  letter case alike).\n"
    "  --help          Show this text.\n"
    "\n"
    "An unknown option is an error (exit status 64).\n";

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  qelvar::StartProgram(arguments);
  const qelvar::TQelvarCommandLine commandLine = qelvar::ParseQelvarCommandLine(arguments);
  if (!commandLine.Error.empty()) {
    std::cerr << "qelvar: " << commandLine.Error << " (see qelvar --help)\n";
    return qelvar::kExitUsage;
  }
  if (commandLine.Help) {
    std::cout << kUsage;
    return 0;
  }
  if (commandLine.CheckConfig) return qelvar::RunConfigCheck(std::cout, std::cerr, {CheckSpamdConfig});
  std::cerr << "qelvar: the service host is not built yet; see README.md.\n" << kUsage;
  return 2;
}
