/*
 * Provides the process-wide clock. The system clock combines the monotonic tick counter, nanosleep
 * and the wall clock. Clock() reads it through an atomic pointer and SetClock swaps that pointer,
 * so another IClock can be installed, and passing null restores the system clock.
 */
#include "platform/Clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace qelvar::platform {
namespace {

class SystemClock final : public IClock {
 public:
  std::uint64_t TickCount() override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  }

  void Sleep(std::chrono::milliseconds duration) override {
    if (duration.count() <= 0) return;
    timespec remaining{static_cast<time_t>(duration.count() / 1000), static_cast<long>(duration.count() % 1000) * 1000000L};
    // On EINTR, nanosleep has written the time not yet slept into remaining, so the loop sleeps
    // only for what is left.
    while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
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
