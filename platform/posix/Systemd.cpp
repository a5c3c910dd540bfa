#include "platform/Systemd.h"

#include <systemd/sd-daemon.h>

#include <mutex>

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
  return sd_booted() > 0;
}

void SetSystemdRunningOverride(std::optional<bool> pRunning) {
  std::lock_guard lock(gLock);
  gOverride = pRunning;
}

}  // namespace qelvar::platform
