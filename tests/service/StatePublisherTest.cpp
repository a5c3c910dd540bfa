// The state publisher on its own: the phase a service status means, what a run of the update
// tool leaves in the state, and what a publish writes and shows, in an application-data folder
// of the test's own.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/FakeClock.h"
#include "common/TempDir.h"
#include "options/PathConfig.h"
#include "platform/Environment.h"
#include "service/StatePublisher.h"

namespace qelvar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(StatePublisher, ThePhaseFollowsTheStatusAndAStopAskedForWhileRunning) {
  const struct {
    TServicePhase status;
    bool stopping;
    const char* phase;
  } cases[] = {
      {csStartPending, false, "starting"}, {csStartPending, true, "starting"}, {csRunning, false, "running"},
      {csRunning, true, "stopping"},       {csStopPending, true, "stopping"},  {csStopped, true, "stopped"},
  };
  for (const auto& c : cases) EXPECT_EQ(PhaseOf(c.status, c.stopping), c.phase) << c.status << c.stopping;
}

TEST(StatePublisher, OnlyARunThatGotOrLookedForRulesCountsAsSuccessfulFromItsBeginning) {
  testing::FakeClock clock;
  const struct {
    TRulesUpdateResult result;
    const char* word;
    bool successful;
  } cases[] = {
      {TRulesUpdateResult::urNewRules, "new_rules", true},
      {TRulesUpdateResult::urNoNewRules, "no_new_rules", true},
      {TRulesUpdateResult::urChannelFailed, "channel_failed", false},
      {TRulesUpdateResult::urFailed, "failed", false},
      {TRulesUpdateResult::urToolMissing, "tool_missing", false},
      {TRulesUpdateResult::urEndedByStop, "ended_by_stop", false},
  };
  for (const auto& c : cases) {
    TServiceStatePublisher state(clock, [](std::string_view) {});
    state.RulesUpdateBegan();
    const std::int64_t began = state.State().lastRulesUpdate;
    EXPECT_TRUE(state.RulesUpdateRunning()) << c.word;
    EXPECT_EQ(state.State().lastRulesUpdateResult, "running");
    clock.Advance(10min);
    state.RulesUpdateEnded(c.result);
    EXPECT_FALSE(state.RulesUpdateRunning()) << c.word;
    EXPECT_EQ(state.State().lastRulesUpdateResult, c.word);
    EXPECT_EQ(state.State().lastSuccessfulRulesUpdate, c.successful ? began : 0) << c.word;
  }
}

// An application-data folder of the test's own, for the state file.
class PublishedState : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetEnvironmentVariable("QELVAR_COMMON_APPDATA", root.Path().string());
    ResetAppDataPath();
    fs::create_directories(GetAppDataPath());
  }
  void TearDown() override {
    platform::SetEnvironmentVariable("QELVAR_COMMON_APPDATA", "");
    ResetAppDataPath();
  }
  std::optional<TServiceActivity> File() const {
    return ParseServiceActivity(testing::ReadFile(fs::path(GetAppDataPath()) / kServiceStateFileName));
  }

  testing::TempDir root;
  testing::FakeClock clock;
  std::vector<std::string> shown;
  TServiceStatePublisher state{clock, [this](std::string_view pLine) { shown.emplace_back(pLine); }};
};

TEST_F(PublishedState, TheStatusLineIsShownOnlyWhileRunningAndWithoutADaemonNoDaemonTimesAreKept) {
  const auto options = TZelGlobalOptions::Create<TQelvarOptions>({sbdNever, true, root.File("Service.config"), 0, false});
  options->SaUpdateIntervalInDays = 5;
  state.DaemonStarted(60min);  // an event of a daemon that is gone by the publish
  for (const char* phase : {"starting", "running", "stopping", "stopped"})
    state.Publish({phase, nullptr, options.get(), true});
  EXPECT_EQ(shown.size(), 1u);
  const std::optional<TServiceActivity> written = File();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->phase, "stopped");
  EXPECT_EQ(written->daemonPid, cNoProcess);
  EXPECT_EQ(written->daemonSince, 0);
  EXPECT_EQ(written->nextRestart, 0);
  EXPECT_EQ(written->rulesUpdateIntervalDays, 5);
  EXPECT_TRUE(written->localTestsOnly);
  EXPECT_EQ(written->serviceSince, std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count());
}

TEST_F(PublishedState, ANewRunKeepsOnlyTheLastSuccessfulRulesUpdateOfTheFileItFinds) {
  state.RulesUpdateBegan();
  state.RulesUpdateEnded(TRulesUpdateResult::urNoNewRules);
  state.Publish({"running", nullptr, nullptr, false});
  const std::int64_t successful = state.State().lastSuccessfulRulesUpdate;
  ASSERT_GT(successful, 0);

  clock.Advance(24h);
  state.Reset();
  EXPECT_EQ(state.State().lastSuccessfulRulesUpdate, 0);
  state.Publish({"starting", nullptr, nullptr, false});
  EXPECT_EQ(state.State().lastSuccessfulRulesUpdate, successful);
  EXPECT_EQ(state.State().lastRulesUpdate, 0);
  EXPECT_EQ(state.State().lastRulesUpdateResult, "");
}

// What the statistics count of the supervision: starts by cause with their marks for a week,
// failed attempts, update runs by result; the state file carries the last hour's starts for
// --status, and drops a start once the hour has passed; a new run counts afresh.
TEST_F(PublishedState, TheSupervisionIsCountedAndTheLastHoursStartsAreWritten) {
  state.DaemonStarted(60min, "first_start");
  clock.Advance(2h);
  state.DaemonStarted(60min, "died");
  state.DaemonStartFailed("no_rules");
  state.DaemonStartFailed("no_rules");
  for (const TRulesUpdateResult result : {TRulesUpdateResult::urNewRules, TRulesUpdateResult::urFailed, TRulesUpdateResult::urFailed}) {
    state.RulesUpdateBegan();
    state.RulesUpdateEnded(result);
  }
  const TSupervisionCounts& counts = state.Counts();
  EXPECT_EQ(counts.daemonStarts, (std::map<std::string, std::uint64_t>{{"died", 1}, {"first_start", 1}}));
  EXPECT_EQ(counts.failedStarts, (std::map<std::string, std::uint64_t>{{"no_rules", 2}}));
  EXPECT_EQ(counts.rulesUpdates, (std::map<std::string, std::uint64_t>{{"failed", 2}, {"new_rules", 1}}));
  ASSERT_EQ(counts.starts.size(), 2u);
  EXPECT_EQ(counts.starts.back().second, "died");

  const auto now = [this] { return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count(); };
  state.Publish({"running", nullptr, nullptr, false});
  EXPECT_EQ(File()->daemonStartsLastHour, std::vector<std::int64_t>{now()});
  clock.Advance(61min);
  state.Publish({"running", nullptr, nullptr, false});
  EXPECT_EQ(File()->daemonStartsLastHour, std::vector<std::int64_t>{});

  // A week later the marks of the first starts are gone with the next start.
  clock.Advance(7 * 24h);
  state.DaemonStarted(60min, "schedule");
  ASSERT_EQ(state.Counts().starts.size(), 1u);
  EXPECT_EQ(state.Counts().starts.front().second, "schedule");
  state.Reset();
  EXPECT_TRUE(state.Counts().daemonStarts.empty());
}

TEST(StatePublisher, ATimeOfDayIsTheTickSeenFromNow) {
  testing::FakeClock clock;
  TServiceStatePublisher state(clock, [](std::string_view) {});
  EXPECT_EQ(state.TimeOfDay(std::nullopt).Value, 0);
  const std::uint64_t inAnHour = clock.TickCount() + 3'600'000;
  const TDateTime now = TDateTime::FromTimePoint(clock.Now());
  EXPECT_NEAR(state.TimeOfDay(inAnHour).Value - now.Value, 60 * kOneMinute, kOneSecond / 1000);
  clock.ShiftTimeOfDay(-48h);  // the time of day set back: the moment comes as the ticks say
  EXPECT_NEAR(state.TimeOfDay(inAnHour).Value - now.Value, 60 * kOneMinute - 2.0, kOneSecond / 1000);
}

}  // namespace
}  // namespace qelvar
