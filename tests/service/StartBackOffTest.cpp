// When the next daemon start may follow faults, driven by moments alone.

#include "service/StartBackOff.h"

#include <gtest/gtest.h>

namespace qelvar {
namespace {

using namespace std::chrono_literals;

TEST(StartBackOff, PausesDoubleFromTheSecondFaultUpToFiveMinutes) {
  const struct {
    int faults;
    std::chrono::milliseconds pause;
  } cases[] = {{0, 0ms}, {1, 0ms}, {2, 10s}, {3, 20s}, {4, 40s}, {5, 80s}, {6, 160s}, {7, 300s}, {8, 300s}, {100, 300s}};
  for (const auto& c : cases) EXPECT_EQ(TStartBackOff::PauseAfter(c.faults), c.pause) << c.faults;
}

TEST(StartBackOff, FailedStartsWaitTheirTurn) {
  TStartBackOff backOff;
  EXPECT_TRUE(backOff.MayStart(0));
  EXPECT_EQ(backOff.StartFailed(1000), 0ms);  // the next tick tries again
  EXPECT_TRUE(backOff.MayStart(1000));
  EXPECT_EQ(backOff.StartFailed(6000), 10s);
  EXPECT_FALSE(backOff.MayStart(15'999));
  EXPECT_TRUE(backOff.MayStart(16'000));
}

TEST(StartBackOff, ADaemonThatEndsSoonAfterItsStartCountsAsAFault) {
  const struct {
    const char* what;
    std::chrono::milliseconds ran;  // from its start to its end
    int faultsBefore;               // failed starts before the one that worked
    std::chrono::milliseconds pause;
  } cases[] = {
      {"first end of a daemon that ran a while", 10min, 0, 0ms},
      {"first end, after a short run", 1min, 0, 0ms},
      {"a short run after failed starts", 1min, 3, 40s},
      {"a long run after failed starts", TStartBackOff::kSettled, 3, 0ms},
  };
  for (const auto& c : cases) {
    TStartBackOff backOff;
    std::uint64_t now = 0;
    for (int fault = 0; fault < c.faultsBefore; ++fault) now += 1000 + backOff.StartFailed(now).count();
    backOff.Started(now);
    EXPECT_TRUE(backOff.MayStart(now)) << c.what;
    // The supervision sees it running at every tick, up to its end.
    for (std::uint64_t tick = now; tick < now + static_cast<std::uint64_t>(c.ran.count()); tick += 5000) backOff.Running(tick);
    EXPECT_EQ(backOff.Ended(now + static_cast<std::uint64_t>(c.ran.count())), c.pause) << c.what;
  }
}

}  // namespace
}  // namespace qelvar
