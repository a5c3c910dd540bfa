#include "system/CpuUsage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "Helper.h"
#include "common/FakeClock.h"
#include "common/TempDir.h"
#include "system/Process.h"
#include "system/WorkerThreadPool.h"

namespace qelvar {
namespace {

constexpr std::int64_t cSecond = 10'000'000;  // in 100-ns units

// Counters that hand out prepared readings in order and count how often they were read.
class TScriptedCounters final : public ICpuCounters {
 public:
  explicit TScriptedCounters(unsigned pProcessors) : fProcessors(pProcessors) {}
  std::deque<std::optional<platform::TProcessCpuSample>> process;
  std::deque<std::optional<platform::TSystemTimes>> system;
  int systemReads = 0;

  std::optional<platform::TProcessCpuSample> ReadProcess(std::string_view) override { return Next(process); }
  // The next reading, as that process's (none when the test gave another process's).
  std::optional<platform::TProcessCpuSample> ReadProcessTree(platform::TProcessId pRoot) override {
    auto sample = Next(process);
    return sample && sample->pid == pRoot ? sample : std::nullopt;
  }
  std::optional<platform::TSystemTimes> ReadSystem() override {
    ++systemReads;
    return Next(system);
  }
  unsigned LogicalProcessors() override { return fProcessors; }

 private:
  template <typename T>
  static T Next(std::deque<T>& pQueue) {
    if (pQueue.empty()) return T{};
    T value = pQueue.front();
    pQueue.pop_front();
    return value;
  }
  unsigned fProcessors;
};

platform::TProcessCpuSample Sample(std::int64_t pCpu, std::int64_t pTime, TProcessId pPid = 100) {
  return {pPid, pCpu, pTime};
}

TEST(CpuUsage, FirstCallMeasuresOverAShortPause) {
  testing::FakeClock clock;
  TScriptedCounters counters(2);
  counters.process = {Sample(0, 0), Sample(cSecond / 20, cSecond / 10)};  // 50 ms in 100 ms
  TCpuUsage meter(counters);
  EXPECT_DOUBLE_EQ(meter.GetCpuUsage("spamd"), 25.0);
  EXPECT_EQ(clock.SleptMilliseconds(), 101u);
}

TEST(CpuUsage, FormulaAcrossSamples) {
  testing::FakeClock clock;
  TScriptedCounters counters(4);
  counters.process = {Sample(0, 0), Sample(0, cSecond),
                      Sample(2 * cSecond, 11 * cSecond),  // 2 s in 10 s on 4 processors
                      Sample(2 * cSecond, 11 * cSecond),  // same time stamp: 0, older sample kept
                      Sample(4 * cSecond, 21 * cSecond),  // so this compares with the 11 s one
                      Sample(cSecond / 10, 22 * cSecond)};  // restarted daemon: negative once
  TCpuUsage meter(counters);
  EXPECT_DOUBLE_EQ(meter.GetCpuUsage("spamd"), 0.0);
  EXPECT_DOUBLE_EQ(meter.GetCpuUsage("spamd"), 5.0);
  EXPECT_DOUBLE_EQ(meter.GetCpuUsage("spamd"), 0.0);
  EXPECT_DOUBLE_EQ(meter.GetCpuUsage("spamd"), 5.0);
  EXPECT_LT(meter.GetCpuUsage("spamd"), 0.0);
}

TEST(CpuUsage, ByProcessIdAReplacedProcessIsMeasuredAfreshNeverAgainstItsPredecessor) {
  testing::FakeClock clock;
  TScriptedCounters counters(1);
  counters.process = {Sample(0, 0), Sample(cSecond / 10, cSecond / 10),   // first reading: 101 ms apart
                      Sample(60 * cSecond, 61 * cSecond),                 // a busy minute
                      Sample(cSecond / 100, 62 * cSecond, 200),           // its successor, fresh
                      Sample(cSecond / 20, 62 * cSecond + cSecond / 10, 200),
                      std::nullopt,                                       // gone
                      Sample(0, 70 * cSecond, 200), Sample(cSecond / 10, 70 * cSecond + cSecond / 10, 200)};
  TCpuUsage meter(counters);
  EXPECT_DOUBLE_EQ(meter.GetCpuUsage(TProcessId{100}), 100.0);
  EXPECT_NEAR(meter.GetCpuUsage(TProcessId{100}), 100.0 * (60 - 0.1) / 60.9, 1e-9);
  EXPECT_EQ(meter.ProcessorTime(), 60 * cSecond);
  // The successor's first figure covers its own first moments, with the same short pause.
  EXPECT_DOUBLE_EQ(meter.GetCpuUsage(TProcessId{200}), 40.0);
  EXPECT_EQ(clock.SleptMilliseconds(), 2 * 101u);
  EXPECT_EQ(meter.GetCpuUsage(TProcessId{200}), 0.0);
  EXPECT_EQ(meter.ProcessorTime(), std::nullopt);
  EXPECT_DOUBLE_EQ(meter.GetCpuUsage(TProcessId{200}), 100.0);  // found again: afresh
}

TEST(CpuUsage, MissingProcessGivesZero) {
  testing::FakeClock clock;
  TScriptedCounters counters(2);  // no readings at all: never a process
  TCpuUsage meter(counters);
  EXPECT_EQ(WholePercent(meter.GetCpuUsage("spamd")), 0);
  EXPECT_EQ(GetProcessCpuUsage("no-such-process-qelvar"), 0);
}

TEST(CpuUsage, WholePercentRoundsHalvesToEvenAndNeverBelowZero) {
  struct Case {
    double value;
    int expected;
  } cases[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {99.6, 100}, {-0.4, 0}, {-3, 0}, {100.5, 100}};
  for (const auto& c : cases) EXPECT_EQ(WholePercent(c.value), c.expected) << c.value;
}

class SystemCpuUsage : public ::testing::Test {
 protected:
  void TearDown() override { TWorkerThreadPool::SetCpuCounters(nullptr); }
  testing::FakeClock clock;
  TScriptedCounters counters{4};
};

TEST_F(SystemCpuUsage, FormulaAndItsEdges) {
  struct Case {
    std::int64_t idleIncrease;
    std::int64_t timeIncrease;
    int expected;
  } cases[] = {
      {4 * cSecond, cSecond, 0},    // all processors idle: 0.5 before rounding, 0 after
      {2 * cSecond, cSecond, 50},   // two of four busy
      {0, cSecond, 100},            // none idle (100.5 rounds to even)
      {cSecond, 0, 100},            // no time passed
  };
  for (const auto& c : cases) {
    TWorkerThreadPool::SetCpuCounters(&counters);
    counters.system = {platform::TSystemTimes{10 * cSecond, 10 * cSecond},
                       platform::TSystemTimes{20 * cSecond, 20 * cSecond},
                       platform::TSystemTimes{20 * cSecond + c.idleIncrease, 20 * cSecond + c.timeIncrease}};
    TWorkerThreadPool::GetCPUUsage();  // first figure: two readings around a short pause
    clock.Advance(std::chrono::milliseconds(201));
    EXPECT_EQ(TWorkerThreadPool::GetCPUUsage(), c.expected) << c.idleIncrease << "/" << c.timeIncrease;
  }
}

TEST_F(SystemCpuUsage, CachedFor200MillisecondsAndZeroWhenUnreadable) {
  TWorkerThreadPool::SetCpuCounters(&counters);
  counters.system = {platform::TSystemTimes{cSecond, cSecond}, platform::TSystemTimes{3 * cSecond, 2 * cSecond}};
  EXPECT_EQ(TWorkerThreadPool::GetCPUUsage(), 50);
  EXPECT_EQ(counters.systemReads, 2);
  clock.Advance(std::chrono::milliseconds(200));
  EXPECT_EQ(TWorkerThreadPool::GetCPUUsage(), 50);
  EXPECT_EQ(counters.systemReads, 2);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(TWorkerThreadPool::GetCPUUsage(), 0);  // the counters cannot be read: -1, shown as 0
  EXPECT_EQ(counters.systemReads, 3);
}

// Processor time of one process alone (not its children), from its own counters, in 100-ns units.
// Windows has no such counters to read beside the call under test: there it counts as nothing,
// which for a parent that only sleeps is close enough.
std::int64_t OwnCpuTime(TProcessId pPid) {
  std::ifstream file("/proc/" + std::to_string(pPid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (stat.empty()) return 0;
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  std::int64_t utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {  // field 3 is the state
    if (index == 14) utime = std::stoll(field);
    if (index == 15) stime = std::stoll(field);
  }
  return (utime + stime) * (cSecond / 100);  // the kernel counts in hundredths of a second here
}

TEST(CpuUsage, RealCountersIncludeTheWorkOfChildProcesses) {
  // The parent only sleeps; its forked child spins. The figure belongs to the parent's name.
  // However busy the machine, the spinning child gets processor time sooner or later: the
  // test waits for that (bounded), never for a share of the machine.
  testing::TempDir dir;
  const std::string program = dir.File("qlvcpu");
  std::filesystem::copy_file(testing::HelperPath(), program);
  TProcess parent(program, testing::HelperArguments("spawn-spinner"));
  ASSERT_TRUE(parent.Start());
  auto treeTime = [] {
    const auto sample = platform::ReadProcessTreeCpuTime("qlvcpu");
    return sample ? sample->cpuTime100ns : 0;
  };
  auto waitForWork = [&](std::int64_t pAbove) {
    for (int i = 0; i < 300 && treeTime() <= pAbove; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return treeTime() > pAbove;
  };

  // The tree's time is the parent's own plus what its child did.
  ASSERT_TRUE(waitForWork(OwnCpuTime(parent.ProcessID()) + cSecond / 20)) << "the child never ran";
  const auto sample = platform::ReadProcessTreeCpuTime("qlvcpu");
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->pid, parent.ProcessID());  // the parent is found by name, the child counts under it
  EXPECT_GE(sample->cpuTime100ns, OwnCpuTime(parent.ProcessID()) + cSecond / 20);

  // The meter shows work that happened between two readings, above zero. Half a second apart
  // at least, so that the counters' ticks cannot add up to more than the child could do.
  TCpuUsage meter;
  meter.GetCpuUsage("qlvcpu");
  const std::int64_t afterFirst = treeTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(waitForWork(afterFirst));
  const double usage = meter.GetCpuUsage("qlvcpu");
  EXPECT_GT(usage, 0.0);
  EXPECT_LE(usage, 100.0);
  while (TProcess::GetPID("qlvcpu") != cNoProcess) TProcess::Terminate(std::string("qlvcpu"));
}

}  // namespace
}  // namespace qelvar
