#include "service/QelvarControl.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "support/Application.h"
#include "options/LegacyRegistryImport.h"
#include "options/PathConfig.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/Process.h"
#include "service/Messages.h"
#include "service/ServiceDefinition.h"
#include "system/WorkerThreadPool.h"
#include "service/WorkingEnvironment.h"
#include "support/BackupFiles.h"
#include "support/PathUtils.h"
#include "platform/ThisProcess.h"

namespace qelvar {
namespace fs = std::filesystem;
using namespace service;

namespace {

// How long the stop waits for a running rules update to end: the update ends its tool within
// moments of the stop, so this bounds only an update that is stuck for another reason.
constexpr std::chrono::milliseconds kUpdateEndLimit{30000};

// The name of a folder below the SpamAssassin folder that older versions kept their
// configuration in.
constexpr const char* kOldConfigFolder = "etc";

bool HoldsFilesDirectly(const std::string& pFolder) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(pFolder, error))
    if (!entry.is_directory(error) && entry.path().filename() != kKeptFolderNoteName) return true;
  return false;
}

}  // namespace

TQelvarControl::TQelvarControl(const TCommandLine& pCommandLine)
    : TQelvarControl(std::make_unique<TMachineProbes>(platform::Clock()), platform::Clock(), pCommandLine) {}

TQelvarControl::TQelvarControl(std::unique_ptr<IMachineProbes> pProbes, platform::IClock& pClock,
                               const TCommandLine& pCommandLine)
    : TZELService(kServiceName, pCommandLine),
      fClock(pClock),
      fProbes(std::move(pProbes)),
      fTimer(kTickInterval, [this] { DoWork(); }),
      fCommandLine(pCommandLine),
      fState(fClock, [this](std::string_view pLine) { ShowStatus(pLine); }),
      fNetwork(
          *fProbes, [this] { return IsStopping(); },
          [this](bool pLocalTestsOnly) {
            if (TSpamD* daemon = fSupervisor.ExistingDaemon()) daemon->Options().LocalTestsOnly = pLocalTestsOnly;
          }),
      fBayesStore(*fProbes),
      fSupervisor(*this, fState, *fProbes, fClock),
      fUpdater(*this, fGuard, fState, fClock),
      fStatistics(fClock),
      fWeb(fClock) {
  SetTimer(&fTimer);
  SetDefinition(QelvarServiceDefinition());

  fFileMessageHandler = std::make_shared<TFileMessageHandler>();
  fFileMessageHandler->SetMessageFormat(
      FormatMessage("%s %s | %s | %s", TParams{"%DATE%", "%TIME%", "%MESSAGELEVEL%", "%MESSAGE%"}));
  TMessageManager::Clear();
  fFileMessageHandler->SetAppend(fmhmAppend);
  fFileMessageHandler->SetMaxBakFileCount(1);
  fFileMessageHandler->SetFilePath(GetServiceLogPath());
  fFileMessageHandler->SetMessageLevel(mlInformation);
  TMessageManager::Enregister(fFileMessageHandler);

  TApplication::SetTitle(kServiceDisplayName);
  fEventLogMessageHandler = std::make_shared<TEventLogMessageHandler>();
  // No account name is known yet, so the system log names the application title.
  fEventLogMessageHandler->SetEventSourceName(ServiceStartName());
  fEventLogMessageHandler->SetMessageLevel(mlInformation);
  TMessageManager::Enregister(fEventLogMessageHandler);

  // Set after the base's own after-install handling, which they replace.
  BeforeInstall = [this](TZELService& pSender) { ServiceBeforeInstall(pSender); };
  AfterInstall = [this](TZELService& pSender) { ServiceAfterInstall(pSender); };
}

TQelvarControl::~TQelvarControl() {
  fTimer.SetEnabled(false);
  // A rules update in flight uses this object, which must outlive it; but the process must end
  // within the stop's bound whatever the update does. It is waited for as long as the stop
  // waits (not again when the stop has given up on it), and then the process ends here, freeing
  // nothing.
  if (!WaitForRulesUpdates(fUpdater.GivenUp() ? std::chrono::milliseconds(0) : kUpdateEndLimit))
    EndProcessAtOnce(EXIT_FAILURE);
}

void TQelvarControl::EndProcessAtOnce(int pExitCode) {
  // The log's lines are written as they come; the standard streams may still hold some.
  std::fflush(nullptr);
  std::_Exit(pExitCode);
}

std::string TQelvarControl::GetServiceLogPath() { return TPath::Combine(GetAppDataPath(), "Service.log"); }

TQelvarOptions& TQelvarControl::GetOptions() {
  std::lock_guard lock(fGuard);
  if (!fOptions) {
    fOptions = CreateServiceOptions();
    fFileMessageHandler->SetMaxFileSize(fOptions->MaxLogFileSize);
    if (RunningInsideServiceExecutable()) fOptions->WriteOptionsIfIntended();
  }
  return *fOptions;
}

void TQelvarControl::SaveOptions() {
  if (RunningInsideServiceExecutable()) GetOptions().WriteOptionsIfIntended();
}

// ---- lifecycle ------------------------------------------------------------------------------

void TQelvarControl::ServiceStart(bool& pStarted) {
  std::lock_guard lock(fGuard);
  try {
    SetStatus(csStartPending);
    fState.Reset();
    PublishState("starting");
    fStatistics.Start(GetAppDataPath());
    ReportProgress("Preparing SpamAssassin's folders", std::chrono::seconds(60));
    Information("The service has been started.");
    if (GetOptions().DebugMode) fFileMessageHandler->SetMessageLevel(mlDebug);
    TCommonMessageManager::WriteDebug(Tr("Log file is set to: ") + fFileMessageHandler->GetFilePath());
    TCommonMessageManager::WriteDebug(Tr("Service path is: ") + GetOptions().GetServicePath());
    if (TLegacyRegistryImport::LegacyKeysExist()) ImportLegacyRegistrySettings();

    const std::string oldConfig = TPath::Combine(GetOptions().GetSpamAssassinPath(), kOldConfigFolder);
    const std::vector<std::string> migrated =
        MigrateConfigFiles(TPath::Combine(oldConfig, "spamassassin"), TSpamAssassinPathConfig::GetSpamAssassinConfigDirPath());
    if (DirectoryExists(oldConfig) && !HoldsFilesDirectly(oldConfig)) RemoveMovedFolder(oldConfig, migrated);
    PrepareUserProfile();
    if (!FileExists(GetUserPrefsPath())) {
      Debug("No user_prefs found. Importing default user_prefs.");
      ImportUserPrefs();
    }
    EnsurePathConfig();
    SetBayesPath();
    BackupBayesFiles();

    try {
      TSpamD& spamd = GetSpamd();
      TCommonMessageManager::WriteDebug(Tr("SpamD object instance created. Path of executable: ") + spamd.Path());
    } catch (const ESpamdFileNotFoundException& error) {
      TCommonMessageManager::WriteError(Tr(error.what()) + kTwoLineBreaks + Tr("Path") + ": \"" + error.Path() + "\"");
      StopService();
      return;
    }

    ApplyProxySettings();
    ReportProgress("Checking the network", std::chrono::seconds(60));
    fNetwork.CheckAtServiceStart([this] { return SiteConfigFolder(); });

    DoWork();
    fTimer.SetEnabled(true);
    SetStatus(csRunning);
    PublishState();
    // The page shows the running service at once, not only from the first tick on.
    ObserveAndShow();
    pStarted = true;
  } catch (const std::exception& error) {
    TCommonMessageManager::WriteError(Tr("An error occurred during service startup.") + kTwoLineBreaks, error);
    StopService();
  }
}

void TQelvarControl::ServiceExecute() {
  while (!Terminated() && !IsStopping()) ProcessRequests(true);
}

void TQelvarControl::ServiceStop(bool& pStopped) {
  // No tick starts any more.
  fTimer.SetEnabled(false);
  SetStatus(csStopPending);
  // A running rules update sees the stop and ends the update tool it started, with everything
  // the tool started (an update tool run by hand is not the service's to end). Its run is over
  // before the service counts as stopped; it is waited for without the guard, which the run's
  // last steps take.
  if (!WaitForRulesUpdates(std::chrono::milliseconds(0))) {
    ReportProgress("Ending the rules update", kUpdateEndLimit);
    if (!WaitForRulesUpdates(kUpdateEndLimit)) {
      // Its run may still come back to the objects: it finds the service stopping and leaves
      // them alone. The process ends without waiting for it (see the destructor).
      fUpdater.GiveUp();
      TCommonMessageManager::WriteWarning(
          Format("The rules update did not end within %d seconds of the stop; the service stops without it.",
                 TParams{static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kUpdateEndLimit).count())}));
    }
  }
  // An update step that uses the objects is waited for.
  std::lock_guard lock(fGuard);
  // A run the stop cut short (or gave up on) has no outcome of its own: the state says that the
  // stop ended it, not that it still runs.
  fUpdater.EndedByStop();
  PublishState("stopping");
  try {
    ReportProgress("Stopping the SpamAssassin daemon", std::chrono::seconds(30));
    if (RunningInsideServiceExecutable()) {
      if (TSpamD* daemon = fSupervisor.ExistingDaemon()) daemon->Options().WriteOptionsIfIntended();
      GetOptions().WriteOptionsIfIntended();
    }
    StopSpamd();
    TerminateSpamdInstances(10000);
    // The daemon's last lines are counted; they are saved below.
    FollowDaemonLog();
    Information("The service has been stopped.");
  } catch (const std::exception& error) {
    TCommonMessageManager::WriteError(
        FormatMessage("%s: %s", TParams{Tr("An error occurred while stopping the service"), error.what()}), error);
  }
  // Also when the stop failed above: no listener outlives the service, nothing counted is lost.
  fWeb.Stop();
  fStatistics.Stop();
  fOptions.reset();
  fSupervisor.FreeDaemon();
  PublishState("stopped");
  pStopped = true;
}

platform::TProcessHandle TQelvarControl::WatchedProcess() {
  // The host must never wait for a rules update's restart to finish: without the guard now,
  // the daemon is simply not watched until the next tick.
  std::unique_lock lock(fGuard, std::try_to_lock);
  const TSpamD* daemon = lock.owns_lock() ? fSupervisor.ExistingDaemon() : nullptr;
  if (!daemon) return {};
  const platform::TProcessHandle& handle = daemon->Process().Handle();
  if (!handle.Valid() || handle.Pid() != daemon->Pid()) return {};
  return platform::DuplicateProcessHandle(handle);
}

// ---- supervision ----------------------------------------------------------------------------

void TQelvarControl::DoWork() {
  std::lock_guard lock(fGuard);
  struct TPublishAtEnd {
    TQelvarControl& control;
    ~TPublishAtEnd() {
      control.PublishState();
      control.ObserveAndShow();
    }
  } publishAtEnd{*this};
  try {
    ReloadSettings();
    ApplyProxySettings();
    if (IsRulesUpdateDue()) fUpdater.Queue();
    if (!fSupervisor.StartUnlessStarted()) return;
    fSupervisor.CheckAlive();
    fSupervisor.RestartIfDue();
  } catch (const ESpamdFileNotFoundException& error) {
    fSupervisor.ReportMissingExecutable(error.Path());
  } catch (const EFileNotFoundException& error) {
    fSupervisor.ReportMissingExecutable(StripQuotes(error.what(), '"'));
  } catch (const ESpamdStartGivenUp& error) {
    // Its fatal failure has been reported and has asked for the stop: advice to restart the
    // service would contradict what the administrator has just been told. (A start that the
    // stop cuts short ends without an error.)
    TCommonMessageManager::WriteDebug(
        FormatMessage(Tr("The daemon start ended while the service is stopping: %s"), TParams{error.what()}));
  } catch (const std::exception& error) {
    // Also while the service stops: an error of that moment (a failed deletion in the daily
    // rotation, say) is no consequence of the stop and must reach the administrator.
    const std::string text =
        FormatMessage("%s: %s", TParams{Tr("An unexpected problem occurred."), error.what()}) + kLineBreak +
        FormatMessage("%s %s: %s", TParams{Tr("Please restart the service."),
                                           Tr("Should the problem persist, please contact support"), kSupportContact}) +
        kTwoLineBreaks + Tr("Detailed error information:") + kTwoLineBreaks;
    TCommonMessageManager::WriteError(text, error);
  }
}

void TQelvarControl::ReloadSettings() {
  TQelvarOptions& options = GetOptions();
  options.Reload();
  TSpamD& spamd = GetSpamd();
  if (!fSupervisor.DaemonFromCommandLine()) spamd.Options().Reload();
  spamd.SetIgnorePingCheck(options.IgnorePingCheckResult);
}

TServiceActivity TQelvarControl::State() const {
  std::lock_guard lock(fGuard);
  return fState.State();
}

void TQelvarControl::PublishState(std::string_view pPhase) {
  std::lock_guard lock(fGuard);
  fState.Publish({pPhase.empty() ? PhaseOf(Status(), IsStopping()) : pPhase, fSupervisor.ExistingDaemon(),
                  fOptions.get(), fNetwork.LocalTestsOnly()});
}

// ---- statistics and the web listener --------------------------------------------------------

void TQelvarControl::SetWebListenerProgram(std::string pProgram) {
  std::lock_guard lock(fGuard);
  fWeb.SetProgram(std::move(pProgram));
}

platform::TProcessId TQelvarControl::WebListenerPid() {
  std::lock_guard lock(fGuard);
  return fWeb.Running() ? fWeb.Pid() : cNoProcess;
}

std::string TQelvarControl::DaemonLogPath() {
  std::lock_guard lock(fGuard);
  TSpamD* daemon = fSupervisor.ExistingDaemon();
  if (!daemon) return {};
  std::string path = StripQuotes(daemon->Options().SysLog, '"');
  if (path.empty()) return {};
  if (!ToPath(path).is_absolute()) path = TPath::Combine(GetLogDir(), path);
  return path;
}

void TQelvarControl::FollowDaemonLog() {
  const std::string log = DaemonLogPath();
  if (log.empty() || !fOptions) return;
  // Where RotateDaemonLog moves it, so that the lines of the moments before are read there.
  const std::string backup = fOptions->NumberOfLogsKept > 1 ? BackupFileName(log, 0) : std::string();
  fStatistics.Follow(log, backup);
}

web::TDashboardSnapshot TQelvarControl::DashboardSnapshot() {
  std::lock_guard lock(fGuard);
  TSupervisionView view;
  // The status as "qelvar --status --json" tells it, asked of this process's own knowledge: the
  // service holds its lock, and whether the daemon answers is what its last check found.
  TStatusProbes probes;
  const platform::TProcessId self = platform::CurrentProcessId();
  probes.lock = [self] { return platform::TInstanceLock::TProbeResult{platform::TInstanceLock::lpHeld, self, {}}; };
  probes.running = [](TProcessId pPid) { return TProcess::IsRunning(pPid); };
  const bool answers = fSupervisor.DaemonAnswers();
  probes.answers = [answers](const std::string&, int) { return answers; };
  const TServiceActivity& state = fState.State();
  TServiceActivity stamped = state;
  if (stamped.servicePid == cNoProcess) stamped.servicePid = self;
  // Made now from what the service holds: as fresh as a state file written this moment.
  stamped.written = std::chrono::duration_cast<std::chrono::seconds>(fClock.Now().time_since_epoch()).count();
  view.status = nlohmann::ordered_json::parse(StatusJson(EvaluateStatus(SerializeServiceActivity(stamped), {}, probes)));
  view.status.erase("last_hour");
  view.counts = &fState.Counts();
  view.serviceSince = state.serviceSince;
  view.lastSuccessfulRulesUpdate = state.lastSuccessfulRulesUpdate;
  view.daemonAnswers = answers;
  view.localTestsOnly = fNetwork.LocalTestsOnly();
  view.redisReachable = fBayesStore.Reachable();
  return fStatistics.Snapshot(view);
}

void TQelvarControl::ObserveAndShow() {
  std::lock_guard lock(fGuard);
  try {
    FollowDaemonLog();
    if (!fOptions || IsStopping()) return;
    fWeb.Tick(fOptions->WebListenAddress, fOptions->WebAllowedIPs, [this] { return DashboardSnapshot(); });
  } catch (const std::exception& error) {
    TCommonMessageManager::WriteError(error);
  }
}

bool TQelvarControl::IsRulesUpdateDue() { return fUpdater.Due(GetOptions()); }

bool TQelvarControl::IsCpuBusy() {
  std::lock_guard lock(fGuard);
  return fSupervisor.CpuBusyAfterPause();
}

bool TQelvarControl::IsSpamdPortActive() {
  std::lock_guard lock(fGuard);
  return fSupervisor.ClientsWaitingOnPort() > 0;
}

// ---- rules updates ----------------------------------------------------------------------------

void TQelvarControl::UpdateRules() { fUpdater.Run(); }
void TQelvarControl::WaitForRulesUpdates() { fUpdater.WaitForRuns(); }
bool TQelvarControl::WaitForRulesUpdates(std::chrono::milliseconds pLimit) { return fUpdater.WaitForRuns(pLimit); }

std::string TQelvarControl::DaemonRulesFolder() {
  const TSpamdOptions& daemonOptions = GetSpamd().Options();
  return daemonOptions.ConfigPath.empty() ? daemonOptions.DefaultConfigPath : daemonOptions.ConfigPath;
}

// ---- working environment, network ------------------------------------------------------------

std::vector<std::string> TQelvarControl::MigrateConfigFiles(const std::string& pSource, const std::string& pTarget) {
  return qelvar::MigrateConfigFiles(pSource, pTarget);
}
void TQelvarControl::PrepareUserProfile() { qelvar::PrepareUserProfile(GetOptions()); }
void TQelvarControl::MoveProfileFiles(const std::string& pSource, const std::string& pTarget) {
  qelvar::MoveProfileFiles(pSource, pTarget);
}
std::string TQelvarControl::GetUserPrefsPath() { return UserPrefsPath(GetOptions()); }
void TQelvarControl::EnsurePathConfig() { qelvar::EnsurePathConfig(GetOptions()); }
void TQelvarControl::BackupBayesFiles() { qelvar::BackupBayesFiles(GetOptions()); }
std::string TQelvarControl::GetBayesDir() { return BayesFolder(GetOptions()); }
std::string TQelvarControl::GetLogDir() { return DaemonLogFolder(); }
void TQelvarControl::SetBayesPath() { fBayesStore.SetBayesPath(GetOptions()); }
void TQelvarControl::ApplyBayesStore() { fBayesStore.ApplyBeforeDaemonStart(GetOptions()); }

void TQelvarControl::ApplyProxySettings() { qelvar::ApplyProxySettings(GetOptions()); }
bool TQelvarControl::IsInternetAvailable() { return fNetwork.IsInternetAvailable(); }
void TQelvarControl::CheckRazorPort() {
  fNetwork.CheckRazorPort([this] { return SiteConfigFolder(); });
}

std::string TQelvarControl::SiteConfigFolder() {
  auto options = CreateSpamdOptions();
  ApplyRulesFolders(*options);
  return StripQuotes(options->SiteConfigPath.empty() ? options->DefaultSiteConfigPath : options->SiteConfigPath, '"');
}

}  // namespace qelvar
