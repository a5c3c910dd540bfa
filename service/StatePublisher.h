#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/Service.h"
#include "options/QelvarOptions.h"
#include "platform/Clock.h"
#include "service/ServiceState.h"
#include "spamd/SpamD.h"
#include "support/DateTime.h"

namespace qelvar {

// What a run of the rules update tool came to, as the state tells it.
enum class TRulesUpdateResult {
  urNewRules,       // new rules were installed
  urNoNewRules,     // none were available
  urChannelFailed,  // at least one update channel failed
  urFailed,         // the tool failed, or did not end within its time limit
  urToolMissing,    // there is no update tool to run
  urEndedByStop,    // the service's stop ended the run
};
// The state file's word for it ("new_rules", "no_new_rules", "channel_failed", "failed",
// "tool_missing", "ended_by_stop").
const char* RulesUpdateResultName(TRulesUpdateResult pResult);

// What the supervision has done since the service started, for the statistics: counts keyed by
// the words of the metrics ("first_start", "died", ...; "no_rules", ...; "new_rules", ...).
struct TSupervisionCounts {
  std::map<std::string, std::uint64_t> daemonStarts;  // successful starts, by cause
  std::map<std::string, std::uint64_t> failedStarts;  // failed attempts, by how they failed
  std::map<std::string, std::uint64_t> rulesUpdates;  // runs of the update tool, by result
  std::uint64_t strayDaemonsEnded = 0;                // daemons not ours, ended before a start
  // The successful starts of the last kStartsKept (seconds since 1970 UTC, cause), oldest first.
  std::deque<std::pair<std::int64_t, std::string>> starts;
  static constexpr std::int64_t kStartsKept = 7 * 24 * 3600;
};

// The phase a service in pStatus is in ("starting", "running", "stopping", "stopped"); a running
// service whose stop has been asked for is stopping.
std::string_view PhaseOf(TServicePhase pStatus, bool pStopping);

// What the service does now (TServiceActivity): the events set their fields as they happen, with
// the time of day then; Publish completes the rest from the service's objects, writes
// "Service.state" when that changed and, while the service runs, shows the service manager's
// status line.
//
// Owned by the controller; every call is made with the controller's guard held. The clock must
// outlive the object. Publish never raises: what cannot be written is reported (once, by the
// state file) and the service goes on.
class TServiceStatePublisher {
 public:
  // pShowStatus shows the service manager's status line.
  TServiceStatePublisher(platform::IClock& pClock, std::function<void(std::string_view)> pShowStatus);

  // What the service's objects say at a publish.
  struct TObjects {
    std::string_view phase;
    TSpamD* daemon = nullptr;                // none now
    const TQelvarOptions* options = nullptr;  // none now
    bool localTestsOnly = false;
  };
  void Publish(const TObjects& pObjects);

  // A new run of the service: the state starts afresh, and its file is read again at the next
  // Publish (for the last successful rules update of the earlier runs).
  void Reset();
  // A daemon answered its start now, started for pCause (the counts' word); its restart is due
  // pRestartInterval later.
  void DaemonStarted(std::chrono::minutes pRestartInterval, std::string_view pCause = "first_start");
  // An attempt to start the daemon failed as pKind (the counts' word).
  void DaemonStartFailed(std::string_view pKind);
  // A daemon process that the service did not start was ended before a start of its own.
  void StrayDaemonEnded() { ++fCounts.strayDaemonsEnded; }
  // A due restart is being put off.
  void RestartPutOff();
  // A run of the update tool begins now.
  void RulesUpdateBegan();
  // What the run came to; a successful one counts from its beginning.
  void RulesUpdateEnded(TRulesUpdateResult pResult);
  // A run has begun and has no result yet.
  bool RulesUpdateRunning() const;

  const TServiceActivity& State() const { return fState; }
  // Since the last Reset (the service's start).
  const TSupervisionCounts& Counts() const { return fCounts; }
  // The steady-clock moment pTick (milliseconds of the clock's TickCount) as a time of day, as
  // the time of day is now; 0 for none.
  TDateTime TimeOfDay(std::optional<std::uint64_t> pTick) const;

 private:
  // Now, in the seconds of TServiceActivity.
  std::int64_t Now() const;

  platform::IClock& fClock;
  std::function<void(std::string_view)> fShowStatus;
  TServiceActivity fState;
  TSupervisionCounts fCounts;
  std::unique_ptr<TServiceStateFile> fFile;
};

}  // namespace qelvar
