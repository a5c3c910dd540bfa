#pragma once

#include <string>

#include "statistics/MailHistory.h"

namespace qelvar::statistics {

// The statistics file's name, in the service's application-data folder beside "Service.state".
inline constexpr const char* kStatisticsFileName = "Service.stats";

// The largest statistics file read (a week's history takes a few MiB).
inline constexpr std::size_t kMaxStatisticsFileBytes = 64 * 1024 * 1024;

// What reading the statistics file found.
struct TStatisticsLoad {
  enum TOutcome {
    loLoaded,     // the history is the file's
    loNoFile,     // nothing there: a fresh history
    loSetAside,   // the file could not be read (damaged, from an incompatible version, unreadable);
                  // it was renamed to `setAsideAs` and kept, the history is fresh
    loLeftAlone,  // the same, but the file could not be renamed either: it is where it was and
                  // must not be saved over (nothing is lost), the history is fresh
  };
  TOutcome outcome = loNoFile;
  TMailHistory history;
  std::string setAsideAs;
  // Why the file could not be read (and, for loLeftAlone, why it could not be renamed).
  std::string reason;
};

// Reads the statistics file at pPath (at most 64 MiB; a week's history takes a few). A file
// that cannot be read is set aside as "<name>.damaged-<local yyyymmdd-hhnnss>.<extension>" in the
// same folder (with "-2", "-3", ... added when that name is taken), never deleted. Minutes outside
// the history as of pNow are dropped. Never throws but std::bad_alloc. Call from one thread.
TStatisticsLoad LoadStatistics(const std::string& pPath, TTimePoint pNow);

// Writes the history to pPath atomically (platform::WriteFileAtomically): a crash leaves the
// old file or the new one, whole. Throws platform::EFileOperationError; the old file is then
// untouched.
void SaveStatistics(const std::string& pPath, const TMailHistory& pHistory);

}  // namespace qelvar::statistics
