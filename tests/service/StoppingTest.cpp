// How the controller ends what it started when the service is stopped or a run takes too long:
// the update tool with everything it started, a daemon start under way, stray daemons that
// will not end. Against the fake daemon and update tool of this test program (or a shell script
// as the update tool, for a tool that leaves a child behind), with the program's clock replaced.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <thread>

#include "platform/TcpClient.h"
#include "service/ControlFixture.h"
#include "service/ServiceState.h"
#include "system/Process.h"

namespace qelvar {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::WaitUntil;
using namespace std::chrono_literals;

class Stopping : public testing::ControlTest {
 protected:
  // The update tool as a shell script that starts a long sleep, notes its process ID and waits
  // for it: a child that keeps the tool's output open, as a stalled download would.
  void UseStallingUpdateTool() {
    const std::string part = SleepFile().string() + ".part";
    WriteTool("sleep 3600 &\necho $! > \"" + part + "\"\nmv \"" + part + "\" \"" + SleepFile().string() + "\"\nwait\n");
  }
  void WriteTool(const std::string& pScript) {
    fs::remove(folder.UpdateTool());
    testing::WriteFile(folder.UpdateTool(), "#!/bin/sh\n" + pScript);
    fs::permissions(folder.UpdateTool(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  fs::path SleepFile() const { return folder.Root() / "sleep.pid"; }
  // The stalling tool's sleep, once it runs.
  TProcessId StalledChild() const {
    if (!WaitUntil([&] { return fs::exists(SleepFile()); })) return cNoProcess;
    TProcessId pid = cNoProcess;
    std::ifstream(SleepFile()) >> pid;
    return pid;
  }
  // Ends the sleep should the test fail to, so that the run reading the tool's output ends.
  static void EndIfRunning(TProcessId pPid) {
    if (TProcess::IsRunning(pPid)) TProcess::Terminate(pPid);
  }
  // A tick that starts the scheduled rules update with the stalling tool; the process the tool
  // waits on (cNoProcess when it did not get that far).
  TProcessId StartStalledUpdate() {
    UseStallingUpdateTool();
    folder.WriteServiceConfig({{"AutoUpdateRules", "True"}});
    control->DoWork();
    return StalledChild();
  }
};

TEST_F(Stopping, AStalledUpdateToolIsEndedWithWhatItStartedAtItsTimeLimitAndLaterUpdatesRunAsScheduled) {
  if (platform::cWindows) GTEST_SKIP() << "the stalling update tool is a shell script";
  const TProcessId sleep = StartStalledUpdate();
  ASSERT_NE(sleep, cNoProcess);

  clock.Advance(kRulesUpdateTimeLimit + 1min);
  const bool ended = control->WaitForRulesUpdates(60s);
  const bool sleepEnded = WaitUntil([&] { return !TProcess::IsRunning(sleep); }, 10s);
  EndIfRunning(sleep);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(sleepEnded);
  EXPECT_THAT(Messages(mlWarning),
              HasSubstr("SpamAssassin rules update failed.\r\n\r\nThe SpamAssassin rules update tool (" + testing::ServiceFolder::kUpdateToolFile + ") did "
                        "not finish within 30 minutes and was ended.\r\n"));

  // The next update is due after the usual interval, and runs.
  WriteTool("echo nothing new\nexit 1\n");
  clock.Advance(72h);
  control->DoWork();
  ASSERT_TRUE(control->WaitForRulesUpdates(60s));
  EXPECT_THAT(Messages(mlInformation), HasSubstr("No fresh updates were available."));
}

TEST_F(Stopping, TheStopEndsTheUpdateToolWithWhatItStartedBeforeItSaysTheServiceHasStopped) {
  if (platform::cWindows) GTEST_SKIP() << "the stalling update tool is a shell script";
  const TProcessId sleep = StartStalledUpdate();
  ASSERT_NE(sleep, cNoProcess);

  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    control->Stop();
    stopped = true;
  });
  const bool returned = WaitUntil([&] { return stopped.load(); });
  const bool runOver = control->WaitForRulesUpdates(0ms);
  const bool sleepEnded = WaitUntil([&] { return !TProcess::IsRunning(sleep); }, 10s);
  EndIfRunning(sleep);
  stop.join();
  ASSERT_TRUE(returned);
  EXPECT_TRUE(runOver);  // before the stop returned
  EXPECT_TRUE(sleepEnded);
  EXPECT_THAT(folder.ServiceLog(), EndsWith("The service has been stopped.\r\n"));
  EXPECT_THAT(Messages(mlWarning), Not(HasSubstr("rules update failed")));
  // The state tells that the stop ended the run, not that it still runs.
  const auto state = ParseServiceActivity(testing::ReadFile(folder.AppData() / kServiceStateFileName));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->phase, "stopped");
  EXPECT_EQ(state->lastRulesUpdateResult, "ended_by_stop");
}

TEST_F(Stopping, TheStopEndsTheUpdateThatADaemonStartRunsForMissingRulesAndTheStartWithIt) {
  if (platform::cWindows) GTEST_SKIP() << "the stalling update tool is a shell script";
  UseStallingUpdateTool();
  folder.SetDaemonMode("norules");
  fs::remove(folder.AppData() / "sa-rules" / "10_rules.cf");
  folder.WriteServiceConfig({{"AutoUpdateRules", "True"}});
  std::atomic<bool> done{false};
  std::thread start([&] {
    control->StartSpamd();
    done = true;
  });
  const TProcessId sleep = StalledChild();
  const int starts = folder.DaemonStarts();  // the failed start and its diagnostic run
  control->RequestStop(false);
  const bool returned = WaitUntil([&] { return done.load(); });
  const bool sleepEnded = WaitUntil([&] { return !TProcess::IsRunning(sleep); }, 10s);
  EndIfRunning(sleep);
  start.join();
  ASSERT_NE(sleep, cNoProcess);
  ASSERT_TRUE(returned);
  EXPECT_TRUE(sleepEnded);
  EXPECT_EQ(folder.DaemonStarts(), starts);
  EXPECT_EQ(Messages(mlError), "");
  EXPECT_THAT(Messages(mlWarning), Not(HasSubstr("rules update failed")));
}

TEST_F(Stopping, TheStopLeavesAnUpdateToolRunByHandAloneAndEndsTheWaitForIt) {
  folder.SetUpdateMode("hang");
  TProcess byHand(folder.UpdateTool().string(), "");
  byHand.SetUseShellExecute(false);
  ASSERT_TRUE(byHand.Start());
  ASSERT_TRUE(WaitUntil([&] { return folder.UpdateRuns() == 1; }));

  std::atomic<bool> done{false};
  std::thread run([&] {
    control->UpdateRules();
    done = true;
  });
  // The run waits for the other one in pauses of 1 s.
  const bool waiting = WaitUntil([&] {
    for (long long pause : clock.Sleeps())
      if (pause == 1000) return true;
    return false;
  });
  control->Stop();
  const bool ended = WaitUntil([&] { return done.load(); });
  const bool left = TProcess::IsRunning(byHand.ProcessID());
  byHand.Terminate();
  run.join();
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(left);
  EXPECT_EQ(folder.UpdateRuns(), 1);
}

// A stop asked for while the daemon is being started: the start is given up at once, whatever
// it is waiting for, and neither a new daemon (a retry, a diagnostic run) nor a failure follows.
struct StopDuringStartCase {
  const char* name;
  long long stopAtPause;  // the stop comes during the program's pause of this length (ms); 0: none
  bool daemonEndsWithTheStop;  // as a Ctrl+C to a terminal's whole process group used to end it
  bool pingHeld;  // something accepts the ping and never answers; the stop comes meanwhile
};

void PrintTo(const StopDuringStartCase& pCase, std::ostream* pOut) { *pOut << pCase.name; }

const StopDuringStartCase kStopDuringStart[] = {
    {"DuringThePauseAfterTheStart", 2000, false, false},
    {"WhenTheDaemonEndsWithTheStop", 2000, true, false},
    {"WhileThePingAwaitsItsAnswer", 0, false, true},
    {"DuringThePauseBeforeTheFailureAnalysis", 10000, false, false},
};

class StopDuringStart : public Stopping, public ::testing::WithParamInterface<StopDuringStartCase> {};

TEST_P(StopDuringStart, GivesTheStartUpAtOnceWithNoNewDaemonAndNoFailure) {
  const StopDuringStartCase& c = GetParam();
  folder.SetDaemonMode("silent");
  platform::TTcpListener holder;
  std::thread accepting;
  platform::TTcpConnection held;
  if (c.pingHeld) {
    holder = platform::TTcpListener::ListenLoopback(folder.Port());
    accepting = std::thread([&] {
      try {
        held = holder.Accept(120s);
      } catch (const std::exception&) {
        return;  // no ping came: the test fails below
      }
      control->RequestStop(false);
    });
  }
  onPause = [&](std::chrono::milliseconds pPause) {
    if (c.stopAtPause == 0 || pPause.count() != c.stopAtPause) return;
    if (c.daemonEndsWithTheStop) TProcess::Terminate(control->GetSpamd().Process().ProcessID());
    control->RequestStop(false);
  };

  std::atomic<bool> done{false};
  std::thread start([&] {
    control->StartSpamd();
    done = true;
  });
  const bool returned = WaitUntil([&] { return done.load(); }, 30s);
  start.join();
  if (accepting.joinable()) accepting.join();
  ASSERT_TRUE(returned);
  EXPECT_EQ(folder.DaemonStarts(), 1);
  EXPECT_THAT(All(), Not(HasSubstr("SpamD did not start up as expected.")));
  EXPECT_EQ(Messages(mlError), "");

  control->Stop();
  EXPECT_FALSE(TProcess::IsRunning(testing::ServiceFolder::kDaemonFile));
  EXPECT_EQ(Messages(mlError), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, StopDuringStart, ::testing::ValuesIn(kStopDuringStart),
                         [](const auto& pInfo) { return std::string(pInfo.param.name); });

// An update tool that the stop cannot end, as one held in the kernel by a file system that does
// not answer: a helper of its own, outside its group and without its environment, holds it at
// its exit as a debugger can. The stop waits for it only a bounded time, the update run is over
// when the stop returns (nothing is left to hold the process's end), and the administrator
// learns which process is left.
TEST_F(Stopping, AnUpdateToolThatCannotBeEndedHoldsUpNeitherTheStopNorTheProcesssEnd) {
  if (platform::cWindows) GTEST_SKIP() << "the held tool is a Perl script that uses ptrace";
  if (std::system("perl -e 'require \"syscall.ph\"; exit(defined &SYS_ptrace ? 0 : 1)' 2>/dev/null") != 0)
    GTEST_SKIP() << "Perl cannot call ptrace here";
  const fs::path held = folder.Root() / "holder.pid";
  const fs::path tool = folder.Root() / "tool.pl";
  const fs::path holder = folder.Root() / "holder.pl";
  testing::WriteFile(tool, R"(use POSIX ();
my ($holder, $file) = @ARGV;
my $tool = $$;
if (fork() == 0) {
  POSIX::setsid();
  %ENV = (PATH => "/usr/bin:/bin");
  open(STDOUT, ">", "/dev/null");
  open(STDERR, ">", "/dev/null");
  exec("perl", $holder, $tool, $file);
}
sleep 600;
)");
  testing::WriteFile(holder, R"(require "syscall.ph";
my ($tool, $file) = @ARGV;
# PTRACE_SEIZE with PTRACE_O_TRACEEXIT: the tool stops at its exit, however it is ended.
syscall(&SYS_ptrace, 0x4206, $tool + 0, 0, 0x40) == 0 or die "seize: $!";
open(my $out, ">", "$file.part") or die;
print $out "$$\n";
close $out;
rename("$file.part", $file);
waitpid($tool + 0, 0x40000000);
sleep 600;
)");
  WriteTool("exec perl '" + tool.string() + "' '" + holder.string() + "' '" + held.string() + "'\n");
  folder.WriteServiceConfig({{"AutoUpdateRules", "True"}});
  control->DoWork();
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(held); })) << All();
  TProcessId holderPid = cNoProcess;
  std::ifstream(held) >> holderPid;

  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    control->Stop();
    stopped = true;
  });
  const bool returned = WaitUntil([&] { return stopped.load(); }, 120s);
  const bool runOver = control->WaitForRulesUpdates(0ms);
  EndIfRunning(holderPid);  // lets the tool go, should the test fail
  stop.join();
  ASSERT_TRUE(returned);
  EXPECT_TRUE(runOver);
  EXPECT_THAT(Messages(mlWarning), HasSubstr("did not end when it was ended; it is left running."));
  EXPECT_THAT(folder.ServiceLog(), EndsWith("The service has been stopped.\r\n"));
}

// An error of the moment the stop is asked for, which the stop does not cause: the daily rotation
// cannot delete the log (its folder does not allow it). The administrator sees it as an error.
TEST_F(Stopping, AnErrorThatTheStopDoesNotCauseIsStillAnError) {
  folder.WriteServiceConfig({{"NumberOfLogsKept", "1"}});
  const fs::path logs = folder.AppData() / "sa-logs";
  testing::WriteFileAndFolder(logs / "SpamD.log", "yesterday");
  // A stray daemon, whose end is followed by a pause: the stop is asked for then.
  TProcess stray(folder.Daemon().string(), "");
  stray.SetArgumentList(std::vector<std::string>{"--port", std::to_string(platform::FindFreeLoopbackPort())});
  stray.SetUseShellExecute(false);
  ASSERT_TRUE(stray.Start());
  onPause = [&](std::chrono::milliseconds) {
    if (!control->IsStopping()) control->RequestStop(false);
  };
  {
    testing::TImmutable locked(logs.string());
    if (!locked.Active()) GTEST_SKIP() << "chattr +i is not available here";
    control->DoWork();
  }
  EXPECT_TRUE(control->IsStopping());
  EXPECT_THAT(Messages(mlError), HasSubstr("An unexpected problem occurred.: " +
                                           std::make_error_code(std::errc::operation_not_permitted).message()));
}

// A machine whose termination of a process fails, as for a daemon of another account; after
// many refusals it gives in, so that a loop without pauses (whose clock never moves) ends too.
class RefusingProbes : public testing::FakeProbes {
 public:
  using FakeProbes::FakeProbes;
  std::atomic<int> refusals{0};
  static constexpr int kGivesIn = 1000;
  std::uint32_t TerminateProcess(TProcessId pPid) override {
    if (++refusals > kGivesIn) return FakeProbes::TerminateProcess(pPid);
    return 1;
  }
};

TEST_F(Stopping, AStrayDaemonThatWillNotEndIsTriedAgainAfterAPauseUntilTheLimit) {
  auto refusing = std::make_unique<RefusingProbes>(clock);
  RefusingProbes& refusingProbes = *refusing;
  control = std::make_unique<testing::TestControl>(clock, std::move(refusing));
  TMessageManager::Enregister(messages);  // the new control cleared the handlers
  TProcess stray(folder.Daemon().string(), "");
  stray.SetArgumentList(std::vector<std::string>{"--port", std::to_string(platform::FindFreeLoopbackPort())});
  stray.SetUseShellExecute(false);
  ASSERT_TRUE(stray.Start());

  const std::size_t pausesBefore = clock.Sleeps().size();
  control->TerminateSpamdInstances(10000);
  const auto sleeps = clock.Sleeps();
  const bool left = TProcess::IsRunning(stray.ProcessID());
  stray.Terminate();

  EXPECT_THAT(Messages(mlDebug), HasSubstr("TerminateSpamdInstances reached timeout. Exiting."));
  EXPECT_LE(refusingProbes.refusals.load(), RefusingProbes::kGivesIn);
  EXPECT_TRUE(left);
  // A pause of the program's clock after each round; together they reach the limit.
  const std::vector<long long> pauses(sleeps.begin() + static_cast<std::ptrdiff_t>(pausesBefore), sleeps.end());
  EXPECT_EQ(static_cast<int>(pauses.size()), refusingProbes.refusals.load());
  long long paused = 0;
  for (long long pause : pauses) {
    EXPECT_GT(pause, 0);
    paused += pause;
  }
  EXPECT_GE(paused, 10000);
}

}  // namespace
}  // namespace qelvar
