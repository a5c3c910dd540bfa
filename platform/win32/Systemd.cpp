#include "platform/Systemd.h"

#include <mutex>

namespace qelvar::platform {
namespace {

std::mutex gLock;
std::optional<bool> gOverride;

}  // namespace

// Windows has its Service Control Manager instead: systemd never runs here.
bool SystemdRunning() {
  std::lock_guard lock(gLock);
  return gOverride.value_or(false);
}

void SetSystemdRunningOverride(std::optional<bool> pRunning) {
  std::lock_guard lock(gLock);
  gOverride = pRunning;
}

}  // namespace qelvar::platform
