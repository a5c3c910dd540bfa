// The daemon object against the real SpamAssassin daemon, each test on a free loopback port
// with its own folder. The program's long waits are cut short through the clock hook; where
// the real daemon needs real time (to start, to stop), the hook waits for that, bounded.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/FakeClock.h"
#include "common/CapturingHandler.h"
#include "common/SpamdFixture.h"
#include "messages/MessageManager.h"
#include "platform/TcpClient.h"
#include "protocol/SpamAssassinProtocol.h"
#include "spamd/SpamD.h"
#include "support/StringUtils.h"
#include "system/Process.h"

namespace qelvar {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ReadFile;

constexpr auto kRealWaitLimit = std::chrono::seconds(90);

// Rules that load in a moment: the test needs a daemon, not a spam filter.
constexpr const char* kMiniRules =
    "body QELVAR_TEST_BODY /qelvar-test-marker/\nscore QELVAR_TEST_BODY 10.0\nrequired_score 5.0\n";

// A folder for one daemon (site configuration with the system's plugin loaders, from the
// shared fixture), a small rules folder, a free port and a TSpamD with options to match.
class RealDaemon {
 public:
  explicit RealDaemon(const std::string& pProgramName = "") {
    fs::create_directories(fFolder.Folder() / "rules");
    testing::WriteFile(fFolder.Folder() / "rules" / "10_qelvar.cf", kMiniRules);
    std::string program = testing::SpamdFixture::kSpamdPath;
    if (!pProgramName.empty()) {  // a copy under a name of its own, to be found by name
      program = (fFolder.Folder() / pProgramName).string();
      fs::copy_file(testing::SpamdFixture::kSpamdPath, program);
    }
    spamd = std::make_unique<TSpamD>(program);
    TSpamdOptions& options = spamd->Options();
    options.ConfigPath = (fFolder.Folder() / "rules").string();
    options.SiteConfigPath = fFolder.SiteConfigFolder().string();
    options.ListenPort = platform::FindFreeLoopbackPort();
    options.SysLog = fFolder.LogFile().string();
    options.Local = true;
    spamd->Failure().SetFailureLogFilePath((fFolder.Folder() / "SpamD.Failure.log").string());
  }
  ~RealDaemon() {
    if (spamd->Pid() != cNoProcess && TProcess::IsRunning(spamd->Pid())) {
      Signal("-CONT");
      TProcess::Terminate(spamd->Pid());
    }
  }

  // Real time until the daemon accepts connections, bounded.
  void WaitUntilListening() const {
    const auto deadline = std::chrono::steady_clock::now() + kRealWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        platform::TTcpConnection::Connect("127.0.0.1", spamd->Options().ListenPort, std::chrono::milliseconds(500));
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }
  // Real time until the last started process has ended, bounded.
  void WaitUntilEnded() const {
    if (spamd->Process().Handle().Valid())
      WaitForTermination(spamd->Process().Handle(), static_cast<std::uint32_t>(kRealWaitLimit.count() * 1000), 100);
  }
  // kill(1) with a signal, so that the test needs no system header.
  void Signal(const std::string& pSignal) const {
    TProcess kill("/bin/kill", pSignal + " " + std::to_string(spamd->Process().ProcessID()));
    kill.SetWait(true);
    kill.Start();
  }
  std::string FailureLog() const { return ReadFile(fFolder.Folder() / "SpamD.Failure.log"); }

  std::unique_ptr<TSpamD> spamd;

 private:
  testing::SpamdFixture fFolder;
};

// Processes whose parent is `pParent`, from /proc.
std::vector<TProcessId> ChildrenOf(TProcessId pParent) {
  std::vector<TProcessId> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    TProcessId parent = 0;
    rest >> state >> parent;
    if (parent == pParent) children.push_back(static_cast<TProcessId>(std::stoul(entry.path().filename().string())));
  }
  return children;
}

std::int64_t ResidentMiB(TProcessId pPid) {
  std::ifstream status("/proc/" + std::to_string(pPid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) / 1024;
  return -1;
}

class SpamdIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::cWindows) GTEST_SKIP() << "the Windows service's tests run the stand-in daemon instead";
    if (!testing::SpamdFixture::Installed()) GTEST_SKIP() << "spamd is not installed";
  }
};

TEST_F(SpamdIntegration, StartAnswersPingAndStopLeavesNoProcess) {
  RealDaemon daemon;
  auto handler = std::make_shared<testing::CapturingHandler>(mlDebug);
  TMessageManager::Enregister(handler);
  testing::FakeClock clock([&daemon](std::chrono::milliseconds pPause) {
    if (pPause.count() == 2000) daemon.WaitUntilListening();
    if (pPause.count() == 500) std::this_thread::sleep_for(pPause);  // the daemon needs real time to end
  });

  daemon.spamd->Start(5000);
  TMessageManager::Deregister(handler);
  ASSERT_EQ(daemon.spamd->Status(), ssStarted) << daemon.FailureLog();
  EXPECT_EQ(daemon.spamd->Failure().FailureType, sftNone);
  const TProcessId pid = daemon.spamd->Pid();
  EXPECT_EQ(pid, daemon.spamd->Process().ProcessID());
  EXPECT_TRUE(handler->Contains("SpamD has been started successfully. PID is: " + std::to_string(pid)));
  EXPECT_TRUE(daemon.spamd->IsAvailable(2000));
  EXPECT_NEAR(daemon.spamd->GetMemoryUsage(), ResidentMiB(pid), 1);

  const auto children = ChildrenOf(pid);
  EXPECT_FALSE(children.empty());
  daemon.spamd->Stop(30000);
  EXPECT_EQ(daemon.spamd->Status(), ssStopped);
  EXPECT_FALSE(TProcess::IsRunning(pid));
  EXPECT_EQ(daemon.spamd->GetMemoryUsage(), 0);
  for (TProcessId child : children) {
    TProcessHandle handle = TProcess::GetHandle(child);
    if (handle.Valid()) {
      EXPECT_EQ(WaitForTermination(handle, 10000, 100), wrSignaled) << child;
    }
  }
}

// One line of dpkg-query's answer for the arguments; empty when it has none.
std::string AskPackageDatabase(const std::vector<std::string>& pArguments) {
  TProcess query("dpkg-query", "");
  query.SetArgumentList(pArguments);
  query.SetWait(true);
  query.SetRedirectStandardOutput(true);
  query.SetTimeLimit(60000);
  if (!query.Start() || query.GetExitCode() != 0 || query.StandardOutput().empty()) return {};
  return query.StandardOutput().front();
}

// The version of the installed package that holds the daemon, as its upstream numbers
// ("1:4.0.1-1~deb12u1" gives 4.0.1 in the fields the daemon's own answer fills); fMajor -1 when
// the package database does not know the daemon.
TVersion PackagedDaemonVersion() {
  const std::string owner = AskPackageDatabase({"-S", testing::SpamdFixture::kSpamdPath});  // "spamd: /usr/sbin/spamd"
  const std::string package = owner.substr(0, owner.find(':'));
  const std::string text = package.empty() ? "" : AskPackageDatabase({"-W", "-f=${Version}\n", package});
  const std::string pattern = R"(^(?:\d+:)?(\d+)\.(\d+)\.(\d+))";
  TVersion version;
  if (!TryParseNumber(RegexGroup(pattern, text, 1), version.fMajor) ||
      !TryParseNumber(RegexGroup(pattern, text, 2), version.fMinor) ||
      !TryParseNumber(RegexGroup(pattern, text, 3), version.fBugfix))
    return TVersion{};
  return version;
}

TEST_F(SpamdIntegration, VersionOfTheInstalledDaemon) {
  // What the distribution installed, not a number written here: the test follows an upgrade
  // and fails only when the daemon's answer is read wrongly.
  const TVersion packaged = PackagedDaemonVersion();
  ASSERT_GT(packaged.fMajor, 0) << "the package database does not know " << testing::SpamdFixture::kSpamdPath;
  RealDaemon daemon;
  EXPECT_EQ(daemon.spamd->GetVersion(), packaged);
}

TEST_F(SpamdIntegration, OptionReadAsUnknownIsAnInvalidCommandLine) {
  RealDaemon daemon;
  // "-i" takes an optional value, so the daemon reads this listen "address" as an option.
  daemon.spamd->Options().ListenIP = "127.0.0.1,--bogus";
  testing::FakeClock clock([&daemon](std::chrono::milliseconds pPause) {
    if (pPause.count() == 2000) daemon.WaitUntilEnded();
  });
  daemon.spamd->Start(2000);
  EXPECT_EQ(daemon.spamd->Status(), ssFailed);
  EXPECT_EQ(daemon.spamd->Failure().FailureType, sftInvalidCommandline);
  EXPECT_THAT(daemon.spamd->Failure().FailureMessage(), HasSubstr("Unknown option: bogus"));
  EXPECT_THAT(daemon.FailureLog(), HasSubstr("Unknown option: bogus"));
}

TEST_F(SpamdIntegration, FoldersWithoutRulesAreNoRulesAndLandInTheFailureLog) {
  RealDaemon daemon;
  testing::TempDir empty;
  fs::permissions(empty.Path(), fs::perms::all);
  daemon.spamd->Options().ConfigPath = empty.Path().string();
  daemon.spamd->Options().SiteConfigPath = empty.Path().string();
  testing::FakeClock clock([&daemon](std::chrono::milliseconds pPause) {
    if (pPause.count() == 2000) daemon.WaitUntilEnded();
  });
  daemon.spamd->Start(2000);
  EXPECT_EQ(daemon.spamd->Status(), ssFailed);
  EXPECT_EQ(daemon.spamd->Failure().FailureType, sftNoRules);
  EXPECT_THAT(daemon.spamd->Failure().FailureMessage(), HasSubstr("config: no rules were found!"));
  const std::string log = daemon.FailureLog();
  EXPECT_THAT(log, HasSubstr("config: no rules were found!"));
  EXPECT_NE(log.rfind("\xEF\xBB\xBF", 0), 0u);  // no byte-order mark
}

TEST_F(SpamdIntegration, FailureIsExplainedByTheDaemonsWarningsNotByWhatItSaysWhenItRunsFine) {
  RealDaemon daemon;
  // A line it cannot read, which it reports as information naming its configuration, and a log
  // file it cannot open, which it warns about (the TLD keeps it from warning about its rules).
  std::ofstream(fs::path(daemon.spamd->Options().ConfigPath) / "10_qelvar.cf", std::ios::app)
      << "util_rb_tld com\nbogus_directive here\n";
  const fs::path missing = fs::path(daemon.spamd->Options().ConfigPath).parent_path() / "missing" / "spamd.log";
  daemon.spamd->Options().SysLog = missing.string();
  // The first start fails on a port that is taken; the diagnostic run finds it free and starts.
  platform::TTcpListener taken = platform::TTcpListener::ListenLoopback(daemon.spamd->Options().ListenPort);
  daemon.spamd->SetDiagnosticTimeLimit(10000);
  testing::FakeClock clock([&](std::chrono::milliseconds pPause) {
    if (pPause.count() != 2000 || !taken.IsOpen()) return;
    daemon.WaitUntilEnded();
    taken.Close();
  });
  daemon.spamd->Start(2000);
  EXPECT_EQ(daemon.spamd->Status(), ssFailed);
  EXPECT_EQ(daemon.spamd->Failure().FailureType, sftUnknown);
  const std::string explanation = daemon.spamd->Failure().FailureMessage();
  EXPECT_THAT(explanation, HasSubstr("logger: failed to open file " + missing.string()));
  EXPECT_THAT(explanation, ::testing::Not(HasSubstr("info:")));
  EXPECT_THAT(daemon.FailureLog(), HasSubstr("info: config: failed to parse line"));  // the record keeps all
}

TEST_F(SpamdIntegration, StoppedDaemonIsNotRespondingUnlessThePingCheckIsIgnored) {
  RealDaemon daemon;
  testing::FakeClock clock([&daemon](std::chrono::milliseconds pPause) {
    if (pPause.count() == 2000) {
      daemon.WaitUntilListening();
      daemon.Signal("-STOP");  // alive, listening, and silent
    }
    if (pPause.count() == 500) std::this_thread::sleep_for(pPause);
  });
  struct Case {
    bool ignorePingCheck;
    TSpamdStatus status;
    TSpamdFailureType failure;
  } cases[] = {{false, ssFailed, sNotResponding}, {true, ssStarted, sftNone}};
  for (const auto& c : cases) {
    daemon.spamd->SetIgnorePingCheck(c.ignorePingCheck);
    daemon.spamd->Start(1000);
    EXPECT_EQ(daemon.spamd->Status(), c.status) << c.ignorePingCheck;
    EXPECT_EQ(daemon.spamd->Failure().FailureType, c.failure) << c.ignorePingCheck;
    EXPECT_TRUE(TProcess::IsRunning(daemon.spamd->Pid()));
    daemon.Signal("-CONT");
    daemon.spamd->Stop(30000);
    EXPECT_EQ(daemon.spamd->Status(), ssStopped);
  }
}

TEST_F(SpamdIntegration, BusyDaemonUsesProcessorTimeWithinRange) {
  RealDaemon daemon("qlvspamd");  // its own name, apart from any other daemon on the machine
  testing::FakeClock clock([&daemon](std::chrono::milliseconds pPause) {
    if (pPause.count() == 2000) daemon.WaitUntilListening();
    if (pPause.count() < 2000) std::this_thread::sleep_for(pPause);
  });
  daemon.spamd->Start(5000);
  ASSERT_EQ(daemon.spamd->Status(), ssStarted) << daemon.FailureLog();

  std::atomic<bool> busy{true};
  auto load = [&] {
    std::string message = "Subject: load\r\n\r\n";
    for (int i = 0; i < 2000; ++i) message += "qelvar-test-marker and some words to look at\r\n";
    while (busy) {
      try {
        TSpamAssassinProtocol client("127.0.0.1", daemon.spamd->Options().ListenPort, 5000);
        client.ExecuteCheck(TSpamAssassinCheckArgs(message));
      } catch (const std::exception&) {
      }
    }
  };
  std::thread first(load), second(load);
  daemon.spamd->MeasureUsage();  // takes the starting sample
  // The meter's time is the program's clock: it moves as much as real time did.
  const auto before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  clock.Advance(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before));
  daemon.spamd->MeasureUsage();
  const int usage = daemon.spamd->GetCpuUsage();
  busy = false;
  RecordProperty("DaemonCpuPercent", usage);
  first.join();
  second.join();
  EXPECT_GT(usage, 0);
  EXPECT_LE(usage, 100);
  EXPECT_NEAR(daemon.spamd->GetMemoryUsage(), ResidentMiB(daemon.spamd->Pid()), 1);
  daemon.spamd->Stop(30000);
  EXPECT_EQ(daemon.spamd->Status(), ssStopped);
}

}  // namespace
}  // namespace qelvar
