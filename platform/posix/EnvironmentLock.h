#pragma once

#include <mutex>

namespace qelvar::platform {

// Held while this process's environment is read or changed, and while a program is started
// with it: setenv may move the array that a concurrent spawn is reading.
std::mutex& EnvironmentLock();

}  // namespace qelvar::platform
