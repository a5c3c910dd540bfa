#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "messages/Debug.h"
#include "messages/ExceptionLog.h"
#include "messages/MessageManager.h"
#include "options/ConfigCheck.h"
#include "options/GlobalOptions.h"
#include "options/PathConfig.h"
#include "platform/Environment.h"
#include "platform/InstanceLock.h"
#include "platform/ServiceHost.h"
#include "platform/System.h"
#include "service/QelvarControl.h"
#include "service/ServiceState.h"
#include "spamd/SpamdOptions.h"
#include "support/CommandLine.h"
#include "support/PathUtils.h"
#include "support/StringUtils.h"
#include "support/Translation.h"
#include "framework/ServiceUtils.h"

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
    "Usage: qelvar [--check-config | --status [--json] | --help |\n"
    "               /INSTALL [/user=root] [/SILENT] | /UNINSTALL [/SILENT] |\n"
    "               --restart-limit=RESTARTS/SECONDS]\n"
    "\n"
    "  (no option)     Run the service in the foreground until SIGTERM or SIGINT (Ctrl+C):\n"
    "                  start SpamAssassin's daemon and supervise it. Under systemd the\n"
    "                  service reports its state (Type=notify). Settings and logs are in\n"
    "                  the application-data folder ($QELVAR_COMMON_APPDATA or /var/lib,\n"
    "                  then \"ZEL Software/Qelvar\").\n"
    "  --check-config  Read \"Service.config\" (and \"SpamD.config\") in the application-data\n"
    "                  folder without writing or repairing anything, and print one line per\n"
    "                  problem: a file that is not well-formed or in an encoding the service\n"
    "                  refuses, an element whose text cannot be converted, a value the\n"
    "                  service would change when it starts.\n"
    "                  Exit status 0 when there is no problem, 1 otherwise.\n"
    "  --status        Tell what the running service does now (from \"Service.state\" in the\n"
    "                  application-data folder, and a PING to its daemon). Exit status as a\n"
    "                  monitoring plugin's: 0 all well, 1 warning, 2 critical, 3 unknown.\n"
    "  --json          With --status: the same as one line of JSON, for monitoring.\n"
    "  /INSTALL        Install the service as the systemd unit \"QelvarControl.service\" in\n"
    "                  /etc/systemd/system ($QELVAR_SYSTEMD_UNIT_DIR instead); enable it when\n"
    "                  systemd runs, and stop and disable the distribution's spamd.service,\n"
    "                  which takes the same port. The service is not started: \"systemctl\n"
    "                  start QelvarControl\" does that.\n"
    "  /user=root      With /INSTALL: the service runs as root, with or without this switch;\n"
    "                  any other account is refused, since the service needs root's rights.\n"
    "                  The daemon's workers run as the account \"debian-spamd\".\n"
    "  /UNINSTALL      Stop, disable and remove the unit.\n"
    "  /SILENT         With /INSTALL or /UNINSTALL: print no success or error text (the exit\n"
    "                  status and \"Service.log\" still tell). \"-\" works as well as \"/\", in\n"
    "                  any letter case.\n"
    "  --restart-limit=RESTARTS/SECONDS\n"
    "                  The unit's step after each stop (ExecStopPost=), run by systemd:\n"
    "                  it counts the failures that systemd answers with a restart, and\n"
    "                  at failure RESTARTS + 1 cancels the restart: the unit stays failed.\n"
    "                  A start that is no automatic restart begins a new count, and so do\n"
    "                  SECONDS without a failure (\"infinity\": never). By hand it does\n"
    "                  nothing.\n"
    "  --help          Show this text.\n"
    "\n"
    "  DEBUGLOG or DEBUGMODE (with \"-\" or \"/\") also writes a start-up trace file.\n"
    "  An unknown option, two of the options above that do not go together, or a\n"
    "  switch without the option it belongs to is an error (exit status 64).\n";

constexpr const char* kWindowsUsage =
    "Usage: Qelvar.exe [/CONSOLE | --check-config | --status [--json] | --help |\n"
    "                   /INSTALL [/user=ACCOUNT /pass=PASSWORD] [/SILENT] | /UNINSTALL [/SILENT]]\n"
    "\n"
    "  (no option)     How the Service Control Manager starts the service: start\n"
    "                  SpamAssassin's daemon (spamd.exe) and supervise it. Started by hand\n"
    "                  without an option, it only says so and ends with exit status 1.\n"
    "  /CONSOLE        Run the same service in this console until Ctrl+C. Settings and\n"
    "                  logs are in \"C:\\ProgramData\\ZEL Software\\Qelvar\".\n"
    "  --check-config  Read \"Service.config\" (and \"SpamD.config\") in that folder without\n"
    "                  writing or repairing anything, and print one line per problem.\n"
    "                  Exit status 0 when there is no problem, 1 otherwise.\n"
    "  --status        Tell what the running service does now (from \"Service.state\" in\n"
    "                  that folder, and a PING to its daemon). Exit status as a monitoring\n"
    "                  plugin's: 0 all well, 1 warning, 2 critical, 3 unknown.\n"
    "  --json          With --status: the same as one line of JSON, for monitoring.\n"
    "  /INSTALL        Register the service \"QelvarControl\" (shown as \"Velmoor\") with the\n"
    "                  Service Control Manager: automatic start, restarted after a failure,\n"
    "                  running as the local system account, or as ACCOUNT (\".\\user\" or\n"
    "                  \"DOMAIN\\user\") with its PASSWORD, which goes to the Service Control\n"
    "                  Manager only. The service is not started: \"sc start QelvarControl\"\n"
    "                  or the Services console does that. Needs an administrator.\n"
    "  /UNINSTALL      Stop the service and remove it.\n"
    "  /SILENT         With /INSTALL or /UNINSTALL: print no success or error text (the exit\n"
    "                  status and \"Service.log\" still tell).\n"
    "  --help          Show this text.\n"
    "\n"
    "  Switches begin with \"/\" or \"-\" and may be written in any letter case.\n"
    "  DEBUGLOG or DEBUGMODE also writes a start-up trace file.\n"
    "  An unknown option, two of the options above that do not go together, or a\n"
    "  switch without the option it belongs to is an error (exit status 64).\n";

// Every instance ends every daemon of the machine, so a second one would end the first one's
// daemon and the two would replace each other without end: it refuses to run instead, and the
// first one runs on untouched. Said on the error output and, for a start by the service
// manager, in the service's log and the system log.
int RefuseSecondInstance(const qelvar::platform::TInstanceLock& pLock) {
  using namespace qelvar;
  std::string text;
  if (pLock.State() == platform::TInstanceLock::ilsHeldElsewhere)
    text = pLock.Holder() == platform::cNoProcess
               ? Tr("The service is already running on this machine; this second instance does not start.")
               : FormatMessage(Tr("The service is already running on this machine (process ID %d); this second "
                                  "instance does not start."),
                               TParams{pLock.Holder()});
  else
    text = FormatMessage(Tr("The lock that keeps the service to one instance per machine (\"%s\") could not be "
                            "taken: %s. QELVAR_INSTANCE_LOCK names another file for it."),
                         TParams{pLock.Name(), pLock.Reason()});
  TCommonMessageManager::WriteError(text);
  std::cerr << "qelvar: " << text << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The system's own arguments, read before any is hidden: on Windows the C runtime's argv is in
  // the ANSI code page, which garbles an account name with an accent; the wide command line
  // keeps every character, and this program's texts are UTF-8 throughout.
  const std::vector<std::string> arguments = qelvar::platform::cWindows
                                                 ? qelvar::platform::CommandLineArguments()
                                                 : std::vector<std::string>(argv + 1, argv + argc);
  // A password given with "pass=" goes to the service manager only (a unit needs none): no
  // process listing shows it while this runs.
  qelvar::HidePasswordArguments(argc, argv);
  // The Service Control Manager starts the service without arguments, in the environment its
  // registration names (Wine's manager leaves that out): it is set up before any folder is read.
  if (arguments.empty()) qelvar::platform::ApplyServiceEnvironment(qelvar::kServiceName);
  // The command line is read here, once; whoever acts on a switch is handed this value: the
  // settings framework (before any settings object exists), the start-up trace, the service and
  // the service application.
  const qelvar::TCommandLine commandLine = qelvar::ParseCommandLine(arguments);
  qelvar::SetSettingsCommandLine(commandLine);
  qelvar::TDebug::Create(commandLine);
  qelvar::TTranslation::Initialize();
  qelvar::TExceptionLogUtils::Install();
  if (!commandLine.Error.empty()) {
    std::cerr << "qelvar: " << commandLine.Error << " (see qelvar --help)\n";
    return qelvar::kExitUsage;
  }
  if (commandLine.Help) {
    std::cout << (qelvar::platform::cWindows ? kWindowsUsage : kUsage);
    return 0;
  }
  if (commandLine.Status) {
    // A reader: it takes no lock and creates no folder.
    qelvar::SetCreateMissingAppDataFolders(false);
    return qelvar::RunStatusCommand(qelvar::GetAppDataPath(), commandLine.Json, std::cout);
  }
  if (commandLine.CheckConfig) return qelvar::RunConfigCheck(std::cout, std::cerr, {CheckSpamdConfig});
  qelvar::TQelvarControl control(commandLine);
  qelvar::TZELServiceApplication application(commandLine);
  // Only a run of the service takes the lock: the installation, the settings check, the status
  // and the help do not.
  const int exitCode = application.Run(control, [&control] {
    const qelvar::platform::TInstanceLock lock = qelvar::platform::TInstanceLock::TryAcquire(qelvar::InstanceLockName());
    if (lock.State() != qelvar::platform::TInstanceLock::ilsHeld) return RefuseSecondInstance(lock);
    return control.Run();
  });
  // A rules update that the stop gave up on still uses the controller (and the worker pool that
  // runs it): neither may be destroyed, and the process ends now, as the stop has promised.
  if (!control.WaitForRulesUpdates(std::chrono::milliseconds(0))) qelvar::TQelvarControl::EndProcessAtOnce(exitCode);
  return exitCode;
}
