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
  // The same for the process with that ID and every process below it; std::nullopt when it
  // is not running.
  virtual std::optional<platform::TProcessCpuSample> ReadProcessTree(platform::TProcessId pRoot) = 0;
  // Idle time of all processors and a time stamp; std::nullopt when they cannot be read.
  virtual std::optional<platform::TSystemTimes> ReadSystem() = 0;
  virtual unsigned LogicalProcessors() = 0;
};

// The system's counters. Lives for the whole program.
ICpuCounters& SystemCpuCounters();

// Processor usage of one process, by its bare executable name or by its ID, in percent of all
// processors together, averaged over the time since the previous call. Keeps one previous
// sample, so one object serves one process. Used by one thread at a time.
class TCpuUsage {
 public:
  // The counters must outlive the object.
  explicit TCpuUsage(ICpuCounters& pCounters = SystemCpuCounters()) : fCounters(pCounters) {}

  // The first call takes a second sample after 101 ms (through the program's clock). A
  // process that is missing counts as zero processor time; a restarted process makes the
  // figure negative once. Never raises.
  double GetCpuUsage(const std::string& pProcessName);
  // The same for the process pRoot and every process below it. A reading of another process
  // than the previous call's, or after a reading that found none, starts afresh as the first
  // call does: a daemon that was replaced is never measured against its predecessor's total.
  double GetCpuUsage(platform::TProcessId pRoot);
  // The processor time of the latest reading, in 100-ns units; std::nullopt when the latest
  // reading found no process.
  std::optional<std::int64_t> ProcessorTime() const { return fProcessorTime; }

 private:
  // The figure between the previous sample and this one, which becomes the previous one.
  double Difference(std::int64_t pValue, std::int64_t pTime);

  ICpuCounters& fCounters;
  std::optional<std::int64_t> fProcessorTime;
  platform::TProcessId fRoot = platform::cNoProcess;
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
