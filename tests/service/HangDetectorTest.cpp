// The hang decision driven by readings alone, one tick at a time (a tick every 5 s).

#include "service/HangDetector.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qelvar {
namespace {

using namespace std::chrono_literals;

constexpr platform::TProcessId kDaemon = 4711;

// One tick: the daemon's processor time then (ms), and whether a PING that is due gets an answer.
struct TTick {
  long long cpu;
  bool answers;
};

// Runs the ticks 5 s apart through one detector's answer watch; the ticks at which a PING was
// sent, and the first at which the daemon counts as hung (-1: never).
struct TRun {
  std::vector<int> pings;
  int hungAt = -1;
};
TRun Drive(const std::vector<TTick>& pTicks, std::chrono::milliseconds pWindow = 60s) {
  THangDetector detector;
  TRun run;
  for (std::size_t i = 0; i < pTicks.size(); ++i) {
    const std::uint64_t now = 1'000'000 + i * 5000;
    const auto ping = [&] {
      run.pings.push_back(static_cast<int>(i));
      return pTicks[i].answers;
    };
    const bool hung = detector.Watch(kDaemon, now, ping, std::chrono::milliseconds(pTicks[i].cpu), pWindow);
    if (run.hungAt < 0 && hung) run.hungAt = static_cast<int>(i);
  }
  return run;
}

std::vector<TTick> Ticks(int pCount, bool pAnswers, long long pCpuPerTick = 0, long long pCpuStart = 0) {
  std::vector<TTick> ticks;
  for (int i = 0; i < pCount; ++i) ticks.push_back({pCpuStart + i * pCpuPerTick, pAnswers});
  return ticks;
}

std::vector<TTick> operator+(std::vector<TTick> pA, const std::vector<TTick>& pB) {
  pA.insert(pA.end(), pB.begin(), pB.end());
  return pA;
}

TEST(HangDetector, AnAnsweringDaemonIsAskedEveryThirtySecondsAndNeverHung) {
  const TRun run = Drive(Ticks(13, true));  // a minute of ticks
  EXPECT_EQ(run.pings, (std::vector<int>{0, 6, 12}));
  EXPECT_EQ(run.hungAt, -1);
}

TEST(HangDetector, HungOnlyAfterAWholeSilentIdleWindow) {
  const struct {
    const char* what;
    std::vector<TTick> ticks;
    std::chrono::milliseconds window;
    int hungAt;
  } cases[] = {
      // Silent and idle from the second tick: the PING is due again at tick 6, and goes
      // unanswered; hung once a whole window has passed since then, at tick 18.
      {"idle", Ticks(1, true) + Ticks(20, false), 60s, 18},
      // Silent, but working: 100 ms of processor time a tick is 1.2 s a window.
      {"working", Ticks(1, true) + Ticks(20, false, 100), 60s, -1},
      // Working for a while, then idle: hung once the last window holds less than 500 ms of work
      // (ticks 7 to 10 worked 100 ms each).
      {"worked, then idle", Ticks(1, true) + Ticks(10, false, 100) + Ticks(20, false, 0, 1000), 60s, 19},
      // Answering again in between (tick 9) starts afresh: unanswered from tick 15 on.
      {"answered again", Ticks(1, true) + Ticks(8, false) + Ticks(1, true) + Ticks(20, false), 60s, 27},
      // A shorter window from the settings.
      {"window of 30 s", Ticks(1, true) + Ticks(20, false), 30s, 12},
  };
  for (const auto& c : cases) EXPECT_EQ(Drive(c.ticks, c.window).hungAt, c.hungAt) << c.what;
}

TEST(HangDetector, ASilentDaemonIsAskedAtEveryTick) {
  const TRun run = Drive(Ticks(1, true) + Ticks(8, false));
  // Due again 30 s after the answer; from then on at every tick until it answers.
  EXPECT_EQ(run.pings, (std::vector<int>{0, 6, 7, 8}));
}

TEST(HangDetector, ANewDaemonStartsAfresh) {
  THangDetector detector;
  detector.Record(kDaemon, 0, false, 0ms);
  EXPECT_TRUE(detector.PingDue(kDaemon + 1, 1000));  // another daemon: asked at once
  detector.Record(kDaemon + 1, 1000, std::nullopt, 0ms);
  EXPECT_EQ(detector.LastAnswer(), 1000u);  // it answered its start a moment ago
}

TEST(HangDetector, OnlyADaemonWhoseProcessesAreAllStoppedIsStopped) {
  const struct {
    int processes, stopped;
    bool expected;
  } cases[] = {{5, 5, true}, {1, 1, true}, {5, 4, false}, {5, 0, false}, {0, 0, false}};
  for (const auto& c : cases)
    EXPECT_EQ(THangDetector::Stopped(c.processes, c.stopped), c.expected) << c.processes << "/" << c.stopped;
}

}  // namespace
}  // namespace qelvar
