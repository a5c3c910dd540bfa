#include "platform/LocalTime.h"

#include <ctime>

namespace qelvar::platform {

std::chrono::seconds LocalUtcOffset(std::chrono::system_clock::time_point pTime) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(pTime);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(local.tm_gmtoff);
}

std::chrono::seconds LocalUtcOffsetAtLocal(std::chrono::seconds pLocalSeconds) {
  // Break the wall-clock time down as if it were UTC, then let mktime place it in the zone.
  const std::time_t asUtc = static_cast<std::time_t>(pLocalSeconds.count());
  std::tm fields{};
  if (gmtime_r(&asUtc, &fields) == nullptr) return std::chrono::seconds(0);
  fields.tm_isdst = -1;
  const std::time_t utc = mktime(&fields);
  if (utc == static_cast<std::time_t>(-1)) return std::chrono::seconds(0);
  return std::chrono::seconds(static_cast<long long>(asUtc) - static_cast<long long>(utc));
}

}  // namespace qelvar::platform
