/*
 * Gives the process one replaceable clock: Clock() reads an atomic pointer that starts at the
 * system clock, and SetClock swaps it, with null restoring the system clock.
 */
#include "platform/Clock.h"

#include <atomic>

#include "platform/win32/Win32.h"

namespace qelvar::platform {
namespace {

class SystemClock final : public IClock {
 public:
  std::uint64_t TickCount() override { return ::GetTickCount64(); }

  void Sleep(std::chrono::milliseconds duration) override {
    for (auto left = duration.count(); left > 0;) {
      // A DWORD sleep of INFINITE never returns, so long waits are split into slices of at most
      // INFINITE - 1 milliseconds.
      const DWORD slice = left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left);
      ::Sleep(slice);
      left -= slice;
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
