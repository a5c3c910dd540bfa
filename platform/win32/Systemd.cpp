#include "platform/BackEnd.h"

namespace qelvar::platform::backend {

// Windows has its Service Control Manager instead: systemd never runs here.
bool SystemdBooted() { return false; }

}  // namespace qelvar::platform::backend
