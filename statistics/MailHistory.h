#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "statistics/DaemonLogParser.h"
#include "statistics/ScanTimeHistogram.h"

namespace qelvar::statistics {

// How far back the history reaches, at one-minute resolution.
inline constexpr std::chrono::minutes kHistoryLength = std::chrono::days(7);
// The rules kept per minute, for spam and for ham each: the most frequent of that minute.
inline constexpr std::size_t kRulesPerMinute = 10;
// The most rule names known at once. Names no longer used by any kept minute make room.
inline constexpr std::size_t kMaxRuleNames = 4096;

// Figures over some span: a minute, a range of minutes, or everything since the start.
struct TMailFigures {
  std::uint64_t spam = 0;
  std::uint64_t ham = 0;
  std::uint64_t bytes = 0;  // the size of the checked messages
  std::uint64_t learnRequests = 0;
  std::uint64_t autolearnedSpam = 0;  // checked messages the daemon learnt from by itself
  std::uint64_t autolearnedHam = 0;
  std::uint64_t unparsedLines = 0;  // lines of the log that could not be read, too long ones included
  TScanTimeHistogram scanTimes;

  std::uint64_t Checked() const { return spam + ham; }
  void Merge(const TMailFigures& pOther);
  friend bool operator==(const TMailFigures&, const TMailFigures&) = default;
};

struct TRuleCount {
  std::string rule;
  std::uint64_t hits = 0;
  friend bool operator==(const TRuleCount&, const TRuleCount&) = default;
};

// The figures of a range of minutes and its most frequent rules, most hits first (ties by
// name). A rule's hits in a range are the sum of its hits in the minutes where it was among
// the minute's kRulesPerMinute most frequent: exact for the rules that lead, an undercount
// for a rule that never leads a minute.
struct TRangeSummary {
  TMailFigures figures;
  std::vector<TRuleCount> spamRules;
  std::vector<TRuleCount> hamRules;
};

// One step of a series for plots: the minutes from `start` for one step.
struct TSeriesPoint {
  TTimePoint start;
  TMailFigures figures;
};

// A history of mail figures, one record per minute for kHistoryLength, plus running totals
// since the object was made (monotonic: for counters that must never go back).
//
// Minutes are minutes of UTC, so a change of the local clock's offset moves nothing. What the
// log says is counted in the minute of the line's own time stamp (the service's current time
// for a line without one, and for a time stamp in the future); a line older than the history
// only adds to the totals. Memory is fixed: about 250 bytes per minute (2.5 MB for the full 7
// days, taken from the system as minutes are first used) plus at most kMaxRuleNames names.
//
// Used from one thread (the service's tick); not thread-safe. Nothing here throws but
// std::bad_alloc, and Decode's EStatisticsFormatError.
class TMailHistory {
 public:
  TMailHistory();
  TMailHistory(TMailHistory&&) noexcept;
  TMailHistory& operator=(TMailHistory&&) noexcept;
  ~TMailHistory();

  // Counts one parsed line of the daemon's log at the current time pNow: a check, a learning
  // request or an unparsed line; other lines count nothing.
  void Add(const TLogEntry& pEntry, TTimePoint pNow);
  // Counts lines that could not be read at all (too long) as unparsed, at pNow.
  void AddUnparsed(std::uint64_t pLines, TTimePoint pNow);

  // Everything counted since this object was made (a decoded history starts at zero).
  const TMailFigures& Totals() const { return fTotals; }
  // The pSpan minutes that end with the minute of pEnd (that minute included, as far as it
  // has gone), at most kHistoryLength; at most pTopRules rules for spam and for ham. "The last
  // hour" is Summarize(now, 60min).
  TRangeSummary Summarize(TTimePoint pEnd, std::chrono::minutes pSpan, std::size_t pTopRules = 10) const;
  // The same span cut into steps of pStep (a whole number of minutes, at least one) for plots,
  // aligned to multiples of pStep since 1970-01-01 00:00 UTC: from the step that holds the
  // span's first minute to the step that holds pEnd, each step with all of its minutes. Steps
  // without figures are there with zeros, so that a plot has every point.
  std::vector<TSeriesPoint> Series(TTimePoint pEnd, std::chrono::minutes pSpan, std::chrono::minutes pStep) const;

  // The history as bytes for the statistics file, and back. Format (all integers little-endian):
  //   header, 16 bytes: "QLVRSTAT", version (u16, 1), 0 (u16), CRC-32 of what follows (u32)
  //   sections, each: tag (4 ASCII characters), length of its content (u32), content
  //     "RULE": count, then each rule name as length and bytes; a minute names its rules by
  //             their position here
  //     "MINS": count, then each minute: its number since 1970-01-01 00:00 UTC as the distance
  //             to the previous one (the first from 0); spam, ham, learning requests, unparsed
  //             lines, autolearned spam, autolearned ham, bytes, scan-time sum and longest scan
  //             (tenths); a bit mask of the scan-time buckets that are not empty and their
  //             counts; the spam rules and the ham rules, each as a count of (rule, hits) pairs
  //   Counts, lengths and every number inside a section are unsigned LEB128.
  // A reader skips sections it does not know: a later version adds what it needs as new
  // sections and writes a changed layout under a new tag; the version changes only for what
  // an older reader must not read at all. Encode writes the minutes within kHistoryLength of
  // the newest one counted; Decode keeps those within kHistoryLength of pNow, and none after it.
  std::string Encode() const;
  // Throws EStatisticsFormatError for bytes that are not such a file, are damaged or come from a
  // version this one cannot read.
  static TMailHistory Decode(std::string_view pBytes, TTimePoint pNow);

  // For tests and the memory benchmark: the bytes the per-minute records take in full.
  static constexpr std::size_t MinuteRecordBytes();
  static std::size_t FullHistoryBytes();

 private:
  // The leading rules of a minute, most hits first; the list ends at the first entry without
  // hits.
  struct TMinuteRules {
    std::array<std::uint16_t, kRulesPerMinute> ids;
    std::array<std::uint32_t, kRulesPerMinute> hits;
  };
  // Plain integers only: the records are taken zeroed from the system (calloc), so that
  // minutes never used take no memory.
  struct TMinute {
    std::uint32_t minute;  // since 1970-01-01 00:00 UTC; 0: an unused record
    std::uint32_t spam, ham, learnRequests, unparsedLines, autolearnedSpam, autolearnedHam;
    std::uint32_t scanSum, scanLongest;  // tenths
    std::uint64_t bytes;
    std::array<std::uint32_t, kScanTimeBuckets> scanBuckets;
    TMinuteRules spamRules, hamRules;
  };
  struct TFree {
    void operator()(TMinute* pMinutes) const { std::free(pMinutes); }
  };
  static constexpr std::size_t kMinutes = static_cast<std::size_t>(kHistoryLength.count());

  static std::int64_t MinuteOf(TTimePoint pTime);
  TMinute& Record(std::int64_t pMinute);
  const TMinute* Find(std::int64_t pMinute) const;
  // The record of pMinute for counting into; nullptr when the minute is older than the history.
  TMinute* CountInto(std::int64_t pMinute, std::int64_t pNowMinute);
  // Whether a record holds figures of the history that ends with the newest minute counted.
  bool Current(const TMinute& pRecord) const;
  void CloseOpenMinute();
  void CountRules(std::string_view pRules, bool pSpam, TMinute& pRecord, bool pOpen);
  int Intern(std::string_view pName);
  void FreeUnusedNames();
  void AddTo(TMailFigures& pFigures, const TMinute& pRecord) const;
  void AddRules(std::vector<std::uint64_t>& pSpam, std::vector<std::uint64_t>& pHam, const TMinute& pRecord,
                std::int64_t pMinute) const;
  std::vector<TRuleCount> Leaders(const std::vector<std::uint64_t>& pHits, std::size_t pCount) const;
  void TopRules(const std::vector<std::uint32_t>& pHits, TMinuteRules& pRules) const;

  std::unique_ptr<TMinute[], TFree> fMinutes;
  TMailFigures fTotals;
  // The newest minute counted so far: its rules are counted in full here and only cut down to
  // the leaders when a later minute begins.
  std::int64_t fOpenMinute = -1;
  std::int64_t fNewestMinute = -1;
  std::vector<std::uint32_t> fOpenSpamHits;
  std::vector<std::uint32_t> fOpenHamHits;
  // Rule names; a freed position is empty and waits in fFreeIds.
  std::deque<std::string> fNames;
  std::unordered_map<std::string_view, std::uint16_t> fIds;
  std::vector<std::uint16_t> fFreeIds;
  std::int64_t fLastFreedMinute = -1;
};

// The bytes given to TMailHistory::Decode are no statistics file this version can read.
class EStatisticsFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr std::size_t TMailHistory::MinuteRecordBytes() { return sizeof(TMinute); }

}  // namespace qelvar::statistics
