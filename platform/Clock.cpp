#include "platform/Clock.h"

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

  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
};

SystemClock gSystemClock;
std::atomic<IClock*> gClock{&gSystemClock};

}  // namespace

IClock& Clock() { return *gClock.load(std::memory_order_acquire); }

void SetClock(IClock* clock) { gClock.store(clock != nullptr ? clock : &gSystemClock, std::memory_order_release); }

}  // namespace qelvar::platform
