// The life of the daemon process: its object, its start with a bounded number of attempts,
// its stop and restart, stray daemons, and the daily rotation of its log.

#include <filesystem>

#include <fmt/format.h>

#include "messages/BackupFiles.h"
#include "options/PathConfig.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "service/Messages.h"
#include "service/QelvarControl.h"
#include "service/WorkingEnvironment.h"
#include "support/PathUtils.h"
#include "support/SysUtils.h"

namespace qelvar {
namespace fs = std::filesystem;
using namespace service;

namespace {

constexpr int kStartTimeout = 60000;
constexpr int kStopTimeout = 5000;
// How long the end of a daemon that did not answer its start is waited for, after the stop.
constexpr std::uint32_t kSilentDaemonEndLimit = 10000;
constexpr std::uint32_t kStrayDaemonLimit = 10000;
// Between two rounds of ending stray daemons: one that cannot be ended (or that something
// starts again at once) is tried again after a breath, not in a tight loop.
constexpr std::chrono::milliseconds kStrayDaemonPause{100};
constexpr int kLastCountedAttempt = 4;
constexpr int kLastAttempt = 5;

std::string DaemonProcessName() { return SpamdProgramName(); }

// Date and time the way the administrator reads them in the log.
std::string DisplayDateTime(TDateTime pValue) {
  const TDateTime::TFields f = pValue.Decode();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", f.Year, f.Month, f.Day, f.Hour, f.Minute, f.Second);
}

bool SameLocalDay(TDateTime pA, TDateTime pB) {
  const TDateTime::TFields a = pA.Decode();
  const TDateTime::TFields b = pB.Decode();
  return a.Year == b.Year && a.Month == b.Month && a.Day == b.Day;
}

std::string SupportLine() {
  return FormatMessage("%s %s: %s", TParams{Tr("Please restart the service."),
                                            Tr("Should the problem persist, please contact support"), kSupportContact});
}

}  // namespace

TOptionsPtr<TSpamdOptions> TQelvarControl::CreateSpamdOptions() {
  TOptionsCreateParams params;
  params.SaveOptionsBeforeDestroy = sbdIntelligent;
  params.DoSaveAsXML = true;
  params.FileName = TPath::Combine(GetAppDataPath(), std::string(kSpamdConfigFileName));
  params.NumberOfBackupFiles = 0;
  params.ReadOptionsAfterCreation = true;
  auto options = TZelGlobalOptions::Create<TSpamdOptions>(params);
  options->AllowTell = true;
  if (options->SysLog.empty()) options->SysLog = TPath::Combine(GetLogDir(), "SpamD.log");
  if (options->AllowedIPs.find("127.0.0.1") == std::string::npos)
    options->AllowedIPs = options->AllowedIPs.empty() ? "127.0.0.1" : "127.0.0.1," + options->AllowedIPs;
  if (platform::RunningInsideServiceExecutable()) options->WriteOptionsIfIntended();
  return options;
}

void TQelvarControl::ApplyRulesFolders(TSpamdOptions& pOptions) {
  pOptions.DefaultConfigPath = TSpamAssassinPathConfig::GetSpamAssassinRulesDirPath();
  pOptions.DefaultSiteConfigPath = TSpamAssassinPathConfig::GetSpamAssassinConfigDirPath();
}

TSpamD& TQelvarControl::GetSpamd() {
  std::lock_guard lock(fGuard);
  if (!fSpamd) {
    const std::string path = SpamAssassinProgram(GetOptions(), kSpamdExecutableName);
    TQelvarOptions& options = GetOptions();
    if (options.UseCustomCmdLine) {
      fSpamd = std::make_unique<TSpamD>(path, options.CustomCmdLine);
      fSpamdFromCommandLine = true;
    } else {
      fSpamd = std::make_unique<TSpamD>(path, CreateSpamdOptions());
      fSpamdFromCommandLine = false;
    }
    ApplyRulesFolders(fSpamd->Options());
    fSpamd->Options().WorkerAccount = DaemonWorkerAccount();
    fSpamd->Options().LocalTestsOnly = fNetwork.LocalTestsOnly();
    // A stop request, which may arrive on any thread, gives up a start at once: no new daemon
    // and no further wait after it.
    fSpamd->SetCancelCheck([this] { return IsStopping(); });
    fSpamd->Failure().SetFailureLogFilePath(TPath::Combine(GetLogDir(), kSpamdFailureLogFileName));
  }
  return *fSpamd;
}

void TQelvarControl::FreeSpamd() {
  std::lock_guard lock(fGuard);
  fSpamd.reset();
  fSpamdFromCommandLine = false;
}

void TQelvarControl::TerminateSpamdInstances(std::uint32_t pLimit) {
  const std::string name = DaemonProcessName();
  const std::uint64_t start = fClock.TickCount();
  for (;;) {
    if (!TProcess::IsRunning(name)) return;
    Debug("Terminating existing spamd instances now ...");
    if (fClock.TickCount() - start > pLimit) {
      Debug("TerminateSpamdInstances reached timeout. Exiting.");
      return;
    }
    const TProcessId pid = TProcess::GetPID(name);
    TCommonMessageManager::WriteDebug(Tr("Terminating process with ID: ") + std::to_string(pid));
    if (const std::uint32_t result = fProbes->TerminateProcess(pid); result != 0)
      TCommonMessageManager::WriteDebug(Tr("Termination failed with code: ") + std::to_string(result));
    else
      Debug("Terminated successfully.");
    fClock.Sleep(kStrayDaemonPause);
  }
}

void TQelvarControl::StartSpamd() {
  std::lock_guard lock(fGuard);
  if (IsStopping()) {
    Debug("Entered StartSpamd but service is already stopping. Exiting here.");
    return;
  }
  Debug("Killing existing spamd processes before trying to start a new one ...");
  TerminateSpamdInstances(kStrayDaemonLimit);
  // No daemon of the service runs now, and the state says so before the next one can answer:
  // a reader that then finds an ended daemon in the state while one answers knows the state
  // could not be written.
  PublishState();
  RotateDaemonLog();
  fNetwork.CheckBeforeDaemonStart();
  ApplyBayesStore();

  try {
    MakeStartAttempts();
  } catch (const ESpamdFileNotFoundException&) {
    throw;  // the executable is missing: told once, and tried again quietly at every tick
  } catch (const EFileNotFoundException&) {
    throw;
  } catch (...) {
    if (!IsStopping()) NoteFailedStart();
    throw;
  }
  if (!IsStopping() && (!fSpamd || fSpamd->Status() != ssStarted)) NoteFailedStart();
}

void TQelvarControl::MakeStartAttempts() {
  bool retried = false;
  // The failure of this attempt has asked for the service's stop.
  bool stopAsked = false;
  for (int attempt = 0; attempt <= kLastAttempt; ++attempt) {
    // A stop asked for meanwhile (by the administrator, or by the fatal failure below) ends the
    // series: each further attempt could keep the stop waiting for more than a minute.
    if (attempt > 0 && IsStopping()) return;
    ReportProgress("Starting the SpamAssassin daemon", std::chrono::milliseconds(kStartTimeout * 3));
    TSpamD& spamd = GetSpamd();
    spamd.Start(kStartTimeout);
    if (spamd.Status() != ssStarted && IsStopping()) {
      // Given up for the stop, or ended by it: no failure, and the stop ends what was started.
      Debug("SpamD start was abandoned because the service is stopping.");
      return;
    }
    if (spamd.Status() == ssStarted) {
      TQelvarOptions& options = GetOptions();
      options.LastSpamdStart = TDateTime::Now();
      SaveOptions();
      // The schedule on the steady clock; the time of day only for the log.
      const auto interval = std::chrono::minutes(std::max(0, options.SpamdRestartIntervalInMinutes));
      fNextRestartTick = fClock.TickCount() + static_cast<std::uint64_t>(
                                                            std::chrono::milliseconds(interval).count());
      fState.DaemonStarted(interval);
      TCommonMessageManager::WriteDebug(Tr("SpamD start successful. Next restart time is: ") +
                                        DisplayDateTime(NextRestartTime()));
      ReportDaemonRunningAgain();
      fStartBackOff.Started(fClock.TickCount());
      ReportRecovery();
      ReportProgress("Supervising the SpamAssassin daemon", std::chrono::milliseconds(0));
      return;
    }
    Debug("SpamD did not start up as expected.");

    const TSpamdFailureType failure = spamd.Failure().FailureType;
    switch (failure) {
      case sftNoConfig:
        Debug("Spamd did failed to start because of missing/invalid configuration.");
        TCommonMessageManager::WriteError(
            Format("SpamAssassin daemon (%s) failed to start because of invalid/missing configuration.",
                   TParams{SpamdProgramName()}) +
            kLineBreak + Tr("Please review the configuration files or reinstall the application.") + kTwoLineBreaks +
            Tr("Should the problem persist, please contact support"));
        break;
      case sftNoRules:
        if (!retried && GetOptions().AutoUpdateRules) {
          Debug("Spamd failed to start because of missing rules. Trying to retrieve rules now once...");
          retried = true;
          fRulesUpdateForStart = true;
          try {
            UpdateRules();
          } catch (...) {
            fRulesUpdateForStart = false;
            throw;
          }
          fRulesUpdateForStart = false;
          FreeSpamd();
          continue;
        }
        TCommonMessageManager::WriteError(
            FormatMessage("%s %s", TParams{Tr("No rules found for SpamAssassin."), Tr("Please run the update tool manually:")}) +
            kLineBreak + TPath::Combine(GetOptions().GetSpamAssassinPath(), std::string(kManualUpdateFileName)) +
            kTwoLineBreaks + Tr("Service will stop now."));
        // Carried out by the host once this start has returned; no attempt follows it.
        RequestStop(true);
        stopAsked = true;
        break;
      case sftInvalidCommandline:
        TCommonMessageManager::WriteError(Tr("Invalid command line options. Please check your settings file: ") +
                                          kLineBreak + (fSpamdFromCommandLine ? std::string() : spamd.Options().GetXMLFileName()));
        break;
      case sNotResponding:
        // Ended and waited for before anything else starts: a daemon that does not answer may
        // still hold the port, itself or through its children, and the next daemon would fail
        // on it ("Address already in use").
        if (!retried) {
          Debug("Spamd did not respond during startup. Trying again now...");
          spamd.End(kStopTimeout, kSilentDaemonEndLimit);
          FreeSpamd();
          retried = true;
          continue;
        }
        spamd.End(kStopTimeout, kSilentDaemonEndLimit);
        TCommonMessageManager::WriteError(
            Format("SpamAssassin daemon (%s) was started, but didn't respond to any signals from localhost.",
                   TParams{SpamdProgramName()}) +
            kLineBreak + Tr("Please restart the service.") + " " + Tr("Should the problem persist, please contact support"));
        break;
      default:
        TCommonMessageManager::WriteError(
            Format("An unexpected problem occurred while trying to start the SpamAssassin daemon (%s):",
                   TParams{SpamdProgramName()}) +
            kTwoLineBreaks + spamd.Failure().FailureMessage() + kLineBreak + SupportLine());
        break;
    }

    const std::string status = FormatMessage("SpamD has failed with status: %d.", TParams{static_cast<int>(failure)});
    TCommonMessageManager::WriteDebug(status);
    const std::string message = spamd.Failure().FailureMessage();
    if (!message.empty()) {
      TCommonMessageManager::WriteDebug(Tr("Failure message: ") + message);
      if (stopAsked) throw ESpamdStartGivenUp(message);
      throw ESpamdException(message);
    }
    if (stopAsked) throw ESpamdStartGivenUp(status);
    if (attempt == kLastCountedAttempt) throw ESpamdException(status);
  }
}

void TQelvarControl::StopSpamd() {
  std::lock_guard lock(fGuard);
  if (!fSpamd || fSpamd->Pid() == cNoProcess) return;
  const TProcessId pid = fSpamd->Pid();
  Debug("Stopping SpamD instance with PID %d ...", TParams{pid});
  fSpamd->Stop(kStopTimeout);
  if (fSpamd->Status() != ssStopped || TProcess::IsRunning(pid)) {
    Debug("Failed stopping SpamD instance with PID %d. Terminating process ...", TParams{pid});
    fProbes->TerminateProcess(pid);
  } else {
    Debug("Shutdown successful.");
  }
}

void TQelvarControl::RestartSpamd() {
  std::lock_guard lock(fGuard);
  TSpamD& spamd = GetSpamd();
  if (spamd.Pid() == 0) return;
  Debug("Restarting SpamAssassin daemon.");
  // Asked while the old daemon still serves: the port is dark only for the new one's own start.
  fNetwork.CheckBeforeRestart();
  NoteFault(TFaultCause::fcRestart);
  spamd.Stop(kStopTimeout);
  if (spamd.Status() != ssStopped) Debug("Spamd did not have status \"Stopped\" after Spamd.Stop() was called.");
  {
    struct TRestarting {
      bool& flag;
      ~TRestarting() { flag = false; }
    } restarting{fRestarting = true};
    StartSpamd();
  }
  if (GetSpamd().Status() == ssStarted) {
    std::string line = Format("SpamAssassin daemon (%s) restart successful.", TParams{SpamdProgramName()});
    if (fFault) {
      const std::uint64_t dark = fClock.TickCount() - std::exchange(fFault, std::nullopt)->tick;
      line += " " + Format("It answered %s seconds after the old daemon was stopped.",
                           TParams{fmt::format("{:.1f}", static_cast<double>(dark) / 1000.0)});
    }
    TCommonMessageManager::WriteInformation(line);
  } else {
    Debug("Spamd did not have status \"Started\" after Spamd.Start() was called.");
  }
}

void TQelvarControl::RotateDaemonLog() {
  TQelvarOptions& options = GetOptions();
  if (!options.UseSeparateLogFiles || options.NumberOfLogsKept == 0) return;
  std::string path = StripQuotes(GetSpamd().Options().SysLog, '"');
  if (!FileExists(path)) path = TPath::Combine(GetLogDir(), path);
  if (!FileExists(path)) {
    Debug("No log file found to process.");
    return;
  }
  // Today's log has begun when a daemon started today or today's first start rotated already;
  // the second keeps failed starts (which record no start) from rotating again and again, each
  // pushing a real day out of the kept logs.
  const TDateTime now = TDateTime::Now();
  if (options.LastSpamdStart.Value != 0 && SameLocalDay(options.LastSpamdStart, now)) return;
  if (options.LastDaemonLogRotation.Value != 0 && SameLocalDay(options.LastDaemonLogRotation, now)) return;
  TCommonMessageManager::WriteDebug(Tr("Will backup log files now. NumberOfLogsKept is set to: ") +
                                    std::to_string(options.NumberOfLogsKept));
  // The log becomes its backup by a rename where it can: a log of gigabytes (or a sparse one)
  // needs no free space to be kept, and the backup is whole the moment it exists.
  const int backups = options.NumberOfLogsKept - 1;
  const TBackupMove moved = MoveToNewestBackup(path, backups);
  options.LastDaemonLogRotation = now;
  SaveOptions();
  if (moved == TBackupMove::bmRenamed) return;
  // Copied instead, or not even that: with backups kept, the live log goes only once its copy is
  // complete: on a full disk the copy fails, and deleting the log then would lose the day. (With
  // one log kept, no backup is wanted and the log is started anew, as configured.)
  if (backups > 0) {
    const std::int64_t size = platform::FileSize(path);
    if (moved == TBackupMove::bmFailed || size < 0 || platform::FileSize(BackupFileName(path, 0)) != size) {
      TCommonMessageManager::WriteWarning(
          FormatMessage(Tr("The daemon's log could not be backed up, so it is kept and continued: %s"), TParams{path}));
      return;
    }
  }
  std::error_code error;
  fs::remove(path, error);
  // A log that is in use, protected or gone is worth a report; anything else is not.
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
      error == std::errc::device_or_resource_busy || error == std::errc::no_such_file_or_directory)
    throw ESpamdException(error.message());
}

}  // namespace qelvar
