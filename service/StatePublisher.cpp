/*
 * Holds the service's activity state and supervision counts in memory; the event methods update
 * them and Publish writes them out. Publish opens the state file on its first call after
 * construction or Reset and restores the last successful rules update from the file's earlier
 * contents. It then fills the daemon and option fields from the objects passed in, trims the
 * last-hour start list, writes the file and, while the phase is "running", shows the status line.
 * Times are seconds since the injected clock's epoch.
 */
#include "service/StatePublisher.h"

#include "messages/MessageManager.h"
#include "options/PathConfig.h"
#include "platform/AtomicFile.h"
#include "platform/ThisProcess.h"
#include "support/PathUtils.h"

namespace qelvar {

const char* RulesUpdateResultName(TRulesUpdateResult pResult) {
  switch (pResult) {
    case TRulesUpdateResult::urNewRules: return "new_rules";
    case TRulesUpdateResult::urNoNewRules: return "no_new_rules";
    case TRulesUpdateResult::urChannelFailed: return "channel_failed";
    case TRulesUpdateResult::urFailed: return "failed";
    case TRulesUpdateResult::urToolMissing: return "tool_missing";
    case TRulesUpdateResult::urEndedByStop: return "ended_by_stop";
  }
  // A value outside the listed results is written as "failed".
  return "failed";
}

std::string_view PhaseOf(TServicePhase pStatus, bool pStopping) {
  switch (pStatus) {
    case csStartPending: return "starting";
    case csRunning: return pStopping ? "stopping" : "running";
    case csStopPending: return "stopping";
    case csStopped: return "stopped";
  }
  // An unknown status gives an empty phase, which Publish ignores, keeping the previous phase.
  return {};
}

namespace {

// What a run's result is written as while it runs.
constexpr const char* kRunning = "running";

}  // namespace

TServiceStatePublisher::TServiceStatePublisher(platform::IClock& pClock, std::function<void(std::string_view)> pShowStatus)
    : fClock(pClock), fShowStatus(std::move(pShowStatus)) {}

std::int64_t TServiceStatePublisher::Now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(fClock.Now().time_since_epoch()).count();
}

void TServiceStatePublisher::Reset() {
  fState = {};
  fCounts = {};
  fFile.reset();
}

void TServiceStatePublisher::Publish(const TObjects& pObjects) {
  try {
    if (!fFile) {
      const std::string path = TPath::Combine(GetAppDataPath(), kServiceStateFileName);
      fFile = std::make_unique<TServiceStateFile>(path);
      // The last successful rules update of the service's earlier runs still counts: a service
      // restarted every day must not seem to have updated its rules just now.
      try {
        // Any exception, including a file that does not parse, leaves the value as it was, 0 after
        // Reset.
        if (const auto earlier = ParseServiceActivity(platform::ReadRegularFile(path, 64 * 1024)))
          fState.lastSuccessfulRulesUpdate = earlier->lastSuccessfulRulesUpdate;
      } catch (const std::exception&) {
        // none kept: the first run, or a file that is no state file
      }
    }
    // Set once per run: Reset clears the state, so the next Publish records the pid and the start
    // time again.
    if (fState.servicePid == cNoProcess) {
      fState.servicePid = platform::CurrentProcessId();
      fState.serviceSince = Now();
    }
    if (!pObjects.phase.empty()) fState.phase = pObjects.phase;
    TSpamD* daemon = pObjects.daemon;
    // A daemon counts as started only with the started status and a real pid; otherwise its start
    // and restart times are zeroed so no stale restart is shown.
    const bool daemonStarted = daemon && daemon->Status() == ssStarted && daemon->Pid() != cNoProcess;
    fState.daemonPid = daemonStarted ? daemon->Pid() : cNoProcess;
    if (!daemonStarted) {
      fState.daemonSince = 0;
      fState.nextRestart = 0;
    }
    // With no daemon, the address and port keep their last written values.
    if (daemon) {
      fState.daemonAddress = PingAddress(daemon->Options().ListenIP);
      fState.daemonPort = daemon->Options().ListenPort;
    }
    if (pObjects.options) {
      fState.rulesUpdates = pObjects.options->AutoUpdateRules;
      fState.rulesUpdateIntervalDays = pObjects.options->SaUpdateIntervalInDays;
    }
    fState.localTestsOnly = pObjects.localTestsOnly;
    // The hour moves on: a start that has left it is no longer written.
    const std::int64_t now = Now();
    fState.daemonStartsLastHour.clear();
    // Same window as the statistics' last hour: a start is kept only if strictly later than now
    // minus 3600 s.
    for (const auto& [time, cause] : fCounts.starts)
      if (time > now - 3600) fState.daemonStartsLastHour.push_back(time);
    fFile->Write(fState);
    if (fState.phase == "running") fShowStatus(StatusLine(fState));
  } catch (const std::exception& error) {
    // Errors are written to the log and not rethrown, so the caller goes on.
    TCommonMessageManager::WriteError(error);
  }
}

void TServiceStatePublisher::DaemonStarted(std::chrono::minutes pRestartInterval, std::string_view pCause) {
  fState.daemonSince = Now();
  ++fCounts.daemonStarts[std::string(pCause)];
  fCounts.starts.emplace_back(fState.daemonSince, std::string(pCause));
  // A week of marks; a daemon that fails every few seconds must not make the list grow without end.
  constexpr std::size_t kMostStarts = 20000;
  // Drops from the front starts older than kStartsKept before this one, or beyond 20000: at
  // daemonSince 1,000,000, starts before 395,200 go.
  while (!fCounts.starts.empty() && (fCounts.starts.front().first < fState.daemonSince - TSupervisionCounts::kStartsKept ||
                                     fCounts.starts.size() > kMostStarts))
    fCounts.starts.pop_front();
  // Example: a 60-minute interval puts the restart 3600 s after daemonSince.
  fState.nextRestart = fState.daemonSince + std::chrono::seconds(pRestartInterval).count();
  fState.restartPutOff = false;
}

void TServiceStatePublisher::DaemonStartFailed(std::string_view pKind) { ++fCounts.failedStarts[std::string(pKind)]; }

void TServiceStatePublisher::RestartPutOff() { fState.restartPutOff = true; }

void TServiceStatePublisher::RulesUpdateBegan() {
  fState.lastRulesUpdate = Now();
  // The marker keeps RulesUpdateRunning true until RulesUpdateEnded replaces it.
  fState.lastRulesUpdateResult = kRunning;
}

void TServiceStatePublisher::RulesUpdateEnded(TRulesUpdateResult pResult) {
  fState.lastRulesUpdateResult = RulesUpdateResultName(pResult);
  ++fCounts.rulesUpdates[fState.lastRulesUpdateResult];
  // The success time is the run's beginning, not its end.
  if (pResult == TRulesUpdateResult::urNewRules || pResult == TRulesUpdateResult::urNoNewRules)
    fState.lastSuccessfulRulesUpdate = fState.lastRulesUpdate;
}

bool TServiceStatePublisher::RulesUpdateRunning() const { return fState.lastRulesUpdateResult == kRunning; }

TDateTime TServiceStatePublisher::TimeOfDay(std::optional<std::uint64_t> pTick) const {
  if (!pTick) return TDateTime();
  // The difference is made signed so a tick in the past gives a negative offset; 5000 ms ahead
  // adds 5 × kOneSecond to now.
  const auto fromNow = static_cast<double>(static_cast<std::int64_t>(*pTick - fClock.TickCount()));
  return TDateTime(TDateTime::FromTimePoint(fClock.Now()).Value + fromNow / 1000.0 * kOneSecond);
}

}  // namespace qelvar
