// The service's start and stop events, run in-process as the host runs them, against the fake
// daemon and fake update tool of this test program.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Environment.h"
#include "platform/ProcStat.h"
#include "platform/Process.h"
#include "platform/System.h"
#include "platform/SystemLog.h"
#include "platform/TcpClient.h"
#include "service/ControlFixture.h"
#include "system/Process.h"

namespace qelvar {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFile;
using testing::WaitUntil;
using namespace std::chrono_literals;

class Lifecycle : public testing::ControlTest {};

// Every entry the system log socket has received so far, joined.
std::string Drain(platform::TDatagramReceiver& pSystemLog) {
  std::string text;
  while (auto entry = pSystemLog.Receive(200ms)) text += *entry + "\n";
  return text;
}

class DebugModeAtStart : public Lifecycle, public ::testing::WithParamInterface<bool> {};

TEST_P(DebugModeAtStart, DecidesWhetherTheLogFileShowsDebugLinesButNeverTheSystemLog) {
  const bool debug = GetParam();
  folder.WriteServiceConfig({{"DebugMode", debug ? "True" : "False"}});
  platform::TDatagramReceiver systemLog(folder.SyslogSocket().string());
  ASSERT_TRUE(control->Start());

  const std::string log = folder.ServiceLog();
  const std::string debugLines[] = {
      "Log file is set to: " + (folder.AppData() / "Service.log").string(),
      "Service path is: " + folder.SpamAssassin().string() + platform::cPathDelimiter,
      "SpamD object instance created. Path of executable: ",  // a later one
  };
  for (const std::string& line : debugLines) EXPECT_EQ(log.find(line) != std::string::npos, debug) << line;
  const std::string system = Drain(systemLog);
  EXPECT_THAT(system, HasSubstr("The service has been started."));
  EXPECT_THAT(system, Not(HasSubstr("Log file is set to: ")));
  EXPECT_THAT(system, Not(HasSubstr("Service path is: ")));
}

INSTANTIATE_TEST_SUITE_P(Off, DebugModeAtStart, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(On, DebugModeAtStart, ::testing::Values(true));

TEST_F(Lifecycle, AMissingDaemonIsReportedWithItsPathAndStopsTheService) {
  const fs::path spamd = folder.Daemon();
  fs::remove(spamd);
  EXPECT_FALSE(control->Start());

  const std::string log = folder.ServiceLog();
  const auto started = log.find("The service has been started.");
  const auto missing = log.find("SpamD executable not found!\r\n\r\nPath: \"" + spamd.string() + "\"");
  const auto stopped = log.find("The service has been stopped.");
  ASSERT_NE(started, std::string::npos);
  ASSERT_NE(missing, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos);
  EXPECT_LT(started, missing);
  EXPECT_LT(missing, stopped);
  EXPECT_TRUE(control->IsStopping());
  EXPECT_FALSE(TProcess::IsRunning(testing::ServiceFolder::kDaemonFile));
}

TEST_F(Lifecycle, AStopEndsTheDaemonStrayDaemonsAndARunningUpdateAndWritesBothSettingsFiles) {
  folder.WriteServiceConfig({{"AutoUpdateRules", "True"}});
  folder.SetUpdateMode("hang");
  ASSERT_TRUE(control->Start());
  ASSERT_TRUE(WaitUntil([&] { return folder.UpdateRuns() == 1; }));  // the queued update's tool hangs
  const TProcessId update = TProcess::GetPID((folder.UpdateTool()).string());
  ASSERT_NE(update, cNoProcess);
  const TProcessId daemon = control->GetSpamd().Pid();
  ASSERT_TRUE(folder.DaemonAnswers());

  // A daemon the service did not start, as one left behind by an earlier run.
  TProcess stray((folder.Daemon()).string(), "");
  stray.SetArgumentList(std::vector<std::string>{"--port", std::to_string(platform::FindFreeLoopbackPort())});
  stray.SetUseShellExecute(false);
  ASSERT_TRUE(stray.Start());
  fs::remove(folder.AppData() / "Service.config");
  fs::remove(folder.AppData() / "SpamD.config");

  control->Stop();
  EXPECT_FALSE(TProcess::IsRunning(daemon));
  EXPECT_FALSE(TProcess::IsRunning(stray.ProcessID()));
  stray.Terminate();  // collects it: an ended child of ours must not hide a daemon from the look-up by name
  EXPECT_FALSE(TProcess::IsRunning(testing::ServiceFolder::kDaemonFile));
  EXPECT_FALSE(TProcess::IsRunning(update));
  control->WaitForRulesUpdates();
  // The update the stop ended did not fail: nothing to report, least of all after the stop.
  EXPECT_THAT(Messages(mlWarning), Not(HasSubstr("SpamAssassin rules update failed.")));
  EXPECT_THAT(folder.ServiceLog(), EndsWith("The service has been stopped.\r\n"));
  EXPECT_THAT(ReadFile(folder.AppData() / "Service.config"), HasSubstr("<LastSpamdStart>"));
  EXPECT_THAT(ReadFile(folder.AppData() / "SpamD.config"), HasSubstr("<ListenPort>" + std::to_string(folder.Port())));
}

TEST_F(Lifecycle, TheStartEndsStrayDaemonsOfItsOwnPidNamespaceButNotAContainersDaemon) {
  if (platform::cWindows || !fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "no PID namespaces";
  // A daemon in a container: a PID namespace of its own, whose processes the system shows to
  // ours as well.
  platform::TSpawnRequest request;
  request.program = "/usr/bin/unshare";
  request.arguments = {"--pid", "--fork", "--kill-child", folder.Daemon().string(),
                       "--port=" + std::to_string(platform::FindFreeLoopbackPort())};
  platform::TSpawnedProcess container;
  ASSERT_EQ(platform::Spawn(request, container), 0);
  // unshare's child, the namespace's first process, becomes the daemon.
  const auto containerDaemon = [&] {
    const auto all = platform::ListProcesses(false, platform::TProcessScope::psAll);
    for (const TProcessId pid : platform::ListDescendants(container.handle.Pid()))
      for (const auto& process : all.value_or(std::vector<platform::TProcessEntry>()))
        if (process.pid == pid && process.name == testing::ServiceFolder::kDaemonFile) return pid;
    return cNoProcess;
  };
  WaitUntil([&] {
    return containerDaemon() != cNoProcess || platform::WaitForExit(container.handle, 0) == platform::TWaitOutcome::woEnded;
  });
  if (containerDaemon() == cNoProcess) GTEST_SKIP() << "no PID namespace of its own here";
  const platform::TProcessHandle inContainer = platform::OpenProcess(containerDaemon());
  ASSERT_TRUE(inContainer.Valid());
  // One in the service's own namespace, as one left behind by an earlier run.
  TProcess stray(folder.Daemon().string(), "");
  stray.SetArgumentList(std::vector<std::string>{"--port=" + std::to_string(platform::FindFreeLoopbackPort())});
  stray.SetUseShellExecute(false);
  ASSERT_TRUE(stray.Start());
  ASSERT_TRUE(TProcess::IsRunning(stray.ProcessID()));

  ASSERT_TRUE(control->Start());
  EXPECT_FALSE(TProcess::IsRunning(stray.ProcessID()));
  EXPECT_EQ(platform::WaitForExit(inContainer, 0), platform::TWaitOutcome::woTimeout);
  EXPECT_TRUE(folder.DaemonAnswers());
  control->Stop();
  EXPECT_EQ(platform::WaitForExit(inContainer, 0), platform::TWaitOutcome::woTimeout);

  stray.Terminate();
  platform::Kill(container.handle);  // and with it the container's daemon
  EXPECT_EQ(platform::WaitForExit(inContainer, 60000), platform::TWaitOutcome::woEnded);
  EXPECT_EQ(platform::WaitForExit(container.handle, 60000), platform::TWaitOutcome::woEnded);
  platform::QueryExitStatus(container.handle);  // collects it
}

// Whether the controller runs as the service executable decides whether it writes the settings
// back while it runs: after the daemon's start (LastSpamdStart, the daemon's settings) and after
// a rules update. (Freeing the settings at the stop writes them in either case.)
class SettingsWrites : public Lifecycle, public ::testing::WithParamInterface<bool> {};

TEST_P(SettingsWrites, AreMadeOnlyInsideTheServiceExecutable) {
  const bool inside = GetParam();
  platform::SetModuleOverride(platform::TModuleOverride{inside, testing::QelvarExecutableIn(folder.SpamAssassin())});
  folder.WriteServiceConfig({{"AutoUpdateRules", "True"}});
  testing::WriteFile(folder.ProfileFolder() / "user_prefs", "# kept\n");  // no import, no temporary settings
  const std::string service = ReadFile(folder.AppData() / "Service.config");
  const std::string daemon = ReadFile(folder.AppData() / "SpamD.config");

  ASSERT_TRUE(control->Start());
  control->WaitForRulesUpdates();
  ASSERT_EQ(folder.UpdateRuns(), 1);
  EXPECT_EQ(ReadFile(folder.AppData() / "Service.config") != service, inside);
  EXPECT_EQ(ReadFile(folder.AppData() / "SpamD.config") != daemon, inside);
}

INSTANTIATE_TEST_SUITE_P(InsideTheServiceExecutable, SettingsWrites, ::testing::Values(true));
INSTANTIATE_TEST_SUITE_P(InAnotherProgram, SettingsWrites, ::testing::Values(false));

// A setting the start changes is told where the administrator looks: in "Service.log" and in
// the system log under the service's name, with the file, the value, the limit and the value used.
TEST_F(Lifecycle, ASettingChangedAtTheStartIsToldInTheServiceLogAndTheSystemLog) {
  folder.WriteServiceConfig({{"SpamdRestartIntervalInMinutes", "2"}});
  platform::TDatagramReceiver systemLog(folder.SyslogSocket().string());
  ASSERT_TRUE(control->Start());
  const std::string notice = "The setting \"SpamdRestartIntervalInMinutes\" in \"" +
                             (folder.AppData() / "Service.config").string() +
                             "\" is 2, below its lowest value 5; 5 is used instead.";
  EXPECT_EQ(testing::CountOf(folder.ServiceLog(), "| WARN | " + notice), 1) << folder.ServiceLog();
  const std::string system = Drain(systemLog);
  EXPECT_EQ(testing::CountOf(system, notice), 1) << system;
  EXPECT_THAT(system, HasSubstr(" Velmoor["));
  EXPECT_EQ(control->Options().SpamdRestartIntervalInMinutes, 5);
}

// Options parsed from a custom command line belong to no file: neither the run nor the stop
// writes them anywhere (not beside the executable, not in the account's configuration folder),
// and "SpamD.config" stays as it was.
TEST_F(Lifecycle, ACustomCommandLineLeavesEverySettingsFileAsItWas) {
  const fs::path userConfig = folder.Root() / "user-config";
  const auto savedUserConfig = platform::GetEnvironmentVariable("XDG_CONFIG_HOME");
  platform::SetEnvironmentVariable("XDG_CONFIG_HOME", userConfig.string());
  folder.WriteServiceConfig(
      {{"UseCustomCmdLine", "True"}, {"CustomCmdLine", "-i 127.0.0.1 -p " + std::to_string(folder.Port())}});
  const std::string daemon = ReadFile(folder.AppData() / "SpamD.config");

  ASSERT_TRUE(control->Start());
  EXPECT_TRUE(folder.DaemonAnswers());
  control->DoWork();
  control->Stop();
  platform::SetEnvironmentVariable("XDG_CONFIG_HOME", savedUserConfig);

  std::vector<std::string> settingsFiles;
  for (const auto& entry : fs::recursive_directory_iterator(folder.Root()))
    if (entry.path().filename() == "SpamD.config") settingsFiles.push_back(entry.path().string());
  EXPECT_THAT(settingsFiles, ::testing::ElementsAre((folder.AppData() / "SpamD.config").string()));
  EXPECT_EQ(ReadFile(folder.AppData() / "SpamD.config"), daemon);
}

TEST_F(Lifecycle, TheSettingsObjectLivesUntilTheStopAndIsLoadedAnewAfterIt) {
  TQelvarOptions& first = control->GetOptions();
  first.RunAsUser = "kept in memory only";
  EXPECT_EQ(&control->GetOptions(), &first);
  EXPECT_EQ(control->GetOptions().RunAsUser, "kept in memory only");

  control->Stop();
  folder.WriteServiceConfig({{"ProxyURL", "http://changed.example:3128"}});
  EXPECT_EQ(control->GetOptions().RunAsUser, "");
  EXPECT_EQ(control->GetOptions().ProxyURL, "http://changed.example:3128");
}

}  // namespace
}  // namespace qelvar
