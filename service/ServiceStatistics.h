#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/Clock.h"
#include "service/StatePublisher.h"
#include "statistics/MailStatistics.h"
#include "web/DashboardSnapshot.h"

namespace qelvar {

// What the supervision knows besides the mail, for a snapshot.
struct TSupervisionView {
  // The object "qelvar --status --json" prints, without its last hour (the snapshot carries it).
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  const TSupervisionCounts* counts = nullptr;  // none: nothing counted
  std::int64_t serviceSince = 0;
  std::int64_t lastSuccessfulRulesUpdate = 0;
  bool daemonAnswers = false;
  bool localTestsOnly = false;
  std::optional<bool> redisReachable;  // nullopt: no shared store
};

// The mail statistics of the running service: the history beside "Service.state" read at the
// start, the daemon's log followed at every tick (and just before the service rotates it), the
// history saved at most once a minute and at the stop; and the snapshot the web listener shows.
//
// Owned by the controller; every call is made with the controller's guard held (the start, a
// tick, a daemon start, the stop). What goes wrong is written to the service's log, each trouble
// once until it is over (a damaged file set aside, a log that cannot be read, a failed save);
// nothing here stops the supervision. The clock must outlive the object.
class TServiceStatistics {
 public:
  explicit TServiceStatistics(platform::IClock& pClock) : fClock(pClock) {}

  // Reads the history of pFolder's statistics file (kStatisticsFileName); a file that cannot be
  // read is set aside and counting starts afresh, with one warning.
  void Start(const std::string& pFolder);
  // Counts the new lines of the daemon's log at pDaemonLog (pNewestBackup: where the service's
  // rotation moves it), and saves the history when a minute has passed since the last save.
  // Nothing before Start.
  void Follow(const std::string& pDaemonLog, const std::string& pNewestBackup);
  // Saves what was counted since the last save; the statistics are idle until the next Start.
  void Stop();
  bool Started() const { return fMail != nullptr; }

  // The figures as they are now, for the web listener.
  web::TDashboardSnapshot Snapshot(const TSupervisionView& pView) const;
  // The last hour's mail and the daemon starts of pCounts within it.
  web::TLastHour LastHour(const TSupervisionCounts* pCounts) const;

  // While started.
  const statistics::TMailStatistics* Mail() const { return fMail.get(); }

 private:
  statistics::TTimePoint Now() const { return fClock.Now(); }

  platform::IClock& fClock;
  std::unique_ptr<statistics::TMailStatistics> fMail;
};

}  // namespace qelvar
