#pragma once

#include <chrono>

namespace qelvar::platform {

// The machine's local time zone. Safe for concurrent use by multiple threads.

// Offset of local time from UTC at the moment `pTime` (east of Greenwich positive).
std::chrono::seconds LocalUtcOffset(std::chrono::system_clock::time_point pTime);

// Offset of local time from UTC at the local wall-clock time `pLocalSeconds` (seconds since
// 1970-01-01 00:00 as read on a local clock). For a wall-clock time that occurs twice or not at
// all around a daylight-saving change, the C library's choice is taken.
std::chrono::seconds LocalUtcOffsetAtLocal(std::chrono::seconds pLocalSeconds);

}  // namespace qelvar::platform
