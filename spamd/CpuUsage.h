#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ProcStat.h"

namespace qelvar {

// Where the processor figures come from: the system's counters in production, chosen
// values in tests. Implementations may be called from any thread.
class ICpuCounters {
 public:
  virtual ~ICpuCounters() = default;
  // Processor time of the first process of that name and its descendants, with a time
  // stamp; std::nullopt when there is no such process.
  virtual std::optional<platform::TProcessCpuSample> ReadProcess(std::string_view pName) = 0;
  // Idle time of all processors and a time stamp; std::nullopt when they cannot be read.
  virtual std::optional<platform::TSystemTimes> ReadSystem() = 0;
  virtual unsigned LogicalProcessors() = 0;
};

// The system's counters. Lives for the whole program.
ICpuCounters& SystemCpuCounters();

// Processor usage of one process, by its bare executable name, in percent of all processors
// together, averaged over the time since the previous call. Keeps one previous sample, so
// one object serves one process name. Used by one thread at a time.
class TCpuUsage {
 public:
  // The counters must outlive the object.
  explicit TCpuUsage(ICpuCounters& pCounters = SystemCpuCounters()) : fCounters(pCounters) {}

  // The first call takes a second sample after 101 ms (through the program's clock). A
  // process that is missing counts as zero processor time; a restarted process makes the
  // figure negative once. Never raises.
  double GetCpuUsage(const std::string& pProcessName);

 private:
  ICpuCounters& fCounters;
  bool m_bFirstTime = true;
  std::int64_t m_lnOldValue = 0;
  std::int64_t m_OldPerfTime100nSec = 0;
};

// The shared meter's figure for the process, rounded to whole percent (halves to even),
// 0 when negative. Process-wide; meant for one name ("spamd").
int GetProcessCpuUsage(const std::string& pProcessName);

// Nearest whole number, halves to the even neighbour; negative values give 0.
int WholePercent(double pValue);

}  // namespace qelvar
