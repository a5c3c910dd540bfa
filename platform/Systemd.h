#pragma once

#include <optional>

namespace qelvar::platform {

// Whether this system was started with systemd as its service manager (it runs as process 1
// and has its runtime folder). Only then does it make sense to ask systemd to reload, enable,
// start or stop units. Safe for concurrent use by multiple threads.
bool SystemdRunning();
// Replaces the answer for the whole process (tests with a stand-in "systemctl"); nullopt
// restores the real one.
void SetSystemdRunningOverride(std::optional<bool> pRunning);

}  // namespace qelvar::platform
