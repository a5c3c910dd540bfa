#include "service/QelvarControl.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "messages/Application.h"
#include "options/LegacyRegistryImport.h"
#include "options/PathConfig.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/Network.h"
#include "platform/ThisProcess.h"
#include "platform/AtomicFile.h"
#include "service/Messages.h"
#include "service/WorkingEnvironment.h"
#include "spamd/WorkerThreadPool.h"
#include "support/PathUtils.h"

namespace qelvar {
namespace fs = std::filesystem;
using namespace service;

namespace {

constexpr std::chrono::milliseconds kTimerInterval{5000};
// How long the stop waits for a running rules update to end: the update ends its tool within
// moments of the stop, so this bounds only an update that is stuck for another reason.
constexpr std::chrono::milliseconds kUpdateEndLimit{30000};
// How long the end of a hung daemon's processes is waited for before its successor starts.
constexpr std::uint32_t kHungDaemonEndLimit = 10000;
constexpr std::uint64_t kMillisecondsPerMinute = 60'000;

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

TQelvarControl::TQelvarControl() : TQelvarControl(std::make_unique<TMachineProbes>(platform::Clock()), platform::Clock()) {}

TQelvarControl::TQelvarControl(std::unique_ptr<IMachineProbes> pProbes, platform::IClock& pClock)
    : TZELService(kServiceName),
      fClock(pClock),
      fProbes(std::move(pProbes)),
      fTimer(kTimerInterval, [this] { DoWork(); }),
      fState(fClock, [this](std::string_view pLine) { ShowStatus(pLine); }),
      fUpdater(*this, fGuard, fState, fClock),
      fNetwork(
          *fProbes, [this] { return IsStopping(); },
          [this](bool pLocalTestsOnly) {
            if (fSpamd) fSpamd->Options().LocalTestsOnly = pLocalTestsOnly;
          }),
      fBayesStore(*fProbes) {
  SetTimer(&fTimer);
  fNotifiedBusy = false;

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
    if (platform::RunningInsideServiceExecutable()) fOptions->WriteOptionsIfIntended();
  }
  return *fOptions;
}

void TQelvarControl::SaveOptions() {
  if (platform::RunningInsideServiceExecutable()) GetOptions().WriteOptionsIfIntended();
}

// ---- lifecycle ------------------------------------------------------------------------------

void TQelvarControl::ServiceStart(bool& pStarted) {
  std::lock_guard lock(fGuard);
  try {
    SetStatus(csStartPending);
    fState.Reset();
    PublishState("starting");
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
    if (platform::RunningInsideServiceExecutable()) {
      if (fSpamd) fSpamd->Options().WriteOptionsIfIntended();
      GetOptions().WriteOptionsIfIntended();
    }
    StopSpamd();
    TerminateSpamdInstances(10000);
    Information("The service has been stopped.");
  } catch (const std::exception& error) {
    TCommonMessageManager::WriteError(
        FormatMessage("%s: %s", TParams{Tr("An error occurred while stopping the service"), error.what()}), error);
  }
  fOptions.reset();
  FreeSpamd();
  PublishState("stopped");
  pStopped = true;
}

platform::TProcessHandle TQelvarControl::WatchedProcess() {
  // The host must never wait for a rules update's restart to finish: without the guard now,
  // the daemon is simply not watched until the next tick.
  std::unique_lock lock(fGuard, std::try_to_lock);
  if (!lock.owns_lock() || !fSpamd) return {};
  const platform::TProcessHandle& daemon = fSpamd->Process().Handle();
  if (!daemon.Valid() || daemon.Pid() != fSpamd->Pid()) return {};
  return platform::DuplicateProcessHandle(daemon);
}

// ---- supervision ----------------------------------------------------------------------------

void TQelvarControl::DoWork() {
  std::lock_guard lock(fGuard);
  struct TPublishAtEnd {
    TQelvarControl& control;
    ~TPublishAtEnd() { control.PublishState(); }
  } publishAtEnd{*this};
  try {
    TQelvarOptions& options = GetOptions();
    options.Reload();
    TSpamD& spamd = GetSpamd();
    if (!fSpamdFromCommandLine) spamd.Options().Reload();
    ApplyProxySettings();
    spamd.SetIgnorePingCheck(options.IgnorePingCheckResult);
    if (IsRulesUpdateDue()) fUpdater.Queue();
    if (GetSpamd().Status() != ssStarted) {
      // After failed starts the next waits its turn; until a daemon runs there is nothing to
      // check or restart.
      if (!fStartBackOff.MayStart(fClock.TickCount())) return;
      StartSpamd();
      if (IsStopping() || GetSpamd().Status() != ssStarted) return;
    }
    if (IsStopping()) return;

    CheckDaemonAlive();

    // Intervals on the steady clock: a restart is due one interval after the last start, and
    // forced when it has been put off for one more.
    const std::uint64_t now = fClock.TickCount();
    const std::uint64_t interval = static_cast<std::uint64_t>(std::max(0, options.SpamdRestartIntervalInMinutes)) *
                                   kMillisecondsPerMinute;
    if (!fNextRestartTick || now > *fNextRestartTick) {
      if (!fNextRestartTick || now > *fNextRestartTick + interval) {
        Information("Skipped restart too many times. Enforcing restart of SpamAssassin daemon now.");
        RestartSpamd();
      } else if (!IsCpuBusy() && !IsSpamdPortActive()) {
        RestartSpamd();
        fNotifiedBusy = false;
      } else {
        fState.RestartPutOff();
        if (!fNotifiedBusy) {
          TCommonMessageManager::WriteInformation(
              Format("Skipped restart of SpamAssassin Daemon (%s) because SpamD process and/or CPU are busy.",
                     TParams{SpamdProgramName()}));
          fNotifiedBusy = true;
        }
      }
    }
  } catch (const ESpamdFileNotFoundException& error) {
    ReportMissingExecutable(error.Path());
  } catch (const EFileNotFoundException& error) {
    ReportMissingExecutable(StripQuotes(error.what(), '"'));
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

void TQelvarControl::ReportMissingExecutable(const std::string& pPath) {
  // A package upgrade replaces the daemon's executable: for a while it is simply not there. Told
  // once; the next ticks try again quietly, and a start that succeeds says that it is over. An
  // error all the same: no mail is checked meanwhile, and monitoring that watches for errors
  // must learn of it.
  if (!fMissingExecutable.empty()) return;
  fMissingExecutable = pPath;
  TCommonMessageManager::WriteError(
      FormatMessage(Tr("The SpamAssassin daemon's executable \"%s\" is missing (a package upgrade may be replacing "
                       "it). The service waits for it and starts the daemon as soon as it is back."),
                    TParams{pPath}));
}

void TQelvarControl::ReportDaemonRunningAgain() {
  if (fMissingExecutable.empty()) return;
  TCommonMessageManager::WriteInformation(
      FormatMessage(Tr("The SpamAssassin daemon's executable \"%s\" is back; the daemon runs again."),
                    TParams{fMissingExecutable}));
  fMissingExecutable.clear();
}

void TQelvarControl::CheckDaemonAlive() {
  TSpamD& spamd = GetSpamd();
  const std::uint64_t now = fClock.TickCount();
  // The handle of our own start is bound to the daemon; its process ID alone could by now
  // name another process. It is asked without collecting the daemon: whatever the daemon left
  // running (children that outlive it keep its port) is ended with it below.
  const platform::TProcessHandle& own = spamd.Process().Handle();
  const bool alive = own.Valid() && own.Pid() == spamd.Pid()
                         ? platform::WaitForExit(own, 0) == platform::TWaitOutcome::woTimeout
                         : TProcess::IsRunning(spamd.Pid());
  if (!alive) {
    NoteFault(TFaultCause::fcEnded);
    TCommonMessageManager::WriteWarning(FormatMessage(
        "%s PID: %d",
        TParams{Format("SpamAssassin daemon (%s) was terminated unexpectedly.", TParams{SpamdProgramName()}), spamd.Pid()}));
    ReplaceDaemon(spamd);
    return;
  }
  fStartBackOff.Running(now);
  // At every tick, whatever is logged: the busy check's figure is the daemon's usage over the
  // last tick, and the hang check weighs its processor time.
  spamd.MeasureUsage();
  if (TMessageManager::IsLevelWanted(mlDebug))
    Debug("Check successful: SpamD with PID %d is running. SpamD CPU usage is: %d%%, memory usage is %d MB.",
          TParams{spamd.Pid(), spamd.GetCpuUsage(), spamd.GetMemoryUsage()});

  // Every process of the daemon stopped (a debugger, a stop signal, a frozen container): it
  // cannot answer again, and waiting for the hang window would only cost mail.
  const platform::TProcessTreeStates states = platform::ReadProcessTreeStates(spamd.Pid());
  if (THangDetector::Stopped(states.processes, states.stopped)) {
    NoteFault(TFaultCause::fcHung);
    TCommonMessageManager::WriteWarning(
        Format("SpamAssassin daemon (%s) with PID %d is stopped with all its %d processes and cannot answer. "
               "Restarting it now.",
               TParams{SpamdProgramName(), spamd.Pid(), states.processes}));
  } else if (IsSpamdHung(spamd)) {
    NoteFault(TFaultCause::fcHung);
    const auto silent = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::milliseconds(fClock.TickCount() - fHang.LastAnswer()));
    TCommonMessageManager::WriteWarning(
        Format("SpamAssassin daemon (%s) with PID %d has not answered for %d seconds while hardly using the processor. "
               "Restarting it now.",
               TParams{SpamdProgramName(), spamd.Pid(), static_cast<std::int64_t>(silent.count())}));
  } else {
    return;
  }
  ReplaceDaemon(spamd);
}

void TQelvarControl::ReplaceDaemon(TSpamD& pSpamd) {
  pSpamd.End(0, kHungDaemonEndLimit);
  FreeSpamd();
  fHang.Reset();
  const std::chrono::milliseconds pause = fStartBackOff.Ended(fClock.TickCount());
  if (pause.count() > 0) {
    TellNextStart(pause);
    return;
  }
  StartSpamd();
}

std::chrono::milliseconds TQelvarControl::HangWindow() {
  // Read again at every tick, without the repair of the first reading: never below its lowest.
  return std::chrono::seconds(
      std::max<std::int32_t>(GetOptions().HangDetectionWindowInSeconds, TQelvarOptions::kLowestHangWindowSeconds));
}

bool TQelvarControl::IsSpamdHung(TSpamD& pSpamd) {
  if (pSpamd.IgnorePingCheck() || pSpamd.Status() != ssStarted) {
    fHang.Reset();
    return false;
  }
  // The moment of this tick's reading of the daemon's processor time.
  const std::uint64_t now = fClock.TickCount();
  std::optional<bool> answered;
  if (fHang.PingDue(pSpamd.Pid(), now)) answered = pSpamd.IsAvailable(kAlivePingTimeout);
  fHang.Record(pSpamd.Pid(), now, answered, pSpamd.ProcessorTime());
  return fHang.Hung(now, HangWindow(), kHangProcessorTime);
}

void TQelvarControl::NoteFault(TFaultCause pCause) {
  if (!fFault) fFault = TFault{fClock.TickCount(), pCause};
}

void TQelvarControl::ReportRecovery() {
  if (!fFault || fRestarting) return;
  const TFault fault = *std::exchange(fFault, std::nullopt);
  const std::string seconds =
      fmt::format("{:.1f}", static_cast<double>(fClock.TickCount() - fault.tick) / 1000.0);
  switch (fault.cause) {
    case TFaultCause::fcEnded:
      TCommonMessageManager::WriteInformation(
          Format("SpamAssassin daemon (%s) answers again, %s seconds after it was found terminated.",
                 TParams{SpamdProgramName(), seconds}));
      break;
    case TFaultCause::fcHung:
      TCommonMessageManager::WriteInformation(Format(
          "SpamAssassin daemon (%s) answers again, %s seconds after it was found hung.", TParams{SpamdProgramName(), seconds}));
      break;
    case TFaultCause::fcRestart:
      TCommonMessageManager::WriteInformation(
          Format("SpamAssassin daemon (%s) answers again, %s seconds after it was stopped for a restart.",
                 TParams{SpamdProgramName(), seconds}));
      break;
  }
}

void TQelvarControl::NoteFailedStart() {
  TellNextStart(fStartBackOff.StartFailed(fClock.TickCount()));
}

void TQelvarControl::TellNextStart(std::chrono::milliseconds pPause) {
  // Without a pause the next tick tries again.
  const std::chrono::milliseconds wait = std::max(pPause, kTimerInterval);
  const TDateTime at(TDateTime::Now().Value + static_cast<double>(wait.count()) / 1000.0 * kOneSecond);
  const TDateTime::TFields f = at.Decode();
  TCommonMessageManager::WriteInformation(
      Format("The next attempt to start the SpamAssassin daemon (%s) follows in %d seconds, at %s.",
             TParams{SpamdProgramName(), static_cast<std::int64_t>(wait.count() / 1000),
                     fmt::format("{:02}:{:02}:{:02}", f.Hour, f.Minute, f.Second)}));
}

TServiceActivity TQelvarControl::State() const {
  std::lock_guard lock(fGuard);
  return fState.State();
}

void TQelvarControl::PublishState(std::string_view pPhase) {
  std::lock_guard lock(fGuard);
  fState.Publish({pPhase.empty() ? PhaseOf(Status(), IsStopping()) : pPhase, fSpamd.get(), fOptions.get(),
                  fNetwork.LocalTestsOnly()});
}

bool TQelvarControl::IsRulesUpdateDue() { return fUpdater.Due(GetOptions()); }

bool TQelvarControl::IsCpuBusy() {
  try {
    const int daemon = GetSpamd().GetCpuUsage();
    const TQelvarOptions& options = GetOptions();
    return fProbes->CpuBusyAfterPause(daemon, {options.AvoidRestartOnAllOverCPUUsage, options.AvoidRestartOnSpamDCPUUsage});
  } catch (const std::exception& error) {
    TCommonMessageManager::WriteError(FormatMessage("%s: %s", TParams{Tr("Failed to check CPU usage"), error.what()}),
                                      error);
    return false;
  }
}

bool TQelvarControl::IsSpamdPortActive() {
  try {
    return fProbes->ClientsWaitingOnPort(GetSpamd().Options().ListenPort) > 0;
  } catch (const std::exception& error) {
    TCommonMessageManager::WriteError(
        FormatMessage("%s: %s", TParams{Tr("Failed to check activity on spamd port"), error.what()}), error);
    return false;
  }
}

// ---- rules updates ----------------------------------------------------------------------------

void TQelvarControl::UpdateRules() { fUpdater.Run(); }
void TQelvarControl::WaitForRulesUpdates() { fUpdater.WaitForRuns(); }
bool TQelvarControl::WaitForRulesUpdates(std::chrono::milliseconds pLimit) { return fUpdater.WaitForRuns(pLimit); }

std::string TQelvarControl::DaemonRulesFolder() {
  const TSpamdOptions& daemonOptions = GetSpamd().Options();
  return daemonOptions.ConfigPath.empty() ? daemonOptions.DefaultConfigPath : daemonOptions.ConfigPath;
}

void TQelvarControl::NewRulesArrived() {
  // A start that asked for the rules goes on with its next attempt itself; restarting here
  // would start a second daemon beside the one that attempt starts.
  if (!fRulesUpdateForStart) RestartSpamd();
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
