#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "statistics/DaemonLogParser.h"
#include "statistics/MailHistory.h"
#include "support/DateTime.h"

namespace qelvar::statistics {

// For GoogleTest's messages.
inline void PrintTo(const TRuleCount& pCount, std::ostream* pOut) { *pOut << pCount.rule << "=" << pCount.hits; }

namespace testing {

// A fixed moment for tests that need no real time: 2026-06-15 12:00:00 UTC, far from any
// change of daylight-saving time.
inline const TTimePoint kNoon = std::chrono::sys_days(std::chrono::year(2026) / 6 / 15) + std::chrono::hours(12);

// A line as the daemon's file logger writes it at pTime: the local time as ctime ("Mon Jun 15
// 14:00:00 2026", the day padded with a blank), the process and the level.
inline std::string DaemonLine(TTimePoint pTime, std::string_view pText, int pPid = 8, std::string_view pLevel = "info") {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const TDateTime::TFields local = TDateTime::FromTimePoint(pTime).Decode();
  const std::chrono::weekday day{std::chrono::sys_days(std::chrono::year(local.Year) / local.Month / local.Day)};
  return fmt::format("{} {} {:2} {:02}:{:02}:{:02} {} [{}] {}: {}", kDays[day.c_encoding()], kMonths[local.Month - 1],
                     local.Day, local.Hour, local.Minute, local.Second, local.Year, pPid, pLevel, pText);
}

// The "result:" line of a checked message, in the daemon's own form.
inline std::string ResultLine(TTimePoint pTime, bool pSpam, std::string_view pRules, std::string_view pScanTime, int pSize,
                              std::string_view pAutolearn = "no", std::string_view pUser = "root") {
  return DaemonLine(pTime, fmt::format("spamd: result: {} {:2} - {} scantime={},size={},user={},uid=65534,required_score=5.0,"
                                       "rhost=localhost,raddr=127.0.0.1,rport=39070,mid=<id@example.com>,autolearn={} "
                                       "autolearn_force=no",
                                       pSpam ? 'Y' : '.', pSpam ? 12 : 0, pRules, pScanTime, pSize, pUser, pAutolearn));
}

inline std::string TellLine(TTimePoint pTime, std::string_view pWhat = "Setting local") {
  return DaemonLine(pTime, fmt::format("spamd: Tell: {} for root:65534 in 0.0 seconds, 221 bytes", pWhat));
}

inline void Append(const std::filesystem::path& pFile, std::string_view pText) {
  std::ofstream out(pFile, std::ios::binary | std::ios::app);
  out << pText;
}

}  // namespace testing
}  // namespace qelvar::statistics
