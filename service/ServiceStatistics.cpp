/*
 * Keeps the service's mail statistics and turns them into the web listener's figures. Start loads
 * the history file in the given folder; Follow counts the daemon log's new lines and saves when
 * due; Stop saves and drops the history. Snapshot and LastHour read the history at the clock's
 * current time and add the supervision counts the caller passes in. All of these share fMail:
 * before Start or after Stop, Follow does nothing and the readers return figures without mail but
 * with every known metric key present.
 */
#include "service/ServiceStatistics.h"

#include <chrono>
#include <map>
#include <span>

#include "messages/MessageManager.h"
#include "statistics/StatisticsFile.h"
#include "support/PathUtils.h"
#include "support/Translation.h"

namespace qelvar {
namespace {

using namespace std::chrono;
using statistics::TMailFigures;

// Whole seconds since the clock's epoch, truncated by duration_cast; the snapshot's timestamps and
// the one-hour window both use this.
std::int64_t Seconds(statistics::TTimePoint pTime) { return duration_cast<seconds>(pTime.time_since_epoch()).count(); }

// Every key a family is known by, so that a monitoring system sees its series from the start.
std::map<std::string, std::uint64_t> WithKeys(const std::map<std::string, std::uint64_t>* pCounts,
                                              std::span<const char* const> pKeys) {
  // Each known key starts at 0 so its series exists even when nothing was counted; counted keys
  // outside pKeys are kept too. Example: keys {"a","b"} with counts {"a":3,"c":1} give
  // {"a":3,"b":0,"c":1}.
  std::map<std::string, std::uint64_t> counts;
  for (const char* key : pKeys) counts[key] = 0;
  if (pCounts)
    for (const auto& [key, count] : *pCounts) counts[key] += count;
  return counts;
}

// The ranges of the page: how far back, and the step of its points.
struct TRange {
  const char* name;
  minutes span;
  minutes step;
};
// The step also becomes the series' bucketSeconds: 60 for "1h", 300 for "24h", 3600 for "7d".
constexpr TRange kRanges[] = {{"1h", minutes(60), minutes(1)}, {"24h", hours(24), minutes(5)}, {"7d", days(7), hours(1)}};

}  // namespace

void TServiceStatistics::Start(const std::string& pFolder) {
  fMail = std::make_unique<statistics::TMailStatistics>(TPath::Combine(pFolder, statistics::kStatisticsFileName));
  // Load yields a notice only when the file could not be read; a missing notice means the history
  // loaded or there was nothing to load.
  const std::optional<statistics::TStatisticsNotice> notice = fMail->Load(Now());
  if (!notice) return;
  // An empty setAsideAs means the damaged file could not be moved, so the warning says it stays in
  // place.
  if (notice->setAsideAs.empty())
    TCommonMessageManager::WriteWarning(FormatMessage(
        Tr("The mail statistics \"%s\" cannot be read (%s) nor set aside; counting starts afresh and the file is left "
           "as it is."),
        TParams{notice->file, notice->reason}));
  else
    TCommonMessageManager::WriteWarning(
        FormatMessage(Tr("The mail statistics \"%s\" cannot be read (%s); the file is kept as \"%s\" and counting "
                         "starts afresh."),
                      TParams{notice->file, notice->reason, notice->setAsideAs}));
}

void TServiceStatistics::Follow(const std::string& pDaemonLog, const std::string& pNewestBackup) {
  if (!fMail || pDaemonLog.empty()) return;
  // One moment serves both the poll and the save check, so a save is judged against the time the
  // lines were counted.
  const statistics::TTimePoint now = Now();
  const statistics::TPollReport report = fMail->Poll(pDaemonLog, now, pNewestBackup);
  // A read error is only reported; the save below is still attempted.
  if (report.error)
    TCommonMessageManager::WriteWarning(FormatMessage(
        Tr("The daemon's log \"%s\" cannot be read for the mail statistics: %s"), TParams{pDaemonLog, *report.error}));
  if (const std::optional<std::string> error = fMail->SaveIfDue(now))
    TCommonMessageManager::WriteWarning(
        FormatMessage(Tr("The mail statistics cannot be saved (tried again every minute): %s"), TParams{*error}));
}

void TServiceStatistics::Stop() {
  if (!fMail) return;
  // Unlike Follow, this saves whatever is pending regardless of when the last save was; the reset
  // afterwards makes Started false.
  if (const std::optional<std::string> error = fMail->Save(Now()))
    TCommonMessageManager::WriteWarning(
        FormatMessage(Tr("The mail statistics cannot be saved (tried again every minute): %s"), TParams{*error}));
  fMail.reset();
}

web::TLastHour TServiceStatistics::LastHour(const TSupervisionCounts* pCounts) const {
  const statistics::TTimePoint now = Now();
  web::TLastHour hour = fMail ? LastHourOfMail(fMail->History(), now) : web::TLastHour{};
  if (pCounts)
    for (const auto& [time, cause] : pCounts->starts)
      if (time > Seconds(now) - 3600) ++hour.restarts;
  return hour;
}

web::TDashboardSnapshot TServiceStatistics::Snapshot(const TSupervisionView& pView) const {
  const statistics::TTimePoint now = Now();
  web::TDashboardSnapshot s;
  s.generated = Seconds(now);
  s.serviceSince = pView.serviceSince;
  s.status = pView.status;

  const TSupervisionCounts* counts = pView.counts;
  s.supervision.daemonStarts = WithKeys(counts ? &counts->daemonStarts : nullptr, web::kStartCauses);
  s.supervision.failedStarts = WithKeys(counts ? &counts->failedStarts : nullptr, web::kFailedStartKinds);
  s.supervision.rulesUpdates = WithKeys(counts ? &counts->rulesUpdates : nullptr, web::kRulesUpdateResults);
  s.supervision.strayDaemonsEnded = counts ? counts->strayDaemonsEnded : 0;
  s.supervision.lastSuccessfulRulesUpdate = pView.lastSuccessfulRulesUpdate;
  s.supervision.daemonAnswers = pView.daemonAnswers;
  s.supervision.localTestsOnly = pView.localTestsOnly;
  s.supervision.redisReachable = pView.redisReachable;
  if (counts)
    for (const auto& [time, cause] : counts->starts) s.restarts.push_back({time, cause});
  s.lastHour = LastHour(counts);

  for (std::size_t bucket = 0; bucket < statistics::kScanTimeBuckets; ++bucket)
    if (const auto bound = statistics::TScanTimeHistogram::UpperBound(bucket))
      s.scanTimes.boundsSeconds.push_back(static_cast<double>(bound->count()) / 10.0);
  // Zero-filled to the full bucket count, so the histogram has its shape even without mail.
  s.scanTimes.counts.assign(statistics::kScanTimeBuckets, 0);
  if (!fMail) {
    // Without mail, each range still appears, with its step but no points.
    for (const TRange& range : kRanges) s.series[range.name].bucketSeconds = duration_cast<seconds>(range.step).count();
    return s;
  }

  const statistics::TMailHistory& history = fMail->History();
  const TMailFigures& totals = history.Totals();
  s.mail = {totals.Checked(), totals.spam, totals.ham, totals.bytes, totals.learnRequests, totals.unparsedLines};
  const auto& buckets = totals.scanTimes.Buckets();
  // Copies the total per-bucket counts into the zeroed vector.
  for (std::size_t bucket = 0; bucket < buckets.size(); ++bucket) s.scanTimes.counts[bucket] = buckets[bucket];
  s.scanTimes.sumSeconds = static_cast<double>(totals.scanTimes.Sum().count()) / 10.0;

  for (const TRange& range : kRanges) {
    web::TSeries& series = s.series[range.name];
    series.bucketSeconds = duration_cast<seconds>(range.step).count();
    // Each point carries its start in seconds, spam and ham counts, and the median and
    // 95th-percentile scan time of its bucket.
    for (const statistics::TSeriesPoint& point : history.Series(now, range.span, range.step))
      series.points.push_back({Seconds(point.start), point.figures.spam, point.figures.ham,
                               point.figures.scanTimes.QuantileSeconds(0.5),
                               point.figures.scanTimes.QuantileSeconds(0.95)});
  }
  // The rules of the day: the page's plot shows a day at first.
  const statistics::TRangeSummary day = history.Summarize(now, hours(24), 10);
  // At most the ten rules that Summarize returns for the last 24 hours, in the order it gives
  // them.
  for (const statistics::TRuleCount& rule : day.spamRules) s.topSpamRules.push_back({rule.rule, rule.hits});
  for (const statistics::TRuleCount& rule : day.hamRules) s.topHamRules.push_back({rule.rule, rule.hits});
  return s;
}

}  // namespace qelvar
