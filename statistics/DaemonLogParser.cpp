#include "statistics/DaemonLogParser.h"

#include <array>

#include "platform/LocalTime.h"
#include "support/StringUtils.h"

namespace qelvar::statistics {
namespace {

using namespace std::chrono;

bool IsDigit(char pChar) { return pChar >= '0' && pChar <= '9'; }
bool IsLetter(char pChar) { return (pChar >= 'a' && pChar <= 'z') || (pChar >= 'A' && pChar <= 'Z'); }

// Takes pPrefix off the front of pText; false (pText unchanged) when it is not there.
bool Consume(std::string_view& pText, std::string_view pPrefix) {
  if (!pText.starts_with(pPrefix)) return false;
  pText.remove_prefix(pPrefix.size());
  return true;
}

bool ConsumeSuffix(std::string_view& pText, std::string_view pSuffix) {
  if (!pText.ends_with(pSuffix)) return false;
  pText.remove_suffix(pSuffix.size());
  return true;
}

// The digits at the end of pText, taken off it.
std::string_view TakeTrailingDigits(std::string_view& pText) {
  std::size_t start = pText.size();
  while (start > 0 && IsDigit(pText[start - 1])) --start;
  const std::string_view digits = pText.substr(start);
  pText.remove_suffix(digits.size());
  return digits;
}

// A scan time as the daemon prints it ("%.1f": "0.4", "12.0"); a bare number is taken too.
bool ParseTenths(std::string_view pText, TTenths& pTenths) {
  std::uint64_t whole = 0;
  std::uint64_t tenth = 0;
  const std::size_t dot = pText.find('.');
  if (dot != std::string_view::npos) {
    const std::string_view fraction = pText.substr(dot + 1);
    if (fraction.size() != 1 || !IsDigit(fraction[0])) return false;
    tenth = static_cast<std::uint64_t>(fraction[0] - '0');
    pText = pText.substr(0, dot);
  }
  if (pText.empty() || pText.size() > 8 || !TryParseNumber(pText, whole)) return false;
  pTenths = TTenths(static_cast<std::uint32_t>(whole * 10 + tenth));
  return true;
}

bool ParseBytes(std::string_view pText, std::uint64_t& pBytes) {
  return !pText.empty() && IsDigit(pText[0]) && TryParseNumber(pText, pBytes);
}

// The tail every per-message line of the daemon ends with, after the user:
// " in <scan time> seconds, <size> bytes" (the check's summary line adds a full stop). Read from
// the end, because a user name (which the client chooses) may hold anything.
bool ParseTimeAndSize(std::string_view& pText, TLogEntry& pEntry) {
  if (!ConsumeSuffix(pText, " bytes")) return false;
  const std::string_view size = TakeTrailingDigits(pText);
  if (!ConsumeSuffix(pText, " seconds, ")) return false;
  const std::size_t in = pText.rfind(" in ");
  if (in == std::string_view::npos) return false;
  const std::string_view scanTime = pText.substr(in + 4);
  pText = pText.substr(0, in);
  return ParseTenths(scanTime, pEntry.scanTime) && ParseBytes(size, pEntry.bytes);
}

// "clean message (-0.1/5.0) for user:uid in 0.4 seconds, 543 bytes."
TLogEntry ParseSummary(std::string_view pText, bool pSpam) {
  TLogEntry entry;
  entry.spam = pSpam;
  if (!ConsumeSuffix(pText, ".") || !ParseTimeAndSize(pText, entry)) return entry;
  // What is left: "(<score>/<threshold>) for <user>:<uid>".
  if (!Consume(pText, "(") || pText.find(") for ") == std::string_view::npos) return entry;
  entry.kind = TLogLineKind::lkCheckSummary;
  return entry;
}

TAutolearn AutolearnOf(std::string_view pValue) {
  if (pValue == "ham") return TAutolearn::alHam;
  if (pValue == "spam") return TAutolearn::alSpam;
  return TAutolearn::alNone;
}

// "result: Y 7 - RULE_A,RULE_B scantime=0.4,size=543,user=...,autolearn=no autolearn_force=no"
// The verdict, the score ("%2d") and the rules come first; the extra fields start with scan
// time and size, then the user (anything the client sent: spaces and commas included), so the
// autolearn field is the last one of its name.
TLogEntry ParseResult(std::string_view pText) {
  TLogEntry entry;
  if (pText.size() < 2 || (pText[0] != 'Y' && pText[0] != '.') || pText[1] != ' ') return entry;
  entry.spam = pText[0] == 'Y';
  pText.remove_prefix(2);
  while (!pText.empty() && pText.front() == ' ') pText.remove_prefix(1);
  Consume(pText, "-");
  if (!IsDigit(pText.empty() ? ' ' : pText.front())) return entry;
  while (!pText.empty() && IsDigit(pText.front())) pText.remove_prefix(1);
  if (!Consume(pText, " - ")) return entry;
  const std::size_t rulesEnd = pText.find(' ');
  if (rulesEnd == std::string_view::npos) return entry;
  entry.rules = pText.substr(0, rulesEnd);
  pText.remove_prefix(rulesEnd + 1);

  if (!Consume(pText, "scantime=")) return entry;
  const std::size_t scanEnd = pText.find(',');
  if (scanEnd == std::string_view::npos || !ParseTenths(pText.substr(0, scanEnd), entry.scanTime)) return entry;
  pText.remove_prefix(scanEnd + 1);
  if (!Consume(pText, "size=")) return entry;
  const std::size_t sizeEnd = pText.find(',');
  if (sizeEnd == std::string_view::npos || !ParseBytes(pText.substr(0, sizeEnd), entry.bytes)) return entry;
  pText.remove_prefix(sizeEnd + 1);

  const std::size_t autolearn = pText.rfind(",autolearn=");
  if (autolearn != std::string_view::npos) {
    std::string_view value = pText.substr(autolearn + 11);
    value = value.substr(0, value.find_first_of(" ,"));
    entry.autolearn = AutolearnOf(value);
  }
  entry.kind = TLogLineKind::lkCheck;
  return entry;
}

// "Tell: Setting local for user:uid in 0.0 seconds, 221 bytes"; "Setting local,remote",
// "Removing local" or both, or "Did nothing".
TLogEntry ParseTell(std::string_view pText) {
  TLogEntry entry;
  if (!ParseTimeAndSize(pText, entry)) return entry;
  const std::size_t forUser = pText.find(" for ");
  if (forUser == std::string_view::npos) return entry;
  const std::string_view what = pText.substr(0, forUser);
  entry.learned = what.find("Setting ") != std::string_view::npos;
  entry.forgotten = what.find("Removing ") != std::string_view::npos;
  if (!entry.learned && !entry.forgotten && what != "Did nothing") return entry;
  entry.scanTime = TTenths(0);
  entry.bytes = 0;
  entry.kind = TLogLineKind::lkLearn;
  return entry;
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int TwoDigits(std::string_view pText, std::size_t pAt) {
  const char high = pText[pAt];
  const char low = pText[pAt + 1];
  if (!IsDigit(low) || (!IsDigit(high) && high != ' ')) return -1;
  return (high == ' ' ? 0 : (high - '0') * 10) + (low - '0');
}

}  // namespace

bool IsRuleName(std::string_view pName) {
  if (pName.empty() || pName.size() > 128) return false;
  for (const char c : pName)
    if (!IsLetter(c) && !IsDigit(c) && c != '_') return false;
  return true;
}

// "Sun Dec  3 20:46:38 2026": what the daemon's file logger writes unless told otherwise.
std::optional<TTimePoint> TDaemonLogParser::ParseTimeStamp(std::string_view pStamp) {
  if (pStamp.size() != 24 || pStamp[3] != ' ' || pStamp[7] != ' ' || pStamp[10] != ' ' || pStamp[13] != ':' ||
      pStamp[16] != ':' || pStamp[19] != ' ')
    return std::nullopt;
  int month = 0;
  while (month < 12 && kMonths[static_cast<std::size_t>(month)] != pStamp.substr(4, 3)) ++month;
  const int day = TwoDigits(pStamp, 8);
  const int hour = TwoDigits(pStamp, 11);
  const int minute = TwoDigits(pStamp, 14);
  const int second = TwoDigits(pStamp, 17);
  int yearNumber = 0;
  if (!TryParseNumber(pStamp.substr(20, 4), yearNumber) || month == 12 || day < 1 || day > 31 || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60)
    return std::nullopt;
  const year_month_day date{year(yearNumber), std::chrono::month(static_cast<unsigned>(month + 1)),
                            std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  const std::int64_t localMinute =
      static_cast<std::int64_t>(sys_days(date).time_since_epoch().count()) * 1440 + hour * 60 + minute;
  // The zone's offset changes only at a full minute; one look-up per minute of log.
  if (localMinute != fCachedLocalMinute) {
    fCachedOffset = platform::LocalUtcOffsetAtLocal(seconds(localMinute * 60));
    fCachedLocalMinute = localMinute;
  }
  return TTimePoint(duration_cast<system_clock::duration>(seconds(localMinute * 60 + second) - fCachedOffset));
}

TLogEntry TDaemonLogParser::Parse(std::string_view pLine) {
  if (!pLine.empty() && pLine.back() == '\r') pLine.remove_suffix(1);
  // "<time stamp> [<pid>] <level>: <text>"; the time stamp may be empty or in another form.
  const std::size_t open = pLine.find('[');
  if (open == std::string_view::npos || (open > 0 && pLine[open - 1] != ' ')) return {};
  std::string_view rest = pLine.substr(open + 1);
  const std::size_t close = rest.find("] ");
  if (close == 0 || close == std::string_view::npos) return {};
  for (std::size_t i = 0; i < close; ++i)
    if (!IsDigit(rest[i])) return {};
  rest.remove_prefix(close + 2);
  const std::size_t colon = rest.find(": ");
  if (colon == 0 || colon == std::string_view::npos) return {};
  for (std::size_t i = 0; i < colon; ++i)
    if (!IsLetter(rest[i])) return {};
  rest.remove_prefix(colon + 2);

  TLogEntry entry;
  if (Consume(rest, "spamd: ")) {
    if (Consume(rest, "result: "))
      entry = ParseResult(rest);
    else if (Consume(rest, "clean message "))
      entry = ParseSummary(rest, false);
    else if (Consume(rest, "identified spam "))
      entry = ParseSummary(rest, true);
    else if (Consume(rest, "Tell: "))
      entry = ParseTell(rest);
    else
      entry.kind = TLogLineKind::lkOther;
  } else {
    entry.kind = TLogLineKind::lkOther;
  }
  if (entry.kind == TLogLineKind::lkUnparsed) return TLogEntry{};
  if (open > 0) entry.time = ParseTimeStamp(pLine.substr(0, open - 1));
  return entry;
}

}  // namespace qelvar::statistics
