// The controller driven one tick at a time against the fake daemon of this test program, with
// the program's clock replaced: its 2 s, 10 s and 60 s waits pass at once (the clock hook waits
// in real time only for the fake daemon to get ready), and the restart schedule is moved by
// advancing the clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <utility>

#include "common/CapturingHandler.h"
#include "common/SpamdFixture.h"
#include "service/ControlFixture.h"
#include "platform/ProcStat.h"
#include "platform/TcpClient.h"
#include "service/ServiceTestSupport.h"
#include "spamd/CpuUsage.h"
#include "spamd/Process.h"
#include "spamd/WorkerThreadPool.h"

namespace qelvar {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ServiceFolder;
using testing::TestControl;
using namespace std::chrono_literals;

using Supervision = testing::ControlTest;

TEST_F(Supervision, FirstTickStartsTheDaemonAndSchedulesTheNextRestart) {
  control->internet = true;  // offline, each daemon start would warn that it runs local tests only
  control->DoWork();
  ASSERT_TRUE(folder.DaemonAnswers());
  EXPECT_EQ(control->GetSpamd().Status(), ssStarted);
  EXPECT_NEAR(control->NextRestartTime().Value - TDateTime::Now().Value, 60 * kOneMinute, kOneSecond);
  EXPECT_GT(control->Options().LastSpamdStart.Value, 0);
  EXPECT_THAT(All(), HasSubstr("SpamD start successful. Next restart time is: "));
  // A healthy daemon at the next tick: nothing to report but the debug check.
  control->DoWork();
  EXPECT_EQ(folder.DaemonStarts(), 1);
  EXPECT_THAT(Messages(mlDebug), HasSubstr("Check successful: SpamD with PID"));
  EXPECT_EQ(Messages(mlError) + Messages(mlWarning), "");
}

TEST_F(Supervision, ADaemonThatDiedIsReportedWithItsProcessIdAndReplaced) {
  control->DoWork();
  const TProcessId old = control->GetSpamd().Pid();
  ASSERT_EQ(TProcess::Terminate(old), 0u);
  control->DoWork();
  EXPECT_THAT(Messages(mlWarning),
              HasSubstr("SpamAssassin daemon (spamd.exe) was terminated unexpectedly. PID: " + std::to_string(old)));
  EXPECT_NE(control->GetSpamd().Pid(), old);
  EXPECT_TRUE(folder.DaemonAnswers());
}

TEST_F(Supervision, ADueRestartIsMadeWhenNothingIsBusy) {
  control->DoWork();
  const TProcessId first = control->GetSpamd().Pid();
  clock.Advance(61min);
  control->DoWork();
  EXPECT_EQ(control->cpuChecks, 1);
  EXPECT_THAT(Messages(mlInformation), HasSubstr("SpamAssassin daemon (spamd.exe) restart successful."));
  EXPECT_NE(control->GetSpamd().Pid(), first);
  EXPECT_FALSE(TProcess::IsRunning(first));
  EXPECT_TRUE(folder.DaemonAnswers());
}

TEST_F(Supervision, ARestartIsPutOffWhileAClientWaitsAndForcedOneIntervalLater) {
  control->DoWork();
  // A client that sent its request and waits: the daemon's end of it is in CLOSE_WAIT.
  auto client = platform::TTcpConnection::Connect("127.0.0.1", folder.Port(), 5s);
  client.SendAll("HOLD\r\n", 5s);
  client.ShutdownSend();
  ASSERT_TRUE(testing::WaitUntil([&] { return control->IsSpamdPortActive(); }));
  const TProcessId first = control->GetSpamd().Pid();

  clock.Advance(61min);
  control->DoWork();
  control->DoWork();
  const std::string skipped = "Skipped restart of SpamAssassin Daemon (spamd.exe) because SpamD process and/or CPU are busy.";
  EXPECT_EQ(testing::CountOf(Messages(mlInformation), skipped), 1);  // reported once per run of put-offs
  EXPECT_EQ(control->GetSpamd().Pid(), first);
  EXPECT_TRUE(control->NotifiedBusy());

  clock.Advance(60min);
  control->DoWork();
  EXPECT_THAT(Messages(mlInformation),
              HasSubstr("Skipped restart too many times. Enforcing restart of SpamAssassin daemon now."));
  EXPECT_NE(control->GetSpamd().Pid(), first);
  EXPECT_TRUE(folder.DaemonAnswers());
}

TEST_F(Supervision, SettingTheTimeOfDayEitherWayMovesNeitherTheRestartNorTheRulesUpdate) {
  folder.WriteServiceConfig({{"AutoUpdateRules", "True"}});  // every 3 days
  control->DoWork();
  control->WaitForRulesUpdates();
  ASSERT_EQ(folder.UpdateRuns(), 1);
  const TProcessId first = control->GetSpamd().Pid();

  // Set four days forward, then corrected eight days back: nothing is due or overdue.
  for (const auto shift : {96h, -192h}) {
    clock.ShiftTimeOfDay(shift);
    control->DoWork();
    control->WaitForRulesUpdates();
    EXPECT_EQ(control->GetSpamd().Pid(), first) << shift.count();
    EXPECT_EQ(folder.UpdateRuns(), 1) << shift.count();
  }
  EXPECT_THAT(Messages(mlInformation), Not(HasSubstr("Skipped restart too many times")));
  // The next restart comes one interval after the start, the next update one update interval
  // after the last, whatever the time of day says.
  clock.Advance(61min);
  control->DoWork();
  EXPECT_NE(control->GetSpamd().Pid(), first);
  EXPECT_THAT(Messages(mlInformation), HasSubstr("SpamAssassin daemon (spamd.exe) restart successful."));
  clock.Advance(70h);
  control->DoWork();
  control->WaitForRulesUpdates();
  EXPECT_EQ(folder.UpdateRuns(), 1);
  clock.Advance(2h);
  control->DoWork();
  control->WaitForRulesUpdates();
  EXPECT_EQ(folder.UpdateRuns(), 2);
}

TEST_F(Supervision, ABusyProcessorPutsTheRestartOffWithoutAskingForConnections) {
  control->DoWork();
  control->cpuBusy = true;
  clock.Advance(61min);
  control->DoWork();
  EXPECT_EQ(control->cpuChecks, 1);
  EXPECT_TRUE(control->NotifiedBusy());
  // Quiet again: the restart is made and the next put-off will be reported again.
  control->cpuBusy = false;
  control->DoWork();
  EXPECT_FALSE(control->NotifiedBusy());
  EXPECT_THAT(Messages(mlInformation), HasSubstr("restart successful."));
}

TEST_F(Supervision, ADaemonThatStopsAnsweringIsReplacedOnlyWhenItDoesNoWorkMeanwhile) {
  const struct {
    const char* state;  // what the stand-in does while it keeps its answers back
    bool replaced;
  } cases[] = {{"burn", false}, {"idle", true}};
  folder.SetDaemonMode("busy");
  const std::string hung = "has not answered for 60 seconds while hardly using the processor. Restarting it now.";
  for (const auto& c : cases) {
    control->DoWork();
    const TProcessId daemon = control->GetSpamd().Pid();
    const auto busyFile = folder.SpamAssassin() / (testing::kFakeSpamdBusyPrefix + std::to_string(daemon));
    auto processorTime = [&] {
      const auto sample = platform::ReadProcessTreeCpuTime(daemon);
      return std::chrono::milliseconds(sample ? sample->cpuTime100ns / 10'000 : 0);
    };
    testing::WriteFile(busyFile, c.state);
    control->DoWork();  // the first PING without an answer
    const auto before = processorTime();
    if (!c.replaced) {
      ASSERT_TRUE(testing::WaitUntil([&] { return processorTime() >= before + 2 * kHangProcessorTime; }));
    }
    clock.Advance(kHangWindow);
    control->DoWork();
    EXPECT_EQ(control->GetSpamd().Pid() != daemon, c.replaced) << c.state;
    EXPECT_EQ(Messages(mlWarning).find("SpamAssassin daemon (spamd.exe) with PID " + std::to_string(daemon) + " " + hung) !=
                  std::string::npos,
              c.replaced)
        << c.state;
    EXPECT_EQ(TProcess::IsRunning(daemon), !c.replaced) << c.state;
    EXPECT_TRUE(testing::RemoveFileWhenFree(busyFile)) << c.state;
    EXPECT_TRUE(folder.DaemonAnswers(10s)) << c.state;
  }
}

TEST_F(Supervision, WithThePingCheckIgnoredADaemonThatNeverAnswersIsLeftRunning) {
  control->internet = true;  // offline, each daemon start would warn that it runs local tests only
  folder.SetDaemonMode("deaf");
  folder.WriteServiceConfig({{"IgnorePingCheckResult", "True"}});
  control->DoWork();
  ASSERT_EQ(control->GetSpamd().Status(), ssStarted);
  const TProcessId daemon = control->GetSpamd().Pid();
  for (int tick = 0; tick < 3; ++tick) {
    clock.Advance(kHangWindow);
    control->DoWork();
  }
  EXPECT_EQ(control->GetSpamd().Pid(), daemon);
  EXPECT_EQ(Messages(mlWarning), "");
}

TEST(SupervisionOfTheRealDaemon, ADaemonThatStoppedIsReplacedWithAllItsProcesses) {
  if (platform::cWindows || !testing::SpamdFixture::Installed()) GTEST_SKIP() << "needs the distribution's spamd";
  ServiceFolder folder(ServiceFolder::dReal);
  TestControl control;
  auto messages = std::make_shared<testing::CapturingHandler>(mlDebug);
  TMessageManager::Enregister(messages);
  testing::FakeClock clock([&](std::chrono::milliseconds pPause) {
    if (pPause == 2000ms) folder.WaitForDaemonStart(control);
    if (pPause >= 500ms) std::this_thread::sleep_for(2ms);
  });
  control.DoWork();
  ASSERT_TRUE(folder.DaemonAnswers());
  const TProcessId daemon = control.GetSpamd().Pid();
  // The whole daemon stops, its parent and its children, as a debugger or a frozen disk would.
  std::vector<TProcessId> stopped = platform::ListDescendants(daemon);
  stopped.insert(stopped.begin(), daemon);
  for (TProcessId pid : stopped) testing::RunProgram("/bin/kill", {"-STOP", std::to_string(pid)});

  control.DoWork();
  EXPECT_EQ(control.GetSpamd().Pid(), daemon);
  clock.Advance(kHangWindow);
  control.DoWork();
  std::string warnings;
  for (const auto& entry : messages->Entries())
    if (entry.level == mlWarning) warnings += entry.message + "\n";
  EXPECT_THAT(warnings, HasSubstr("SpamAssassin daemon (spamd.exe) with PID " + std::to_string(daemon) +
                                  " has not answered for 60 seconds"));
  EXPECT_NE(control.GetSpamd().Pid(), daemon);
  EXPECT_TRUE(folder.DaemonAnswers());  // the port was free for the successor
  for (TProcessId pid : stopped) {
    EXPECT_FALSE(TProcess::IsRunning(pid)) << pid;
    TProcess::Terminate(pid);  // whatever a failure left behind
  }
  control.Stop();
  TMessageManager::Deregister(messages);
}

TEST_F(Supervision, ADaemonThatNeverAnswersGetsOneSilentRetryThenTheError) {
  folder.SetDaemonMode("silent");
  control->DoWork();
  EXPECT_EQ(testing::CountOf(All(), "Spamd did not respond during startup. Trying again now..."), 1);
  EXPECT_THAT(Messages(mlError),
              HasSubstr("SpamAssassin daemon (spamd.exe) was started, but didn't respond to any signals from localhost."));
  // Five attempts in all (the retry took one of them), then the tick reports the failure.
  EXPECT_EQ(folder.DaemonStarts(), 5);
  EXPECT_THAT(Messages(mlError), HasSubstr("An unexpected problem occurred.: SpamD has failed with status: 5."));
}

TEST_F(Supervision, ADaemonThatDidNotAnswerItsStartHasEndedBeforeTheNextAttempt) {
  // The deaf stand-in resets every connection, and a reset is what makes its silence a failed
  // PING. Wine's reading side reports a connection that its peer reset as one ended in order
  // (recv gives 0 where Windows and Linux give a reset), whichever side sent the reset: the
  // PING reads an empty answer, which counts as one, so the case cannot be set up under Wine.
  // Windows itself reports the reset; Linux runs the case.
  if (platform::cWindows) GTEST_SKIP() << "Wine reads a reset connection as one ended in order";
  // The first daemon holds the port, answers nothing and outlives interrupts; the second answers.
  testing::WriteFile(folder.SpamAssassin() / testing::kFakeSpamdModeFile, "deaf\nanswer\n");
  control->DoWork();
  EXPECT_EQ(folder.DaemonStarts(), 2) << All();
  EXPECT_EQ(control->GetSpamd().Status(), ssStarted);
  EXPECT_TRUE(folder.DaemonAnswers());
  EXPECT_EQ(Messages(mlError), "");
}

TEST_F(Supervision, ABadCommandLineNamesTheSettingsFileAndEndsTheSeriesWithTheDaemonsWords) {
  folder.SetDaemonMode("usage");
  control->DoWork();
  EXPECT_THAT(Messages(mlError), HasSubstr("Invalid command line options. Please check your settings file: \r\n" +
                                           (folder.AppData() / "SpamD.config").string()));
  EXPECT_THAT(Messages(mlError), HasSubstr("An unexpected problem occurred.: Unknown option: bogus"));
  EXPECT_EQ(folder.DaemonStarts(), 2);  // the start and its diagnostic run
}

TEST_F(Supervision, ADaemonThatFailsAtEveryStartMakesOneStartSeriesAndOneErrorPerTick) {
  folder.SetDaemonMode("crash");
  for (int tick = 0; tick < 3; ++tick) control->DoWork();
  EXPECT_EQ(testing::CountOf(Messages(mlError), "An unexpected problem occurred.: spamd: something broke on start"), 3);
  EXPECT_EQ(folder.DaemonStarts(), 3 * 2);  // per tick: one attempt and its diagnostic run
}

TEST_F(Supervision, MissingRulesWithoutRulesUpdatesStopTheService) {
  folder.SetDaemonMode("norules");
  std::filesystem::remove(folder.AppData() / "sa-rules" / "10_rules.cf");
  control->DoWork();
  EXPECT_THAT(Messages(mlError), HasSubstr("No rules found for SpamAssassin. Please run the update tool manually:\r\n" +
                                           (folder.SpamAssassin() / kManualUpdateFileName).string() +
                                           "\r\n\r\nService will stop now."));
  EXPECT_TRUE(control->IsStopping());
  EXPECT_EQ(folder.UpdateRuns(), 0);
  EXPECT_EQ(folder.DaemonStarts(), 2);  // no attempt after the fatal one
  // One message for the event: no advice to restart the service that is stopping.
  const auto entries = messages->Entries();
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const auto& entry) { return entry.level == mlError; }), 1)
      << Messages(mlError);
}

TEST_F(Supervision, MissingRulesAreFetchedOnceAndTheNextAttemptStarts) {
  folder.SetDaemonMode("norules");
  folder.SetUpdateMode("install");
  std::filesystem::remove(folder.AppData() / "sa-rules" / "10_rules.cf");
  folder.WriteServiceConfig({{"AutoUpdateRules", "True"}});
  // The tick queues an update too, but it waits for the tick: the start runs the tool itself.
  control->DoWork();
  control->WaitForRulesUpdates();
  EXPECT_THAT(All(), HasSubstr("Spamd failed to start because of missing rules. Trying to retrieve rules now once..."));
  EXPECT_EQ(control->GetSpamd().Status(), ssStarted);
  EXPECT_TRUE(folder.DaemonAnswers());
  EXPECT_THAT(Messages(mlError), Not(HasSubstr("No rules found")));
  EXPECT_FALSE(control->IsStopping());
}

// A package upgrade replaces the daemon's executable: for a while it is not there. That is told
// once, as what it is, and so is the daemon's return; a second outage is told again.
TEST_F(Supervision, AnExecutableMissingForAWhileIsToldOnceAndSoIsItsReturn) {
  control->DoWork();
  const std::filesystem::path daemon = folder.Daemon();
  const std::filesystem::path away = folder.Root() / "replaced-spamd";
  const std::string missing = "The SpamAssassin daemon's executable \"" + daemon.string() + "\" is missing";
  const std::string back = "The SpamAssassin daemon's executable \"" + daemon.string() + "\" is back; the daemon runs again.";
  for (int outage = 1; outage <= 2; ++outage) {
    TProcess::Terminate(control->GetSpamd().Pid());
    std::filesystem::rename(daemon, away);
    for (int tick = 0; tick < 4; ++tick) control->DoWork();
    EXPECT_EQ(testing::CountOf(Messages(mlWarning), missing), outage);
    EXPECT_THAT(Messages(mlWarning), HasSubstr("The service waits for it and starts the daemon as soon as it is back."));
    EXPECT_EQ(testing::CountOf(All(), back), outage - 1);
    std::filesystem::rename(away, daemon);
    control->DoWork();
    EXPECT_TRUE(folder.DaemonAnswers());
    EXPECT_EQ(testing::CountOf(Messages(mlInformation), back), outage);
  }
  EXPECT_EQ(Messages(mlError), "");
}

TEST_F(Supervision, SettingsEditedBadlyWhileRunningNeverStopTheSupervision) {
  control->DoWork();
  const std::string cases[] = {
      "<GlobalOptions><SpamdRestartIntervalInMinutes>soon</SpamdRestartIntervalInMinutes></GlobalOptions>",
      "<GlobalOptions><SpamdRestartIntervalInMinutes>",  // not well-formed
      "",                                                // emptied
  };
  for (const std::string& text : cases) {
    testing::WriteFile(folder.AppData() / "Service.config", text);
    testing::WriteFile(folder.AppData() / "SpamD.config", text);
    control->DoWork();
    EXPECT_TRUE(folder.DaemonAnswers()) << text;
  }
  std::filesystem::remove(folder.AppData() / "Service.config");
  std::filesystem::remove(folder.AppData() / "SpamD.config");
  const TProcessId old = control->GetSpamd().Pid();
  TProcess::Terminate(old);
  control->DoWork();
  EXPECT_THAT(Messages(mlWarning), HasSubstr("PID: " + std::to_string(old)));
  EXPECT_TRUE(folder.DaemonAnswers());
}

// A machine whose processors are all idle between any two readings, for the busy check's
// system figure; the daemon's figure comes from the real meter.
class TIdleMachine final : public ICpuCounters {
 public:
  std::optional<platform::TProcessCpuSample> ReadProcess(std::string_view) override { return std::nullopt; }
  std::optional<platform::TProcessCpuSample> ReadProcessTree(TProcessId) override { return std::nullopt; }
  std::optional<platform::TSystemTimes> ReadSystem() override {
    fTime += 10'000'000;
    return platform::TSystemTimes{fTime * kProcessors, fTime};
  }
  unsigned LogicalProcessors() override { return kProcessors; }

 private:
  static constexpr unsigned kProcessors = 2;
  std::int64_t fTime = 0;
};

// The busy check against the stand-in that burns processor time on demand, measured by the real
// meter: whether debug lines are wanted (the parameter) or not, the daemon's figure is its usage
// over the last tick.
class BusyCheck : public testing::ControlTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    if (!GetParam()) messages->SetMessageLevel(mlInformation);
    TWorkerThreadPool::SetCpuCounters(&fMachine);
    folder.SetDaemonMode("busy");
    // No PINGs: the stand-in keeps its answers back while it burns.
    folder.WriteServiceConfig({{"IgnorePingCheckResult", "True"}});
    control->measureCpu = true;
  }
  void TearDown() override {
    // The stand-in reads its busy file all the time, and Windows refuses to remove a file that a
    // process holds: the stop ends the daemon and waits for its end, and the file goes with the
    // folder, after every stand-in has ended.
    ControlTest::TearDown();
    TWorkerThreadPool::SetCpuCounters(nullptr);
  }

  std::filesystem::path BusyFile() {
    return folder.SpamAssassin() / (testing::kFakeSpamdBusyPrefix + std::to_string(control->GetSpamd().Pid()));
  }
  std::chrono::milliseconds DaemonTime() {
    const auto sample = platform::ReadProcessTreeCpuTime(control->GetSpamd().Pid());
    return std::chrono::milliseconds(sample ? sample->cpuTime100ns / 10'000 : 0);
  }
  // Real time until the stand-in has burnt pAmount more processor time; however slowly the
  // machine lets it, the amount is what counts. With pStop, it is idle again afterwards.
  bool Burn(std::chrono::milliseconds pAmount, bool pStop) {
    const auto before = DaemonTime();
    testing::WriteFile(BusyFile(), "busy");
    const bool burnt = testing::WaitUntil([&] { return DaemonTime() >= before + pAmount; }, 120s);
    if (!pStop) return burnt;
    if (!testing::RemoveFileWhenFree(BusyFile())) return false;
    auto last = DaemonTime();
    const bool idle = testing::WaitUntil([&] {
      std::this_thread::sleep_for(200ms);
      const auto now = DaemonTime();
      return std::exchange(last, now) == now;
    });
    return burnt && idle;
  }

  // Enough for twice the lowest busy figure (1 %) over a tick of 10 s.
  const std::chrono::milliseconds kBusyTick = std::chrono::milliseconds(200 * platform::LogicalProcessors());
  TIdleMachine fMachine;
};

TEST_P(BusyCheck, TakesTheDaemonsUsageOverTheLastTick) {
  control->DoWork();
  // Busy long before the restart is due, idle in the tick before it: the restart is made.
  ASSERT_TRUE(Burn(2 * kBusyTick, true));
  clock.Advance(59min + 55s);
  control->DoWork();
  clock.Advance(10s);
  control->DoWork();
  EXPECT_THAT(Messages(mlInformation), HasSubstr("SpamAssassin daemon (spamd.exe) restart successful."));
  EXPECT_FALSE(control->NotifiedBusy());

  // Busy in the tick before the next one is due, the new daemon's first: the restart is put off.
  clock.Advance(59min + 55s);
  control->DoWork();
  ASSERT_TRUE(Burn(kBusyTick, false));
  clock.Advance(10s);
  control->DoWork();
  EXPECT_TRUE(control->NotifiedBusy());
  EXPECT_THAT(Messages(mlInformation), HasSubstr("Skipped restart of SpamAssassin Daemon (spamd.exe) because SpamD "
                                                 "process and/or CPU are busy."));
}

TEST_P(BusyCheck, TheCleanUpEndsTheDaemonBeforeAnyOfItsFilesIsRemoved) {
  control->DoWork();
  const platform::TProcessHandle daemon = platform::OpenProcess(control->GetSpamd().Pid());
  ASSERT_TRUE(daemon.Valid());
  const std::filesystem::path busy = BusyFile();
  testing::WriteFile(busy, "busy");
  TearDown();
  EXPECT_EQ(platform::WaitForExit(daemon, 0), platform::TWaitOutcome::woEnded);
  EXPECT_TRUE(std::filesystem::exists(busy));  // left for the folder's removal
}

INSTANTIATE_TEST_SUITE_P(DebugLines, BusyCheck, ::testing::Bool(),
                         [](const auto& pInfo) { return pInfo.param ? "Wanted" : "NotWanted"; });

TEST(SupervisionWithoutALog, AServiceLogThatCannotBeWrittenDoesNotStopTheSupervision) {
  ServiceFolder folder;
  // A folder where the log file should be: no line can be written, ever.
  std::filesystem::create_directories(folder.AppData() / "Service.log" / "in-the-way");
  TestControl control;
  testing::FakeClock clock([&](std::chrono::milliseconds pPause) {
    if (pPause == 2000ms) folder.WaitForDaemonStart(control);
  });
  EXPECT_TRUE(control.Start());
  EXPECT_TRUE(folder.DaemonAnswers());
  const TProcessId first = control.GetSpamd().Pid();
  TProcess::Terminate(first);
  control.DoWork();
  EXPECT_NE(control.GetSpamd().Pid(), first);
  EXPECT_TRUE(folder.DaemonAnswers());
  control.Stop();
  EXPECT_FALSE(TProcess::IsRunning(ServiceFolder::kDaemonFile));
}

}  // namespace
}  // namespace qelvar
