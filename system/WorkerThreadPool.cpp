/*
 * Runs queued work items on a fixed set of threads and holds the process-wide processor figure.
 * Run appends to a deque under fLock and wakes one worker. Each worker takes items in order, runs
 * them outside the lock and reports what they throw. The destructor sets fStopping and joins, and
 * a worker leaves only once the queue is empty. GetCPUUsage and SetCpuCounters share one lazily
 * built TSystemCpuUsage under its own mutex, and SetCpuCounters replaces that object whole.
 */
#include "system/WorkerThreadPool.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "messages/MessageManager.h"
#include "platform/Clock.h"

namespace qelvar {

TWorkerThreadPool::TWorkerThreadPool(std::size_t pThreadCount) {
  // A pool of zero threads would never run what Run queues, so at least one thread is started.
  if (pThreadCount == 0) pThreadCount = 1;
  for (std::size_t i = 0; i < pThreadCount; ++i) fThreads.emplace_back([this] { WorkerLoop(); });
}

TWorkerThreadPool::~TWorkerThreadPool() {
  {
    std::lock_guard guard(fLock);
    // Set under the lock so that a worker between its predicate check and its wait cannot miss the
    // wake-up.
    fStopping = true;
  }
  fWake.notify_all();
  for (auto& thread : fThreads) thread.join();
}

void TWorkerThreadPool::Run(std::function<void()> pWorkItem) {
  {
    std::lock_guard guard(fLock);
    fQueue.push_back(std::move(pWorkItem));
  }
  fWake.notify_one();
}

void TWorkerThreadPool::WorkerLoop() {
  for (;;) {
    std::function<void()> item;
    {
      std::unique_lock guard(fLock);
      fWake.wait(guard, [this] { return fStopping || !fQueue.empty(); });
      // The queue is empty here only when fStopping holds, so every queued item has run before the
      // thread ends.
      if (fQueue.empty()) return;  // stopping, and everything handed over is done
      item = std::move(fQueue.front());
      fQueue.pop_front();
    }
    // The item runs outside the lock so that Run and the other workers are not held up, and the
    // catches keep a throwing item from ending the thread.
    try {
      item();
    } catch (const std::exception& error) {
      TCommonMessageManager::WriteError("A background work item failed.", error);
    } catch (...) {
      TCommonMessageManager::WriteError("A background work item failed with an unknown error.");
    }
  }
}

TWorkerThreadPool& TWorkerThreadPool::Shared() {
  static TWorkerThreadPool pool;
  return pool;
}

int TSystemCpuUsage::Percent() {
  std::lock_guard guard(fLock);
  const std::uint64_t now = fClock.TickCount();
  // With the last refresh at 1000 ticks, a call at 1150 returns the cached figure and a call at
  // 1201 measures again.
  if (!fRefreshed || now - fLastRefresh > 200) {
    fCached = Calculate();
    fLastRefresh = fClock.TickCount();  // after the first figure's pause, not before it
    fRefreshed = true;
  }
  return WholePercent(fCached);
}

double TSystemCpuUsage::Calculate() {
  const bool first = !fSampled;
  auto times = fCounters.ReadSystem();
  // The previous sample is kept, so the next reading is compared with it.
  if (!times) return -1;
  const double idleIncrease = static_cast<double>(times->idle100ns - fPreviousIdle);
  const double timeIncrease = static_cast<double>(times->time100ns - fPreviousTime);
  double result = 100;
  if (timeIncrease != 0)
    result = 100 - idleIncrease / timeIncrease * 100 / static_cast<double>(fCounters.LogicalProcessors()) + 0.5;
  fPreviousIdle = times->idle100ns;
  fPreviousTime = times->time100ns;
  fSampled = true;
  // The first reading is compared against the zero starting values. It is replaced by a second one
  // taken 101 ms later, and that second result is the one returned.
  if (first) {
    fClock.Sleep(std::chrono::milliseconds(101));
    result = Calculate();
  }
  return result;
}

namespace {

// The program's clock as it is at each call: the process-wide figure outlives any clock a test
// installs.
class TProcessWideClock final : public platform::IClock {
 public:
  std::uint64_t TickCount() override { return platform::Clock().TickCount(); }
  void Sleep(std::chrono::milliseconds pDuration) override { platform::Clock().Sleep(pDuration); }
  bool SleepUnless(std::chrono::milliseconds pDuration, const std::function<bool()>& pStop) override {
    return platform::Clock().SleepUnless(pDuration, pStop);
  }
  std::chrono::system_clock::time_point Now() override { return platform::Clock().Now(); }
};

struct TSystemFigure {
  std::mutex lock;
  TProcessWideClock clock;
  // usage keeps a reference to clock, which is declared before it and so exists first.
  std::unique_ptr<TSystemCpuUsage> usage = std::make_unique<TSystemCpuUsage>(SystemCpuCounters(), clock);
};

TSystemFigure& SystemFigure() {
  static TSystemFigure figure;
  return figure;
}

}  // namespace

int TWorkerThreadPool::GetCPUUsage() {
  TSystemFigure& figure = SystemFigure();
  std::lock_guard guard(figure.lock);
  return figure.usage->Percent();
}

void TWorkerThreadPool::SetCpuCounters(ICpuCounters* pCounters) {
  TSystemFigure& figure = SystemFigure();
  std::lock_guard guard(figure.lock);
  // A fresh object drops the old samples, and the lock keeps GetCPUUsage from using the object
  // while it is replaced.
  figure.usage = std::make_unique<TSystemCpuUsage>(pCounters != nullptr ? *pCounters : SystemCpuCounters(), figure.clock);
}

}  // namespace qelvar
