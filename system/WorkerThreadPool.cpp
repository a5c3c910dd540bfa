#include "system/WorkerThreadPool.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "messages/MessageManager.h"
#include "platform/Clock.h"
#include "support/SysUtils.h"

namespace qelvar {

TWorkerThreadPool::TWorkerThreadPool(std::size_t pThreadCount) {
  if (pThreadCount == 0) pThreadCount = 1;
  for (std::size_t i = 0; i < pThreadCount; ++i) fThreads.emplace_back([this] { WorkerLoop(); });
}

TWorkerThreadPool::~TWorkerThreadPool() {
  {
    std::lock_guard guard(fLock);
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
      if (fQueue.empty()) return;  // stopping, and everything handed over is done
      item = std::move(fQueue.front());
      fQueue.pop_front();
    }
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

namespace {

struct TSystemFigure {
  std::mutex lock;
  ICpuCounters* counters = nullptr;  // nullptr: the system's
  std::uint64_t lastRefresh = 0;
  bool refreshed = false;
  double cached = 0;
  bool sampled = false;
  std::int64_t previousIdle = 0;
  std::int64_t previousTime = 0;

  ICpuCounters& Counters() { return counters != nullptr ? *counters : SystemCpuCounters(); }

  double Calculate() {
    const bool first = !sampled;
    auto times = Counters().ReadSystem();
    if (!times) return -1;
    const double idleIncrease = static_cast<double>(times->idle100ns - previousIdle);
    const double timeIncrease = static_cast<double>(times->time100ns - previousTime);
    double result = 100;
    if (timeIncrease != 0)
      result = 100 - idleIncrease / timeIncrease * 100 / static_cast<double>(Counters().LogicalProcessors()) + 0.5;
    previousIdle = times->idle100ns;
    previousTime = times->time100ns;
    sampled = true;
    if (first) {
      // Two readings back to back fall into one tick of the idle counter and would report a
      // fully busy machine; a short pause makes the first figure a real measurement.
      platform::Clock().Sleep(std::chrono::milliseconds(101));
      result = Calculate();
    }
    return result;
  }
};

TSystemFigure& SystemFigure() {
  static TSystemFigure figure;
  return figure;
}

}  // namespace

int TWorkerThreadPool::GetCPUUsage() {
  TSystemFigure& figure = SystemFigure();
  std::lock_guard guard(figure.lock);
  const std::uint64_t now = TSystem::TickCount();
  if (!figure.refreshed || now - figure.lastRefresh > 200) {
    figure.cached = figure.Calculate();
    figure.lastRefresh = TSystem::TickCount();  // after the first figure's pause, not before it
    figure.refreshed = true;
  }
  return WholePercent(figure.cached);
}

void TWorkerThreadPool::SetCpuCounters(ICpuCounters* pCounters) {
  TSystemFigure& figure = SystemFigure();
  std::lock_guard guard(figure.lock);
  figure.counters = pCounters;
  figure.lastRefresh = 0;
  figure.refreshed = false;
  figure.cached = 0;
  figure.sampled = false;
  figure.previousIdle = 0;
  figure.previousTime = 0;
}

}  // namespace qelvar
