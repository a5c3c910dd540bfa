#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "options/ConfigCheck.h"
#include "options/PathConfig.h"
#include "platform/Environment.h"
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
    "  --help          Show this text.\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  qelvar::platform::SetCommandLineArguments(arguments);
  for (const std::string& argument : arguments) {
    if (argument == "--help" || argument == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (argument == "--check-config") {
      return qelvar::RunConfigCheck(std::cout, std::cerr, {CheckSpamdConfig});
    }
  }
  std::cerr << "qelvar: the service host is not built yet; see README.md.\n" << kUsage;
  return 2;
}
