#include "platform/ProcStat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace qelvar::platform {
namespace {

constexpr std::int64_t cSecond = 10'000'000;  // in 100-ns units

TEST(ProcStat, SystemTimesAreInTheUnitsTheProcessorFigureNeeds) {
  // The figure is 100 less the idle share of all processors; it is clamped, so a wrong column
  // or unit of the counters would hide behind 0 or 100. The counters themselves cannot hide:
  // over a stretch of real time, the idle time of all processors together neither falls nor
  // outgrows the processors' count times that time (one tick of the counters either way).
  const auto before = std::chrono::steady_clock::now();
  const auto first = ReadSystemTimes();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto second = ReadSystemTimes();
  const auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(first && second);
  const std::int64_t elapsed = second->time100ns - first->time100ns;
  EXPECT_GE(elapsed, 500 * cSecond / 1000);
  EXPECT_LE(elapsed, std::chrono::duration_cast<std::chrono::nanoseconds>(after - before).count() / 100);
  const std::int64_t processors = LogicalProcessors();
  const std::int64_t tick = cSecond / 100;
  const std::int64_t idle = second->idle100ns - first->idle100ns;
  EXPECT_GE(idle, -processors * tick);
  EXPECT_LE(idle, processors * (elapsed + tick));
}

}  // namespace
}  // namespace qelvar::platform
