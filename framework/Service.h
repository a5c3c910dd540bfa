#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/ServiceUtils.h"
#include "platform/Process.h"
#include "support/CommandLine.h"

namespace qelvar {

// Where the service this process hosts stands in its life, as it reports it to the service
// manager: stopped, starting, running (also while a stop is under way that the manager has not
// asked for) or stopping. Not the state of an installed service that the manager reports when
// asked (TInstalledServiceState).
enum TServicePhase : int {
  csStopped = 1,
  csStartPending = 2,
  csStopPending = 3,
  csRunning = 4,
};

// A periodic timer owned by a service. Its ticks are delivered by the service's host, one at a
// time, on the host's thread (see TZELService::ProcessRequests); a tick that takes longer than
// the interval is followed by the next one as soon as it ends. Settings may be changed from any
// thread; they take effect at the host's next wait.
class TServiceTimer {
 public:
  explicit TServiceTimer(std::chrono::milliseconds pInterval, std::function<void()> pOnTimer)
      : fInterval(pInterval), fOnTimer(std::move(pOnTimer)) {}

  bool Enabled() const { return fEnabled.load(); }
  void SetEnabled(bool pValue) { fEnabled.store(pValue); }
  std::chrono::milliseconds Interval() const { return fInterval; }
  void Fire() const { fOnTimer(); }

 private:
  std::chrono::milliseconds fInterval;
  std::function<void()> fOnTimer;
  std::atomic<bool> fEnabled{false};
};

// Base of a service run by this program: the state, the start, execute and stop events, the
// self-initiated stop and the host that runs the service in the foreground until the service
// manager (systemd, the Windows Service Control Manager, or a terminal) asks it to stop. Under
// the Windows manager Run's thread is the one the manager starts the service on.
//
// Threads: Run's thread is the service thread and the main thread at once: the start, every
// timer tick and the stop all run on it, one after the other, so they never overlap. Status,
// IsStopping, RequestStop and the progress report may be used from any thread.
//
// Installation (see TZELServiceApplication): made with the switch "INSTALL" on the program's
// command line, the service keeps a list of failure actions, and its after-install event is
// HandleAfterInstall until a descendant sets its own.
class TZELService : public IInstallableService {
 public:
  // pCommandLine: the program's, as parsed at its start (none: the service is not installed).
  explicit TZELService(std::string pName, const TCommandLine& pCommandLine = {});
  ~TZELService() override;
  TZELService(const TZELService&) = delete;
  TZELService& operator=(const TZELService&) = delete;

  // The service's key name ("QelvarControl").
  const std::string& Name() const override { return fName; }
  // The name shown to administrators; the key name while none is set.
  const std::string& DisplayName() const override { return fDisplayName.empty() ? fName : fDisplayName; }
  void SetDisplayName(std::string pValue) { fDisplayName = std::move(pValue); }
  // The account the service is installed to run as; empty for the system account.
  const std::string& ServiceStartName() const override { return fServiceStartName; }
  void SetServiceStartName(std::string pValue) { fServiceStartName = std::move(pValue); }
  // Accepted at installation for the service manager; never stored or written anywhere.
  const std::string& Password() const override { return fPassword; }
  void SetPassword(std::string pValue) { fPassword = std::move(pValue); }
  // What the service tells the framework about itself; a descendant sets it when it is made,
  // before Run or the installation.
  const TServiceDefinition& Definition() const override { return fDefinition; }
  void SetDefinition(TServiceDefinition pValue) { fDefinition = std::move(pValue); }

  TServicePhase Status() const { return fStatus.load(); }
  // True when the service is stopped or stopping, or a stop has been requested.
  bool IsStopping() const;
  // Whether the service thread has been told to end.
  bool Terminated() const { return fTerminated.load(); }

  // Runs the service until it has stopped: the start event, then the execute event (which
  // processes requests and timer ticks), then the stop when one is requested. Returns the
  // process's exit status: 0 after a stop that was asked for, 1 when the start failed or the
  // service stopped itself because of an error.
  int Run();

  // The self-initiated stop, at once on the calling thread (the service thread): status
  // stop-pending, the stop event, and the service thread is told to end.
  void StopService();
  // A stop requested from any thread (a fatal error found on a worker, a signal): IsStopping
  // is true at once; the host runs the stop on the service thread at its next wait.
  // pSelfInitiated marks the stop as caused by an error of the service itself.
  void RequestStop(bool pSelfInitiated);

  // Tells the service manager what the service is doing now. While starting or stopping it
  // also extends the manager's time limit by pExpectedDuration, so that a long step (a daemon
  // start of up to a minute per attempt) is not taken for a hung service.
  void ReportProgress(std::string_view pStatusText, std::chrono::milliseconds pExpectedDuration);
  // The service manager's status line for what the service does now, once it runs (systemd's
  // STATUS=; Windows has no place for it). Sent only when it differs from the last line sent,
  // progress reports included; the ready notification carries the last one given. Any thread.
  void ShowStatus(std::string_view pStatusText);

  // An entry in the system log under the service's key name, bypassing the message manager.
  void LogMessage(const std::string& pMessage, std::uint16_t pEventType);

  // ---- installation ----
  // The installation events (main thread, during TZELServiceApplication::Run).
  using TInstallEvent = std::function<void(TZELService& pSender)>;
  TInstallEvent BeforeInstall;
  TInstallEvent AfterInstall;
  // Called at the end of HandleAfterInstall.
  TInstallEvent AfterInstallation;
  void DoBeforeInstall() override;
  void DoAfterInstall() override;

  // Puts the command the service manager starts for the service in double quotes
  // (TServiceControl::QuoteCommand: its unit's ExecStart= on Linux, its registry ImagePath on
  // Windows), so that a program path with a blank is not cut at the blank. The service is found
  // by the display name: the caller makes the display name the key name first. The name is
  // kept for its callers.
  void FixQuotePathBug();
  // The failure actions of the installation; each applies the list to the unit and returns
  // whether that worked. Add and Set refuse (false, nothing changed) a count or delay of 0 or
  // less. Only for a service made with "INSTALL" on the command line; false otherwise.
  bool AddFailureActions(TFailureActionType pActionType, int pNumberOfActions, int pDelay);
  bool SetFailureActions(TFailureActionType pActionType, int pNumberOfActions, int pDelay);
  bool SetFailureActionsResetPeriod(std::uint32_t pValue);
  bool RemoveLastFailureAction();
  bool RemoveAllFailureActions();
  // Adopts pActionList (when given) and applies the service's list: a record of ten places, the
  // list's first ten actions and (none, 10 000 ms) in the places beyond. More than ten actions
  // are reported to the system log; so is a failure to apply.
  bool SetFailureActionsByList(std::unique_ptr<TServiceActionList> pActionList);
  bool ApplyFailureActions();
  const TServiceActionList* FailureActions() const { return fActionList.get(); }
  // The after-install handling: FixQuotePathBug, the failure actions when there are any, then
  // AfterInstallation.
  void HandleAfterInstall();

 protected:
  // The events. The start sets pStarted (false: the service does not run); the stop sets
  // pStopped (preset to true). Both run on the service thread.
  virtual void ServiceStart(bool& pStarted) = 0;
  virtual void ServiceExecute();
  virtual void ServiceStop(bool& pStopped) = 0;
  // Runs once before the start event and once after the stop event, on the service thread.
  virtual void DoStartHook() {}
  virtual void DoStopHook() {}

  // Waits for and handles the next request: a pending stop runs the stop; the end of the
  // watched process or a due tick of the timer runs one tick. Without pWaitForMessage it only
  // handles what is already due.
  void ProcessRequests(bool pWaitForMessage);
  // The timer whose ticks the host delivers (nullptr: none).
  void SetTimer(TServiceTimer* pTimer) { fTimer = pTimer; }
  // A process whose end should run a tick at once instead of at the next interval: a second
  // handle on it, owned by the caller; invalid for none. Asked for after every tick.
  virtual platform::TProcessHandle WatchedProcess() { return {}; }

  void SetStatus(TServicePhase pStatus);

 private:
  void RunStop(bool pSelfInitiated);
  void RunTick();

  std::string fName;
  std::string fDisplayName;
  std::string fServiceStartName;
  std::string fPassword;
  TServiceDefinition fDefinition;
  std::atomic<TServicePhase> fStatus{csStopped};
  std::atomic<bool> fTerminated{false};
  std::atomic<bool> fStopRequested{false};
  std::atomic<bool> fSelfInitiatedStop{false};
  TServiceTimer* fTimer = nullptr;
  std::uint64_t fLastTick = 0;
  platform::TProcessHandle fWatched;
  std::unique_ptr<TServiceActionList> fActionList;
  std::mutex fStatusLock;
  std::string fShownStatus;  // the last ShowStatus
  std::string fSentStatus;   // the last STATUS= sent
};

}  // namespace qelvar
