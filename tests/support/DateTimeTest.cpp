/*
 * Tests TDateTime, a day count held in Value whose whole part counts days and whose fraction is
 * the time of day. The tests cover its conversions to and from local fields and time points,
 * ToLocalTime's text forms, and Now through the injected FakeClock. TTimeZone sets TZ and calls
 * tzset so that the C library's local-time conversions follow the chosen zone for the test's
 * scope. Tests that rely on it are skipped on Windows.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "common/FakeClock.h"
#include "platform/Environment.h"
#include "platform/System.h"
#include "support/DateTime.h"

namespace qelvar {
namespace {

// Runs a test body in a given time zone and restores the previous one.
class TTimeZone {
 public:
  // tzset must follow the change to TZ; without it the C library keeps the zone it already loaded.
  explicit TTimeZone(const char* pZone) {
    fOld = platform::GetEnvironmentVariable("TZ");
    platform::SetEnvironmentVariable("TZ", std::string(pZone));
    tzset();
  }
  // Puts back whatever GetEnvironmentVariable returned, including an empty optional, and reloads
  // the zone.
  ~TTimeZone() {
    platform::SetEnvironmentVariable("TZ", fOld);
    tzset();
  }

 private:
  std::optional<std::string> fOld;
};

// Windows takes its time zone from its own settings, never from TZ.
#define SKIP_WITHOUT_TZ() \
  if (platform::cWindows) GTEST_SKIP() << "the time zone is chosen through TZ on Linux only"

TEST(DateTime, DayCountsOfKnownDates) {
  SKIP_WITHOUT_TZ();
  TTimeZone zone("UTC");
  // In UTC local fields equal universal ones, so the zero point gives 0 and the Unix epoch gives
  // 25569 whole days.
  EXPECT_EQ(TDateTime::FromLocal(1899, 12, 30).Value, 0);
  EXPECT_EQ(TDateTime::FromLocal(1970, 1, 1).Value, 25569);
  // The fraction is the time of day over 86400 s: 14:57:53.151 is 53873.151 s, and 53873.151/86400
  // ≈ 0.62353184.
  EXPECT_NEAR(TDateTime::FromLocal(2016, 12, 8, 14, 57, 53, 151).Value, 42712.6235318403, 1e-9);
  // Day numbers past the month's end roll over: day 30 of a 28-day month lands two days into the
  // next month.
  EXPECT_EQ(TDateTime::FromLocal(2026, 2, 30).Value, TDateTime::FromLocal(2026, 3, 2).Value);
  const auto fields = TDateTime(42712.6235318403).Decode();
  EXPECT_EQ((std::vector<int>{fields.Year, fields.Month, fields.Day, fields.Hour, fields.Minute, fields.Second}),
            (std::vector<int>{2016, 12, 8, 14, 57, 53}));
}

TEST(DateTime, LocalTimeConversionsRoundTrip) {
  SKIP_WITHOUT_TZ();
  const char* zones[] = {"UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata"};
  const auto moment = std::chrono::system_clock::from_time_t(1'781'300'000);  // mid-2026, summer time
  for (const char* name : zones) {
    SCOPED_TRACE(name);
    TTimeZone zone(name);
    const TDateTime value = TDateTime::FromTimePoint(moment);
    // The conversion to TDateTime and back must lose less than a millisecond in every zone.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(value.ToTimePoint() - moment).count(), 0);
    std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    // Decode must agree with the C library's localtime for the same moment and zone, including the
    // day when the offset crosses midnight.
    const std::tm local = *std::localtime(&seconds);
    const auto fields = value.Decode();
    EXPECT_EQ(fields.Hour, local.tm_hour);
    EXPECT_EQ(fields.Day, local.tm_mday);
  }
}

TEST(DateTime, LocalTimeIsWrittenInTheMachinesZone) {
  SKIP_WITHOUT_TZ();
  const struct {
    const char* zone;
    std::time_t moment;
    const char* text;
    const char* compact;
  } cases[] = {
      {"UTC", 1'781'300'000, "2026-06-12 21:33:20", "20260612-213320"},
      {"Europe/Berlin", 1'781'300'000, "2026-06-12 23:33:20", "20260612-233320"},    // summer time
      {"Asia/Kolkata", 1'781'300'000, "2026-06-13 03:03:20", "20260613-030320"},     // half an hour, the next day
      {"America/New_York", 1'798'779'599, "2026-12-31 23:59:59", "20261231-235959"},  // the last second of a year
      {"Europe/Berlin", 0, "1970-01-01 01:00:00", "19700101-010000"},
  };
  for (const auto& c : cases) {
    TTimeZone zone(c.zone);
    // A moment within its second is written as that second, never rounded up.
    const auto moment = std::chrono::system_clock::from_time_t(c.moment) + std::chrono::milliseconds(999);
    const TLocalTime local = ToLocalTime(moment);
    EXPECT_EQ(local.DateAndTime(), c.text) << c.zone;
    // Date and Time joined by one space must give exactly DateAndTime.
    EXPECT_EQ(local.Date() + " " + local.Time(), c.text) << c.zone;
    EXPECT_EQ(local.Compact(), c.compact) << c.zone;
  }
}

// The FakeClock drives Now, so advancing it 36 hours must add 36/24 = 1.5 to Value.
TEST(DateTime, NowComesFromTheInjectedClock) {
  testing::FakeClock clock;
  const TDateTime before = TDateTime::Now();
  clock.Advance(std::chrono::hours(36));
  EXPECT_NEAR(TDateTime::Now().Value - before.Value, 1.5, 1e-6);
}

}  // namespace
}  // namespace qelvar
