#pragma once

// A full week of mail statistics, as the benches that measure the service with a full history
// need it.

#include <chrono>
#include <random>
#include <string>

#include <fmt/format.h>

#include "statistics/DaemonLogParser.h"
#include "statistics/MailHistory.h"
#include "statistics/StatisticsFile.h"
#include "support/DateTime.h"

namespace qelvar::bench {

// A ctime stamp as the daemon writes it, in local time.
inline std::string Stamp(statistics::TTimePoint pTime) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const TDateTime::TFields local = TDateTime::FromTimePoint(pTime).Decode();
  const std::chrono::weekday day{std::chrono::sys_days(std::chrono::year(local.Year) / local.Month / local.Day)};
  return fmt::format("{} {} {:2} {:02}:{:02}:{:02} {}", kDays[day.c_encoding()], kMonths[local.Month - 1], local.Day,
                     local.Hour, local.Minute, local.Second, local.Year);
}

// Writes to pFile a week of minutes up to now, each with 20 messages (a third spam) and rules
// from a wide set, so that every minute keeps its full list of leading rules.
inline void WriteFullWeek(const std::string& pFile) {
  using namespace std::chrono_literals;
  std::mt19937 random(7);
  statistics::TMailHistory history;
  statistics::TDaemonLogParser parser;
  const auto now = std::chrono::system_clock::now();
  for (auto minute = now - statistics::kHistoryLength + 1min; minute <= now; minute += 1min) {
    for (int i = 0; i < 20; ++i) {
      const bool spam = i % 3 == 0;
      std::string rules;
      for (int r = 0; r < 8; ++r)
        rules += fmt::format("{}{}_{:03}", r ? "," : "", spam ? "SPAM_RULE" : "HAM_RULE", random() % (spam ? 200 : 60));
      const std::string line = fmt::format(
          "{} [812] info: spamd: result: {} {:2} - {} scantime={}.{},size={},user=mail,uid=8,required_score=5.0,"
          "rhost=localhost,raddr=127.0.0.1,rport=39070,mid=<m{}@example.com>,autolearn=no autolearn_force=no",
          Stamp(minute), spam ? 'Y' : '.', spam ? 12 : 0, rules, random() % 4, random() % 10, 1000 + random() % 50000, i);
      history.Add(parser.Parse(line), minute);
    }
  }
  statistics::SaveStatistics(pFile, history);
}

}  // namespace qelvar::bench
