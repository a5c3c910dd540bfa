/*
 * Ties the statistics file, the log follower and the parser to the per-minute history. Load
 * replaces the history with what the file holds and starts the save clock. Poll passes each new
 * log line through the parser into the history and marks it changed. SaveIfDue and Save write the
 * history back only when it changed and saving is allowed. The flags fReadFailing and fSaveFailing
 * make each kind of error reach the owner once, when the trouble starts.
 */
#include "statistics/MailStatistics.h"

#include <utility>

#include "platform/AtomicFile.h"

namespace qelvar::statistics {

TMailStatistics::TMailStatistics(std::string pStatisticsFile, TFollowLimits pLimits)
    : fFile(std::move(pStatisticsFile)), fLimits(pLimits) {}

// fLastSave is set to pNow, so the first periodic save waits a full kSaveInterval; loLeftAlone
// turns saving off for this run, so the unreadable file is never written over.
std::optional<TStatisticsNotice> TMailStatistics::Load(TTimePoint pNow) {
  TStatisticsLoad load = LoadStatistics(fFile, pNow);
  fHistory = std::move(load.history);
  fLastSave = pNow;
  fChanged = false;
  switch (load.outcome) {
    case TStatisticsLoad::loLoaded:
    case TStatisticsLoad::loNoFile: return std::nullopt;
    case TStatisticsLoad::loSetAside: break;
    case TStatisticsLoad::loLeftAlone: fSavesAllowed = false; break;
  }
  return TStatisticsNotice{fFile, load.setAsideAs, load.reason};
}

TPollReport TMailStatistics::Poll(const std::string& pDaemonLog, TTimePoint pNow, const std::string& pNewestBackup) {
  // A new follower starts at the end of its file, so it is made only on the first poll or when the
  // log path or the backup name changes.
  if (!fFollower || fFollower->Path() != pDaemonLog || fFollower->RotatedTo() != pNewestBackup)
    fFollower = std::make_unique<TLogFollower>(pDaemonLog, TLogFollower::TStart::sAtEnd, fLimits, pNewestBackup);
  const TFollowResult result = fFollower->Poll([&](std::string_view pLine) { fHistory.Add(fParser.Parse(pLine), pNow); });
  fHistory.AddUnparsed(result.longLinesSkipped, pNow);
  if (result.lines > 0 || result.longLinesSkipped > 0) fChanged = true;

  TPollReport report;
  report.lines = result.lines;
  report.restarted = result.restarted;
  if (result.error) {
    // std::exchange returns the old flag, so the error is reported only on the change from reading
    // to failing.
    if (!std::exchange(fReadFailing, true)) report.error = result.error;
  } else {
    fReadFailing = false;
  }
  return report;
}

std::optional<std::string> TMailStatistics::Save(TTimePoint pNow) {
  if (!fSavesAllowed || !fChanged) return std::nullopt;
  // The time is taken before the attempt, so a failed save is tried again only a full interval
  // later, and fChanged stays true for that retry.
  fLastSave = pNow;
  try {
    SaveStatistics(fFile, fHistory);
    fChanged = false;
    fSaveFailing = false;
    return std::nullopt;
  } catch (const platform::EFileOperationError& error) {
    if (std::exchange(fSaveFailing, true)) return std::nullopt;
    return std::string(error.what());
  }
}

std::optional<std::string> TMailStatistics::SaveIfDue(TTimePoint pNow) {
  // A clock set back behind the last save starts the minute afresh.
  if (fLastSave && *fLastSave > pNow) fLastSave = pNow;
  // Example: last save at 12:00:00 and pNow 12:00:45 gives 45 s, less than a minute, so nothing is
  // done; at 12:01:00 the history is saved.
  if (fLastSave && pNow - *fLastSave < kSaveInterval) return std::nullopt;
  return Save(pNow);
}

}  // namespace qelvar::statistics
