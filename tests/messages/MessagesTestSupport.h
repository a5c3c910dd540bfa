#pragma once

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/CapturingHandler.h"
#include "messages/MessageManager.h"
#include "platform/Environment.h"
#include "platform/Clock.h"
#include "platform/LocalTime.h"

namespace qelvar::testing {

// Every test of this folder starts and ends with an empty shared manager, owned by the
// test's thread as main thread.
class ManagerScope {
 public:
  ManagerScope() {
    TMessageManager::Clear();
    TMessageManager::SetMainThread();
    TMessageManager::ProcessQueuedCalls();
  }
  ~ManagerScope() {
    TMessageManager::ProcessQueuedCalls();
    TMessageManager::Clear();
  }
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const std::string& value) : fName(std::move(name)) {
    fOld = platform::GetEnvironmentVariable(fName);
    platform::SetEnvironmentVariable(fName, value);
  }
  ~ScopedEnvironment() { platform::SetEnvironmentVariable(fName, fOld); }

 private:
  std::string fName;
  std::optional<std::string> fOld;
};

// A clock standing still at one local wall-clock moment.
class FixedClock final : public platform::IClock {
 public:
  // `localSeconds`: seconds since 1970-01-01 00:00 on a local clock.
  explicit FixedClock(std::chrono::sys_seconds local) {
    const auto offset = platform::LocalUtcOffsetAtLocal(local.time_since_epoch());
    fNow = std::chrono::system_clock::time_point(local - offset);
    platform::SetClock(this);
  }
  ~FixedClock() override { platform::SetClock(nullptr); }
  std::uint64_t TickCount() override { return 1000; }
  void Sleep(std::chrono::milliseconds) override {}
  std::chrono::system_clock::time_point Now() override { return fNow; }

 private:
  std::chrono::system_clock::time_point fNow;
};

inline std::chrono::sys_seconds LocalMoment(int year, unsigned month, unsigned day, int hour, int minute, int second) {
  using namespace std::chrono;
  return sys_days(std::chrono::year(year) / month / day) + hours(hour) + minutes(minute) + seconds(second);
}

}  // namespace qelvar::testing
