/*
 * Forwards to the tick count of the process-wide clock.
 */
#include "support/SysUtils.h"

#include "platform/Clock.h"

namespace qelvar {

std::uint64_t TSystem::TickCount() { return platform::Clock().TickCount(); }

}  // namespace qelvar
