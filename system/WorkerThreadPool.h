#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "system/CpuUsage.h"
#include "platform/Clock.h"

namespace qelvar {

// The processor usage of the whole system in whole percent (halves to even, 0 when negative),
// from the counters given: measured again at most once per 200 ms of the clock given, else the
// figure of the last measurement. The first figure takes two readings around a pause of 101 ms
// (on that clock), since two readings back to back report a fully busy machine. Counters and
// clock must outlive the object. Safe for concurrent use.
class TSystemCpuUsage {
 public:
  TSystemCpuUsage(ICpuCounters& pCounters, platform::IClock& pClock) : fCounters(pCounters), fClock(pClock) {}
  int Percent();

 private:
  double Calculate();

  ICpuCounters& fCounters;
  platform::IClock& fClock;
  std::mutex fLock;
  std::uint64_t fLastRefresh = 0;
  bool fRefreshed = false;
  double fCached = 0;
  bool fSampled = false;
  std::int64_t fPreviousIdle = 0;
  std::int64_t fPreviousTime = 0;
};

// A small pool of background threads to which work items are handed without waiting, and the
// home of the system-wide processor figure.
//
// Run may be called from any thread. An item that raises is reported through the message
// manager and ends only itself: the pool and its threads carry on. Destroying the pool waits
// for every item handed over, running or queued, without a limit: a process that must end while
// an item may still run (the service after a stop that gave up on a rules update) ends without
// destroying it (TQelvarControl::EndProcessAtOnce).
class TWorkerThreadPool {
 public:
  explicit TWorkerThreadPool(std::size_t pThreadCount = 2);
  ~TWorkerThreadPool();
  TWorkerThreadPool(const TWorkerThreadPool&) = delete;
  TWorkerThreadPool& operator=(const TWorkerThreadPool&) = delete;

  // Hands one item to the pool and returns at once.
  void Run(std::function<void()> pWorkItem);

  // The process-wide pool, created on first use.
  static TWorkerThreadPool& Shared();

  // Processor usage of the whole system (TSystemCpuUsage) from the process-wide counters and
  // clock. Process-wide state; any thread.
  static int GetCPUUsage();
  // Replaces the counters behind GetCPUUsage and forgets its samples; nullptr restores the
  // system's counters. For tests; the counters must outlive their use.
  static void SetCpuCounters(ICpuCounters* pCounters);

 private:
  void WorkerLoop();

  std::mutex fLock;
  std::condition_variable fWake;
  std::deque<std::function<void()>> fQueue;
  bool fStopping = false;
  std::vector<std::thread> fThreads;
};

}  // namespace qelvar
