/*
 * Reports whether the system was booted with systemd, through sd_booted.
 */
#include "platform/BackEnd.h"

#include <systemd/sd-daemon.h>

namespace qelvar::platform::backend {

bool SystemdBooted() { return sd_booted() > 0; }

}  // namespace qelvar::platform::backend
