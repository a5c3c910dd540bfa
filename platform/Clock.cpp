#include "platform/Clock.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace qelvar::platform {
namespace {

// The standard clocks serve both systems: the steady clock counts from an arbitrary fixed point
// (the boot on Linux and Windows) and never jumps; sleep_for goes on after a signal.
class SystemClock final : public IClock {
 public:
  std::uint64_t TickCount() override {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  }

  void Sleep(std::chrono::milliseconds duration) override {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
  }

  bool SleepUnless(std::chrono::milliseconds duration, const std::function<bool()>& stop) override {
    if (!stop) {
      Sleep(duration);
      return false;
    }
    constexpr std::chrono::milliseconds kStep{100};
    const auto end = std::chrono::steady_clock::now() + duration;
    for (;;) {
      if (stop()) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, kStep));
    }
  }

  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
};

SystemClock gSystemClock;
std::atomic<IClock*> gClock{&gSystemClock};

}  // namespace

IClock& Clock() { return *gClock.load(std::memory_order_acquire); }

void SetClock(IClock* clock) { gClock.store(clock != nullptr ? clock : &gSystemClock, std::memory_order_release); }

}  // namespace qelvar::platform
