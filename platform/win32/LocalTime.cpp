/*
 * Measures the local zone's offset from UTC by converting Unix seconds to a Windows SYSTEMTIME
 * through FILETIME and back. LocalUtcOffset converts UTC to local time, and LocalUtcOffsetAtLocal
 * converts local time to UTC; each returns zero when any conversion fails.
 */
#include "platform/LocalTime.h"

#include "platform/win32/Win32.h"

namespace qelvar::platform {
namespace {

// Seconds between 1601-01-01 (FILETIME) and 1970-01-01.
constexpr long long cEpochDifference = 11'644'473'600LL;

bool ToSystemTime(long long pSeconds, SYSTEMTIME& pTime) {
  // FILETIME counts 100 ns ticks since 1601. For example, Unix second 0 becomes (0 + 11644473600)
  // × 10,000,000 = 116444736000000000 ticks.
  const auto ticks = static_cast<std::uint64_t>(pSeconds + cEpochDifference) * 10'000'000ULL;
  FILETIME file{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
  return ::FileTimeToSystemTime(&file, &pTime) != 0;
}

bool ToSeconds(const SYSTEMTIME& pTime, long long& pSeconds) {
  FILETIME file{};
  if (::SystemTimeToFileTime(&pTime, &file) == 0) return false;
  pSeconds = From100ns(file) / 10'000'000LL - cEpochDifference;
  return true;
}

}  // namespace

std::chrono::seconds LocalUtcOffset(std::chrono::system_clock::time_point pTime) {
  const long long utcSeconds = std::chrono::duration_cast<std::chrono::seconds>(pTime.time_since_epoch()).count();
  SYSTEMTIME utc{}, local{};
  long long localSeconds = 0;
  if (!ToSystemTime(utcSeconds, utc) || ::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) == 0 ||
      !ToSeconds(local, localSeconds))
    return std::chrono::seconds(0);
  // Local minus UTC, so a zone one hour ahead of UTC yields 3600.
  return std::chrono::seconds(localSeconds - utcSeconds);
}

std::chrono::seconds LocalUtcOffsetAtLocal(std::chrono::seconds pLocalSeconds) {
  SYSTEMTIME local{}, utc{};
  long long utcSeconds = 0;
  if (!ToSystemTime(pLocalSeconds.count(), local) || ::TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) == 0 ||
      !ToSeconds(utc, utcSeconds))
    return std::chrono::seconds(0);
  // The same sign as LocalUtcOffset: local minus UTC.
  return std::chrono::seconds(pLocalSeconds.count() - utcSeconds);
}

}  // namespace qelvar::platform
