/*
 * Measures how much processor time a process tree uses, as a percentage of all processors
 * together. A TCpuUsage keeps the previous sample's processor time and time stamp. Each call reads
 * a new sample through ICpuCounters and divides the growth in processor time by the elapsed time
 * and the processor count. GetProcessCpuUsage shares one lazily made meter behind a mutex and
 * rounds its figure.
 */
#include "spamd/CpuUsage.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

#include "platform/Clock.h"

namespace qelvar {
namespace {

class TSystemCpuCounters final : public ICpuCounters {
 public:
  std::optional<platform::TProcessCpuSample> ReadProcess(std::string_view pName) override {
    return platform::ReadProcessTreeCpuTime(pName);
  }
  std::optional<platform::TSystemTimes> ReadSystem() override { return platform::ReadSystemTimes(); }
  unsigned LogicalProcessors() override { return platform::LogicalProcessors(); }
};

// Time stamp for a reading of a process that does not exist: the figure still needs one.
std::int64_t Now100ns() {
  // Gives the same 100 ns unit as the counters' own time stamps.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         100;
}

}  // namespace

ICpuCounters& SystemCpuCounters() {
  static TSystemCpuCounters counters;
  return counters;
}

int WholePercent(double pValue) {
  double rounded = std::nearbyint(pValue);  // the default rounding mode sends halves to even
  // Negative or NaN results give 0; for example 2.5 gives 2 and 3.5 gives 4.
  return rounded < 0 || std::isnan(rounded) ? 0 : static_cast<int>(rounded);
}

double TCpuUsage::GetCpuUsage(const std::string& pProcessName) {
  auto sample = fCounters.ReadProcess(pProcessName);
  const std::int64_t value = sample ? sample->cpuTime100ns : 0;
  const std::int64_t time = sample ? sample->timeStamp100ns : Now100ns();
  if (m_bFirstTime) {
    m_lnOldValue = value;
    m_OldPerfTime100nSec = time;
    m_bFirstTime = false;
    // The first call only records a baseline; the recursion finds m_bFirstTime false and computes
    // a real figure.
    platform::Clock().Sleep(std::chrono::milliseconds(101));
    return GetCpuUsage(pProcessName);
  }
  const std::int64_t elapsed = time - m_OldPerfTime100nSec;
  // Equal time stamps would divide by zero; the old sample is kept.
  if (elapsed == 0) return 0;
  const std::int64_t previous = m_lnOldValue;
  m_lnOldValue = value;
  m_OldPerfTime100nSec = time;
  // For example, 2,000,000 units over 10,000,000 elapsed on 4 processors gives 0.2 × 100 / 4 = 5.
  return static_cast<double>(value - previous) / static_cast<double>(elapsed) * 100.0 /
         static_cast<double>(fCounters.LogicalProcessors());
}

int GetProcessCpuUsage(const std::string& pProcessName) {
  static std::mutex lock;
  static std::unique_ptr<TCpuUsage> shared;
  std::lock_guard guard(lock);
  // Made on first use; every later name shares this meter's previous sample.
  if (!shared) shared = std::make_unique<TCpuUsage>();
  return WholePercent(shared->GetCpuUsage(pProcessName));
}

}  // namespace qelvar
