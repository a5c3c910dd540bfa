#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/Clock.h"
#include "web/WebListenerProcess.h"

namespace qelvar {

// The service's web listener (the status page and the metrics): a process of its own, started
// when WebListenAddress is set, fed a snapshot at every tick, started again after an unexpected
// end once WebListenerRestartDelay has passed on the program's clock, started anew when its
// settings change, and ended at the service's stop. Its ends are told in the service's log (a
// taken port as a warning); none of them touches the daemon's supervision.
//
// Owned by the controller; every call is made with the controller's guard held. The listener's
// own lines arrive on a thread of the process object and go to the log at debug level. The
// clock must outlive the object.
class TServiceWebListener {
 public:
  explicit TServiceWebListener(platform::IClock& pClock);

  // The listener's program; by default "qelvar-web" beside the running executable.
  void SetProgram(std::string pProgram) { fProgram = std::move(pProgram); }
  const std::string& Program() const { return fProgram; }

  // At every tick and at the service's start, with the settings as they are now: starts the
  // listener when it is wanted and may start, stops it when it is no longer wanted or its
  // settings changed (and starts it with the new ones), notices an end, and hands on the
  // snapshot that pMakeSnapshot makes (when given), which is made only while a listener runs to
  // take it. Never raises.
  void Tick(const std::string& pListenAddress, const std::string& pAllowedIPs,
            const std::function<web::TDashboardSnapshot()>& pMakeSnapshot);
  // Ends the listener (at the service's stop).
  void Stop();

  bool Running() { return fProcess.Started() && !fProcess.Ended(); }
  platform::TProcessId Pid() const { return fProcess.Pid(); }
  // Unexpected ends in a row since the last start that lasted.
  int FailuresInARow() const { return fFailures; }

 private:
  void StartNow();

  platform::IClock& fClock;
  std::string fProgram;
  web::TWebListenerProcess fProcess;
  // The settings the listener runs (or last ran) with.
  std::string fAddress;
  std::string fAllowed;
  bool fRunning = false;  // started and its end not yet noticed
  int fFailures = 0;
  // When the running listener was started (TickCount); a run of kLastingRun ms or more ends a
  // series of failures.
  std::uint64_t fStartedAt = 0;
  static constexpr std::uint64_t kLastingRun = 10 * 60 * 1000;
  // When it may be started again (the clock's TickCount); none: at once.
  std::optional<std::uint64_t> fNextStart;
};

}  // namespace qelvar
