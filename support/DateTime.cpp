/*
 * Converts between TDateTime's fractional day count, system_clock time points and local calendar
 * fields, using whole local milliseconds since 1970-01-01 as the common form. FromTimePoint adds
 * the zone's UTC offset at that instant; ToTimePoint subtracts the offset looked up for the local
 * time. Calendar arithmetic uses std::chrono's civil calendar on day numbers counted from 1970.
 * ToLocalTime and TLocalTime's formatters give the second-resolution strings.
 */
#include "support/DateTime.h"

#include <cmath>

#include <fmt/format.h>

#include "platform/Clock.h"
#include "platform/LocalTime.h"

namespace qelvar {
namespace {

using namespace std::chrono;

// Day number of 1970-01-01 in the day count that starts at 1899-12-30.
constexpr double kUnixEpochDay = 25569.0;
constexpr double kMillisecondsPerDay = 86'400'000.0;

// Local wall-clock milliseconds since 1970-01-01 00:00 of a value.
long long LocalMilliseconds(double pValue) {
  // Rounds to the nearest millisecond so that floating-point error in the fraction cannot lose
  // one; 25569.5 gives 43,200,000 (noon, 1970-01-01).
  return std::llround((pValue - kUnixEpochDay) * kMillisecondsPerDay);
}

double FromLocalMilliseconds(long long pLocalMs) {
  return static_cast<double>(pLocalMs) / kMillisecondsPerDay + kUnixEpochDay;
}

}  // namespace

TDateTime TDateTime::Now() { return FromTimePoint(platform::Clock().Now()); }

TDateTime TDateTime::FromTimePoint(system_clock::time_point pTime) {
  const auto utcMs = duration_cast<milliseconds>(pTime.time_since_epoch()).count();
  const auto offsetMs = duration_cast<milliseconds>(platform::LocalUtcOffset(pTime)).count();
  return TDateTime(FromLocalMilliseconds(utcMs + offsetMs));
}

system_clock::time_point TDateTime::ToTimePoint() const {
  const long long localMs = LocalMilliseconds(Value);
  // Only the local time is known here, so the offset is looked up from it, then subtracted to
  // reach UTC.
  const auto offset = platform::LocalUtcOffsetAtLocal(seconds(localMs / 1000));
  return system_clock::time_point(duration_cast<system_clock::duration>(milliseconds(localMs) - offset));
}

TDateTime TDateTime::FromLocal(int pYear, int pMonth, int pDay, int pHour, int pMinute, int pSecond,
                               int pMillisecond) {
  // Month and day overflow are carried by counting from the first of the month.
  const year_month_day first{year(pYear), month(1), day(1)};
  // Adding months to the first of January carries a month past 12 into the next year; the days are
  // then added as a plain count, so 2026-02-30 is 2026-02-01 plus 29 days, 2026-03-02.
  const auto monthStart = sys_days(first + months(pMonth - 1));
  const long long days = (monthStart + std::chrono::days(pDay - 1)).time_since_epoch().count();
  const long long ms = days * 86'400'000LL + ((pHour * 60LL + pMinute) * 60LL + pSecond) * 1000LL + pMillisecond;
  return TDateTime(FromLocalMilliseconds(ms));
}

TDateTime::TFields TDateTime::Decode() const {
  const long long localMs = LocalMilliseconds(Value);
  // Division truncates toward zero, so before 1970 the remainder is negative and is moved into the
  // previous day: -1 ms gives day -1 and 86,399,999 ms, 1969-12-31 23:59:59.999.
  long long dayNumber = localMs / 86'400'000LL;
  long long msOfDay = localMs % 86'400'000LL;
  if (msOfDay < 0) {
    msOfDay += 86'400'000LL;
    --dayNumber;
  }
  const year_month_day date{sys_days(std::chrono::days(dayNumber))};
  return TFields{static_cast<int>(date.year()),
                 static_cast<int>(static_cast<unsigned>(date.month())),
                 static_cast<int>(static_cast<unsigned>(date.day())),
                 static_cast<int>(msOfDay / 3'600'000),
                 static_cast<int>(msOfDay / 60'000 % 60),
                 static_cast<int>(msOfDay / 1000 % 60),
                 static_cast<int>(msOfDay % 1000)};
}

TLocalTime ToLocalTime(system_clock::time_point pTime) {
  // The sub-second part is floored away before the offset is added, so the result never rounds up
  // into the next second.
  const auto local = time_point_cast<seconds>(floor<seconds>(pTime)) + platform::LocalUtcOffset(pTime);
  const auto day = floor<days>(local);
  const year_month_day date(day);
  const hh_mm_ss time(local - day);
  return TLocalTime{static_cast<int>(date.year()),          static_cast<int>(static_cast<unsigned>(date.month())),
                    static_cast<int>(static_cast<unsigned>(date.day())), static_cast<int>(time.hours().count()),
                    static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count())};
}

std::string TLocalTime::Date() const { return fmt::format("{:04}-{:02}-{:02}", Year, Month, Day); }

std::string TLocalTime::Time() const { return fmt::format("{:02}:{:02}:{:02}", Hour, Minute, Second); }

std::string TLocalTime::DateAndTime() const { return Date() + " " + Time(); }

std::string TLocalTime::Compact() const {
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", Year, Month, Day, Hour, Minute, Second);
}

}  // namespace qelvar
