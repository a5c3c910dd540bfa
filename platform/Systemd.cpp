/*
 * Answers whether systemd runs: a test override set for the whole process wins, else the back end
 * decides.
 */
#include "platform/Systemd.h"

#include <mutex>

#include "platform/BackEnd.h"

namespace qelvar::platform {
namespace {

std::mutex gLock;
std::optional<bool> gOverride;

}  // namespace

bool SystemdRunning() {
  {
    std::lock_guard lock(gLock);
    if (gOverride) return *gOverride;
  }
  // Queried outside the lock, so concurrent callers never wait on it.
  return backend::SystemdBooted();
}

void SetSystemdRunningOverride(std::optional<bool> pRunning) {
  std::lock_guard lock(gLock);
  gOverride = pRunning;
}

}  // namespace qelvar::platform
