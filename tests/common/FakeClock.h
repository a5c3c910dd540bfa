#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/Clock.h"

namespace qelvar::testing {

// A clock whose Sleep returns at once and moves time forward by the slept amount, then runs
// the test's hook, if any (for example "wait until the real daemon has ended"). Installing it
// (RAII) lets a test run the program's long waits instantly. Ticks follow only Sleep and
// Advance; the time of day follows them too, and moves on its own when the test sets it as an
// administrator would (ShiftTimeOfDay), which the ticks never see.
class FakeClock final : public platform::IClock {
 public:
  using THook = std::function<void(std::chrono::milliseconds)>;

  explicit FakeClock(THook pHook = {}) : fHook(std::move(pHook)) { platform::SetClock(this); }
  ~FakeClock() override { platform::SetClock(nullptr); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  std::uint64_t TickCount() override { return fTicks.load(); }
  void Sleep(std::chrono::milliseconds duration) override {
    fTicks += static_cast<std::uint64_t>(duration.count());
    {
      std::lock_guard lock(fLock);
      fSleeps.push_back(duration.count());
    }
    if (fHook) fHook(duration);
  }
  std::chrono::system_clock::time_point Now() override {
    return fStart + std::chrono::milliseconds(fTicks.load()) + std::chrono::milliseconds(fTimeOfDayShift.load());
  }

  void Advance(std::chrono::milliseconds duration) { fTicks += static_cast<std::uint64_t>(duration.count()); }
  // Sets the time of day forward (or back, for a negative amount) without any time passing.
  void ShiftTimeOfDay(std::chrono::milliseconds pShift) { fTimeOfDayShift += pShift.count(); }
  // Every Sleep so far, in milliseconds, to check which waits the code made.
  std::vector<long long> Sleeps() const {
    std::lock_guard lock(fLock);
    return fSleeps;
  }
  // Total time spent in Sleep.
  std::uint64_t SleptMilliseconds() const {
    std::uint64_t total = 0;
    for (long long sleep : Sleeps()) total += static_cast<std::uint64_t>(sleep);
    return total;
  }

 private:
  THook fHook;
  std::atomic<std::uint64_t> fTicks{1'000'000};
  std::atomic<std::int64_t> fTimeOfDayShift{0};
  std::chrono::system_clock::time_point fStart{std::chrono::system_clock::now()};
  mutable std::mutex fLock;
  std::vector<long long> fSleeps;
};

}  // namespace qelvar::testing
