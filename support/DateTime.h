#pragma once

#include <chrono>
#include <compare>
#include <string>

namespace qelvar {

// A point in time as the settings files and the service's schedules carry it: days since
// 1899-12-30 00:00 local time, the time of day as fraction (0.5 = noon). 0 means "never".
// Local time throughout: a value read on the machine that wrote it names the same moment.
// A plain value type; safe to copy between threads.
struct TDateTime {
  double Value = 0.0;

  constexpr TDateTime() = default;
  constexpr explicit TDateTime(double pValue) : Value(pValue) {}

  // Now, taken from the process-wide clock (tests move it with a fake clock).
  static TDateTime Now();
  // Conversions to and from the system clock, through the local time zone of the machine.
  static TDateTime FromTimePoint(std::chrono::system_clock::time_point pTime);
  std::chrono::system_clock::time_point ToTimePoint() const;
  // Builds a value from local calendar fields (month 1-12). No range check beyond what the
  // calendar arithmetic needs; 2026-02-30 becomes 2026-03-02.
  static TDateTime FromLocal(int pYear, int pMonth, int pDay, int pHour = 0, int pMinute = 0, int pSecond = 0,
                             int pMillisecond = 0);

  // Local calendar fields of the value.
  struct TFields {
    int Year, Month, Day, Hour, Minute, Second, Millisecond;
  };
  TFields Decode() const;

  friend constexpr auto operator<=>(TDateTime, TDateTime) = default;
};

// A moment in the machine's local time zone, to the second: its date and its time of day. The one
// way the program writes a local time into its logs and reports. A plain value.
struct TLocalTime {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;

  // "yyyy-mm-dd", "hh:nn:ss" and the two with a blank between them.
  std::string Date() const;
  std::string Time() const;
  std::string DateAndTime() const;
  // "yyyymmdd-hhnnss", for file names.
  std::string Compact() const;
};
TLocalTime ToLocalTime(std::chrono::system_clock::time_point pTime);

// One day as a fraction of TDateTime and the usual intervals, for schedules.
inline constexpr double kOneHour = 1.0 / 24.0;
inline constexpr double kOneMinute = 1.0 / (24.0 * 60.0);
inline constexpr double kOneSecond = 1.0 / (24.0 * 60.0 * 60.0);

}  // namespace qelvar
