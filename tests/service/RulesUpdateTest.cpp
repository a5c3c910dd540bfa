// The rules update as the supervision queues it, against the fake update tool of this test
// program: what each exit code reports, when the daemon is restarted, and that neither a missing
// nor a hanging tool nor one run by hand gets in the supervision's way.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <thread>

#include "common/FakeClock.h"
#include "service/ControlFixture.h"
#include "system/Process.h"
#include "service/RulesUpdater.h"
#include "service/StatePublisher.h"

namespace qelvar {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ServiceFolder;
using testing::WaitUntil;
using namespace std::chrono_literals;

class RulesUpdate : public testing::ControlTest {
 protected:
  // The first tick starts the daemon and queues the update; the update runs on a pool worker.
  void TickWithUpdateDue(const std::string& pToolMode) {
    folder.WriteServiceConfig({{"AutoUpdateRules", "True"}});
    folder.SetUpdateMode(pToolMode);
    control->DoWork();
  }
  // How many 1 s pauses the program has made.
  int OneSecondPauses() const {
    int count = 0;
    for (long long pause : clock.Sleeps()) count += pause == 1000 ? 1 : 0;
    return count;
  }
};

struct ExitCodeCase {
  const char* toolMode;  // "exit N text": the text goes to standard output for 0 and 1, else to standard error
  TMessageLevel level;
  std::function<std::string(const ServiceFolder&)> report;
  bool restarted;
  const char* stateResult;  // what the service's state file says of the run
  bool successful;
};

const ExitCodeCase kExitCodes[] = {
    {"exit 0 fetched 100% of the rules", mlInformation,
     [](const ServiceFolder&) {
       return "SpamAssassin rules update successful. The SpamAssassin rules update tool (" + testing::ServiceFolder::kUpdateToolFile + ") reported:"
              "\r\n\r\nfetched 100% of the rules";
     },
     true, "new_rules", true},
    {"exit 1", mlInformation,
     [](const ServiceFolder&) { return "SpamAssassin rules update successful. No fresh updates were available."; },
     false, "no_new_rules", true},
    {"exit 4 channel updates.example.org failed", mlWarning,
     [](const ServiceFolder& pFolder) {
       return "SpamAssassin rules update failed for at least one channel.\r\n\r\nchannel updates.example.org failed\r\n"
              "If this warning occurs permanently, please consider to disable the failing channels from your "
              "\"UpdateChannels.txt\".\r\n" +
              (pFolder.SpamAssassin() / "UpdateChannels.txt").string();
     },
     false, "channel_failed", false},
    {"exit 9 signature check failed", mlWarning,
     [](const ServiceFolder&) {
       return std::string("SpamAssassin rules update failed.\r\n\r\nsignature check failed\r\nPlease contact support: ") +
              kSupportContact;
     },
     false, "failed", false},
};

void PrintTo(const ExitCodeCase& pCase, std::ostream* pOut) { *pOut << pCase.toolMode; }

class UpdateExitCode : public RulesUpdate, public ::testing::WithParamInterface<ExitCodeCase> {};

TEST_P(UpdateExitCode, IsReportedAndOnlyNewRulesRestartTheDaemonAtOnce) {
  const ExitCodeCase& c = GetParam();
  TickWithUpdateDue(c.toolMode);
  const TProcessId first = control->GetSpamd().Pid();
  control->WaitForRulesUpdates();

  ASSERT_EQ(folder.UpdateRuns(), 1);
  // Each message is followed by "\n" here: the report is the end of its message.
  EXPECT_THAT(Messages(c.level), HasSubstr(c.report(folder) + "\n"));
  EXPECT_THAT(All(), HasSubstr("sa-update exit code is: " + std::string(c.toolMode).substr(5, 1)));
  // A performed run restarts the update interval, whatever its outcome.
  EXPECT_GT(control->LastRulesUpdate().Value, 0);
  EXPECT_FALSE(control->IsRulesUpdateDue());
  // The restart schedule is an hour away: only new rules restart the daemon now.
  EXPECT_EQ(folder.DaemonStarts(), c.restarted ? 2 : 1);
  EXPECT_EQ(control->GetSpamd().Pid() != first, c.restarted);
  EXPECT_TRUE(folder.DaemonAnswers());
  const std::optional<TServiceActivity> state =
      ParseServiceActivity(testing::ReadFile(folder.AppData() / kServiceStateFileName));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->lastRulesUpdateResult, c.stateResult);
  EXPECT_GT(state->lastRulesUpdate, 0);
  EXPECT_EQ(state->lastSuccessfulRulesUpdate, c.successful ? state->lastRulesUpdate : 0);
  EXPECT_EQ(state->daemonPid, control->GetSpamd().Pid());
}

INSTANTIATE_TEST_SUITE_P(Codes, UpdateExitCode, ::testing::ValuesIn(kExitCodes),
                         [](const auto& pInfo) { return "Exit" + std::string(pInfo.param.toolMode).substr(5, 1); });

TEST_F(RulesUpdate, AMissingToolIsReportedWithItsPathAndTheUpdateStaysDue) {
  const fs::path tool = folder.UpdateTool();
  fs::remove(tool);
  TickWithUpdateDue("exit 1");
  control->WaitForRulesUpdates();
  const std::string warning =
      "SpamAssassin update tool (" + testing::ServiceFolder::kUpdateToolFile + ") was not found!\r\nService will not able to retrieve latest anti-spam "
      "rules.\r\n\r\nPath is set to: \"" +
      tool.string() + "\"\r\n\r\nPlease contact support: " + kSupportContact + "\n";
  EXPECT_THAT(Messages(mlWarning), HasSubstr(warning));
  EXPECT_EQ(control->LastRulesUpdate().Value, 0);
  EXPECT_TRUE(control->IsRulesUpdateDue());

  control->DoWork();  // and again at the next tick
  control->WaitForRulesUpdates();
  EXPECT_EQ(testing::CountOf(Messages(mlWarning), warning), 2);
}

TEST_F(RulesUpdate, AToolRunByHandMakesTheRunWaitForItAndSkipItsOwnUpdate) {
  folder.WriteServiceConfig({{"AutoUpdateRules", "True"}});
  folder.SetUpdateMode("hang");
  TProcess byHand((folder.UpdateTool()).string(), "");
  byHand.SetUseShellExecute(false);
  ASSERT_TRUE(byHand.Start());
  ASSERT_TRUE(WaitUntil([&] { return folder.UpdateRuns() == 1; }));
  folder.SetUpdateMode("exit 0");  // what the service's own run would do

  std::atomic<bool> done{false};
  std::thread run([&] {
    control->UpdateRules();
    done = true;
  });
  // Each look at the other run is one 1 s pause of the program's clock.
  const bool waited = WaitUntil([&] { return OneSecondPauses() >= 3; });
  EXPECT_FALSE(done.load());
  byHand.Terminate();
  const bool ended = WaitUntil([&] { return done.load(); });
  run.join();
  ASSERT_TRUE(waited);
  ASSERT_TRUE(ended);
  EXPECT_EQ(folder.UpdateRuns(), 1);
  EXPECT_EQ(control->LastRulesUpdate().Value, 0);
}

TEST_F(RulesUpdate, AHangingToolKeepsNoTickWaitingAndTheStopEndsIt) {
  TickWithUpdateDue("hang");
  ASSERT_TRUE(WaitUntil([&] { return folder.UpdateRuns() == 1; }));
  const TProcessId update = TProcess::GetPID((folder.UpdateTool()).string());
  ASSERT_NE(update, cNoProcess);
  const TProcessId old = control->GetSpamd().Pid();
  ASSERT_EQ(TProcess::Terminate(old), 0u);

  std::atomic<bool> ticked{false};
  std::thread tick([&] {
    control->DoWork();
    ticked = true;
  });
  const bool notHeldUp = WaitUntil([&] { return ticked.load(); });
  if (!notHeldUp) TProcess::Terminate(update);  // frees the tick, so that the failure is reported
  tick.join();
  ASSERT_TRUE(notHeldUp);
  EXPECT_THAT(Messages(mlWarning), HasSubstr("was terminated unexpectedly. PID: " + std::to_string(old)));
  EXPECT_TRUE(folder.DaemonAnswers());

  control->Stop();
  EXPECT_FALSE(TProcess::IsRunning(update));
  // The run that waited for the tool knows that the stop ended it: no report of an update, even
  // though on Windows the ended tool's exit code is one it could have given itself.
  control->WaitForRulesUpdates();
  EXPECT_THAT(Messages(mlInformation), Not(HasSubstr("rules update")));
  EXPECT_THAT(Messages(mlWarning), Not(HasSubstr("rules update")));
}

// The updater on its own, with a host that only counts what it is asked, against the fake update
// tool of the service folder.
class TCountingHost final : public IRulesUpdateHost {
 public:
  explicit TCountingHost(const ServiceFolder& pFolder) : fFolder(pFolder) {}
  std::atomic<bool> stopping{false};
  int published = 0;
  int newRules = 0;
  bool Stopping() override { return stopping; }
  TQelvarOptions& Options() override { return *options; }
  TQelvarOptions* ExistingOptions() override { return options.get(); }
  std::string DaemonRulesFolder() override { return (fFolder.AppData() / "sa-rules").string(); }
  void PublishState() override { ++published; }
  void SaveOptions() override {}
  void NewRulesArrived() override { ++newRules; }
  TOptionsPtr<TQelvarOptions> options = CreateServiceOptions();

 private:
  const ServiceFolder& fFolder;
};

class RulesUpdaterOnItsOwn : public ::testing::Test {
 protected:
  ServiceFolder folder;
  testing::FakeClock clock;
  std::recursive_mutex guard;
  TServiceStatePublisher state{clock, [](std::string_view) {}};
  TCountingHost host{folder};
  TRulesUpdater updater{host, guard, state, clock};
};

TEST(RulesUpdateResult, FollowsTheToolsExitCode) {
  const std::pair<std::uint32_t, TRulesUpdateResult> cases[] = {
      {0, TRulesUpdateResult::urNewRules},      {1, TRulesUpdateResult::urNoNewRules},
      {4, TRulesUpdateResult::urChannelFailed}, {2, TRulesUpdateResult::urFailed},
      {3, TRulesUpdateResult::urFailed},        {255, TRulesUpdateResult::urFailed},
  };
  for (const auto& [code, result] : cases) EXPECT_EQ(RulesUpdateResultOf(code), result) << code;
}

TEST_F(RulesUpdaterOnItsOwn, IsDueAtOnceThenOneIntervalAfterTheLastRunBegan) {
  host.options->AutoUpdateRules = true;
  host.options->SaUpdateIntervalInDays = 3;
  EXPECT_TRUE(updater.Due(*host.options));
  folder.SetUpdateMode("exit 0");
  updater.Run();
  ASSERT_EQ(folder.UpdateRuns(), 1);
  EXPECT_EQ(host.newRules, 1);
  EXPECT_EQ(state.State().lastRulesUpdateResult, "new_rules");
  EXPECT_EQ(host.published, 2);  // its beginning and its end
  EXPECT_FALSE(updater.Due(*host.options));
  clock.Advance(72h - 1ms);
  EXPECT_FALSE(updater.Due(*host.options));
  clock.Advance(1ms);
  EXPECT_TRUE(updater.Due(*host.options));
  host.options->AutoUpdateRules = false;
  EXPECT_FALSE(updater.Due(*host.options));
}

TEST_F(RulesUpdaterOnItsOwn, OneRunAtATimeAndTheStopEndsItWithoutAResultOfItsOwn) {
  folder.SetUpdateMode("hang");
  updater.Queue();
  ASSERT_TRUE(WaitUntil([&] { return folder.UpdateRuns() == 1; }));
  updater.Queue();
  updater.Queue();
  EXPECT_FALSE(updater.WaitForRuns(0ms));
  host.stopping = true;
  EXPECT_TRUE(updater.WaitForRuns(60s));
  EXPECT_EQ(folder.UpdateRuns(), 1);
  EXPECT_TRUE(state.RulesUpdateRunning());  // the stop writes what became of it
  updater.EndedByStop();
  EXPECT_EQ(state.State().lastRulesUpdateResult, "ended_by_stop");
  EXPECT_EQ(host.newRules, 0);
}

}  // namespace
}  // namespace qelvar
