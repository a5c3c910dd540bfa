#include "system/CpuUsage.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

#include "platform/Clock.h"

namespace qelvar {
namespace {

// A process's readings are stamped with the program's clock (steady, like the system's stamp),
// so that the time between two readings is the time the program's waits and ticks see; tests
// set it with the injected clock.
std::optional<platform::TProcessCpuSample> StampedByProgramClock(std::optional<platform::TProcessCpuSample> pSample) {
  if (pSample) pSample->timeStamp100ns = static_cast<std::int64_t>(platform::Clock().TickCount()) * 10'000;
  return pSample;
}

class TSystemCpuCounters final : public ICpuCounters {
 public:
  std::optional<platform::TProcessCpuSample> ReadProcess(std::string_view pName) override {
    return StampedByProgramClock(platform::ReadProcessTreeCpuTime(pName));
  }
  std::optional<platform::TProcessCpuSample> ReadProcessTree(platform::TProcessId pRoot) override {
    return StampedByProgramClock(platform::ReadProcessTreeCpuTime(pRoot));
  }
  std::optional<platform::TSystemTimes> ReadSystem() override { return platform::ReadSystemTimes(); }
  unsigned LogicalProcessors() override { return platform::LogicalProcessors(); }
};

// Time stamp for a reading of a process that does not exist: the figure still needs one.
std::int64_t Now100ns() { return static_cast<std::int64_t>(platform::Clock().TickCount()) * 10'000; }

}  // namespace

ICpuCounters& SystemCpuCounters() {
  static TSystemCpuCounters counters;
  return counters;
}

int WholePercent(double pValue) {
  double rounded = std::nearbyint(pValue);  // the default rounding mode sends halves to even
  return rounded < 0 || std::isnan(rounded) ? 0 : static_cast<int>(rounded);
}

double TCpuUsage::GetCpuUsage(const std::string& pProcessName) {
  auto sample = fCounters.ReadProcess(pProcessName);
  const std::int64_t value = sample ? sample->cpuTime100ns : 0;
  const std::int64_t time = sample ? sample->timeStamp100ns : Now100ns();
  fProcessorTime = sample ? std::optional(value) : std::nullopt;
  if (m_bFirstTime) {
    m_lnOldValue = value;
    m_OldPerfTime100nSec = time;
    m_bFirstTime = false;
    platform::Clock().Sleep(std::chrono::milliseconds(101));
    return GetCpuUsage(pProcessName);
  }
  return Difference(value, time);
}

double TCpuUsage::GetCpuUsage(platform::TProcessId pRoot) {
  auto sample = fCounters.ReadProcessTree(pRoot);
  fProcessorTime = sample ? std::optional(sample->cpuTime100ns) : std::nullopt;
  if (!sample) {
    m_bFirstTime = true;
    return 0;
  }
  if (m_bFirstTime || fRoot != pRoot) {
    fRoot = pRoot;
    m_lnOldValue = sample->cpuTime100ns;
    m_OldPerfTime100nSec = sample->timeStamp100ns;
    m_bFirstTime = false;
    platform::Clock().Sleep(std::chrono::milliseconds(101));
    return GetCpuUsage(pRoot);
  }
  return Difference(sample->cpuTime100ns, sample->timeStamp100ns);
}

double TCpuUsage::Difference(std::int64_t pValue, std::int64_t pTime) {
  const std::int64_t elapsed = pTime - m_OldPerfTime100nSec;
  if (elapsed == 0) return 0;
  const std::int64_t previous = m_lnOldValue;
  m_lnOldValue = pValue;
  m_OldPerfTime100nSec = pTime;
  return static_cast<double>(pValue - previous) / static_cast<double>(elapsed) * 100.0 /
         static_cast<double>(fCounters.LogicalProcessors());
}

int GetProcessCpuUsage(const std::string& pProcessName) {
  static std::mutex lock;
  static std::unique_ptr<TCpuUsage> shared;
  std::lock_guard guard(lock);
  if (!shared) shared = std::make_unique<TCpuUsage>();
  return WholePercent(shared->GetCpuUsage(pProcessName));
}

}  // namespace qelvar
