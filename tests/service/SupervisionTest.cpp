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
#include "system/CpuUsage.h"
#include "system/Process.h"
#include "system/WorkerThreadPool.h"

namespace qelvar {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ServiceFolder;
using testing::TestControl;
using namespace std::chrono_literals;

using Supervision = testing::ControlTest;

TEST_F(Supervision, FirstTickStartsTheDaemonAndSchedulesTheNextRestart) {
  control->probes.internet = true;  // offline, each daemon start would warn that it runs local tests only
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
              HasSubstr("SpamAssassin daemon (" + testing::ServiceFolder::kDaemonFile + ") was terminated unexpectedly. PID: " + std::to_string(old)));
  EXPECT_NE(control->GetSpamd().Pid(), old);
  EXPECT_TRUE(folder.DaemonAnswers());
}

TEST_F(Supervision, ADueRestartIsMadeWhenNothingIsBusy) {
  control->DoWork();
  const TProcessId first = control->GetSpamd().Pid();
  clock.Advance(61min);
  control->DoWork();
  EXPECT_EQ(control->probes.cpuChecks, 1);
  EXPECT_THAT(Messages(mlInformation), HasSubstr("SpamAssassin daemon (" + testing::ServiceFolder::kDaemonFile + ") restart successful."));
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
  const std::string skipped = "Skipped restart of SpamAssassin Daemon (" + testing::ServiceFolder::kDaemonFile + ") because SpamD process and/or CPU are busy.";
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
  EXPECT_THAT(Messages(mlInformation), HasSubstr("SpamAssassin daemon (" + testing::ServiceFolder::kDaemonFile + ") restart successful."));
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
  control->probes.cpuBusy = true;
  clock.Advance(61min);
  control->DoWork();
  EXPECT_EQ(control->probes.cpuChecks, 1);
  EXPECT_TRUE(control->NotifiedBusy());
  // Quiet again: the restart is made and the next put-off will be reported again.
  control->probes.cpuBusy = false;
  control->DoWork();
  EXPECT_FALSE(control->NotifiedBusy());
  EXPECT_THAT(Messages(mlInformation), HasSubstr("restart successful."));
}

TEST_F(Supervision, ADaemonThatStopsAnsweringIsReplacedOnlyWhenItDoesNoWorkMeanwhile) {
  const struct {
    const char* state;  // what the stand-in does while it keeps its answers back
    int window;         // HangDetectionWindowInSeconds
    bool replaced;
  } cases[] = {{"burn", 60, false}, {"idle", 60, true}, {"idle", 30, true}};
  folder.SetDaemonMode("busy");
  for (const auto& c : cases) {
    folder.WriteServiceConfig({{"HangDetectionWindowInSeconds", std::to_string(c.window)}});
    control->DoWork();
    const TProcessId daemon = control->GetSpamd().Pid();
    const auto busyFile = folder.SpamAssassin() / (testing::kFakeSpamdBusyPrefix + std::to_string(daemon));
    auto processorTime = [&] {
      const auto sample = platform::ReadProcessTreeCpuTime(daemon);
      return std::chrono::milliseconds(sample ? sample->cpuTime100ns / 10'000 : 0);
    };
    testing::WriteFile(busyFile, c.state);
    clock.Advance(THangDetector::kPingInterval);
    control->DoWork();  // the first PING without an answer
    const auto before = processorTime();
    if (!c.replaced) {
      ASSERT_TRUE(testing::WaitUntil([&] { return processorTime() >= before + 2 * kHangProcessorTime; }));
    }
    clock.Advance(std::chrono::seconds(c.window - 5));
    control->DoWork();  // silent for less than the window: left alone
    EXPECT_EQ(control->GetSpamd().Pid(), daemon) << c.state << c.window;
    clock.Advance(5s);
    control->DoWork();
    EXPECT_EQ(control->GetSpamd().Pid() != daemon, c.replaced) << c.state << c.window;
    const std::string hung = "SpamAssassin daemon (" + testing::ServiceFolder::kDaemonFile + ") with PID " +
                             std::to_string(daemon) + " has not answered for " +
                             std::to_string(THangDetector::kPingInterval.count() + c.window) +
                             " seconds while hardly using the processor. Restarting it now.";
    EXPECT_EQ(Messages(mlWarning).find(hung) != std::string::npos, c.replaced) << c.state << c.window << Messages(mlWarning);
    EXPECT_EQ(TProcess::IsRunning(daemon), !c.replaced) << c.state << c.window;
    EXPECT_TRUE(testing::RemoveFileWhenFree(busyFile)) << c.state << c.window;
    EXPECT_TRUE(folder.DaemonAnswers(10s)) << c.state << c.window;
    // Hangs far apart: each is answered at once (the back-off counts faults in a row).
    clock.Advance(TStartBackOff::kSettled);
    control->DoWork();
  }
  EXPECT_EQ(testing::CountOf(Messages(mlInformation), " seconds after it was found hung."), 2);
}

TEST_F(Supervision, WithThePingCheckIgnoredADaemonThatNeverAnswersIsLeftRunning) {
  control->probes.internet = true;  // offline, each daemon start would warn that it runs local tests only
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

// The whole daemon stopped, its parent and its children, as a debugger, a stop signal or a frozen
// container does: it can never answer again, so it is replaced at the first tick that sees it,
// without waiting for the hang window, and its successor's answer is told with the time since.
TEST(SupervisionOfTheRealDaemon, ADaemonThatStoppedIsReplacedAtOnceWithAllItsProcesses) {
  if (platform::cWindows || !testing::SpamdFixture::Installed()) GTEST_SKIP() << "needs the distribution's spamd";
  ServiceFolder folder(ServiceFolder::dReal);
  TestControl* started = nullptr;  // the control, once it is made
  testing::FakeClock clock([&](std::chrono::milliseconds pPause) {
    if (pPause == 2000ms && started) folder.WaitForDaemonStart(*started);
    if (pPause >= 500ms) std::this_thread::sleep_for(2ms);
  });
  TestControl control(clock);
  started = &control;
  auto messages = std::make_shared<testing::CapturingHandler>(mlDebug);
  TMessageManager::Enregister(messages);
  control.DoWork();
  ASSERT_TRUE(folder.DaemonAnswers());
  const TProcessId daemon = control.GetSpamd().Pid();
  // Its whole process group: a child forked meanwhile is stopped too.
  testing::RunProgram("/bin/kill", {"-STOP", "--", "-" + std::to_string(daemon)});
  std::vector<TProcessId> stopped = platform::ListDescendants(daemon);
  stopped.insert(stopped.begin(), daemon);
  // A stop signal takes effect once each process is next scheduled.
  ASSERT_TRUE(testing::WaitUntil([&] {
    const auto states = platform::ReadProcessTreeStates(daemon);
    return states.processes > 0 && states.stopped == states.processes;
  }));

  control.DoWork();
  std::string warnings, information;
  for (const auto& entry : messages->Entries()) {
    if (entry.level == mlWarning) warnings += entry.message + "\n";
    if (entry.level == mlInformation) information += entry.message + "\n";
  }
  // (How many processes it has depends on the moment: it forks and ends workers as it likes.)
  EXPECT_THAT(warnings, HasSubstr("SpamAssassin daemon (" + testing::ServiceFolder::kDaemonFile + ") with PID " +
                                  std::to_string(daemon) + " is stopped with all its "));
  EXPECT_THAT(warnings, HasSubstr(" processes and cannot answer. Restarting it now."));
  EXPECT_NE(control.GetSpamd().Pid(), daemon);
  EXPECT_TRUE(folder.DaemonAnswers());  // the port was free for the successor
  EXPECT_THAT(information, HasSubstr("SpamAssassin daemon (" + testing::ServiceFolder::kDaemonFile + ") answers again, "));
  EXPECT_THAT(information, HasSubstr(" seconds after it was found hung."));
  for (TProcessId pid : stopped) {
    EXPECT_FALSE(TProcess::IsRunning(pid)) << pid;
    TProcess::Terminate(pid);  // whatever a failure left behind
  }
  control.Stop();
  TMessageManager::Deregister(messages);
}

// The liveness PING reaches the daemon's log (it logs every connection): an idle daemon's log
// gains at most 4 of the service's lines a minute, a tick every 5 s.
TEST(SupervisionOfTheRealDaemon, AnIdleDaemonsLogGainsAtMostFourLinesAMinuteFromTheSupervision) {
  if (platform::cWindows || !testing::SpamdFixture::Installed()) GTEST_SKIP() << "needs the distribution's spamd";
  ServiceFolder folder(ServiceFolder::dReal);
  TestControl* started = nullptr;  // the control, once it is made
  testing::FakeClock clock([&](std::chrono::milliseconds pPause) {
    if (pPause == 2000ms && started) folder.WaitForDaemonStart(*started);
  });
  TestControl control(clock);
  started = &control;
  control.DoWork();
  ASSERT_TRUE(folder.DaemonAnswers());
  const std::filesystem::path log = folder.AppData() / "sa-logs" / "SpamD.log";
  // The daemon writes some lines a moment after an answer: a log that has not changed for a
  // second has them all.
  const auto settledLog = [&] {
    std::string last = testing::ReadFile(log);
    testing::WaitUntil(
        [&] {
          std::this_thread::sleep_for(1s);
          return std::exchange(last, testing::ReadFile(log)) == last;
        },
        30s);
    return last;
  };
  const std::string before = settledLog();
  for (int tick = 0; tick < 12; ++tick) {
    clock.Advance(5s);
    control.DoWork();
    settledLog();  // as idle as a daemon between ticks 5 s apart
  }
  const std::string after = settledLog();
  ASSERT_EQ(after.substr(0, before.size()), before);
  const std::string added = after.substr(before.size());
  EXPECT_LE(testing::CountOf(added, "\n"), 4) << added;
  EXPECT_EQ(control.GetSpamd().Status(), ssStarted);
  control.Stop();
}

// A daemon whose parent has gone while a child of its group runs on (and would keep its port):
// the child is ended with it before the successor starts.
TEST_F(Supervision, ADaemonWhoseParentEndedIsReplacedWithTheChildrenItLeft) {
  if (platform::cWindows) GTEST_SKIP() << "the stand-in's child is a Linux program";
  folder.SetDaemonMode("parent");
  control->DoWork();
  const TProcessId daemon = control->GetSpamd().Pid();
  const auto childFile = folder.SpamAssassin() / testing::kFakeSpamdChildFile;
  ASSERT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(childFile); }));
  const auto child = static_cast<TProcessId>(std::stoul(testing::ReadFile(childFile)));
  ASSERT_TRUE(TProcess::IsRunning(child));
  folder.SetDaemonMode("answer");  // the successor leaves nothing behind
  platform::Kill(control->GetSpamd().Process().Handle());
  platform::WaitForExit(control->GetSpamd().Process().Handle(), 10000);

  control->DoWork();
  EXPECT_THAT(Messages(mlWarning), HasSubstr("was terminated unexpectedly. PID: " + std::to_string(daemon)));
  EXPECT_FALSE(TProcess::IsRunning(child));
  EXPECT_NE(control->GetSpamd().Pid(), daemon);
  EXPECT_TRUE(folder.DaemonAnswers());
  TProcess::Terminate(child);  // whatever a failure left behind
}

TEST_F(Supervision, ADaemonThatNeverAnswersGetsOneSilentRetryThenTheError) {
  folder.SetDaemonMode("silent");
  control->DoWork();
  EXPECT_EQ(testing::CountOf(All(), "Spamd did not respond during startup. Trying again now..."), 1);
  EXPECT_THAT(Messages(mlError),
              HasSubstr("SpamAssassin daemon (" + testing::ServiceFolder::kDaemonFile + ") was started, but didn't respond to any signals from localhost."));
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

// A daemon that cannot run is started less and less often: each start ends after its one attempt
// (and diagnostic run) with an error that says what happened, and the pause before the next
// doubles, from the next tick up to five minutes, as the log says. Ticks every 5 s for an hour.
TEST_F(Supervision, ADaemonThatEndsAtOnceIsStartedLessAndLessOften) {
  folder.SetDaemonMode("exit 0");
  std::vector<std::uint64_t> starts;  // seconds after the first tick
  const std::uint64_t begin = clock.TickCount();
  for (int tick = 0; tick < 12 * 60; ++tick) {
    const int before = folder.DaemonStarts();
    control->DoWork();
    if (folder.DaemonStarts() != before) starts.push_back((clock.TickCount() - begin) / 1000);
    clock.Advance(5s);
  }
  ASSERT_GE(starts.size(), 8u);
  for (std::size_t i = 1; i < starts.size(); ++i) {
    const std::uint64_t pause = starts[i] - starts[i - 1];
    // The attempt itself takes the 2 s pause after the start; the tick comes every 5 s.
    const std::uint64_t expected = i == 1 ? 0 : std::min<std::uint64_t>(10u << (i - 2), 300);
    EXPECT_GE(pause, expected) << i;
    EXPECT_LE(pause, expected + 10) << i;
  }
  EXPECT_LE(starts.size(), 18u);  // 720 without the pauses
  EXPECT_EQ(folder.DaemonStarts(), 2 * static_cast<int>(starts.size()));  // each with its diagnostic run
  // Each failure says what happened, and when the next attempt follows.
  const std::string ended = "\" ended by itself at most 2.0 seconds after its start, with exit status 0: it reported no "
                            "error and gave no reason for ending.";
  EXPECT_EQ(testing::CountOf(Messages(mlError), "An unexpected problem occurred.: The SpamAssassin daemon \"" +
                                                    folder.Daemon().string() + ended),
            static_cast<int>(starts.size()));
  EXPECT_EQ(testing::CountOf(Messages(mlInformation), "The next attempt to start the SpamAssassin daemon (" +
                                                          testing::ServiceFolder::kDaemonFile + ") follows in "),
            static_cast<int>(starts.size()));
  EXPECT_THAT(Messages(mlInformation), HasSubstr(") follows in 300 seconds, at "));
  EXPECT_EQ(testing::CountOf(testing::ReadFile(folder.AppData() / "sa-logs" / kSpamdFailureLogFileName), ended),
            static_cast<int>(starts.size()));

  // Once it runs for a while, a later end is answered at once again.
  folder.SetDaemonMode("answer");
  clock.Advance(5min);
  control->DoWork();
  ASSERT_TRUE(folder.DaemonAnswers());
  clock.Advance(TStartBackOff::kSettled);
  control->DoWork();
  const TProcessId settled = control->GetSpamd().Pid();
  TProcess::Terminate(settled);
  control->DoWork();
  EXPECT_NE(control->GetSpamd().Pid(), settled);
  EXPECT_TRUE(folder.DaemonAnswers());
  EXPECT_THAT(Messages(mlInformation), HasSubstr("answers again, 2.0 seconds after it was found terminated."));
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
    // An error: mail goes unchecked meanwhile, and alerting keys on that level.
    EXPECT_EQ(testing::CountOf(Messages(mlError), missing), outage);
    EXPECT_THAT(Messages(mlError), HasSubstr("The service waits for it and starts the daemon as soon as it is back."));
    EXPECT_EQ(testing::CountOf(All(), back), outage - 1);
    std::filesystem::rename(away, daemon);
    control->DoWork();
    EXPECT_TRUE(folder.DaemonAnswers());
    EXPECT_EQ(testing::CountOf(Messages(mlInformation), back), outage);
    // Upgrades some time apart: the daemon ran for a while in between.
    clock.Advance(TStartBackOff::kSettled);
    control->DoWork();
  }
  const auto entries = messages->Entries();
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const auto& entry) { return entry.level == mlError; }), 2)
      << Messages(mlError);
}

// The Windows layout: a SpamAssassin folder of its own beside the service's. With the daemon
// missing from both, the setting, which the administrator's file keeps, is repaired again after
// every reload of the file; that lasting state is told once, as is the missing daemon.
TEST_F(Supervision, ASpamAssassinFolderWithoutTheDaemonIsToldOnceWhileTheServiceFolderLacksItToo) {
  const std::filesystem::path elsewhere = folder.Root() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  const auto tick = [&] {
    folder.WriteServiceConfig({{"SpamAssassinPath", elsewhere.string() + platform::cPathDelimiter}});
    control->DoWork();
  };
  std::filesystem::remove(folder.Daemon());
  for (int ticks = 0; ticks < 4; ++ticks) tick();
  const std::string repaired = "The setting \"SpamAssassinPath\" in \"" + (folder.AppData() / "Service.config").string() +
                               "\" is \"" + elsewhere.string();
  EXPECT_EQ(testing::CountOf(All(), repaired), 1) << All();
  EXPECT_EQ(testing::CountOf(Messages(mlError), "The SpamAssassin daemon's executable"), 1) << All();

  // Once the daemon is in that folder, the setting holds; losing it again is told again.
  std::filesystem::copy_file(QELVAR_STANDIN, elsewhere / testing::ServiceFolder::kDaemonFile);
  testing::WriteFile(elsewhere / testing::kFakeSpamdModeFile, "answer\n");
  tick();
  EXPECT_TRUE(folder.DaemonAnswers());
  TProcess::Terminate(control->GetSpamd().Pid());
  std::filesystem::remove(elsewhere / testing::ServiceFolder::kDaemonFile);
  for (int ticks = 0; ticks < 3; ++ticks) tick();
  EXPECT_EQ(testing::CountOf(All(), repaired), 2) << All();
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
    folder.SetDaemonMode("busy");
    // No PINGs: the stand-in keeps its answers back while it burns.
    folder.WriteServiceConfig({{"IgnorePingCheckResult", "True"}});
    control->probes.MeasureCpuWith(fMachine);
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
  EXPECT_THAT(Messages(mlInformation), HasSubstr("SpamAssassin daemon (" + testing::ServiceFolder::kDaemonFile + ") restart successful."));
  EXPECT_FALSE(control->NotifiedBusy());

  // Busy in the tick before the next one is due, the new daemon's first: the restart is put off.
  clock.Advance(59min + 55s);
  control->DoWork();
  ASSERT_TRUE(Burn(kBusyTick, false));
  clock.Advance(10s);
  control->DoWork();
  EXPECT_TRUE(control->NotifiedBusy());
  EXPECT_THAT(Messages(mlInformation), HasSubstr("Skipped restart of SpamAssassin Daemon (" + testing::ServiceFolder::kDaemonFile + ") because SpamD "
                                                 "process and/or CPU are busy."));
}

// The stand-in reads its busy file all the time, and Windows refuses to remove a file that a
// process holds: the stop ends the daemon and waits for its end, and the file goes with the
// folder, after every stand-in has ended.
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
  TestControl* started = nullptr;  // the control, once it is made
  testing::FakeClock clock([&](std::chrono::milliseconds pPause) {
    if (pPause == 2000ms && started) folder.WaitForDaemonStart(*started);
  });
  TestControl control(clock);
  started = &control;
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
