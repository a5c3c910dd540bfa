#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "options/QelvarOptions.h"
#include "platform/Clock.h"
#include "service/StatePublisher.h"

namespace qelvar {

// The longest a run of the rules update tool may take. A tool that takes longer is ended with
// everything it started and the run counts as a failed update, so that a stalled download can
// hold up neither the updates after it nor the service's stop.
inline constexpr std::chrono::minutes kRulesUpdateTimeLimit{30};

// What a run of the update tool came to by its exit code (the time limit and the stop aside).
TRulesUpdateResult RulesUpdateResultOf(std::uint32_t pExitCode);

// What a run asks of the service that owns the updater. Stopping may be asked from any thread
// without the guard; every other call is made with the controller's guard held.
class IRulesUpdateHost {
 public:
  virtual ~IRulesUpdateHost() = default;
  // Whether the service is stopping: a run that would begin has nothing to do, a running tool is
  // ended, and the state is the stop's to write.
  virtual bool Stopping() = 0;
  // The service's settings, made when there are none.
  virtual TQelvarOptions& Options() = 0;
  // The settings as they are: none once the stop has freed them.
  virtual TQelvarOptions* ExistingOptions() = 0;
  // The folder the daemon reads its rules from (created by the run when missing).
  virtual std::string DaemonRulesFolder() = 0;
  // Writes the state with the run's news, and shows it.
  virtual void PublishState() = 0;
  // Writes the settings (inside the service executable).
  virtual void SaveOptions() = 0;
  // New rules have been installed (and the service is not stopping): the daemon should use them.
  virtual void NewRulesArrived() = 0;
};

// The rules update: when it is due, its queue (one run at a time, on the shared worker pool), the
// waits for it, one run of the update tool and what came of it.
//
// Owned by the controller, which must outlive every run it queued (it waits for them, see
// WaitForRuns). Threads and the guard: Queue, WaitForRuns and the notes of the stop may be
// called from any thread, without the guard (the count of runs has a lock of its own). A run
// (Run) takes the controller's guard (handed in) for its steps before and after the tool and
// runs the tool without it, so that ticks go on while it downloads; a caller that holds the
// guard (a daemon start that fetches missing rules) keeps it over the tool's run. Due and
// EndedByStop are called with the guard held. A run reports its failures as messages; an
// error of the system (the tool cannot be started) leaves the run, with the state and the
// settings written first.
class TRulesUpdater {
 public:
  // The host, the guard, the state and the clock must outlive the updater.
  TRulesUpdater(IRulesUpdateHost& pHost, std::recursive_mutex& pGuard, TServiceStatePublisher& pState,
                platform::IClock& pClock);

  // Whether a run is due: rules updates are on, and no run of the tool has begun for the
  // settings' interval (since the service's start: due at once).
  bool Due(const TQelvarOptions& pOptions) const;
  // When the last run of the tool began (the clock's TickCount); none yet.
  std::optional<std::uint64_t> LastRun() const { return fLastRun; }

  // Hands one run to the shared worker pool and returns at once; nothing when a run is queued
  // or running already (one that waits for a run started by hand would otherwise be joined by
  // another at every tick).
  void Queue();
  // One run on the calling thread. When the update tool is already running (started by hand),
  // it waits for that run instead and uses what it installs; the stop ends that wait.
  void Run();
  // Waits until no run is queued or running; the same at most pLimit (real time), false when
  // one is still queued or running then.
  void WaitForRuns();
  bool WaitForRuns(std::chrono::milliseconds pLimit);

  // The stop: it waited for a run as long as it may, and goes on without it.
  void GiveUp() { fGivenUp = true; }
  bool GivenUp() const { return fGivenUp; }
  // The stop: a run that has no result of its own (the stop cut it short, or gave up on it) was
  // ended by the stop.
  void EndedByStop();

 private:
  // Every result of a run passes here (under the guard).
  void Ended(TRulesUpdateResult pResult);

  IRulesUpdateHost& fHost;
  std::recursive_mutex& fGuard;
  TServiceStatePublisher& fState;
  platform::IClock& fClock;
  // On the steady clock, so that setting the time of day neither brings an update early nor
  // holds it back.
  std::optional<std::uint64_t> fLastRun;
  std::mutex fRunsLock;
  std::condition_variable fRunsDone;
  int fRunsInFlight = 0;
  std::atomic<bool> fGivenUp{false};
};

}  // namespace qelvar
