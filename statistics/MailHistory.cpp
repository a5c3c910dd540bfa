/*
 * Keeps a rolling per-minute history of the daemon's checks, learning requests and unparsed lines,
 * plus running totals, and saves and restores it as a check-summed binary file. Each minute lives
 * in a slot of a fixed ring picked by minute number modulo kMinutes; a slot holding another minute
 * counts as empty. Rule hits of the open, latest minute are counted in full per interned rule id,
 * and when a later minute starts, CloseOpenMinute keeps only its top kRulesPerMinute in the
 * record. Summarize and Series add up records of a range; Encode writes the window ending at the
 * newest minute, and Decode rebuilds a history, dropping minutes outside the window ending at the
 * given now.
 */
#include "statistics/MailHistory.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include <boost/crc.hpp>
#include <fmt/format.h>

namespace qelvar::statistics {
namespace {

using namespace std::chrono;

constexpr std::string_view kMagic = "QLVRSTAT";
constexpr std::uint16_t kFormatVersion = 1;
// Magic (8) + version (2) + a 2-byte field written as zero and ignored on reading + check sum (4)
// = 16; the check sum covers everything after these bytes.
constexpr std::size_t kHeaderBytes = 16;
constexpr std::string_view kRulesTag = "RULE";
constexpr std::string_view kMinutesTag = "MINS";
// The ceiling of every 32-bit counter and of minute numbers, which records store as 32-bit minutes
// since the epoch.
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// Saturates instead of wrapping: a counter at 4294967290 bumped by 10 stays at 4294967295. The sum
// is taken in 64 bits, so it cannot wrap for any 32-bit pBy.
void Bump(std::uint32_t& pCounter, std::uint64_t pBy = 1) {
  pCounter = static_cast<std::uint32_t>(std::min<std::uint64_t>(kMax32, pCounter + pBy));
}

// Rounds towards minus infinity, where "/" truncates: -7 / 3 gives quotient -2, the remainder -1
// is non-zero and the signs differ, so the result is -3.
std::int64_t FloorDiv(std::int64_t pValue, std::int64_t pDivisor) {
  const std::int64_t quotient = pValue / pDivisor;
  return (pValue % pDivisor != 0 && (pValue < 0) != (pDivisor < 0)) ? quotient - 1 : quotient;
}

std::uint32_t Crc32(std::string_view pBytes) {
  boost::crc_32_type crc;
  crc.process_bytes(pBytes.data(), pBytes.size());
  return crc.checksum();
}

// ---- writing ----

// Stands in for the output when only the number of bytes is wanted.
struct TByteCounter {
  // Lets the section writers run once to measure their output without building it.
  std::size_t size = 0;
  void push_back(char) { ++size; }
  void append(std::string_view pBytes) { size += pBytes.size(); }
};

// Seven bits per byte, lowest group first, the high bit set on every byte but the last: 300
// becomes 0xAC 0x02.
template <class TOut>
void PutVarint(TOut& pOut, std::uint64_t pValue) {
  while (pValue >= 0x80) {
    pOut.push_back(static_cast<char>((pValue & 0x7F) | 0x80));
    pValue >>= 7;
  }
  pOut.push_back(static_cast<char>(pValue));
}

// Little-endian, lowest byte first; TReader::Fixed reads the same order back.
template <class TOut>
void PutFixed(TOut& pOut, std::uint64_t pValue, int pBytes) {
  for (int i = 0; i < pBytes; ++i) pOut.push_back(static_cast<char>((pValue >> (8 * i)) & 0xFF));
}


// ---- reading ----

[[noreturn]] void Damaged(const std::string& pWhat) { throw EStatisticsFormatError(pWhat); }

// Reads from a view that shrinks as bytes are taken; every overrun throws EStatisticsFormatError
// through Damaged instead of reading past the end.
class TReader {
 public:
  explicit TReader(std::string_view pBytes) : fBytes(pBytes) {}
  bool AtEnd() const { return fBytes.empty(); }
  std::string_view Take(std::size_t pCount, const char* pWhat) {
    if (pCount > fBytes.size()) Damaged(fmt::format("the file ends inside {}", pWhat));
    const std::string_view taken = fBytes.substr(0, pCount);
    fBytes.remove_prefix(pCount);
    return taken;
  }
  std::uint64_t Fixed(int pBytes, const char* pWhat) {
    const std::string_view bytes = Take(static_cast<std::size_t>(pBytes), pWhat);
    std::uint64_t value = 0;
    // Walks from the last byte to the first so that the first byte ends up lowest, matching
    // PutFixed.
    for (int i = pBytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    return value;
  }
  std::uint64_t Varint(const char* pWhat, std::uint64_t pMax = std::numeric_limits<std::uint64_t>::max()) {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const auto byte = static_cast<unsigned char>(Take(1, pWhat)[0]);
      // At shift 63 only one bit is left; a byte above 1 either carries bits beyond 64 or says
      // more bytes follow, so the number is rejected.
      if (shift == 63 && byte > 1) break;
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) {
        // pMax lets each caller bound a field, so a damaged count cannot, say, name more minutes
        // than the ring holds.
        if (value > pMax) Damaged(fmt::format("{} is out of range", pWhat));
        return value;
      }
    }
    Damaged(fmt::format("{} is not a number", pWhat));
  }

 private:
  std::string_view fBytes;
};

}  // namespace

void TMailFigures::Merge(const TMailFigures& pOther) {
  spam += pOther.spam;
  ham += pOther.ham;
  bytes += pOther.bytes;
  learnRequests += pOther.learnRequests;
  autolearnedSpam += pOther.autolearnedSpam;
  autolearnedHam += pOther.autolearnedHam;
  unparsedLines += pOther.unparsedLines;
  scanTimes.Merge(pOther.scanTimes);
}

// calloc gives zeroed records, so every slot starts with minute 0, which Find never matches
// because it refuses minutes below 1.
TMailHistory::TMailHistory() : fMinutes(static_cast<TMinute*>(std::calloc(kMinutes, sizeof(TMinute)))) {
  if (!fMinutes) throw std::bad_alloc();
}
TMailHistory::TMailHistory(TMailHistory&&) noexcept = default;
TMailHistory& TMailHistory::operator=(TMailHistory&&) noexcept = default;
TMailHistory::~TMailHistory() = default;

std::size_t TMailHistory::FullHistoryBytes() { return kMinutes * sizeof(TMinute); }

// floor, not truncation: 90 s after the epoch is minute 1, 30 s before it is minute -1.
std::int64_t TMailHistory::MinuteOf(TTimePoint pTime) {
  return floor<minutes>(pTime.time_since_epoch()).count();
}

// Claims the slot for pMinute, wiping whatever older minute shared it; callers have checked that
// pMinute lies in 1..kMax32, so the narrowing keeps the value.
TMailHistory::TMinute& TMailHistory::Record(std::int64_t pMinute) {
  TMinute& record = fMinutes[static_cast<std::size_t>(pMinute) % kMinutes];
  if (record.minute != static_cast<std::uint32_t>(pMinute)) {
    std::memset(&record, 0, sizeof record);
    record.minute = static_cast<std::uint32_t>(pMinute);
  }
  return record;
}

const TMailHistory::TMinute* TMailHistory::Find(std::int64_t pMinute) const {
  if (pMinute < 1 || static_cast<std::uint64_t>(pMinute) > kMax32) return nullptr;
  const TMinute& record = fMinutes[static_cast<std::size_t>(pMinute) % kMinutes];
  // The stored minute must match exactly; a slot still holding a minute kMinutes earlier or later
  // reads as absent.
  return record.minute == static_cast<std::uint32_t>(pMinute) ? &record : nullptr;
}

// A record counts when it is non-empty and lies in the kMinutes ending at fNewestMinute, for
// example minutes 901..1000 if kMinutes were 100 and the newest 1000.
bool TMailHistory::Current(const TMinute& pRecord) const {
  return pRecord.minute != 0 && static_cast<std::int64_t>(pRecord.minute) > fNewestMinute - static_cast<std::int64_t>(kMinutes) &&
         static_cast<std::int64_t>(pRecord.minute) <= fNewestMinute;
}

// Returns the record to count into, or nullptr when the minute is too old for the ring or out of
// range. A stamp later than now is counted at now, so a skewed stamp cannot reserve a future slot.
TMailHistory::TMinute* TMailHistory::CountInto(std::int64_t pMinute, std::int64_t pNowMinute) {
  if (pMinute > pNowMinute) pMinute = pNowMinute;
  if (pMinute < 1 || pMinute <= pNowMinute - static_cast<std::int64_t>(kMinutes) || static_cast<std::uint64_t>(pMinute) > kMax32)
    return nullptr;
  fNewestMinute = std::max(fNewestMinute, pMinute);
  // A later minute closes the open one; so does a clock set back behind it.
  if (pMinute > fOpenMinute || fOpenMinute > pNowMinute) {
    CloseOpenMinute();
    fOpenMinute = pMinute;
    // Record wipes a stale slot here; a slot already holding this minute keeps its counts.
    TMinute& record = Record(pMinute);
    // A minute counted before (read back from the file) goes on from its leaders.
    for (std::size_t i = 0; i < kRulesPerMinute; ++i) {
      if (record.spamRules.hits[i] > 0) fOpenSpamHits[record.spamRules.ids[i]] += record.spamRules.hits[i];
      if (record.hamRules.hits[i] > 0) fOpenHamHits[record.hamRules.ids[i]] += record.hamRules.hits[i];
    }
    return &record;
  }
  // Either the open minute itself or an older one still in the window; for the latter CountRules
  // adds to the kept leaders only.
  return &Record(pMinute);
}

// Keeps the pHits entries with most hits, ties going to the lower id; zeros are left out, so a
// zero in the result marks the end of the list. Hits {0:5, 1:9, 2:5} with two places keep id 1 (9)
// and id 0 (5).
void TMailHistory::TopRules(const std::vector<std::uint32_t>& pHits, TMinuteRules& pRules) const {
  std::vector<std::pair<std::uint32_t, std::uint16_t>> hit;
  for (std::size_t id = 0; id < pHits.size(); ++id)
    if (pHits[id] > 0) hit.emplace_back(pHits[id], static_cast<std::uint16_t>(id));
  const std::size_t keep = std::min(hit.size(), kRulesPerMinute);
  std::partial_sort(hit.begin(), hit.begin() + static_cast<std::ptrdiff_t>(keep), hit.end(),
                    [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  pRules = TMinuteRules{};
  for (std::size_t i = 0; i < keep; ++i) {
    pRules.hits[i] = hit[i].first;
    pRules.ids[i] = hit[i].second;
  }
}

void TMailHistory::CloseOpenMinute() {
  if (fOpenMinute < 0) return;
  // When a later minute has taken the open minute's slot meanwhile, its rule counts are dropped;
  // the hit vectors are cleared either way.
  if (const TMinute* found = Find(fOpenMinute)) {
    // Find is const; the record it returns lies in fMinutes, which this object owns.
    TMinute& record = const_cast<TMinute&>(*found);
    TopRules(fOpenSpamHits, record.spamRules);
    TopRules(fOpenHamHits, record.hamRules);
  }
  std::fill(fOpenSpamHits.begin(), fOpenSpamHits.end(), 0);
  std::fill(fOpenHamHits.begin(), fOpenHamHits.end(), 0);
  fOpenMinute = -1;
}

// A name stays while a current record's leaders or the open minute's counts use it; every other
// name gives up its id to fFreeIds.
void TMailHistory::FreeUnusedNames() {
  std::vector<bool> used(fNames.size(), false);
  for (std::size_t slot = 0; slot < kMinutes; ++slot) {
    const TMinute& record = fMinutes[slot];
    if (!Current(record)) continue;
    for (const TMinuteRules* rules : {&record.spamRules, &record.hamRules})
      for (std::size_t i = 0; i < kRulesPerMinute && rules->hits[i] > 0; ++i) used[rules->ids[i]] = true;
  }
  for (std::size_t id = 0; id < fNames.size(); ++id) {
    if (used[id] || fOpenSpamHits[id] > 0 || fOpenHamHits[id] > 0 || fNames[id].empty()) continue;
    // The map entry goes before the string is released, so the lookup never holds a name whose
    // text is gone.
    fIds.erase(fNames[id]);
    std::string().swap(fNames[id]);
    fFreeIds.push_back(static_cast<std::uint16_t>(id));
  }
}

int TMailHistory::Intern(std::string_view pName) {
  // Repeated names get the id they already have; a name is interned once.
  if (const auto found = fIds.find(pName); found != fIds.end()) return found->second;
  // A full table is cleared of names no kept minute uses, once per minute at most.
  if (fFreeIds.empty() && fNames.size() >= kMaxRuleNames && fLastFreedMinute != fNewestMinute) {
    fLastFreedMinute = fNewestMinute;
    FreeUnusedNames();
  }
  std::uint16_t id;
  if (!fFreeIds.empty()) {
    id = fFreeIds.back();
    fFreeIds.pop_back();
    fNames[id].assign(pName);
  } else if (fNames.size() < kMaxRuleNames) {
    id = static_cast<std::uint16_t>(fNames.size());
    fNames.emplace_back(pName);
    // Every id must index the open hit vectors, so they grow with the table; a reused id already
    // has zero there, as FreeUnusedNames frees only ids with no open hits.
    fOpenSpamHits.resize(fNames.size(), 0);
    fOpenHamHits.resize(fNames.size(), 0);
  } else {
    // The table is full and nothing could be freed: the rule goes uncounted.
    return -1;
  }
  fIds.emplace(fNames[id], id);
  return id;
}

// Splits the comma list of a result line; empty pieces and names that are not rule names are
// skipped. With pOpen the hits go to the full per-id counts, otherwise into the record's fixed
// list.
void TMailHistory::CountRules(std::string_view pRules, bool pSpam, TMinute& pRecord, bool pOpen) {
  while (!pRules.empty()) {
    const std::size_t comma = pRules.find(',');
    const std::string_view name = pRules.substr(0, comma);
    pRules.remove_prefix(comma == std::string_view::npos ? pRules.size() : comma + 1);
    if (!IsRuleName(name)) continue;
    const int id = Intern(name);
    if (id < 0) continue;
    if (pOpen) {
      ++(pSpam ? fOpenSpamHits : fOpenHamHits)[static_cast<std::size_t>(id)];
      continue;
    }
    // A minute already closed keeps its leaders; a rule new to it takes a free place, if any.
    TMinuteRules& rules = pSpam ? pRecord.spamRules : pRecord.hamRules;
    // A list is filled from the front without gaps, so a rule already in it comes before the first
    // empty place. With every place taken by other rules, the hit is dropped.
    for (std::size_t i = 0; i < kRulesPerMinute; ++i) {
      if (rules.hits[i] == 0) {
        rules.ids[i] = static_cast<std::uint16_t>(id);
        rules.hits[i] = 1;
        break;
      }
      if (rules.ids[i] == id) {
        Bump(rules.hits[i]);
        break;
      }
    }
  }
}

void TMailHistory::Add(const TLogEntry& pEntry, TTimePoint pNow) {
  const std::int64_t nowMinute = MinuteOf(pNow);
  // A line without a usable stamp is counted at the time it is read.
  const std::int64_t minute = pEntry.time ? MinuteOf(*pEntry.time) : nowMinute;
  switch (pEntry.kind) {
    case TLogLineKind::lkCheck: {
      (pEntry.spam ? fTotals.spam : fTotals.ham) += 1;
      fTotals.bytes += pEntry.bytes;
      if (pEntry.autolearn == TAutolearn::alSpam) ++fTotals.autolearnedSpam;
      if (pEntry.autolearn == TAutolearn::alHam) ++fTotals.autolearnedHam;
      fTotals.scanTimes.Add(pEntry.scanTime);
      TMinute* record = CountInto(minute, nowMinute);
      if (record == nullptr) return;
      Bump(pEntry.spam ? record->spam : record->ham);
      record->bytes += pEntry.bytes;
      if (pEntry.autolearn == TAutolearn::alSpam) Bump(record->autolearnedSpam);
      if (pEntry.autolearn == TAutolearn::alHam) Bump(record->autolearnedHam);
      Bump(record->scanBuckets[TScanTimeHistogram::BucketOf(pEntry.scanTime)]);
      Bump(record->scanSum, pEntry.scanTime.count());
      record->scanLongest = std::max(record->scanLongest, pEntry.scanTime.count());
      // Only the open minute counts rules in full; an older minute still in the window adds to its
      // kept leaders.
      CountRules(pEntry.rules, pEntry.spam, *record, static_cast<std::int64_t>(record->minute) == fOpenMinute);
      return;
    }
    case TLogLineKind::lkLearn: {
      ++fTotals.learnRequests;
      if (TMinute* record = CountInto(minute, nowMinute)) Bump(record->learnRequests);
      return;
    }
    case TLogLineKind::lkUnparsed: AddUnparsed(1, pNow); return;
    case TLogLineKind::lkCheckSummary:
    // A summary line repeats the result line that follows it; counting both would count the
    // message twice.
    case TLogLineKind::lkOther: return;
  }
}

// Unparsed lines have no time of their own, so they go to the present minute.
void TMailHistory::AddUnparsed(std::uint64_t pLines, TTimePoint pNow) {
  if (pLines == 0) return;
  fTotals.unparsedLines += pLines;
  const std::int64_t nowMinute = MinuteOf(pNow);
  if (TMinute* record = CountInto(nowMinute, nowMinute)) Bump(record->unparsedLines, pLines);
}

void TMailHistory::AddTo(TMailFigures& pFigures, const TMinute& pRecord) const {
  pFigures.spam += pRecord.spam;
  pFigures.ham += pRecord.ham;
  pFigures.bytes += pRecord.bytes;
  pFigures.learnRequests += pRecord.learnRequests;
  pFigures.autolearnedSpam += pRecord.autolearnedSpam;
  pFigures.autolearnedHam += pRecord.autolearnedHam;
  pFigures.unparsedLines += pRecord.unparsedLines;
  TScanTimeHistogram::TBuckets buckets{};
  // The record's buckets are copied into the histogram's own bucket type before being added.
  std::copy(pRecord.scanBuckets.begin(), pRecord.scanBuckets.end(), buckets.begin());
  pFigures.scanTimes.Add(buckets, TTenthsTotal(pRecord.scanSum), TTenths(pRecord.scanLongest));
}

void TMailHistory::AddRules(std::vector<std::uint64_t>& pSpam, std::vector<std::uint64_t>& pHam, const TMinute& pRecord,
                            std::int64_t pMinute) const {
  // The open minute's record holds no leaders yet; its full counts stand in for them, so the pSpam
  // and pHam vectors must be as long as the name table.
  if (pMinute == fOpenMinute) {
    for (std::size_t id = 0; id < fOpenSpamHits.size(); ++id) {
      pSpam[id] += fOpenSpamHits[id];
      pHam[id] += fOpenHamHits[id];
    }
    return;
  }
  for (std::size_t i = 0; i < kRulesPerMinute; ++i) {
    if (pRecord.spamRules.hits[i] > 0) pSpam[pRecord.spamRules.ids[i]] += pRecord.spamRules.hits[i];
    if (pRecord.hamRules.hits[i] > 0) pHam[pRecord.hamRules.ids[i]] += pRecord.hamRules.hits[i];
  }
}

// Orders by hits, highest first, ties by name, so equal counts come out in a stable order; ids
// without hits never appear.
std::vector<TRuleCount> TMailHistory::Leaders(const std::vector<std::uint64_t>& pHits, std::size_t pCount) const {
  std::vector<std::size_t> ids;
  for (std::size_t id = 0; id < pHits.size(); ++id)
    if (pHits[id] > 0) ids.push_back(id);
  const std::size_t keep = std::min(ids.size(), pCount);
  std::partial_sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(keep), ids.end(), [&](std::size_t a, std::size_t b) {
    return pHits[a] != pHits[b] ? pHits[a] > pHits[b] : fNames[a] < fNames[b];
  });
  std::vector<TRuleCount> leaders;
  for (std::size_t i = 0; i < keep; ++i) leaders.push_back(TRuleCount{fNames[ids[i]], pHits[ids[i]]});
  return leaders;
}

// Covers the span minutes ending with the one holding pEnd: pEnd in minute 1000 with a span of 60
// covers minutes 941..1000. The span is clamped to the ring's length, and a span of 0 gives an
// empty summary.
TRangeSummary TMailHistory::Summarize(TTimePoint pEnd, minutes pSpan, std::size_t pTopRules) const {
  const std::int64_t last = MinuteOf(pEnd);
  const std::int64_t span = std::clamp<std::int64_t>(pSpan.count(), 0, static_cast<std::int64_t>(kMinutes));
  std::vector<std::uint64_t> spamHits(fNames.size(), 0);
  std::vector<std::uint64_t> hamHits(fNames.size(), 0);
  TRangeSummary summary;
  for (std::int64_t minute = last - span + 1; minute <= last; ++minute) {
    const TMinute* record = Find(minute);
    if (record == nullptr) continue;
    AddTo(summary.figures, *record);
    AddRules(spamHits, hamHits, *record, minute);
  }
  summary.spamRules = Leaders(spamHits, pTopRules);
  summary.hamRules = Leaders(hamHits, pTopRules);
  return summary;
}

std::vector<TSeriesPoint> TMailHistory::Series(TTimePoint pEnd, minutes pSpan, minutes pStep) const {
  const std::int64_t step = std::max<std::int64_t>(1, pStep.count());
  const std::int64_t last = MinuteOf(pEnd);
  const std::int64_t span = std::clamp<std::int64_t>(pSpan.count(), 1, static_cast<std::int64_t>(kMinutes));
  std::vector<TSeriesPoint> series;
  // Point starts are aligned to multiples of the step, not to the span's start: for last 1000,
  // span 60 and step 15, points start at 930, 945, 960, 975 and 990, the first also covering
  // 930..940 and the last only 990..1000.
  for (std::int64_t start = FloorDiv(last - span + 1, step) * step; start <= last; start += step) {
    TSeriesPoint point{TTimePoint(minutes(start)), {}};
    for (std::int64_t minute = start; minute < start + step && minute <= last; ++minute)
      if (const TMinute* record = Find(minute)) AddTo(point.figures, *record);
    series.push_back(std::move(point));
  }
  return series;
}

// Writes the records in the window ending at the newest minute, oldest first, with the open
// minute's leaders computed without closing it, so encoding leaves the counts unchanged.
std::string TMailHistory::Encode() const {
  // The open minute's leaders, as they would be if it closed now.
  TMinuteRules openSpam{};
  TMinuteRules openHam{};
  TopRules(fOpenSpamHits, openSpam);
  TopRules(fOpenHamHits, openHam);
  std::vector<const TMinute*> records;
  for (std::int64_t minute = fNewestMinute - static_cast<std::int64_t>(kMinutes) + 1; minute <= fNewestMinute; ++minute)
    if (const TMinute* record = Find(minute)) records.push_back(record);
  auto rulesOf = [&](const TMinute& pRecord, bool pSpam) -> const TMinuteRules& {
    if (static_cast<std::int64_t>(pRecord.minute) == fOpenMinute) return pSpam ? openSpam : openHam;
    return pSpam ? pRecord.spamRules : pRecord.hamRules;
  };
  // The rules the file names, by their position in it.
  std::vector<std::int64_t> positions(fNames.size(), -1);
  std::vector<std::string_view> names;
  for (const TMinute* record : records)
    for (const bool spam : {true, false}) {
      const TMinuteRules& rules = rulesOf(*record, spam);
      for (std::size_t i = 0; i < kRulesPerMinute && rules.hits[i] > 0; ++i)
        if (positions[rules.ids[i]] < 0) {
          positions[rules.ids[i]] = static_cast<std::int64_t>(names.size());
          names.push_back(fNames[rules.ids[i]]);
        }
    }

  // Each section is written twice: once to count its bytes, once into the file, so that the
  // file's bytes are the only copy (a week takes several hundred kilobytes).
  auto writeRules = [&](auto& pOut) {
    PutVarint(pOut, names.size());
    for (const std::string_view name : names) {
      PutVarint(pOut, name.size());
      pOut.append(name);
    }
  };
  auto writeMinutes = [&](auto& pOut) {
    PutVarint(pOut, records.size());
    std::int64_t previous = 0;
    for (const TMinute* record : records) {
      // Each minute is written as its distance from the previous one, the first from zero;
      // distances are positive because records ascend.
      PutVarint(pOut, static_cast<std::uint64_t>(record->minute - previous));
      previous = record->minute;
      for (const std::uint64_t value :
           {std::uint64_t{record->spam}, std::uint64_t{record->ham}, std::uint64_t{record->learnRequests},
            std::uint64_t{record->unparsedLines}, std::uint64_t{record->autolearnedSpam},
            std::uint64_t{record->autolearnedHam}, record->bytes, std::uint64_t{record->scanSum},
            std::uint64_t{record->scanLongest}})
        PutVarint(pOut, value);
      // One bit per non-empty bucket, then only those buckets' counts; Decode bounds the mask to
      // kScanTimeBuckets bits.
      std::uint64_t mask = 0;
      for (std::size_t i = 0; i < kScanTimeBuckets; ++i)
        if (record->scanBuckets[i] > 0) mask |= std::uint64_t{1} << i;
      PutVarint(pOut, mask);
      for (std::size_t i = 0; i < kScanTimeBuckets; ++i)
        if (record->scanBuckets[i] > 0) PutVarint(pOut, record->scanBuckets[i]);
      for (const bool spam : {true, false}) {
        const TMinuteRules& rules = rulesOf(*record, spam);
        std::size_t count = 0;
        while (count < kRulesPerMinute && rules.hits[count] > 0) ++count;
        PutVarint(pOut, count);
        for (std::size_t i = 0; i < count; ++i) {
          PutVarint(pOut, static_cast<std::uint64_t>(positions[rules.ids[i]]));
          PutVarint(pOut, rules.hits[i]);
        }
      }
    }
  };
  TByteCounter rulesBytes;
  writeRules(rulesBytes);
  TByteCounter minutesBytes;
  writeMinutes(minutesBytes);

  std::string file;
  // Two tag-and-length pairs of 4 + 4 bytes each.
  file.reserve(kHeaderBytes + 2 * 8 + rulesBytes.size + minutesBytes.size);
  file.append(kMagic);
  PutFixed(file, kFormatVersion, 2);
  PutFixed(file, 0, 2);
  PutFixed(file, 0, 4);  // the check sum, once the body is there
  file.append(kRulesTag);
  PutFixed(file, rulesBytes.size, 4);
  writeRules(file);
  file.append(kMinutesTag);
  PutFixed(file, minutesBytes.size, 4);
  writeMinutes(file);
  std::string crc;
  // The sum needs the finished body, so a zero is written first and overwritten in place; the 4
  // bytes before kHeaderBytes are the check sum's place.
  PutFixed(crc, Crc32(std::string_view(file).substr(kHeaderBytes)), 4);
  file.replace(kHeaderBytes - 4, 4, crc);
  return file;
}

// Throws EStatisticsFormatError for any damage instead of returning a partial history. Sections
// may come in any order, but minutes refer to rule positions read before them; a rules section
// after the minutes leaves those positions unknown and the file is refused.
TMailHistory TMailHistory::Decode(std::string_view pBytes, TTimePoint pNow) {
  TReader header(pBytes);
  if (pBytes.size() < kHeaderBytes || header.Take(kMagic.size(), "the header") != kMagic)
    Damaged("it is not a statistics file");
  const std::uint64_t version = header.Fixed(2, "the header");
  // These two bytes are read to move past them and are not checked.
  header.Fixed(2, "the header");
  const std::uint64_t crc = header.Fixed(4, "the header");
  if (version != kFormatVersion) Damaged(fmt::format("it has format version {}, this program reads version {}", version, kFormatVersion));
  const std::string_view body = pBytes.substr(kHeaderBytes);
  if (Crc32(body) != crc) Damaged("its check sum does not match its content");

  TMailHistory history;
  const std::int64_t nowMinute = MinuteOf(pNow);
  std::vector<std::uint16_t> ids;  // by position in the file
  TReader sections(body);
  while (!sections.AtEnd()) {
    const std::string_view tag = sections.Take(4, "a section's tag");
    const std::uint64_t length = sections.Fixed(4, "a section's length");
    TReader content(sections.Take(static_cast<std::size_t>(length), "a section"));
    if (tag == kRulesTag) {
      // On a fresh history Intern hands out ids in order without freeing, and the duplicate check
      // keeps the table below kMaxRuleNames.
      const std::uint64_t count = content.Varint("the number of rules", kMaxRuleNames);
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::string_view name = content.Take(static_cast<std::size_t>(content.Varint("a rule's length", 128)), "a rule");
        if (!IsRuleName(name) || history.fIds.contains(name)) Damaged("it holds a rule name that is no rule's name");
        ids.push_back(static_cast<std::uint16_t>(history.Intern(name)));
      }
    } else if (tag == kMinutesTag) {
      const std::uint64_t count = content.Varint("the number of minutes", kMinutes);
      std::int64_t minute = 0;
      // Every field is read even for a minute later dropped as too old or in the future, so the
      // reader stays aligned with the next minute.
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t distance = content.Varint("a minute", kMax32);
        minute += static_cast<std::int64_t>(distance);
        // A zero distance would repeat a minute and a large one would leave the 32-bit range; both
        // count as damage.
        if (distance == 0 || minute > static_cast<std::int64_t>(kMax32)) Damaged("its minutes are out of order");
        TMinute record{};
        record.minute = static_cast<std::uint32_t>(minute);
        for (std::uint32_t* field : {&record.spam, &record.ham, &record.learnRequests, &record.unparsedLines,
                                     &record.autolearnedSpam, &record.autolearnedHam})
          *field = static_cast<std::uint32_t>(content.Varint("a count", kMax32));
        record.bytes = content.Varint("a size");
        record.scanSum = static_cast<std::uint32_t>(content.Varint("a scan time", kMax32));
        record.scanLongest = static_cast<std::uint32_t>(content.Varint("a scan time", kMax32));
        const std::uint64_t mask = content.Varint("the scan-time buckets", (std::uint64_t{1} << kScanTimeBuckets) - 1);
        for (std::size_t b = 0; b < kScanTimeBuckets; ++b)
          if ((mask >> b) & 1) record.scanBuckets[b] = static_cast<std::uint32_t>(content.Varint("a scan-time count", kMax32));
        for (TMinuteRules* rules : {&record.spamRules, &record.hamRules}) {
          const std::uint64_t size = content.Varint("the number of a minute's rules", kRulesPerMinute);
          for (std::size_t r = 0; r < size; ++r) {
            const std::uint64_t position = content.Varint("a rule");
            if (position >= ids.size()) Damaged("a minute names a rule it does not hold");
            rules->ids[r] = ids[position];
            rules->hits[r] = static_cast<std::uint32_t>(content.Varint("a rule's hits", kMax32));
            // A zero would end the list early when read, as lists stop at their first zero.
            if (rules->hits[r] == 0) Damaged("a minute names a rule without hits");
          }
        }
        // Minutes later than pNow come from a clock that has since gone back, and minutes older
        // than the window have no place; both are left out.
        if (minute > nowMinute || minute <= nowMinute - static_cast<std::int64_t>(kMinutes)) continue;
        history.fMinutes[static_cast<std::size_t>(minute) % kMinutes] = record;
      }
    } else {
      // Skipping unknown tags lets this reader accept files carrying sections it does not know.
      continue;  // a section of a later version
    }
    if (!content.AtEnd()) Damaged(fmt::format("its section \"{}\" holds more than it should", tag));
  }
  // What counts from now on counts towards the present.
  history.fNewestMinute = -1;
  for (std::int64_t minute = nowMinute - static_cast<std::int64_t>(kMinutes) + 1; minute <= nowMinute; ++minute)
    if (history.Find(minute) != nullptr) history.fNewestMinute = minute;
  return history;
}

}  // namespace qelvar::statistics
