#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "options/QelvarOptions.h"
#include "platform/Clock.h"
#include "service/HangDetector.h"
#include "service/MachineProbes.h"
#include "service/StartBackOff.h"
#include "service/StatePublisher.h"
#include "spamd/SpamD.h"

namespace qelvar {

// The supervision's tick comes every kTickInterval.
inline constexpr std::chrono::milliseconds kTickInterval{5000};

// The error with which a daemon start ends after a failure that it has reported itself and that
// has asked for the service's stop ("Service will stop now."): the tick writes it at debug level
// only, since the administrator has been told already and the stop is under way. Any other
// error of a tick is written as an error, whether or not the service is stopping.
class ESpamdStartGivenUp : public ESpamdException {
 public:
  using ESpamdException::ESpamdException;
};

// Why a daemon is started. A start that fails, or that the back-off puts off, is owed for the
// same cause until one succeeds.
enum class TStartCause {
  scFirstStart,  // the service's first daemon
  scEnded,       // its predecessor's process ended
  scHung,        // its predecessor left every PING unanswered for a whole window, doing no work
  scStopped,     // every process of its predecessor was stopped
  scSchedule,    // the restart schedule
  scNewRules,    // a rules update installed new rules
};

// The words of the statistics for a start's cause ("first_start", "died", "hung", "stopped",
// "schedule", "new_rules") and for a failed start ("unknown", "no_config", "no_rules",
// "invalid_command_line", "not_responding").
const char* StartCauseName(TStartCause pCause);
const char* StartFailureName(TSpamdFailureType pFailure);

// Whether the scheduled restart is due at pNow: not before pNextRestart (none: due at once, the
// first start has not succeeded), and overdue (made whatever is busy) once it has been put off
// for one more pInterval. Milliseconds of the steady clock.
enum class TRestartDue { rdNotDue, rdDue, rdOverdue };
TRestartDue RestartDue(std::optional<std::uint64_t> pNextRestart, std::uint64_t pNow, std::uint64_t pInterval);

// A daemon object as the service's settings make it.
struct TMadeDaemon {
  std::unique_ptr<TSpamD> daemon;
  bool fromCommandLine = false;  // its options come from the custom command line: no file to read again
};

// What the supervision asks of the service that owns it. Every call is made with the
// controller's guard held, except Stopping, which any thread may ask.
class IDaemonSupervisionHost {
 public:
  virtual ~IDaemonSupervisionHost() = default;
  // Whether the service is stopping: no start begins, and a start under way is given up.
  virtual bool Stopping() = 0;
  virtual TQelvarOptions& Options() = 0;
  // Writes the settings (inside the service executable).
  virtual void SaveOptions() = 0;
  // A daemon object for the settings as they are now. Raises ESpamdFileNotFoundException when
  // the daemon's executable is missing.
  virtual TMadeDaemon MakeDaemon() = 0;
  // Before every start, once stray daemons are ended: the state says that no daemon runs, the
  // daemon's log is rotated, the network is asked, the Bayes store's lines are written. May raise.
  virtual void PrepareStart() = 0;
  // Before a restart stops the daemon, while it still serves: the network is asked now.
  virtual void PrepareRestart() = 0;
  // The daemon refused to start for lack of rules: one run of the update tool, on this thread.
  virtual void UpdateRulesForStart() = 0;
  // What the service manager shows while a step takes long (pExpected: how long it may take).
  virtual void ShowProgress(std::string_view pText, std::chrono::milliseconds pExpected) = 0;
  // A failure that the service cannot help: the service stops once the start has returned.
  virtual void AskForStop() = 0;
};

// The daemon's supervision: the daemon object, its start (the attempts, their failure reports,
// the back-off after failed starts), its liveness (ended, every process stopped, hung), its
// stop, stray daemons, and the restart schedule that puts a due restart off while the machine
// or the daemon is busy.
//
// Owned by the controller. Not thread-safe: every call is made with the controller's guard
// held (a tick, the service's start or stop, a test), and the host's calls come back under it.
// Failures of a start are reported here and end the start with an ESpamdException (a missing
// executable with ESpamdFileNotFoundException, reported by ReportMissingExecutable); the tick
// writes what remains.
class TDaemonSupervisor {
 public:
  // Host, state, probes and clock must outlive the supervisor.
  TDaemonSupervisor(IDaemonSupervisionHost& pHost, TServiceStatePublisher& pState, IMachineProbes& pProbes,
                    platform::IClock& pClock);

  // ---- the daemon object ----
  // Made when there is none (IDaemonSupervisionHost::MakeDaemon).
  TSpamD& Daemon();
  // The daemon object as it is: nullptr while there is none.
  TSpamD* ExistingDaemon() const { return fDaemon.get(); }
  // Its options come from the custom command line.
  bool DaemonFromCommandLine() const { return fFromCommandLine; }
  // Frees the daemon object (its options are written as they go); the next Daemon makes another.
  void FreeDaemon();

  // ---- the steps of a tick ----
  // Starts the daemon when it is not started (and the back-off lets it); true when a started
  // daemon is there to watch and the service is not stopping.
  bool StartUnlessStarted();
  // A daemon whose process has ended, whose processes are all stopped, or that has hung, is
  // reported and replaced: at once, or when the back-off lets its successor follow.
  void CheckAlive();
  // The scheduled restart when it is due: made when neither the machine nor the daemon is busy,
  // else put off (told once per run of put-offs), and made whatever is busy once overdue.
  void RestartIfDue();

  // ---- start, stop, restart ----
  // Ends stray daemons, prepares (the host) and starts the daemon for the cause owed: the first
  // start, or the cause of the start that failed or was put off. Nothing while stopping.
  void Start();
  void Start(TStartCause pCause);
  // Stops the daemon (ending it when it does not stop in time) and starts the next for pCause.
  void Restart(TStartCause pCause);
  // Stops the daemon object's process; a process that does not stop is ended.
  void Stop();
  // Ends every daemon process of the machine but the service's own for up to pLimit ms, trying
  // again after a pause while one remains.
  void EndStrayDaemons(std::uint32_t pLimit);
  // New rules are installed: the daemon is restarted, unless a start fetched them itself (its
  // next attempt uses them).
  void NewRulesArrived();

  // ---- the busy checks of the restart schedule ----
  // IMachineProbes::CpuBusyAfterPause with the daemon's usage over the last tick and the
  // settings' limits. A failure to measure is reported and counts as not busy.
  bool CpuBusyAfterPause();
  // IMachineProbes::ClientsWaitingOnPort for the daemon's port. A failure to read the
  // connections is reported and counts as none.
  int ClientsWaitingOnPort();

  // A tick found the daemon's executable missing: told once, until a start succeeds again.
  void ReportMissingExecutable(const std::string& pPath);

  // When the next scheduled restart is due (the clock's TickCount); none before the first
  // successful start.
  std::optional<std::uint64_t> NextRestart() const { return fNextRestart; }
  // Whether the daemon answered its last PING (or its start, before the first PING); false
  // while no daemon is started.
  bool DaemonAnswers() const;
  // A put-off restart has been told.
  bool NotifiedBusy() const { return fNotifiedBusy; }

 private:
  // The attempts of one start. Each failure is reported; the series ends with an error after
  // the last ordinary attempt, or at once for a failure the daemon explained.
  void MakeStartAttempts();
  // A start failed (pFailure: how its last attempt failed): the back-off waits before the next,
  // and the log says when that is.
  void StartFailed(TSpamdFailureType pFailure);
  // Tells when the next start follows, pPause from now (at the next tick without one).
  void TellNextStart(std::chrono::milliseconds pPause);
  // Ends the daemon that ended, stopped or hung, with whatever is left of it, and starts its
  // successor now, or tells when the back-off lets it follow.
  void Replace(TSpamD& pDaemon, TStartCause pCause);
  // This tick's answer watch (THangDetector::Watch), unless the settings turn the check off.
  bool Hung(TSpamD& pDaemon);
  // The hang window of the settings, never below its lowest value.
  std::chrono::milliseconds HangWindow();
  // Notes the moment the daemon stopped serving, and why (the first, when several follow).
  void NoteFault(TStartCause pCause);
  // After a replacement: one line when the successor answers, with the time since the fault.
  void ReportRecovery();
  void ReportDaemonRunningAgain();

  IDaemonSupervisionHost& fHost;
  TServiceStatePublisher& fState;
  IMachineProbes& fProbes;
  platform::IClock& fClock;

  std::unique_ptr<TSpamD> fDaemon;
  bool fFromCommandLine = false;
  // The cause of the start that is owed.
  TStartCause fOwedCause = TStartCause::scFirstStart;
  // On the steady clock, so that setting the time of day neither brings a restart early nor
  // holds it back.
  std::optional<std::uint64_t> fNextRestart;
  bool fNotifiedBusy = false;
  // What the liveness step knows of the daemon's answers.
  THangDetector fHang;
  // When the next start may follow failed ones.
  TStartBackOff fBackOff;
  // The fault of the daemon that is being replaced (steady clock), until its successor answers.
  struct TFault {
    std::uint64_t tick = 0;
    TStartCause cause = TStartCause::scEnded;
  };
  std::optional<TFault> fFault;
  // Restart is starting the daemon: it reports the outcome itself.
  bool fRestarting = false;
  // A start is running the rules update itself.
  bool fFetchingRules = false;
  // The daemon's executable that a tick found missing; empty while nothing is missing.
  std::string fMissingExecutable;
};

}  // namespace qelvar
