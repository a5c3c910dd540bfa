#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/Service.h"
#include "messages/EventLogMessageHandler.h"
#include "messages/FileMessageHandler.h"
#include "options/QelvarOptions.h"
#include "platform/Clock.h"
#include "service/BayesStore.h"
#include "service/DaemonSupervisor.h"
#include "service/MachineProbes.h"
#include "service/Messages.h"
#include "service/NetworkChecks.h"
#include "service/RulesUpdater.h"
#include "service/ServiceState.h"
#include "service/ServiceStatistics.h"
#include "service/StatePublisher.h"
#include "service/WebListener.h"
#include "spamd/SpamD.h"
#include "support/DateTime.h"

namespace qelvar {

// The service's key name and the name it shows.
inline constexpr const char* kServiceName = "QelvarControl";
inline constexpr const char* kServiceDisplayName = "Velmoor";

// The service that runs and supervises SpamAssassin's daemon.
//
// It prepares SpamAssassin's working folders, starts the daemon and checks every 5 s (and at
// once when the daemon's process ends) that it is alive, restarts it on a schedule unless the
// machine or the daemon is busy, runs the rules update every few days and restarts the daemon
// when new rules arrived. Everything it does is reported to "Service.log" and the system log.
// The work is done by the parts it owns: the daemon's supervision (TDaemonSupervisor), the
// rules update (TRulesUpdater), the state it publishes (TServiceStatePublisher), the network
// checks (TNetworkChecks) and the Bayes store (TBayesStore); this class holds the settings and
// the message handlers, answers the service framework's events, and is the host its parts ask
// for the service's side of things.
//
// Threads and the guard: the start, every supervision tick and the stop run on the host's
// thread (TZELService). A rules update runs on a pool worker. Everything that uses the daemon
// object or the settings (a tick, an update's steps before and after the update tool, the
// stop) holds fGuard, a re-entrant lock, so no two of them use those objects at once; the
// update tool itself runs without it, so ticks go on while it downloads. A run of the tool is
// ended at its time limit, or as soon as the service is stopping; the stop waits for the run
// (bounded) before it takes the guard. Should a late update step still come after the stop
// has freed the objects, it finds the service stopping and leaves them alone. The host may ask
// for the daemon's process at any time (WatchedProcess): it only tries the guard, and never
// waits for it.
//
// Which calls need the guard: the parts take no lock for these objects themselves. The daemon's
// supervision, the state publisher, the network checks and the Bayes store are called with
// fGuard held; the rules updater takes it itself for its steps before and after the tool (a
// daemon start that fetches missing rules holds it over the whole run), and keeps its count of
// runs under a lock of its own, so that the stop can wait for a run without the guard. Of the
// operations below, DoWork, GetOptions, GetSpamd, StartSpamd, StopSpamd, RestartSpamd,
// IsCpuBusy, IsSpamdPortActive, State and the service's start and stop take the guard; the
// steps of the working environment, the network and the Bayes store are the start's, under its
// guard, and a caller that uses them on their own (a test) makes sure that nothing else runs.
//
// What it measures of the machine or asks of the network goes through the probes it is handed
// (IMachineProbes), and its waits and schedules through the clock it is handed, so that a test
// can drive it one tick at a time with stand-ins for them.
class TQelvarControl : public TZELService, private IDaemonSupervisionHost, private IRulesUpdateHost {
 public:
  // The machine's probes and the program's clock. pCommandLine: the program's, as parsed at its
  // start; the installation takes its switches from it (none: the service is not installed).
  explicit TQelvarControl(const TCommandLine& pCommandLine = {});
  // The clock must outlive the controller.
  TQelvarControl(std::unique_ptr<IMachineProbes> pProbes, platform::IClock& pClock, const TCommandLine& pCommandLine = {});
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
  // One tick: the settings read again, the proxy, the rules update when due, the daemon started
  // when it is not, its liveness, and the scheduled restart when due. Reports its errors and
  // never raises.
  void DoWork();
  bool IsRulesUpdateDue();
  // Whether the machine or the daemon is busy, so that a due restart is put off: pauses 50 ms
  // first (TDaemonSupervisor::CpuBusyAfterPause). A failure to measure counts as not busy.
  bool IsCpuBusy();
  // Whether clients wait for the daemon's answer: connections in CLOSE_WAIT on its port
  // (TDaemonSupervisor::ClientsWaitingOnPort). A failure to read them counts as none.
  bool IsSpamdPortActive();

  // ---- the daemon (TDaemonSupervisor) ----
  TSpamD& GetSpamd();
  // Whether a daemon object exists now (without creating one).
  bool HasSpamd() const;
  TOptionsPtr<TSpamdOptions> CreateSpamdOptions();
  // Starts the daemon for the cause owed (the first start, or that of a start that failed).
  void StartSpamd();
  void StopSpamd();
  // A restart as the schedule makes it.
  void RestartSpamd();
  void TerminateSpamdInstances(std::uint32_t pLimit);
  void RotateDaemonLog();

  // ---- rules update (TRulesUpdater) ----
  // One run on the calling thread.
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
  // The account and the password of the command line ("user=" and "pass=", TCommandLine) into
  // the settings' RunAsUser and UserPassword, which live in memory only; a switch that was not
  // given leaves its setting as it is.
  void ReadCredentialsFromCommandLine();

  // ---- legacy settings ----
  // Moves the settings of older versions from the registry into the settings files (Linux
  // keeps none there: the start finds no old key).
  void ImportLegacyRegistrySettings();

  // ---- network (TNetworkChecks) ----
  void ApplyProxySettings();
  bool IsInternetAvailable();
  void CheckRazorPort();
  // Whether the daemon runs with local tests only: decided anew before every daemon start
  // (the connection may have come or gone since), and never written to "SpamD.config".
  bool LocalTestsOnly() const { return fNetwork.LocalTestsOnly(); }

  // When the next scheduled restart is due, and when the last rules update began (0: never),
  // as times of day: the schedule itself runs on the steady clock, and these follow the time of
  // day as it is now.
  TDateTime NextRestartTime() const { return fState.TimeOfDay(fSupervisor.NextRestart()); }
  TDateTime LastRulesUpdate() const { return fState.TimeOfDay(fUpdater.LastRun()); }

  // ---- statistics and the web listener (TServiceStatistics, TServiceWebListener) ----
  // The web listener's program (by default beside the running executable); before the start.
  void SetWebListenerProgram(std::string pProgram);
  // What the statistics know now, as the web listener is sent it. Under the guard.
  web::TDashboardSnapshot DashboardSnapshot();
  // The web listener's process while it runs (cNoProcess otherwise).
  platform::TProcessId WebListenerPid();
  // The daemon's log as the daemon is told to write it, and where the service's rotation moves
  // it (empty when no backup is kept); empty while no daemon object exists.
  std::string DaemonLogPath();
  bool NotifiedBusy() const { return fSupervisor.NotifiedBusy(); }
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
  // ---- what the parts ask of the service (IDaemonSupervisionHost, IRulesUpdateHost) ----
  bool Stopping() override { return IsStopping(); }
  TQelvarOptions* ExistingOptions() override { return fOptions.get(); }
  void SaveOptions() override;
  // The daemon object of the settings: for the daemon's executable in the SpamAssassin folder,
  // with the options of "SpamD.config" or of the custom command line.
  TMadeDaemon MakeDaemon() override;
  void PrepareStart() override;
  void PrepareRestart() override { fNetwork.CheckBeforeRestart(); }
  void UpdateRulesForStart() override { fUpdater.Run(); }
  void ShowProgress(std::string_view pText, std::chrono::milliseconds pExpected) override {
    ReportProgress(pText, pExpected);
  }
  void AskForStop() override { RequestStop(true); }
  std::string DaemonRulesFolder() override;
  void PublishState() override { PublishState({}); }
  void NewRulesArrived() override { fSupervisor.NewRulesArrived(); }

  // The first step of a tick: both settings files read again (the daemon's unless they come from
  // the custom command line), and the daemon's PING check switched as the settings say.
  void ReloadSettings();
  // The daemon's rules folders from "path.config", for options that name none (the daemon
  // packaged by the distribution does not read that file).
  void ApplyRulesFolders(TSpamdOptions& pOptions);
  // The folder of "local.cf", from the daemon's settings.
  std::string SiteConfigFolder();
  // Completes the state from the objects (the daemon, the settings, the service's status, or
  // pPhase when given), writes the state file when that changed and, while the service runs,
  // the service manager's status line. Under the guard; never throws.
  void PublishState(std::string_view pPhase);
  // The last step of a tick: the daemon's new log lines counted, and the web listener looked
  // after and sent the snapshot. Never throws.
  void ObserveAndShow();
  // Counts the daemon's new log lines (before the rotation moves the log, too).
  void FollowDaemonLog();

  platform::IClock& fClock;
  std::unique_ptr<IMachineProbes> fProbes;
  TServiceTimer fTimer;
  // The program's command line, for the installation.
  TCommandLine fCommandLine;
  std::shared_ptr<TEventLogMessageHandler> fEventLogMessageHandler;
  std::shared_ptr<TFileMessageHandler> fFileMessageHandler;
  TOptionsPtr<TQelvarOptions> fOptions;
  // The parts; all but the updater's count of runs under fGuard.
  TServiceStatePublisher fState;
  TNetworkChecks fNetwork;
  TBayesStore fBayesStore;
  TDaemonSupervisor fSupervisor;
  TRulesUpdater fUpdater;
  TServiceStatistics fStatistics;
  TServiceWebListener fWeb;

  mutable std::recursive_mutex fGuard;
};

}  // namespace qelvar
