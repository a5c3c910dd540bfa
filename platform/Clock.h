#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace qelvar::platform {

// The one source of time for every wait and time limit of the program.
// Production code uses the system clock; tests install a fake one (tests/common/FakeClock.h)
// to run the program's long waits (5 s ticks, 2 s, 10 s, 60 s) without waiting for real.
// Safe for concurrent use by multiple threads.
class IClock {
 public:
  virtual ~IClock() = default;
  // Monotonic count of milliseconds since an arbitrary start (never goes back).
  virtual std::uint64_t TickCount() = 0;
  // Blocks the calling thread for about `duration`.
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
  // Blocks for about `duration` or until `stop` holds, whichever comes first; true when `stop`
  // held (then the pause may have been cut short). The system clock asks `stop` every 100 ms.
  // This default, right for a clock that does not really wait (a test's), asks before and
  // after one Sleep of the whole duration. An empty `stop` never holds.
  virtual bool SleepUnless(std::chrono::milliseconds duration, const std::function<bool()>& stop) {
    if (stop && stop()) return true;
    Sleep(duration);
    return stop && stop();
  }
  // Wall-clock time, for time stamps and schedules.
  virtual std::chrono::system_clock::time_point Now() = 0;
};

// The process-wide clock.
IClock& Clock();

// Replaces the process-wide clock; nullptr restores the system clock. The caller keeps
// ownership and must keep `clock` alive until it is replaced again. Meant for tests.
void SetClock(IClock* clock);

}  // namespace qelvar::platform
