// The daemon's supervision on its own: when the schedule's restart is due, and what a start and a
// restart ask of the service that owns them, against the fake daemon of the service folder, with
// a host that only counts what it is asked.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "common/CapturingHandler.h"
#include "common/FakeClock.h"
#include "platform/TcpClient.h"
#include "service/DaemonSupervisor.h"
#include "service/ServiceTestSupport.h"
#include "system/Process.h"

namespace qelvar {
namespace {

using testing::ServiceFolder;
using namespace std::chrono_literals;

TEST(RestartDue, OneIntervalAfterTheStartAndOverdueOneIntervalLater) {
  constexpr std::uint64_t kNext = 1'000'000;
  constexpr std::uint64_t kInterval = 3'600'000;
  const struct {
    std::optional<std::uint64_t> next;
    std::uint64_t now;
    std::uint64_t interval;
    TRestartDue due;
  } cases[] = {
      {std::nullopt, 0, kInterval, TRestartDue::rdOverdue},  // no start has succeeded yet
      {kNext, kNext - 1, kInterval, TRestartDue::rdNotDue},
      {kNext, kNext, kInterval, TRestartDue::rdNotDue},
      {kNext, kNext + 1, kInterval, TRestartDue::rdDue},
      {kNext, kNext + kInterval, kInterval, TRestartDue::rdDue},
      {kNext, kNext + kInterval + 1, kInterval, TRestartDue::rdOverdue},
      {kNext, kNext + 1, 0, TRestartDue::rdOverdue},  // an interval of 0 puts nothing off
  };
  for (const auto& c : cases)
    EXPECT_EQ(RestartDue(c.next, c.now, c.interval), c.due) << c.next.value_or(0) << " " << c.now << " " << c.interval;
}

// The service's side of the supervision, counted: the daemon object is made from the folder's
// "SpamD.config" as it is.
class TCountingSupervisionHost final : public IDaemonSupervisionHost {
 public:
  explicit TCountingSupervisionHost(const ServiceFolder& pFolder) : fFolder(pFolder) {}
  bool stopping = false;
  int prepared = 0;
  int stopsAsked = 0;
  // Whether the old daemon still answered when each restart was prepared.
  std::vector<bool> answeringAtRestart;
  // Runs when the start asks for rules.
  std::function<void()> onFetchRules;
  int rulesFetched = 0;
  TOptionsPtr<TQelvarOptions> options = CreateServiceOptions();

  bool Stopping() override { return stopping; }
  TQelvarOptions& Options() override { return *options; }
  void SaveOptions() override {}
  TMadeDaemon MakeDaemon() override {
    TOptionsCreateParams params;
    params.SaveOptionsBeforeDestroy = sbdNever;
    params.FileName = (fFolder.AppData() / "SpamD.config").string();
    params.ReadOptionsAfterCreation = true;
    return {std::make_unique<TSpamD>(fFolder.Daemon().string(), TZelGlobalOptions::Create<TSpamdOptions>(params)), false};
  }
  void PrepareStart() override { ++prepared; }
  void PrepareRestart() override { answeringAtRestart.push_back(fFolder.DaemonAnswers()); }
  void UpdateRulesForStart() override {
    ++rulesFetched;
    if (onFetchRules) onFetchRules();
  }
  void ShowProgress(std::string_view, std::chrono::milliseconds) override {}
  void AskForStop() override {
    ++stopsAsked;
    stopping = true;
  }

 private:
  const ServiceFolder& fFolder;
};

class DaemonSupervisor : public ::testing::Test {
 protected:
  void SetUp() override { TMessageManager::Enregister(messages); }
  void TearDown() override {
    supervisor.Stop();
    TMessageManager::Deregister(messages);
  }

  ServiceFolder folder;
  std::shared_ptr<testing::CapturingHandler> messages = std::make_shared<testing::CapturingHandler>(mlDebug);
  testing::FakeClock clock{[this](std::chrono::milliseconds pPause) {
    if (pPause == 2000ms) folder.WaitForDaemonStart(supervisor.ExistingDaemon());
    if (pPause >= 500ms) std::this_thread::sleep_for(2ms);
  }};
  TCountingSupervisionHost host{folder};
  TServiceStatePublisher state{clock, [](std::string_view) {}};
  testing::FakeProbes probes{clock};
  TDaemonSupervisor supervisor{host, state, probes, clock};
};

TEST_F(DaemonSupervisor, AStartIsPreparedOnceStrayDaemonsAreEndedAndARestartWhileTheOldDaemonStillServes) {
  TProcess stray(folder.Daemon().string(), "");
  stray.SetArgumentList(std::vector<std::string>{"--port", std::to_string(platform::FindFreeLoopbackPort())});
  stray.SetUseShellExecute(false);
  ASSERT_TRUE(stray.Start());

  supervisor.Start(TStartCause::scFirstStart);
  EXPECT_FALSE(TProcess::IsRunning(stray.ProcessID()));
  EXPECT_EQ(state.Counts().strayDaemonsEnded, 1u);
  EXPECT_EQ(host.prepared, 1);
  ASSERT_TRUE(folder.DaemonAnswers());
  const TProcessId first = supervisor.Daemon().Pid();
  ASSERT_TRUE(supervisor.NextRestart());
  EXPECT_EQ(*supervisor.NextRestart(), clock.TickCount() + 3'600'000);

  supervisor.Restart(TStartCause::scSchedule);
  EXPECT_EQ(host.answeringAtRestart, std::vector<bool>{true});
  EXPECT_EQ(host.prepared, 2);
  EXPECT_NE(supervisor.Daemon().Pid(), first);
  EXPECT_TRUE(folder.DaemonAnswers());
}

TEST_F(DaemonSupervisor, MissingRulesAreAskedForOnceAndWithoutThemTheServiceIsAskedToStop) {
  folder.SetDaemonMode("norules");
  for (const bool updates : {true, false}) {
    const int startsBefore = folder.DaemonStarts();
    host.stopping = false;
    host.stopsAsked = 0;
    host.rulesFetched = 0;
    host.options->AutoUpdateRules = updates;
    // New rules that arrive during the start's own fetch restart nothing: its next attempt uses them.
    host.onFetchRules = [&] { supervisor.NewRulesArrived(); };
    EXPECT_THROW(supervisor.Start(TStartCause::scFirstStart), ESpamdStartGivenUp) << updates;
    EXPECT_EQ(host.rulesFetched, updates ? 1 : 0);
    EXPECT_EQ(host.stopsAsked, 1);
    // Each attempt is a start and its diagnostic run.
    EXPECT_EQ(folder.DaemonStarts() - startsBefore, updates ? 4 : 2) << updates;
  }
}

}  // namespace
}  // namespace qelvar
