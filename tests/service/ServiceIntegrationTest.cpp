// The built qelvar executable, run in the foreground as systemd runs it, supervising the real
// SpamAssassin daemon of the distribution in an installation of its own (scripts/layout in a
// temporary folder, a port of its own). Waits are real time with generous limits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/Matches.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/ProcStat.h"
#include "platform/Process.h"
#include "platform/SystemLog.h"
#include "platform/TcpClient.h"
#include "platform/ThisProcess.h"
#include "protocol/SpamAssassinProtocol.h"
#include "service/ServiceTestSupport.h"
#include "system/Process.h"
#include "web/ToolRunner.h"
#include "web/WebTestSupport.h"

namespace qelvar {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::ServiceFolder;
using namespace std::chrono_literals;

constexpr auto kLimit = 180s;
const std::string kGtube = "Subject: x\r\n\r\nXJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n";

// `qelvar` with no switch, started from the installation's SpamAssassin folder (where the
// installation puts it), its output collected.
class RunningService {
 public:
  // The service reports to a socket of the test as it would to systemd. With pOwnGroup it runs
  // in a process group of its own, as in a terminal, so that a signal to that group (a Ctrl+C)
  // does not reach the test.
  explicit RunningService(const ServiceFolder& pFolder, bool pOwnGroup = false)
      : fNotifications((pFolder.Root() / "notify").string()) {
    platform::SetEnvironmentVariable("NOTIFY_SOCKET", fNotifications.Path());
    const fs::path program = pFolder.SpamAssassin() / "qelvar";
    if (!fs::exists(program)) fs::create_hard_link(testing::QelvarExecutable(), program);
    platform::TSpawnRequest request;
    request.program = program.string();
    request.workingDirectory = pFolder.Root().string();
    request.captureOutput = true;
    request.captureError = true;
    request.ownGroup = pOwnGroup;
    const int error = platform::Spawn(request, fProcess);
    platform::SetEnvironmentVariable("NOTIFY_SOCKET", "");
    if (error != 0) throw std::runtime_error("cannot start " + program.string());
    fDrain = std::thread([this] {
      // The daemon inherits the service's output: the pipes may outlive the service.
      while (!fStopDraining && (fProcess.output.Valid() || fProcess.error.Valid())) {
        platform::TCapturedOutput part = platform::DrainOutput(fProcess.output, fProcess.error, 200);
        std::lock_guard lock(fLock);
        fOutput += part.output + part.error;
        if (part.complete) break;
      }
    });
    // Read as systemd does, all the time: a socket left unread fills up, and the service's
    // next notification then waits for room.
    fListen = std::thread([this] {
      while (!fStopDraining)
        if (auto datagram = fNotifications.Receive(200ms)) {
          std::lock_guard lock(fLock);
          fReceived += *datagram + "\n";
        }
    });
  }
  ~RunningService() {
    if (!ExitCode(0ms)) {
      platform::Kill(fProcess.handle);
      ExitCode(10s);
    }
    fStopDraining = true;
    if (fDrain.joinable()) fDrain.join();
    if (fListen.joinable()) fListen.join();
  }

  // Whether the service manager was told pState ("READY=1") within pLimit; every notification
  // received is kept.
  bool Notified(const std::string& pState, std::chrono::milliseconds pLimit) {
    return testing::WaitUntil(
        [&] {
          std::lock_guard lock(fLock);
          return fReceived.find(pState) != std::string::npos;
        },
        pLimit);
  }

  TProcessId Pid() const { return fProcess.handle.Pid(); }
  // "-TERM", "-KILL", ... to the service.
  void Signal(const std::string& pSignal) const { Kill(pSignal, fProcess.handle.Pid()); }
  // The same to every process of the service's own group, as a terminal's Ctrl+C ("-INT").
  void SignalGroup(const std::string& pSignal) const {
    TProcess kill("/bin/kill", pSignal + " -- -" + std::to_string(fProcess.handle.Pid()));
    kill.SetWait(true);
    kill.Start();
  }
  static void Kill(const std::string& pSignal, TProcessId pPid) {
    TProcess kill("/bin/kill", pSignal + " " + std::to_string(pPid));
    kill.SetWait(true);
    kill.Start();
  }
  // The exit code once the service has ended within pLimit.
  std::optional<int> ExitCode(std::chrono::milliseconds pLimit) {
    if (platform::WaitForExit(fProcess.handle, static_cast<std::uint32_t>(pLimit.count())) != platform::TWaitOutcome::woEnded)
      return std::nullopt;
    const platform::TExitStatus status = platform::QueryExitStatus(fProcess.handle);
    return status.kind == platform::TExitKind::ekExited ? status.code : 128 + status.signal;
  }
  std::string Output() {
    std::lock_guard lock(fLock);
    return fOutput;
  }

 private:
  platform::TDatagramReceiver fNotifications;
  std::string fReceived;
  platform::TSpawnedProcess fProcess;
  std::thread fDrain;
  std::thread fListen;
  std::atomic<bool> fStopDraining{false};
  std::mutex fLock;
  std::string fOutput;
};

// qelvar-client, for what a mail server would ask the daemon.
std::string Client(int pPort, const std::string& pCommand, const std::string& pMessage) {
  const fs::path input = fs::temp_directory_path() / ("qelvar-client-input-" + std::to_string(pPort));
  testing::WriteFile(input, pMessage);
  TProcess client("/bin/sh", "");
  client.SetArgumentList(std::vector<std::string>{
      "-c", "\"$0\" --port \"$1\" --timeout 30000 \"$2\" < \"$3\"", QELVAR_BINARY_DIR "/qelvar-client",
      std::to_string(pPort), pCommand, input.string()});
  client.SetRedirectStandardOutput(true);
  client.SetWait(true);
  client.Start();
  fs::remove(input);
  std::string output;
  for (const auto& line : client.StandardOutput()) output += line + "\n";
  return output;
}

class ServiceIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::SpamdFixture::Installed()) GTEST_SKIP() << "spamd is not installed";
  }
};

TEST_F(ServiceIntegration, StartsTheDaemonReplacesItWhenKilledAndStopsCleanly) {
  ServiceFolder folder(ServiceFolder::dReal);
  RunningService service(folder);
  ASSERT_TRUE(service.Notified("READY=1", kLimit)) << folder.ServiceLog();
  EXPECT_TRUE(folder.DaemonAnswers());
  EXPECT_THAT(folder.ServiceLog(), HasSubstr("| INFO | The service has been started."));

  const TProcessId first = TProcess::GetPID(ServiceFolder::kDaemonFile);
  ASSERT_NE(first, cNoProcess);
  RunningService::Kill("-KILL", first);
  const std::string warning = "SpamAssassin daemon (" + testing::ServiceFolder::kDaemonFile + ") was terminated unexpectedly. PID: " + std::to_string(first);
  ASSERT_TRUE(testing::WaitUntil([&] { return folder.ServiceLog().find(warning) != std::string::npos; }, kLimit))
      << folder.ServiceLog() << service.Output();
  ASSERT_TRUE(testing::WaitUntil([&] { return folder.DaemonAnswers(); }, kLimit));
  EXPECT_NE(TProcess::GetPID(ServiceFolder::kDaemonFile), first);

  service.Signal("-TERM");
  ASSERT_EQ(service.ExitCode(kLimit), 0) << service.Output();
  EXPECT_TRUE(service.Notified("STOPPING=1", 5s));
  std::string log = folder.ServiceLog();
  while (!log.empty() && (log.back() == '\n' || log.back() == '\r')) log.pop_back();
  EXPECT_THAT(log, EndsWith("| INFO | The service has been stopped."));
  EXPECT_FALSE(TProcess::IsRunning(ServiceFolder::kDaemonFile));
  // Both settings files were written back: the service's with the last start, the daemon's
  // with the values the service completes.
  EXPECT_THAT(testing::ReadFile(folder.AppData() / "Service.config"), Not(HasSubstr("<LastSpamdStart>0<")));
  EXPECT_THAT(testing::ReadFile(folder.AppData() / "SpamD.config"), HasSubstr("<AllowTell>True</AllowTell>"));
}

TEST_F(ServiceIntegration, MessagesLearnedThroughTheServicesDaemonReachItsBayesFolder) {
  ServiceFolder folder(ServiceFolder::dReal);
  RunningService service(folder);
  ASSERT_TRUE(testing::WaitUntil([&] { return folder.DaemonAnswers(); }, kLimit)) << service.Output();
  EXPECT_THAT(Client(folder.Port(), "learn-spam", kGtube),
              StartsWith("Message learned as spam. The daemon answered: SPAMD/1.1 0 EX_OK; DidSet: local"));
  EXPECT_TRUE(fs::exists(folder.AppData() / "sa-bayes" / "bayes_toks"));
  service.Signal("-TERM");
  EXPECT_EQ(service.ExitCode(kLimit), 0);
}

// With root's rights the daemon's workers run under an account no other program uses, and
// what they learn belongs to that account alone; the daemon itself stays root.
TEST_F(ServiceIntegration, AsRootTheWorkersRunUnderTheirOwnAccountAndTheBayesFilesAreTheirsAlone) {
  const std::string workers = "debian-spamd";
  if (!platform::RunningAsSuperuser() || !platform::AccountExists(workers))
    GTEST_SKIP() << "needs root and the account " << workers;
  ServiceFolder folder(ServiceFolder::dReal);
  RunningService service(folder);
  ASSERT_TRUE(testing::WaitUntil([&] { return folder.DaemonAnswers(); }, kLimit)) << service.Output();
  EXPECT_THAT(Client(folder.Port(), "learn-spam", kGtube), StartsWith("Message learned as spam."));

  auto ownerAndMode = [](const fs::path& pPath) {
    const auto ownership = platform::FileOwnership(pPath.string());
    return ownership ? ownership->owner + ":" + ownership->group + " " + std::to_string(ownership->mode) : "missing";
  };
  const fs::path bayes = folder.AppData() / "sa-bayes";
  EXPECT_EQ(ownerAndMode(bayes), workers + ":" + workers + " " + std::to_string(0700));
  for (const char* name : {"bayes_toks", "bayes_seen"})
    EXPECT_EQ(ownerAndMode(bayes / name), workers + ":" + workers + " " + std::to_string(0600)) << name;
  EXPECT_EQ(ownerAndMode(folder.AppData() / "sa-config" / "local.cf"), "root:" + workers + " " + std::to_string(0640));

  const TProcessId daemon = TProcess::GetPID(ServiceFolder::kDaemonFile);
  ASSERT_NE(daemon, cNoProcess);
  EXPECT_EQ(platform::ProcessAccount(daemon), "root");
  const std::vector<TProcessId> children = platform::ListDescendants(daemon);
  EXPECT_FALSE(children.empty());
  for (const TProcessId child : children) {
    const std::string account = platform::ProcessAccount(child);
    if (!account.empty()) {  // empty: it has ended meanwhile
      EXPECT_EQ(account, workers) << child;
    }
  }
  service.Signal("-TERM");
  EXPECT_EQ(service.ExitCode(kLimit), 0);
}

TEST_F(ServiceIntegration, NewRulesFromTheUpdateToolAreInForceAtOnce) {
  ServiceFolder folder(ServiceFolder::dReal);
  fs::remove(folder.UpdateTool());
  fs::copy_file(QELVAR_STANDIN, folder.UpdateTool());  // the stand-in plays the update tool
  folder.SetUpdateMode("install");
  folder.WriteServiceConfig({{"AutoUpdateRules", "True"}});
  RunningService service(folder);
  const std::string restarted = "SpamAssassin daemon (" + testing::ServiceFolder::kDaemonFile + ") restart successful.";
  ASSERT_TRUE(testing::WaitUntil([&] { return folder.ServiceLog().find(restarted) != std::string::npos; }, kLimit))
      << folder.ServiceLog();
  EXPECT_THAT(folder.ServiceLog(), HasSubstr("SpamAssassin rules update successful. The SpamAssassin rules update tool "
                                             "(" + testing::ServiceFolder::kUpdateToolFile + ") reported:\r\n\r\ninstalled rules into"));
  ASSERT_TRUE(testing::WaitUntil([&] { return folder.DaemonAnswers(); }, kLimit));
  EXPECT_THAT(Client(folder.Port(), "symbols", "Subject: x\r\n\r\nqelvar-installed-marker\r\n"),
              HasSubstr("QELVAR_INSTALLED_RULE"));
  service.Signal("-TERM");
  EXPECT_EQ(service.ExitCode(kLimit), 0);
}

TEST_F(ServiceIntegration, MissingRulesAreFetchedWhenUpdatesAreOnAndStopTheServiceWhenOff) {
  for (const bool updates : {true, false}) {
    ServiceFolder folder(ServiceFolder::dReal);
    for (const auto& entry : fs::directory_iterator(folder.AppData() / "sa-rules"))
      if (entry.path().extension() == ".cf") fs::remove(entry.path());
    fs::remove(folder.UpdateTool());
    fs::copy_file(QELVAR_STANDIN, folder.UpdateTool());  // the stand-in plays the update tool
    folder.SetUpdateMode("install");
    folder.WriteServiceConfig({{"AutoUpdateRules", updates ? "True" : "False"}});
    RunningService service(folder);
    if (updates) {
      ASSERT_TRUE(testing::WaitUntil([&] { return folder.DaemonAnswers(); }, kLimit)) << folder.ServiceLog();
      EXPECT_THAT(folder.ServiceLog(), Not(HasSubstr("No rules found")));
      service.Signal("-TERM");
      EXPECT_EQ(service.ExitCode(kLimit), 0);
    } else {
      EXPECT_NE(service.ExitCode(kLimit), 0);
      EXPECT_THAT(folder.ServiceLog(), HasSubstr("No rules found for SpamAssassin. Please run the update tool manually:\r\n" +
                                                 (folder.UpdateTool()).string()));
      EXPECT_THAT(folder.ServiceLog(), HasSubstr("The service has been stopped."));
      EXPECT_EQ(folder.UpdateRuns(), 0);
      EXPECT_FALSE(TProcess::IsRunning(ServiceFolder::kDaemonFile));
    }
  }
}

// A stop while the daemon is being started, or while it runs and the update tool hangs in a
// download with its own child holding its output: the service ends the daemon and the tool with
// everything it started, reports no failure, and says it has stopped only once it has.
struct StopCase {
  const char* name;
  bool terminalCtrlC;  // SIGINT to the service's whole process group; else SIGTERM to the service
  bool onceRunning;    // once the daemon answers and the update tool hangs; else as soon as the
                       // daemon's process is there, while its start is under way
};

void PrintTo(const StopCase& pCase, std::ostream* pOut) { *pOut << pCase.name; }

class ServiceStop : public ServiceIntegration, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ServiceStop, EndsTheDaemonAndTheUpdateToolWithWhatItStartedAndReportsNoFailure) {
  const StopCase& c = GetParam();
  ServiceFolder folder(ServiceFolder::dReal);
  const fs::path sleepFile = folder.Root() / "sleep.pid";
  fs::remove(folder.UpdateTool());
  const std::string part = sleepFile.string() + ".part";
  testing::WriteFile(folder.UpdateTool(), "#!/bin/sh\nsleep 3600 &\necho $! > \"" + part + "\"\nmv \"" + part + "\" \"" +
                                              sleepFile.string() + "\"\nwait\n");
  fs::permissions(folder.UpdateTool(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  folder.WriteServiceConfig({{"AutoUpdateRules", "True"}});
  RunningService service(folder, c.terminalCtrlC);
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        return c.onceRunning ? fs::exists(sleepFile) && folder.DaemonAnswers()
                             : TProcess::GetPID(ServiceFolder::kDaemonFile) != cNoProcess;
      },
      kLimit))
      << folder.ServiceLog() << service.Output();

  const auto asked = std::chrono::steady_clock::now();
  if (c.terminalCtrlC) {
    service.SignalGroup("-INT");
  } else {
    service.Signal("-TERM");
  }
  const std::optional<int> exitCode = service.ExitCode(kLimit);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  RecordProperty("StopMilliseconds", static_cast<int>(took.count()));
  std::cout << "[ measured ] " << c.name << ": the stop took " << took.count() << " ms\n";
  TProcessId sleep = cNoProcess;  // none when the stop came before the update tool ran
  std::ifstream(sleepFile) >> sleep;
  const bool sleepLeft = sleep != cNoProcess && TProcess::IsRunning(sleep);
  if (sleepLeft) TProcess::Terminate(sleep);
  ASSERT_EQ(exitCode, 0) << folder.ServiceLog() << service.Output();
  EXPECT_FALSE(sleepLeft);
  EXPECT_FALSE(TProcess::IsRunning(ServiceFolder::kDaemonFile));
  const std::string log = folder.ServiceLog();
  EXPECT_THAT(log, EndsWith("| INFO | The service has been stopped.\r\n"));
  EXPECT_THAT(log, Not(HasSubstr("| ERROR |")));
  EXPECT_THAT(log, Not(HasSubstr("rules update failed")));
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceStop,
                         ::testing::Values(StopCase{"CtrlCInTheTerminalRightAfterTheStart", true, false},
                                           StopCase{"CtrlCInTheTerminalOnceRunning", true, true},
                                           StopCase{"StopRequestOnceRunning", false, true}),
                         [](const auto& pInfo) { return std::string(pInfo.param.name); });

// The real update tool imports its signing key when its keyring has none yet, and that import
// starts a key agent, which makes itself a daemon of a session of its own: outside the tool's
// group, so that ending the group leaves it running. It goes with the tool, whether the tool ends
// by itself (offline: no update channel can be reached) or the stop cuts it short (here while
// it waits for an update archive that never comes: a named pipe).
struct KeyAgentCase {
  const char* name;
  bool stopDuringTheRun;
};

void PrintTo(const KeyAgentCase& pCase, std::ostream* pOut) { *pOut << pCase.name; }

class UpdateToolsKeyAgent : public ServiceIntegration, public ::testing::WithParamInterface<KeyAgentCase> {};

// The processes of the key agent of that keyring.
std::vector<TProcessId> KeyAgents(const fs::path& pKeyring) {
  const testing::TRun found = testing::RunProgram("/usr/bin/pgrep", {"-f", "gpg-agent --homedir " + pKeyring.string()});
  std::vector<TProcessId> pids;
  std::istringstream lines(found.output);
  for (TProcessId pid; lines >> pid;) pids.push_back(pid);
  return pids;
}

TEST_P(UpdateToolsKeyAgent, EndsWithTheTool) {
  const KeyAgentCase& c = GetParam();
  if (!fs::exists("/usr/bin/gpg-agent") || !fs::exists("/usr/bin/pgrep")) GTEST_SKIP() << "needs gpg-agent and pgrep";
  ServiceFolder folder(ServiceFolder::dReal);
  const fs::path keyring = folder.Root() / "update-keys";
  fs::create_directories(keyring);
  fs::permissions(keyring, fs::perms::owner_all);
  std::string parameters = "--verbose --gpghomedir=\"" + keyring.string() + "\" --updatedir=\"" +
                           (folder.AppData() / "sa-rules").string() + "\"";
  if (c.stopDuringTheRun) {
    const fs::path archive = folder.Root() / "1000001.tar.gz";
    ASSERT_EQ(std::system(("mkfifo '" + archive.string() + "'").c_str()), 0);
    parameters = "--install \"" + archive.string() + "\" " + parameters;
  }
  folder.WriteServiceConfig({{"AutoUpdateRules", "True"}, {"SaUpdateParameters", parameters}});
  RunningService service(folder);
  if (c.stopDuringTheRun) {
    ASSERT_TRUE(testing::WaitUntil([&] { return !KeyAgents(keyring).empty(); }, kLimit)) << folder.ServiceLog();
    service.Signal("-TERM");
    ASSERT_EQ(service.ExitCode(kLimit), 0) << service.Output();
  } else {
    ASSERT_TRUE(testing::WaitUntil([&] { return folder.ServiceLog().find("SpamAssassin rules update") != std::string::npos; },
                                   kLimit))
        << folder.ServiceLog();
  }
  const std::vector<TProcessId> left = KeyAgents(keyring);
  for (const TProcessId agent : left) TProcess::Terminate(agent);
  EXPECT_TRUE(left.empty()) << left.size() << " key agent(s) left running";
  // The keyring was used: the agent was there to be ended.
  EXPECT_TRUE(fs::exists(keyring / "pubring.kbx"));
  if (!c.stopDuringTheRun) {
    service.Signal("-TERM");
    EXPECT_EQ(service.ExitCode(kLimit), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateToolsKeyAgent,
                         ::testing::Values(KeyAgentCase{"WhenTheToolEndsByItself", false},
                                           KeyAgentCase{"WhenTheStopCutsTheToolShort", true}),
                         [](const auto& pInfo) { return std::string(pInfo.param.name); });

// "qelvar --status" beside the running service: what it does now, for a person and as JSON, with
// the exit codes of monitoring plugins; a daemon that does not answer and a stopped service are
// critical.
TEST_F(ServiceIntegration, StatusTellsWhatTheServiceDoesAndWhenItOrItsDaemonFails) {
  ServiceFolder folder(ServiceFolder::dReal);
  RunningService service(folder);
  ASSERT_TRUE(service.Notified("READY=1", kLimit)) << folder.ServiceLog();
  const std::string daemon = std::to_string(TProcess::GetPID(ServiceFolder::kDaemonFile));
  EXPECT_TRUE(service.Notified("STATUS=spamd PID " + daemon + " since ", 30s));

  const testing::TRun json = testing::RunProgram(testing::QelvarExecutable(), {"--status", "--json"});
  // Without a network the daemon runs with local tests only: a warning, and nothing else.
  const bool offline = json.output.find("\"local_tests_only\":true") != std::string::npos;
  EXPECT_EQ(json.exitCode, offline ? 1 : 0) << json.output;
  EXPECT_THAT(json.output, StartsWith(offline ? "{\"status\":\"warning\",\"exit_code\":1,\"problems\":[\"local_tests_only\"]"
                                              : "{\"status\":\"ok\",\"exit_code\":0,\"problems\":[]"));
  EXPECT_THAT(json.output, HasSubstr("\"service_pid\":" + std::to_string(service.Pid()) + ","));
  EXPECT_THAT(json.output, HasSubstr("\"daemon_pid\":" + daemon + ","));
  EXPECT_THAT(json.output, HasSubstr("\"daemon_answers\":true,"));
  const testing::TRun text = testing::RunProgram(testing::QelvarExecutable(), {"--status"});
  EXPECT_EQ(text.exitCode, json.exitCode);
  EXPECT_THAT(text.output, StartsWith(offline ? "Qelvar WARNING - the daemon uses local tests only" : "Qelvar OK\n"));
  EXPECT_THAT(text.output, HasSubstr("SpamAssassin daemon: process ID " + daemon + ", since "));
  EXPECT_THAT(text.output, HasSubstr(" on 127.0.0.1 port " + std::to_string(folder.Port()) + ", answers PING\n"));

  // A daemon that is there but answers nothing.
  RunningService::Kill("-STOP", TProcess::GetPID(ServiceFolder::kDaemonFile));
  const testing::TRun silent = testing::RunProgram(testing::QelvarExecutable(), {"--status", "--json"});
  RunningService::Kill("-CONT", TProcess::GetPID(ServiceFolder::kDaemonFile));
  EXPECT_EQ(silent.exitCode, 2) << silent.output;
  EXPECT_THAT(silent.output, HasSubstr("\"problems\":[\"daemon_not_answering\""));

  service.Signal("-TERM");
  ASSERT_EQ(service.ExitCode(kLimit), 0) << service.Output();
  const testing::TRun down = testing::RunProgram(testing::QelvarExecutable(), {"--status"});
  EXPECT_EQ(down.exitCode, 2) << down.output;
  EXPECT_EQ(down.output, "Qelvar CRITICAL - the service is not running\n");
  EXPECT_THAT(testing::ReadFile(folder.AppData() / "Service.state"), HasSubstr("phase=stopped\n"));
}

TEST_F(ServiceIntegration, AMissingDaemonIsNamedAndTheServiceEndsWithAFailure) {
  ServiceFolder folder(ServiceFolder::dReal);
  fs::remove(folder.Daemon());
  RunningService service(folder);
  EXPECT_EQ(service.ExitCode(kLimit), 1);
  const std::string log = folder.ServiceLog();
  EXPECT_THAT(log, HasSubstr("The service has been started."));
  EXPECT_THAT(log, HasSubstr("SpamD executable not found!\r\n\r\nPath: \"" + (folder.Daemon()).string() + "\""));
  EXPECT_THAT(log, HasSubstr("The service has been stopped."));
}

// ---- the status page and the metrics of the running service ----

// The values of attribute pName of the elements that match pElementPattern in pDom.
std::int64_t SumOfAttribute(const std::string& pDom, const std::string& pElementPattern, const std::string& pName) {
  std::int64_t sum = 0;
  for (const std::string& element : testing::AllMatches(pElementPattern + "[^>]*>", pDom)) {
    const std::string value = RegexGroup(pName + "=\"([0-9]+)\"", element, 1);
    if (!value.empty()) sum += std::stoll(value);
  }
  return sum;
}

// The service with the real daemon and its web listener: a few dozen messages checked through
// the protocol client are what the page draws in a real browser and what a real Prometheus
// server reads from the metrics.
TEST_F(ServiceIntegration, ThePageAndTheMetricsCountWhatTheServicesDaemonChecked) {
  ServiceFolder folder(ServiceFolder::dReal);
  const int web = platform::FindFreeLoopbackPort();
  folder.WriteServiceConfig({{"WebListenAddress", "127.0.0.1:" + std::to_string(web)}});
  // The listener is installed beside the service's program.
  fs::create_hard_link(QELVAR_WEB_PROGRAM, folder.SpamAssassin() / "qelvar-web");
  RunningService service(folder);
  ASSERT_TRUE(testing::WaitUntil([&] { return folder.DaemonAnswers(); }, kLimit)) << service.Output();

  TSpamAssassinProtocol client("127.0.0.1", folder.Port(), 60000);
  constexpr int kMessages = 30;
  int spam = 0;
  for (int i = 0; i < kMessages; ++i) {
    const bool gtube = i % 3 == 0;
    const std::string headers = fmt::format(
        "Received: from mail.example.org (mail.example.org [192.0.2.10])\r\n"
        "\tby mx.example.com with ESMTP id 4B2C{0}; Sat, 12 Dec 2026 10:00:00 +0000\r\n"
        "From: Anna Example <anna@example.org>\r\nTo: team@example.com\r\n"
        "Subject: Minutes of meeting {0}\r\nDate: Sat, 12 Dec 2026 10:00:00 +0000\r\n"
        "Message-ID: <minutes-{0}@example.org>\r\n\r\n",
        i);
    const std::string message = headers + (gtube ? kGtube.substr(kGtube.find("XJS")) : "Hello all, the minutes are attached. Anna\r\n");
    if (client.ExecuteCheck(TSpamAssassinCheckArgs(message)).IsSpam()) ++spam;
  }
  EXPECT_EQ(spam, kMessages / 3);

  // The service reads the daemon's log at its ticks (every 5 s) and hands the listener its figures.
  // The daemon answers before the service's start has ended: on a busy machine the messages can
  // be counted while the service still says it is starting.
  nlohmann::json status;
  ASSERT_TRUE(testing::WaitUntil([&] {
    const testing::THttpAnswer answer = testing::HttpRequest(web, "GET", "/status.json");
    status = nlohmann::json::parse(answer.body, nullptr, false);
    return answer.status == 200 && status.is_object() && status["last_hour"].is_object() &&
           status["last_hour"]["messages"] == kMessages && status["phase"] == "running";
  }, kLimit)) << status.dump() << folder.ServiceLog();
  EXPECT_EQ(status["phase"], "running") << status.dump();
  EXPECT_EQ(status["service_pid"], service.Pid());
  EXPECT_DOUBLE_EQ(status["last_hour"]["spam_share"].get<double>(), static_cast<double>(spam) / kMessages);
  EXPECT_EQ(status["last_hour"]["restarts"], 1);

  // (a) What a browser draws: every message in the day's plot, spam and ham apart, and the totals.
  if (const std::string chromium = platform::FindInSearchPath("chromium"); !chromium.empty()) {
    testing::TempDir profile;
    const testing::TToolRun run = testing::RunTool(
        chromium, {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                   "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile.File("profile"),
                   "--virtual-time-budget=15000", "--dump-dom", "http://127.0.0.1:" + std::to_string(web) + "/"});
    ASSERT_TRUE(run.started);
    const std::string& dom = run.output;
    ASSERT_NE(dom.find("data-loaded=\""), std::string::npos) << run.error.substr(0, 3000) << dom.substr(0, 3000);
    EXPECT_EQ(SumOfAttribute(dom, "<g class=\"bucket\"", "data-spam"), spam);
    EXPECT_EQ(SumOfAttribute(dom, "<g class=\"bucket\"", "data-ham"), kMessages - spam);
    EXPECT_NE(dom.find("data-field=\"total-messages\">" + std::to_string(kMessages) + "<"), std::string::npos);
    EXPECT_NE(dom.find("data-field=\"hour-messages\">" + std::to_string(kMessages) + "<"), std::string::npos);
    EXPECT_NE(dom.find("<td>GTUBE</td>"), std::string::npos);
    // The daemon's first start is marked on the time axis of both plots.
    EXPECT_EQ(testing::AllMatches("<line class=\"restart\"[^>]*>", dom).size(), 2u);
  } else {
    std::cerr << "chromium is not installed: the page is not drawn\n";
  }

  // (b) What a Prometheus server reads from the service's metrics.
  if (const std::string prometheus = platform::FindInSearchPath("prometheus"); !prometheus.empty()) {
    const testing::TPrometheusServer server(prometheus, web);
    ASSERT_TRUE(server.Started());
    const std::map<std::string, std::string> expected{{"ham", std::to_string(kMessages - spam)}, {"spam", std::to_string(spam)}};
    EXPECT_TRUE(testing::WaitUntil([&] { return server.Query("qelvar_messages_total", "verdict") == expected; }, kLimit))
        << ::testing::PrintToString(server.Query("qelvar_messages_total", "verdict"));
    EXPECT_EQ(server.Query("qelvar_daemon_starts_total{cause=\"first_start\"}", "cause"),
              (std::map<std::string, std::string>{{"first_start", "1"}}));
    EXPECT_EQ(server.Query("qelvar_daemon_up", ""), (std::map<std::string, std::string>{{"", "1"}}));
  } else {
    std::cerr << "prometheus is not installed: the metrics are not scraped\n";
  }

  // The stop ends the listener with the service.
  service.Signal("-TERM");
  ASSERT_EQ(service.ExitCode(kLimit), 0) << service.Output();
  EXPECT_EQ(testing::HttpRequest(web, "GET", "/metrics").status, -1);
  EXPECT_TRUE(fs::exists(folder.AppData() / "Service.stats"));
}

}  // namespace
}  // namespace qelvar
