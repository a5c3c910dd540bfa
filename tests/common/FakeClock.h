#pragma once

#include <atomic>
#include <chrono>

#include "platform/Clock.h"

namespace qelvar::testing {

// A clock whose Sleep returns at once and moves time forward by the slept amount.
// Installing it (RAII) lets a test run the program's long waits instantly.
class FakeClock final : public platform::IClock {
 public:
  FakeClock() { platform::SetClock(this); }
  ~FakeClock() override { platform::SetClock(nullptr); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  std::uint64_t TickCount() override { return fTicks.load(); }
  void Sleep(std::chrono::milliseconds duration) override {
    fTicks += static_cast<std::uint64_t>(duration.count());
    fSlept += static_cast<std::uint64_t>(duration.count());
  }
  std::chrono::system_clock::time_point Now() override {
    return fStart + std::chrono::milliseconds(fTicks.load());
  }

  void Advance(std::chrono::milliseconds duration) { fTicks += static_cast<std::uint64_t>(duration.count()); }
  // Total time spent in Sleep, to check which waits the code made.
  std::uint64_t SleptMilliseconds() const { return fSlept.load(); }

 private:
  std::atomic<std::uint64_t> fTicks{1'000'000};
  std::atomic<std::uint64_t> fSlept{0};
  std::chrono::system_clock::time_point fStart{std::chrono::system_clock::now()};
};

}  // namespace qelvar::testing
