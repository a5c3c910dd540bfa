#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "statistics/DaemonLogParser.h"
#include "statistics/LogFollower.h"
#include "statistics/MailHistory.h"
#include "statistics/StatisticsFile.h"

namespace qelvar::statistics {

// A statistics file that could not be read at the start, for the owner to report once.
struct TStatisticsNotice {
  std::string file;
  // Where the file was moved and kept; empty when it could not be moved, and then it stays
  // where it is and this run never saves over it.
  std::string setAsideAs;
  std::string reason;
};

// What one poll of the daemon's log did.
struct TPollReport {
  std::uint64_t lines = 0;
  bool restarted = false;  // the log was found rotated, replaced or emptied and read from its start
  // The log could not be read: given once, when the trouble starts, and again only after the
  // log has been read since.
  std::optional<std::string> error;
};

// The mail statistics as the service keeps them: the daemon's log followed and parsed into the
// per-minute history, which lives in the statistics file between runs.
//
// The owner (the service's tick, every 5 s, on one thread) calls Load once at the start, Poll
// at every tick, SaveIfDue after it and Save at the stop. Nothing here is thread-safe; the
// owner hands copies of what it queries to other threads. Nothing throws but std::bad_alloc.
class TMailStatistics {
 public:
  // pStatisticsFile: the file the history lives in (kStatisticsFileName in the service's folder).
  explicit TMailStatistics(std::string pStatisticsFile, TFollowLimits pLimits = {});

  // Reads the saved history. A file that cannot be read is set aside and counting starts afresh;
  // the notice says so (nullopt when the file was read or there was none).
  std::optional<TStatisticsNotice> Load(TTimePoint pNow);

  // Follows the daemon's log at pDaemonLog and counts its new lines at the time pNow. The first
  // poll of a path starts at the end of the file that is there; a changed path (a changed
  // setting) starts a new follower at the end of the new file. Cheap when nothing changed: one
  // look at the file's size. pNewestBackup names where the service's rotation puts the log
  // (its backup 0), so that the lines written just before a rotation are read from there.
  TPollReport Poll(const std::string& pDaemonLog, TTimePoint pNow, const std::string& pNewestBackup = {});

  // Saves the history when something was counted since the last save and the last save (or
  // Load) is at least a minute before pNow. A failure is returned once, when saves start to
  // fail, and again only after one has succeeded; the next attempt is a minute later.
  std::optional<std::string> SaveIfDue(TTimePoint pNow);
  // Saves now if anything changed (at the stop); the error, if any.
  std::optional<std::string> Save(TTimePoint pNow);

  const TMailHistory& History() const { return fHistory; }

  static constexpr std::chrono::minutes kSaveInterval{1};

 private:
  std::string fFile;
  TFollowLimits fLimits;
  TMailHistory fHistory;
  TDaemonLogParser fParser;
  std::unique_ptr<TLogFollower> fFollower;
  bool fSavesAllowed = true;
  bool fChanged = false;
  bool fSaveFailing = false;
  bool fReadFailing = false;
  std::optional<TTimePoint> fLastSave;
};

}  // namespace qelvar::statistics
