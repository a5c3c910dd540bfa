#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/Clock.h"

namespace qelvar::testing {

// The daemon object's waits made controllable: every Sleep moves the clock forward at once and
// then runs the test's hook (for example "wait until the fake daemon has ended", "stop the
// daemon now"). Ticks follow only Sleep and Advance. Installed for its lifetime.
class HookedClock final : public platform::IClock {
 public:
  using THook = std::function<void(std::chrono::milliseconds)>;
  explicit HookedClock(THook pHook = {}) : fHook(std::move(pHook)) { platform::SetClock(this); }
  ~HookedClock() override { platform::SetClock(nullptr); }
  HookedClock(const HookedClock&) = delete;
  HookedClock& operator=(const HookedClock&) = delete;

  std::uint64_t TickCount() override { return fTicks.load(); }
  void Sleep(std::chrono::milliseconds pDuration) override {
    fTicks += static_cast<std::uint64_t>(pDuration.count());
    {
      std::lock_guard lock(fLock);
      fSleeps.push_back(pDuration.count());
    }
    if (fHook) fHook(pDuration);
  }
  std::chrono::system_clock::time_point Now() override {
    return std::chrono::system_clock::time_point{} + std::chrono::milliseconds(fTicks.load());
  }
  std::vector<long long> Sleeps() const {
    std::lock_guard lock(fLock);
    return fSleeps;
  }

 private:
  THook fHook;
  std::atomic<std::uint64_t> fTicks{1'000'000};
  mutable std::mutex fLock;
  std::vector<long long> fSleeps;
};

}  // namespace qelvar::testing
