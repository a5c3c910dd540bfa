// Windows only: Qelvar.exe installed as a service of the Service Control Manager, started and
// stopped by it, supervising the stand-in daemon (tests/standin) in a SpamAssassin folder of its
// own, and removed again. Under Wine the manager is Wine's services.exe. Waits are real time
// with generous limits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Environment.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/ServiceManager.h"
#include "platform/SystemLog.h"
#include "service/ServiceTestSupport.h"
#include "system/Process.h"
#include "framework/ServiceUtils.h"
#include "support/StringUtils.h"

namespace qelvar::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

// The first process of that name in any session: the manager runs the service in a session of
// its own, apart from the test's, and the service's own look-ups by name stay in its session.
TProcessId AnySessionPid(const std::string& pName) {
  const auto processes = platform::ListProcesses(false, platform::TProcessScope::psAll);
  for (const auto& process : processes.value_or(std::vector<platform::TProcessEntry>()))
    if (SameText(process.name, pName)) return process.pid;
  return cNoProcess;
}
bool RunsInAnySession(const std::string& pName) { return AnySessionPid(pName) != cNoProcess; }

constexpr const char* kService = "QelvarControl";
constexpr std::uint32_t kLimitMs = 180000;
constexpr auto kLimit = std::chrono::milliseconds(kLimitMs);
// The manager's answer to a query of a kind of configuration it does not keep.
constexpr std::uint32_t kErrorInvalidLevel = 124;
const std::string kServiceKey = std::string("SYSTEM\\CurrentControlSet\\services\\") + kService;

std::string RegistryValue(const std::string& pName) {
  return platform::Registry()
      .ReadString(platform::TRegistryRoot::rrLocalMachine, platform::TRegistryView::rv64, kServiceKey, pName)
      .value_or("<missing>");
}

// Every file below pFolder that holds pText.
std::vector<std::string> FilesHolding(const fs::path& pFolder, const std::string& pText) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(pFolder))
    if (entry.is_regular_file() && ReadFile(entry.path()).find(pText) != std::string::npos)
      found.push_back(entry.path().string());
  return found;
}

// A service folder of its own (ServiceFolder, the stand-in as spamd.exe) with Qelvar.exe in its
// SpamAssassin folder, as an installation lays it out. The service is removed again whatever
// the test left of it.
class ServiceControlManager : public ::testing::Test {
 protected:
  ServiceControlManager() : fSystemLog(fFolder.SyslogSocket().string()) {
    fs::copy_file(QelvarExecutable(), Program());
    Uninstall();  // a service left by an aborted run
  }
  ~ServiceControlManager() override { Uninstall(); }

  std::string Program() const { return QelvarExecutableIn(fFolder.SpamAssassin()); }
  // The service in a console of its own ("/console"), its output collected; the system's error
  // code, 0 when it started.
  int StartConsoleMode(platform::TSpawnedProcess& pConsole) const {
    platform::TSpawnRequest request;
    request.program = Program();
    request.arguments = {"/console"};
    request.captureOutput = true;
    request.captureError = true;
    return platform::Spawn(request, pConsole);
  }
  // Qelvar.exe run by hand, with the test's application-data folder and system log (the
  // environment of this process, set by ServiceFolder).
  // What it said, on either output, is in `output`: these tests look for texts, not for streams.
  TRun Qelvar(std::vector<std::string> pArguments) const {
    TRun run = RunProgram(Program(), std::move(pArguments), kLimit);
    run.output += run.errors;
    return run;
  }

  void Install(std::vector<std::string> pArguments = {}) {
    pArguments.insert(pArguments.begin(), {"/INSTALL", "/SILENT"});
    const TRun install = Qelvar(pArguments);
    ASSERT_EQ(install.exitCode, 0) << install.output << fFolder.ServiceLog();
    ASSERT_TRUE(TServiceControl::IsInstalled(kService, ""));
    // What the manager hands the service process: the test's folders.
    ASSERT_EQ(platform::ScmSetServiceEnvironment(kService, {"QELVAR_COMMON_APPDATA=" + fFolder.AppDataBase().string(),
                                                            "QELVAR_SYSLOG_SOCKET=" + fFolder.SyslogSocket().string()}),
              0u);
  }

  void Uninstall() {
    if (!TServiceControl::IsInstalled(kService, "")) return;
    TServiceControl::Stop(kService, "", true, kLimitMs);
    platform::ScmDeleteService(kService);
    WaitUntil([] { return !TServiceControl::IsInstalled(kService, ""); }, kLimit);
  }

  std::vector<std::string> SystemLogLines() {
    std::vector<std::string> lines;
    while (auto line = fSystemLog.Receive(100ms)) lines.push_back(*line);
    return lines;
  }

  ServiceFolder fFolder;
  platform::TDatagramReceiver fSystemLog;
};

TEST_F(ServiceControlManager, TheServiceSupervisesTheDaemonFromStartToStopAndIsRemoved) {
  Install();
  ASSERT_EQ(TServiceControl::GetState(kService, ""), svcStopped);
  ASSERT_EQ(TServiceControl::Start(kService, "", true, kLimitMs), 0u) << fFolder.ServiceLog();
  ASSERT_TRUE(WaitUntil([&] { return fFolder.DaemonAnswers(); }, kLimit)) << fFolder.ServiceLog();
  EXPECT_THAT(fFolder.ServiceLog(), HasSubstr("| INFO | The service has been started."));
  // The service runs as its own process, started by the manager from the registered path.
  EXPECT_NE(AnySessionPid("Qelvar.exe"), cNoProcess);

  const TProcessId first = AnySessionPid(ServiceFolder::kDaemonFile);
  ASSERT_NE(first, cNoProcess);
  TProcess::Terminate(first);
  const std::string warning = "SpamAssassin daemon (" + testing::ServiceFolder::kDaemonFile + ") was terminated unexpectedly. PID: " + std::to_string(first);
  ASSERT_TRUE(WaitUntil([&] { return fFolder.ServiceLog().find(warning) != std::string::npos; }, kLimit))
      << fFolder.ServiceLog();
  ASSERT_TRUE(WaitUntil([&] { return fFolder.DaemonAnswers(); }, kLimit)) << fFolder.ServiceLog();
  EXPECT_NE(AnySessionPid(ServiceFolder::kDaemonFile), first);
  EXPECT_GE(fFolder.DaemonStarts(), 2);

  // Pause is not accepted; the service keeps running.
  EXPECT_NE(TServiceControl::Pause(kService, "", false, 0), 0u);
  EXPECT_EQ(TServiceControl::GetState(kService, ""), svcRunning);

  ASSERT_EQ(TServiceControl::Stop(kService, "", true, kLimitMs), 0u) << fFolder.ServiceLog();
  std::string log = fFolder.ServiceLog();
  while (!log.empty() && (log.back() == '\n' || log.back() == '\r')) log.pop_back();
  EXPECT_THAT(log, EndsWith("| INFO | The service has been stopped."));
  EXPECT_FALSE(RunsInAnySession(ServiceFolder::kDaemonFile));
  // The service's entries reached the system log the manager's environment named.
  bool started = false;
  for (const std::string& line : SystemLogLines()) started = started || line.find("The service has been started.") != std::string::npos;
  EXPECT_TRUE(started);

  const TRun uninstall = Qelvar({"/UNINSTALL", "/SILENT"});
  EXPECT_EQ(uninstall.exitCode, 0) << uninstall.output;
  EXPECT_TRUE(WaitUntil([] { return TServiceControl::GetState(kService, "") == cErrorServiceDoesNotExist; }, kLimit));
  EXPECT_FALSE(TServiceControl::IsInstalled(kService, ""));
}

TEST_F(ServiceControlManager, AFailedStartEndsTheServiceStoppedWithTheReasonInItsLog) {
  fs::remove(fFolder.Daemon());
  Install();
  ASSERT_EQ(TServiceControl::Start(kService, "", false, 0), 0u);
  ASSERT_TRUE(WaitUntil([&] { return fFolder.ServiceLog().find("The service has been stopped.") != std::string::npos; }, kLimit))
      << fFolder.ServiceLog();
  EXPECT_TRUE(WaitUntil([] { return TServiceControl::GetState(kService, "") == svcStopped; }, kLimit));
  EXPECT_THAT(fFolder.ServiceLog(),
              HasSubstr("SpamD executable not found!\r\n\r\nPath: \"" + fFolder.Daemon().string() + "\""));
  EXPECT_TRUE(WaitUntil([] { return !RunsInAnySession("Qelvar.exe"); }, kLimit));
}

TEST_F(ServiceControlManager, UninstallStopsARunningServiceFirst) {
  Install();
  ASSERT_EQ(TServiceControl::Start(kService, "", true, kLimitMs), 0u) << fFolder.ServiceLog();
  const TRun uninstall = Qelvar({"/UNINSTALL"});
  EXPECT_EQ(uninstall.exitCode, 0) << uninstall.output;
  EXPECT_THAT(uninstall.output, HasSubstr("Service uninstalled successfully"));
  EXPECT_TRUE(WaitUntil([] { return !TServiceControl::IsInstalled(kService, ""); }, kLimit));
  EXPECT_THAT(fFolder.ServiceLog(), HasSubstr("The service has been stopped."));
  EXPECT_FALSE(RunsInAnySession(ServiceFolder::kDaemonFile));
}

TEST_F(ServiceControlManager, InstallationRegistersEveryValueAndThePasswordGoesNowhereElse) {
  const std::string secret = "Pw-5c1e-Secret";
  Install({"/user=.\\qelvar", "/pass=" + secret});

  platform::TScmServiceConfig config;
  ASSERT_EQ(platform::ScmQueryConfig(kService, "", config), 0u);
  EXPECT_EQ(config.displayName, "Velmoor");
  EXPECT_EQ(config.serviceType, platform::cScmOwnProcess);
  EXPECT_EQ(config.startType, platform::cScmAutoStart);
  EXPECT_EQ(config.errorControl, platform::cScmErrorNormal);
  EXPECT_EQ(config.binaryPath, "\"" + Program() + "\"");
  EXPECT_EQ(TServiceControl::GetExecutingFile(kService, ""), "\"" + Program() + "\"");
  EXPECT_EQ(RegistryValue("ImagePath"), "\"" + Program() + "\"");
  EXPECT_EQ(TServiceControl::GetLogin(kService), ".\\qelvar");

  std::string description;
  ASSERT_EQ(platform::ScmQueryDescription(kService, description), 0u);
  EXPECT_EQ(description, "This Windows system service controls the SpamAssassin daemon (spamd.exe).");

  // A refused hand-over of the failure actions would be an error entry of the system log.
  const std::vector<std::string> systemLog = SystemLogLines();
  for (const std::string& line : systemLog) EXPECT_THAT(line, Not(HasSubstr("restart option got error")));
  platform::TScmFailureActions actions;
  const std::uint32_t query = platform::ScmQueryFailureActions(kService, actions);
  if (query == kErrorInvalidLevel) {
    // Wine's manager takes failure actions without keeping them: there is nothing to read back.
    std::cout << "[ NOTE     ] this service manager keeps no failure actions to read back\n";
  } else {
    ASSERT_EQ(query, 0u);
    EXPECT_EQ(actions.resetPeriod, 86400u);
    EXPECT_EQ(actions.rebootMessage, "");
    EXPECT_EQ(actions.command, "");
    std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
    for (const auto& action : actions.actions) got.emplace_back(action.type, action.delay);
    EXPECT_THAT(got, ElementsAre(std::pair{1u, 10000u}, std::pair{1u, 10000u}, std::pair{1u, 10000u},
                                 std::pair{0u, 10000u}));
  }
  EXPECT_THAT(fFolder.ServiceLog(), HasSubstr("| INFO | The service has been installed."));
  EXPECT_THAT(FilesHolding(fFolder.Root(), secret), IsEmpty());
  for (const std::string& line : systemLog) EXPECT_THAT(line, Not(HasSubstr(secret)));

  // The local system account without "/user=", and the same values once more.
  Uninstall();
  Install();
  EXPECT_EQ(TServiceControl::GetLogin(kService), "LocalSystem");
  EXPECT_EQ(RegistryValue("ImagePath"), "\"" + Program() + "\"");
}

TEST_F(ServiceControlManager, AnAccountWithAccentsIsRegisteredAsWritten) {
  const std::string account = ".\\B\u00fcro-\u00c4\u00df";
  Install({"/user=" + account, "/pass=x"});
  EXPECT_EQ(TServiceControl::GetLogin(kService), account);
  EXPECT_EQ(RegistryValue("ObjectName"), account);
}

TEST_F(ServiceControlManager, RefusedInstallationsAndRemovalsEndWithAnErrorText) {
  const TRun missing = Qelvar({"/UNINSTALL"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_THAT(missing.output, HasSubstr("The service could not be uninstalled: The service is not installed."));

  Install();
  const TRun again = Qelvar({"/INSTALL"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_THAT(again.output, HasSubstr("The service could not be installed: The Service Control Manager did not register "
                                      "the service"));
  EXPECT_THAT(again.output, HasSubstr("(error 1073)"));  // it exists already
  EXPECT_TRUE(TServiceControl::IsInstalled(kService, ""));
}

TEST_F(ServiceControlManager, TheConsoleModeRunsTheSameHostUntilCtrlC) {
  platform::TSpawnedProcess console;
  ASSERT_EQ(StartConsoleMode(console), 0);
  ASSERT_TRUE(WaitUntil([&] { return fFolder.DaemonAnswers(); }, kLimit)) << fFolder.ServiceLog();
  EXPECT_FALSE(TServiceControl::IsInstalled(kService, ""));

  ASSERT_EQ(platform::SendInterrupt(console.handle), 0);
  ASSERT_EQ(platform::WaitForExit(console.handle, kLimitMs), platform::TWaitOutcome::woEnded) << fFolder.ServiceLog();
  EXPECT_EQ(platform::QueryExitStatus(console.handle).code, 0);
  EXPECT_THAT(fFolder.ServiceLog(), HasSubstr("| INFO | The service has been stopped."));
  EXPECT_FALSE(RunsInAnySession(ServiceFolder::kDaemonFile));
}

// The console mode's first daemon never answers, so its start stops it with a Ctrl+C and starts
// a fresh one. The service is still on its own console afterwards, so that a Ctrl+C there still
// ends it, and it has not taken the daemon's Ctrl+C for its own: it runs on until then. (A
// Ctrl+C that reaches the sender only after it has stopped ignoring one cannot be made to happen
// here: Wine signals every receiver before the sender's call returns. What rules it out is that
// the sender never joins the daemon's console; what this shows of that is the console it keeps.)
TEST_F(ServiceControlManager, TheConsoleModeKeepsItsConsoleAndItsCtrlCWhenItStopsADaemon) {
  fFolder.SetDaemonMode("silent\nanswer");
  platform::TSpawnedProcess console;
  ASSERT_EQ(StartConsoleMode(console), 0);
  // A service that no longer hears its Ctrl+C would otherwise run on after the test.
  struct TLeftOver {
    const platform::TProcessHandle& service;
    ~TLeftOver() {
      if (platform::WaitForExit(service, 0) != platform::TWaitOutcome::woTimeout) return;
      platform::Kill(service);
      for (int i = 0; i < 10 && RunsInAnySession(ServiceFolder::kDaemonFile); ++i)
        TProcess::Terminate(ServiceFolder::kDaemonFile);
    }
  } leftOver{console.handle};
  ASSERT_TRUE(WaitUntil([&] { return fFolder.DaemonAnswers(); }, kLimit)) << fFolder.ServiceLog();
  EXPECT_EQ(fFolder.DaemonStarts(), 2);
  EXPECT_EQ(platform::WaitForExit(console.handle, 0), platform::TWaitOutcome::woTimeout) << fFolder.ServiceLog();
  EXPECT_THAT(fFolder.ServiceLog(), Not(HasSubstr("The service has been stopped.")));

  ASSERT_EQ(platform::SendInterrupt(console.handle), 0);
  ASSERT_EQ(platform::WaitForExit(console.handle, kLimitMs), platform::TWaitOutcome::woEnded) << fFolder.ServiceLog();
  EXPECT_EQ(platform::QueryExitStatus(console.handle).code, 0);
  EXPECT_THAT(fFolder.ServiceLog(), HasSubstr("| INFO | The service has been stopped."));
  EXPECT_FALSE(RunsInAnySession(ServiceFolder::kDaemonFile));
}

TEST_F(ServiceControlManager, StartedByHandWithoutASwitchItPointsToTheConsoleModeAndEnds) {
  const TRun run = Qelvar({});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.output, HasSubstr("start it with /CONSOLE"));
  EXPECT_FALSE(RunsInAnySession(ServiceFolder::kDaemonFile));
  EXPECT_THAT(Qelvar({"--help"}).output, HasSubstr("/CONSOLE"));
}

}  // namespace
}  // namespace qelvar::testing
