#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/Service.h"
#include "messages/EventLogMessageHandler.h"
#include "messages/FileMessageHandler.h"
#include "options/QelvarOptions.h"
#include "platform/Clock.h"
#include "service/BayesStore.h"
#include "service/HangDetector.h"
#include "service/MachineProbes.h"
#include "service/Messages.h"
#include "service/NetworkChecks.h"
#include "service/RulesUpdater.h"
#include "service/ServiceState.h"
#include "service/StartBackOff.h"
#include "service/StatePublisher.h"
#include "spamd/SpamD.h"
#include "support/DateTime.h"

namespace qelvar {

// The service's key name and the name it shows.
inline constexpr const char* kServiceName = "QelvarControl";
inline constexpr const char* kServiceDisplayName = "Velmoor";

// A daemon that has answered no PING for a whole window (the setting HangDetectionWindowInSeconds,
// kHangWindow by default), while its processes used less processor time than kHangProcessorTime
// in it, has hung (THangDetector).
inline constexpr std::chrono::seconds kHangWindow{60};
inline constexpr std::chrono::milliseconds kHangProcessorTime{500};

// The error with which a daemon start ends after a failure that it has reported itself and that
// has asked for the service's stop ("Service will stop now."): the tick writes it at debug level
// only, since the administrator has been told already and the stop is under way. Any other
// error of a tick is written as an error, whether or not the service is stopping.
class ESpamdStartGivenUp : public ESpamdException {
 public:
  using ESpamdException::ESpamdException;
};

// The service that runs and supervises SpamAssassin's daemon.
//
// It prepares SpamAssassin's working folders, starts the daemon and checks every 5 s (and at
// once when the daemon's process ends) that it is alive, restarts it on a schedule unless the
// machine or the daemon is busy, runs the rules update every few days and restarts the daemon
// when new rules arrived. Everything it does is reported to "Service.log" and the system log.
//
// Threads and the guard: the start, every supervision tick and the stop run on the host's
// thread (TZELService). A rules update runs on a pool worker. Everything that uses the daemon
// object or the settings (a tick, an update's steps before and after the update tool, the
// stop) holds fGuard, a re-entrant lock, so no two of them use those objects at once; the
// update tool itself runs without it, so ticks go on while it downloads. A run of the tool is
// ended at its time limit, or as soon as the service is stopping; the stop waits for the run
// (bounded) before it takes the guard. Should a late update step still come after the stop
// has freed the objects, it finds the service stopping and leaves them alone.
//
// What it measures of the machine or asks of the network goes through the probes it is handed
// (IMachineProbes), and its waits and schedules through the clock it is handed, so that a test
// can drive it one tick at a time with stand-ins for them.
class TQelvarControl : public TZELService, private IRulesUpdateHost {
 public:
  // The machine's probes and the program's clock.
  TQelvarControl();
  // The clock must outlive the controller.
  TQelvarControl(std::unique_ptr<IMachineProbes> pProbes, platform::IClock& pClock);
  // Waits for a rules update in flight as long as the stop does; should it still run then (one
  // the stop gave up on), the process ends here (EndProcessAtOnce), so that it always ends
  // within the stop's bound. A host ends the process itself before destroying a controller in
  // that state, with the exit code it means.
  ~TQelvarControl() override;

  // ---- settings ----
  TQelvarOptions& GetOptions();
  TQelvarOptions& Options() override { return GetOptions(); }
  // "Service.log" in the application-data folder.
  static std::string GetServiceLogPath();

  // ---- supervision ----
  void DoWork();
  bool IsRulesUpdateDue();
  // Whether the machine or the daemon is busy (a due restart is put off): pauses 50 ms first
  // (IMachineProbes::CpuBusyAfterPause). A failure to measure is reported and counts as not busy.
  bool IsCpuBusy();
  // Whether clients wait for the daemon's answer: connections in CLOSE_WAIT on its port
  // (IMachineProbes::ClientsWaitingOnPort). A failure to read them is reported and counts as none.
  bool IsSpamdPortActive();

  // ---- the daemon ----
  TSpamD& GetSpamd();
  // Whether a daemon object exists now (without creating one).
  bool HasSpamd() const { return fSpamd != nullptr; }
  TOptionsPtr<TSpamdOptions> CreateSpamdOptions();
  void StartSpamd();
  void StopSpamd();
  void RestartSpamd();
  void TerminateSpamdInstances(std::uint32_t pLimit);
  void RotateDaemonLog();

  // ---- rules update ----
  void UpdateRules();

  // ---- working environment (WorkingEnvironment.h, with the service's settings) ----
  std::vector<std::string> MigrateConfigFiles(const std::string& pSource, const std::string& pTarget);
  void PrepareUserProfile();
  static void MoveProfileFiles(const std::string& pSource, const std::string& pTarget);
  std::string GetUserPrefsPath();
  void EnsurePathConfig();
  void BackupBayesFiles();
  std::string GetBayesDir();
  static std::string GetLogDir();
  // TBayesStore::SetBayesPath and TBayesStore::ApplyBeforeDaemonStart.
  void SetBayesPath();
  void ApplyBayesStore();

  // ---- installation ----
  // The installation events: the display name and the account from the command line before
  // the unit is put together; afterwards its quoted command, description and restart rule, and
  // the report. Errors are written as messages; the installation goes on.
  void ServiceBeforeInstall(TZELService& pSender);
  void ServiceAfterInstall(TZELService& pSender);
  // "/user=" and "/pass=" (any case; the value keeps its case; a later one wins) into the
  // settings' RunAsUser and UserPassword, which live in memory only.
  void ReadCredentialsFromCommandLine();

  // ---- legacy settings ----
  // Moves the settings of older versions from the registry into the settings files (Linux
  // keeps none there: the start finds no old key).
  void ImportLegacyRegistrySettings();

  // ---- network (NetworkChecks.h) ----
  void ApplyProxySettings();
  bool IsInternetAvailable();
  void CheckRazorPort();
  // Whether the daemon runs with local tests only: decided anew before every daemon start
  // (the connection may have come or gone since), and never written to "SpamD.config".
  bool LocalTestsOnly() const { return fNetwork.LocalTestsOnly(); }

  // When the next scheduled restart is due, and when the last rules update began (0: never),
  // as times of day: the schedule itself runs on the steady clock, and these follow the time of
  // day as it is now.
  TDateTime NextRestartTime() const { return fState.TimeOfDay(fNextRestartTick); }
  TDateTime LastRulesUpdate() const { return fState.TimeOfDay(fUpdater.LastRun()); }
  bool NotifiedBusy() const { return fNotifiedBusy; }
  // What the service does now, as last written to the state file (see PublishState).
  TServiceActivity State() const;
  // Waits until no rules update of this controller is queued or running.
  void WaitForRulesUpdates();
  // The same, at most pLimit (real time); false when one is still queued or running then.
  bool WaitForRulesUpdates(std::chrono::milliseconds pLimit);
  // Ends the process at once with pExitCode, without destructors or exit handlers: for a host
  // whose controller still has a rules update in flight once the service has stopped (the
  // stop waits for it only so long), since the controller must not be freed while the update
  // uses it. What has been written to the log stays.
  [[noreturn]] static void EndProcessAtOnce(int pExitCode);

 protected:
  void ServiceStart(bool& pStarted) override;
  void ServiceExecute() override;
  void ServiceStop(bool& pStopped) override;
  platform::TProcessHandle WatchedProcess() override;

 private:
  // ---- what the rules updater asks of the service (IRulesUpdateHost) ----
  bool Stopping() override { return IsStopping(); }
  TQelvarOptions* ExistingOptions() override { return fOptions.get(); }
  std::string DaemonRulesFolder() override;
  void PublishState() override { PublishState({}); }
  void SaveOptions() override;
  // Restarts the daemon, unless a daemon start fetched the rules itself: its next attempt uses them.
  void NewRulesArrived() override;

  // The liveness step of a tick: a daemon whose process has ended, or that has hung, is
  // reported and replaced.
  void CheckDaemonAlive();
  // A tick found the daemon's executable missing: told once, until a start succeeds again
  // (ReportDaemonRunningAgain, which says so).
  void ReportMissingExecutable(const std::string& pPath);
  void ReportDaemonRunningAgain();
  // Asks the daemon for a PING when one is due (unless the settings turn the check off) and
  // tells whether it has hung (THangDetector). Relies on this tick's reading of its processor
  // time.
  bool IsSpamdHung(TSpamD& pSpamd);
  // Ends the daemon that ended, stopped or hung, with whatever is left of it, and starts its
  // successor now, or tells when the back-off lets it follow.
  void ReplaceDaemon(TSpamD& pSpamd);
  // The hang window of the settings, never below its lowest value.
  std::chrono::milliseconds HangWindow();
  // Why the daemon is being replaced, for the line that says when its successor answers.
  enum class TFaultCause { fcEnded, fcHung, fcRestart };
  // Notes the moment the daemon stopped serving (the first, when several follow).
  void NoteFault(TFaultCause pCause);
  // After a replacement: one line when the successor answers, with the time since the fault.
  void ReportRecovery();
  // A start failed: the back-off waits before the next, and the log says when that is.
  void NoteFailedStart();
  // Tells when the next start follows, pPause from now.
  void TellNextStart(std::chrono::milliseconds pPause);
  // The attempts of StartSpamd, without its bookkeeping.
  void MakeStartAttempts();
  // The daemon's rules folders from "path.config", for options that name none (the daemon
  // packaged by the distribution does not read that file).
  void ApplyRulesFolders(TSpamdOptions& pOptions);
  // The folder of "local.cf", from the daemon's settings.
  std::string SiteConfigFolder();
  void FreeSpamd();
  // Completes the state from the objects (the daemon, the settings, the service's status, or
  // pPhase when given), writes the state file when that changed and, while the service runs,
  // the service manager's status line. Under the guard; never throws.
  void PublishState(std::string_view pPhase);

  platform::IClock& fClock;
  std::unique_ptr<IMachineProbes> fProbes;
  TServiceTimer fTimer;
  bool fNotifiedBusy = false;
  std::shared_ptr<TEventLogMessageHandler> fEventLogMessageHandler;
  std::shared_ptr<TFileMessageHandler> fFileMessageHandler;
  std::unique_ptr<TSpamD> fSpamd;
  // The daemon's options came from the custom command line: they have no file to re-read.
  bool fSpamdFromCommandLine = false;
  TOptionsPtr<TQelvarOptions> fOptions;
  // The schedule runs on the program's steady clock (milliseconds of Clock().TickCount()), so
  // that setting the time of day neither brings a restart early nor holds it back: when the
  // next restart is due (none before the first successful start: due at once).
  std::optional<std::uint64_t> fNextRestartTick;
  // What the liveness step knows of the daemon's answers.
  THangDetector fHang;
  // When the next start may follow failed ones.
  TStartBackOff fStartBackOff;
  // The fault of the daemon that is being replaced (steady clock), until its successor answers.
  struct TFault {
    std::uint64_t tick = 0;
    TFaultCause cause = TFaultCause::fcEnded;
  };
  std::optional<TFault> fFault;
  // RestartSpamd is starting the daemon: it reports the outcome itself.
  bool fRestarting = false;
  // A daemon start is running the rules update itself (guarded by fGuard).
  bool fRulesUpdateForStart = false;
  // The daemon's executable that a tick found missing; empty while nothing is missing (guarded
  // by fGuard).
  std::string fMissingExecutable;
  // What the service does now (under fGuard).
  TServiceStatePublisher fState;
  TRulesUpdater fUpdater;
  // Under fGuard.
  TNetworkChecks fNetwork;
  TBayesStore fBayesStore;

  mutable std::recursive_mutex fGuard;
};

}  // namespace qelvar
