// The daemon object as the service's settings make it, the controller's operations on the
// daemon (carried out by its supervision), and the daily rotation of the daemon's log.

#include <filesystem>

#include <fmt/format.h>

#include "support/BackupFiles.h"
#include "options/PathConfig.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "service/Messages.h"
#include "service/QelvarControl.h"
#include "service/WorkingEnvironment.h"
#include "support/PathUtils.h"

namespace qelvar {
namespace fs = std::filesystem;
using namespace service;

namespace {

bool SameLocalDay(TDateTime pA, TDateTime pB) {
  const TDateTime::TFields a = pA.Decode();
  const TDateTime::TFields b = pB.Decode();
  return a.Year == b.Year && a.Month == b.Month && a.Day == b.Day;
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
  if (RunningInsideServiceExecutable()) options->WriteOptionsIfIntended();
  return options;
}

void TQelvarControl::ApplyRulesFolders(TSpamdOptions& pOptions) {
  pOptions.DefaultConfigPath = TSpamAssassinPathConfig::GetSpamAssassinRulesDirPath();
  pOptions.DefaultSiteConfigPath = TSpamAssassinPathConfig::GetSpamAssassinConfigDirPath();
}

TMadeDaemon TQelvarControl::MakeDaemon() {
  const std::string path = SpamAssassinProgram(GetOptions(), kSpamdExecutableName);
  TQelvarOptions& options = GetOptions();
  TMadeDaemon made;
  if (options.UseCustomCmdLine) {
    made.daemon = std::make_unique<TSpamD>(path, options.CustomCmdLine);
    made.fromCommandLine = true;
  } else {
    made.daemon = std::make_unique<TSpamD>(path, CreateSpamdOptions());
  }
  TSpamD& daemon = *made.daemon;
  ApplyRulesFolders(daemon.Options());
  daemon.Options().WorkerAccount = DaemonWorkerAccount();
  daemon.Options().LocalTestsOnly = fNetwork.LocalTestsOnly();
  // A stop request, which may arrive on any thread, gives up a start at once: no new daemon
  // and no further wait after it.
  daemon.SetCancelCheck([this] { return IsStopping(); });
  daemon.Failure().SetFailureLogFilePath(TPath::Combine(GetLogDir(), kSpamdFailureLogFileName));
  return made;
}

void TQelvarControl::PrepareStart() {
  // No daemon of the service runs now, and the state says so before the next one can answer:
  // a reader that then finds an ended daemon in the state while one answers knows the state
  // could not be written.
  PublishState();
  // The lines the old daemon wrote since the last tick, before the log may move.
  FollowDaemonLog();
  RotateDaemonLog();
  fNetwork.CheckBeforeDaemonStart();
  ApplyBayesStore();
}

TSpamD& TQelvarControl::GetSpamd() {
  std::lock_guard lock(fGuard);
  return fSupervisor.Daemon();
}

bool TQelvarControl::HasSpamd() const { return fSupervisor.ExistingDaemon() != nullptr; }

void TQelvarControl::StartSpamd() {
  std::lock_guard lock(fGuard);
  fSupervisor.Start();
}

void TQelvarControl::StopSpamd() {
  std::lock_guard lock(fGuard);
  fSupervisor.Stop();
}

void TQelvarControl::RestartSpamd() {
  std::lock_guard lock(fGuard);
  fSupervisor.Restart(TStartCause::scSchedule);
}

void TQelvarControl::TerminateSpamdInstances(std::uint32_t pLimit) { fSupervisor.EndStrayDaemons(pLimit); }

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
  const TDateTime now = TDateTime::FromTimePoint(fClock.Now());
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
