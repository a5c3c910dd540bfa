#include "service/DaemonSupervisor.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/ProcStat.h"
#include "service/Messages.h"
#include "system/Process.h"
#include "support/PathUtils.h"

namespace qelvar {
using namespace service;

namespace {

constexpr int kStartTimeout = 60000;
constexpr int kStopTimeout = 5000;
// How long the end of a daemon that did not answer its start is waited for, after the stop.
constexpr std::uint32_t kSilentDaemonEndLimit = 10000;
// How long the end of a hung daemon's processes is waited for before its successor starts.
constexpr std::uint32_t kHungDaemonEndLimit = 10000;
constexpr std::uint32_t kStrayDaemonLimit = 10000;
// Between two rounds of ending stray daemons: one that cannot be ended (or that something
// starts again at once) is tried again after a breath, not in a tight loop.
constexpr std::chrono::milliseconds kStrayDaemonPause{100};
// The attempts of a start are counted from 0. A failure of the last ordinary attempt (the fifth)
// ends the start with an error. A retry (the missing rules fetched, a silent daemon ended) takes
// the place of its attempt without that check, so a retry that falls on the last ordinary
// attempt brings one more, the last there can be.
constexpr int kLastOrdinaryAttempt = 4;
constexpr int kLastAttemptAfterARetry = 5;

// Date and time the way the administrator reads them in the log.
std::string DisplayDateTime(TDateTime pValue) {
  const TDateTime::TFields f = pValue.Decode();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", f.Year, f.Month, f.Day, f.Hour, f.Minute, f.Second);
}

std::string SupportLine() {
  return FormatMessage("%s %s: %s", TParams{Tr("Please restart the service."),
                                            Tr("Should the problem persist, please contact support"), kSupportContact});
}

std::uint64_t Milliseconds(std::chrono::milliseconds pDuration) { return static_cast<std::uint64_t>(pDuration.count()); }

}  // namespace

const char* StartCauseName(TStartCause pCause) {
  switch (pCause) {
    case TStartCause::scFirstStart: return "first_start";
    case TStartCause::scEnded: return "died";
    case TStartCause::scHung: return "hung";
    case TStartCause::scStopped: return "stopped";
    case TStartCause::scSchedule: return "schedule";
    case TStartCause::scNewRules: return "new_rules";
  }
  return "unknown";
}

const char* StartFailureName(TSpamdFailureType pFailure) {
  switch (pFailure) {
    case sftNoConfig: return "no_config";
    case sftNoRules: return "no_rules";
    case sftInvalidCommandline: return "invalid_command_line";
    case sNotResponding: return "not_responding";
    case sftUnknown:
    case sftNone: break;
  }
  return "unknown";
}

TRestartDue RestartDue(std::optional<std::uint64_t> pNextRestart, std::uint64_t pNow, std::uint64_t pInterval) {
  if (pNextRestart && pNow <= *pNextRestart) return TRestartDue::rdNotDue;
  if (!pNextRestart || pNow > *pNextRestart + pInterval) return TRestartDue::rdOverdue;
  return TRestartDue::rdDue;
}

TDaemonSupervisor::TDaemonSupervisor(IDaemonSupervisionHost& pHost, TServiceStatePublisher& pState,
                                     IMachineProbes& pProbes, platform::IClock& pClock)
    : fHost(pHost), fState(pState), fProbes(pProbes), fClock(pClock) {}

// ---- the daemon object ----------------------------------------------------------------------

TSpamD& TDaemonSupervisor::Daemon() {
  if (!fDaemon) {
    TMadeDaemon made = fHost.MakeDaemon();
    fDaemon = std::move(made.daemon);
    fFromCommandLine = made.fromCommandLine;
  }
  return *fDaemon;
}

void TDaemonSupervisor::FreeDaemon() {
  fDaemon.reset();
  fFromCommandLine = false;
}

// ---- the steps of a tick --------------------------------------------------------------------

bool TDaemonSupervisor::StartUnlessStarted() {
  if (Daemon().Status() != ssStarted) {
    // After failed starts the next waits its turn; until a daemon runs there is nothing to
    // check or restart.
    if (!fBackOff.MayStart(fClock.TickCount())) return false;
    Start();
    if (fHost.Stopping() || Daemon().Status() != ssStarted) return false;
  }
  return !fHost.Stopping();
}

void TDaemonSupervisor::CheckAlive() {
  TSpamD& daemon = Daemon();
  const std::uint64_t now = fClock.TickCount();
  // The handle of our own start is bound to the daemon; its process ID alone could by now
  // name another process. It is asked without collecting the daemon: whatever the daemon left
  // running (children that outlive it keep its port) is ended with it below.
  const platform::TProcessHandle& own = daemon.Process().Handle();
  const bool alive = own.Valid() && own.Pid() == daemon.Pid()
                         ? platform::WaitForExit(own, 0) == platform::TWaitOutcome::woTimeout
                         : TProcess::IsRunning(daemon.Pid());
  if (!alive) {
    NoteFault(TStartCause::scEnded);
    TCommonMessageManager::WriteWarning(FormatMessage(
        "%s PID: %d",
        TParams{Format("SpamAssassin daemon (%s) was terminated unexpectedly.", TParams{SpamdProgramName()}), daemon.Pid()}));
    Replace(daemon, TStartCause::scEnded);
    return;
  }
  fBackOff.Running(now);
  // At every tick, whatever is logged: the busy check's figure is the daemon's usage over the
  // last tick, and the hang check weighs its processor time.
  daemon.MeasureUsage();
  if (TMessageManager::IsLevelWanted(mlDebug))
    Debug("Check successful: SpamD with PID %d is running. SpamD CPU usage is: %d%%, memory usage is %d MB.",
          TParams{daemon.Pid(), daemon.GetCpuUsage(), daemon.GetMemoryUsage()});

  // Every process of the daemon stopped (a debugger, a stop signal, a frozen container): it
  // cannot answer again, and waiting for the hang window would only cost mail.
  const platform::TProcessTreeStates states = platform::ReadProcessTreeStates(daemon.Pid());
  if (THangDetector::Stopped(states.processes, states.stopped)) {
    NoteFault(TStartCause::scStopped);
    TCommonMessageManager::WriteWarning(
        Format("SpamAssassin daemon (%s) with PID %d is stopped with all its %d processes and cannot answer. "
               "Restarting it now.",
               TParams{SpamdProgramName(), daemon.Pid(), states.processes}));
    Replace(daemon, TStartCause::scStopped);
  } else if (Hung(daemon)) {
    NoteFault(TStartCause::scHung);
    const auto silent =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds(fClock.TickCount() - fHang.LastAnswer()));
    TCommonMessageManager::WriteWarning(
        Format("SpamAssassin daemon (%s) with PID %d has not answered for %d seconds while hardly using the processor. "
               "Restarting it now.",
               TParams{SpamdProgramName(), daemon.Pid(), static_cast<std::int64_t>(silent.count())}));
    Replace(daemon, TStartCause::scHung);
  }
}

void TDaemonSupervisor::RestartIfDue() {
  // Intervals on the steady clock: a restart is due one interval after the last start, and
  // overdue when it has been put off for one more.
  const auto interval = std::chrono::minutes(std::max(0, fHost.Options().SpamdRestartIntervalInMinutes));
  switch (RestartDue(fNextRestart, fClock.TickCount(), Milliseconds(interval))) {
    case TRestartDue::rdNotDue:
      return;
    case TRestartDue::rdOverdue:
      Information("Skipped restart too many times. Enforcing restart of SpamAssassin daemon now.");
      Restart(TStartCause::scSchedule);
      return;
    case TRestartDue::rdDue:
      if (!CpuBusyAfterPause() && ClientsWaitingOnPort() == 0) {
        Restart(TStartCause::scSchedule);
        fNotifiedBusy = false;
        return;
      }
      fState.RestartPutOff();
      if (!fNotifiedBusy) {
        TCommonMessageManager::WriteInformation(
            Format("Skipped restart of SpamAssassin Daemon (%s) because SpamD process and/or CPU are busy.",
                   TParams{SpamdProgramName()}));
        fNotifiedBusy = true;
      }
      return;
  }
}

void TDaemonSupervisor::Replace(TSpamD& pDaemon, TStartCause pCause) {
  pDaemon.End(0, kHungDaemonEndLimit);
  FreeDaemon();
  fHang.Reset();
  fOwedCause = pCause;
  const std::chrono::milliseconds pause = fBackOff.Ended(fClock.TickCount());
  if (pause.count() > 0) {
    TellNextStart(pause);
    return;
  }
  Start();
}

std::chrono::milliseconds TDaemonSupervisor::HangWindow() {
  // Read again at every tick, without the repair of the first reading: never below its lowest.
  return std::chrono::seconds(
      std::max<std::int32_t>(fHost.Options().HangDetectionWindowInSeconds, TQelvarOptions::kLowestHangWindowSeconds));
}

bool TDaemonSupervisor::Hung(TSpamD& pDaemon) {
  if (pDaemon.IgnorePingCheck() || pDaemon.Status() != ssStarted) {
    fHang.Reset();
    return false;
  }
  // The moment of this tick's reading of the daemon's processor time.
  return fHang.Watch(
      pDaemon.Pid(), fClock.TickCount(), [&pDaemon] { return pDaemon.IsAvailable(kAlivePingTimeout); },
      pDaemon.ProcessorTime(), HangWindow());
}

// ---- start, stop, restart -------------------------------------------------------------------

void TDaemonSupervisor::Start(TStartCause pCause) {
  fOwedCause = pCause;
  Start();
}

void TDaemonSupervisor::Start() {
  if (fHost.Stopping()) {
    Debug("Entered StartSpamd but service is already stopping. Exiting here.");
    return;
  }
  Debug("Killing existing spamd processes before trying to start a new one ...");
  EndStrayDaemons(kStrayDaemonLimit);
  fHost.PrepareStart();

  try {
    MakeStartAttempts();
  } catch (const ESpamdFileNotFoundException&) {
    throw;  // the executable is missing: told once, and tried again quietly at every tick
  } catch (const EFileNotFoundException&) {
    throw;
  } catch (...) {
    if (!fHost.Stopping()) StartFailed(fDaemon ? fDaemon->Failure().FailureType : sftUnknown);
    throw;
  }
  if (!fHost.Stopping() && (!fDaemon || fDaemon->Status() != ssStarted))
    StartFailed(fDaemon ? fDaemon->Failure().FailureType : sftUnknown);
}

void TDaemonSupervisor::MakeStartAttempts() {
  bool retried = false;
  // The failure of this attempt has asked for the service's stop.
  bool stopAsked = false;
  for (int attempt = 0; attempt <= kLastAttemptAfterARetry; ++attempt) {
    // A stop asked for meanwhile (by the administrator, or by the fatal failure below) ends the
    // series: each further attempt could keep the stop waiting for more than a minute.
    if (attempt > 0 && fHost.Stopping()) return;
    fHost.ShowProgress("Starting the SpamAssassin daemon", std::chrono::milliseconds(kStartTimeout * 3));
    TSpamD& daemon = Daemon();
    daemon.Start(kStartTimeout);
    if (daemon.Status() != ssStarted && fHost.Stopping()) {
      // Given up for the stop, or ended by it: no failure, and the stop ends what was started.
      Debug("SpamD start was abandoned because the service is stopping.");
      return;
    }
    if (daemon.Status() == ssStarted) {
      TQelvarOptions& options = fHost.Options();
      options.LastSpamdStart = TDateTime::FromTimePoint(fClock.Now());
      fHost.SaveOptions();
      // The schedule on the steady clock; the time of day only for the log.
      const auto interval = std::chrono::minutes(std::max(0, options.SpamdRestartIntervalInMinutes));
      fNextRestart = fClock.TickCount() + Milliseconds(interval);
      fState.DaemonStarted(interval, StartCauseName(fOwedCause));
      TCommonMessageManager::WriteDebug(Tr("SpamD start successful. Next restart time is: ") +
                                        DisplayDateTime(fState.TimeOfDay(fNextRestart)));
      ReportDaemonRunningAgain();
      fBackOff.Started(fClock.TickCount());
      ReportRecovery();
      fHost.ShowProgress("Supervising the SpamAssassin daemon", std::chrono::milliseconds(0));
      return;
    }
    Debug("SpamD did not start up as expected.");

    const TSpamdFailureType failure = daemon.Failure().FailureType;
    fState.DaemonStartFailed(StartFailureName(failure));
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
        if (!retried && fHost.Options().AutoUpdateRules) {
          Debug("Spamd failed to start because of missing rules. Trying to retrieve rules now once...");
          retried = true;
          {
            struct TFetching {
              bool& flag;
              ~TFetching() { flag = false; }
            } fetching{fFetchingRules = true};
            fHost.UpdateRulesForStart();
          }
          FreeDaemon();
          continue;
        }
        TCommonMessageManager::WriteError(
            FormatMessage("%s %s", TParams{Tr("No rules found for SpamAssassin."), Tr("Please run the update tool manually:")}) +
            kLineBreak + TPath::Combine(fHost.Options().GetSpamAssassinPath(), std::string(kManualUpdateFileName)) +
            kTwoLineBreaks + Tr("Service will stop now."));
        // Carried out by the host once this start has returned; no attempt follows it.
        fHost.AskForStop();
        stopAsked = true;
        break;
      case sftInvalidCommandline:
        TCommonMessageManager::WriteError(Tr("Invalid command line options. Please check your settings file: ") +
                                          kLineBreak + (fFromCommandLine ? std::string() : daemon.Options().GetXMLFileName()));
        break;
      case sNotResponding:
        // Ended and waited for before anything else starts: a daemon that does not answer may
        // still hold the port, itself or through its children, and the next daemon would fail
        // on it ("Address already in use").
        if (!retried) {
          Debug("Spamd did not respond during startup. Trying again now...");
          daemon.End(kStopTimeout, kSilentDaemonEndLimit);
          FreeDaemon();
          retried = true;
          continue;
        }
        daemon.End(kStopTimeout, kSilentDaemonEndLimit);
        TCommonMessageManager::WriteError(
            Format("SpamAssassin daemon (%s) was started, but didn't respond to any signals from localhost.",
                   TParams{SpamdProgramName()}) +
            kLineBreak + Tr("Please restart the service.") + " " + Tr("Should the problem persist, please contact support"));
        break;
      default:
        TCommonMessageManager::WriteError(
            Format("An unexpected problem occurred while trying to start the SpamAssassin daemon (%s):",
                   TParams{SpamdProgramName()}) +
            kTwoLineBreaks + daemon.Failure().FailureMessage() + kLineBreak + SupportLine());
        break;
    }

    const std::string status = FormatMessage("SpamD has failed with status: %d.", TParams{static_cast<int>(failure)});
    TCommonMessageManager::WriteDebug(status);
    const std::string message = daemon.Failure().FailureMessage();
    if (!message.empty()) {
      TCommonMessageManager::WriteDebug(Tr("Failure message: ") + message);
      if (stopAsked) throw ESpamdStartGivenUp(message);
      throw ESpamdException(message);
    }
    if (stopAsked) throw ESpamdStartGivenUp(status);
    if (attempt == kLastOrdinaryAttempt) throw ESpamdException(status);
  }
}

void TDaemonSupervisor::StartFailed(TSpamdFailureType /*pFailure*/) {
  TellNextStart(fBackOff.StartFailed(fClock.TickCount()));
}

void TDaemonSupervisor::TellNextStart(std::chrono::milliseconds pPause) {
  // Without a pause the next tick tries again.
  const std::chrono::milliseconds wait = std::max(pPause, kTickInterval);
  const TDateTime at(TDateTime::FromTimePoint(fClock.Now()).Value + static_cast<double>(wait.count()) / 1000.0 * kOneSecond);
  const TDateTime::TFields f = at.Decode();
  TCommonMessageManager::WriteInformation(
      Format("The next attempt to start the SpamAssassin daemon (%s) follows in %d seconds, at %s.",
             TParams{SpamdProgramName(), static_cast<std::int64_t>(wait.count() / 1000),
                     fmt::format("{:02}:{:02}:{:02}", f.Hour, f.Minute, f.Second)}));
}

void TDaemonSupervisor::Stop() {
  if (!fDaemon || fDaemon->Pid() == cNoProcess) return;
  const TProcessId pid = fDaemon->Pid();
  Debug("Stopping SpamD instance with PID %d ...", TParams{pid});
  fDaemon->Stop(kStopTimeout);
  if (fDaemon->Status() != ssStopped || TProcess::IsRunning(pid)) {
    Debug("Failed stopping SpamD instance with PID %d. Terminating process ...", TParams{pid});
    fProbes.TerminateProcess(pid);
  } else {
    Debug("Shutdown successful.");
  }
}

void TDaemonSupervisor::Restart(TStartCause pCause) {
  TSpamD& daemon = Daemon();
  if (daemon.Pid() == 0) return;
  Debug("Restarting SpamAssassin daemon.");
  // Asked while the old daemon still serves: the port is dark only for the new one's own start.
  fHost.PrepareRestart();
  NoteFault(pCause);
  daemon.Stop(kStopTimeout);
  if (daemon.Status() != ssStopped) Debug("Spamd did not have status \"Stopped\" after Spamd.Stop() was called.");
  {
    struct TRestarting {
      bool& flag;
      ~TRestarting() { flag = false; }
    } restarting{fRestarting = true};
    Start(pCause);
  }
  if (Daemon().Status() == ssStarted) {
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

void TDaemonSupervisor::EndStrayDaemons(std::uint32_t pLimit) {
  const std::string name = SpamdProgramName();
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
    if (const std::uint32_t result = fProbes.TerminateProcess(pid); result != 0)
      TCommonMessageManager::WriteDebug(Tr("Termination failed with code: ") + std::to_string(result));
    else
      Debug("Terminated successfully.");
    // Counted by what happened, whatever the code said.
    if (!TProcess::IsRunning(pid)) fState.StrayDaemonEnded();
    fClock.Sleep(kStrayDaemonPause);
  }
}

bool TDaemonSupervisor::DaemonAnswers() const {
  return fDaemon && fDaemon->Status() == ssStarted && fDaemon->Pid() != cNoProcess && fHang.LastPingAnswered();
}

void TDaemonSupervisor::NewRulesArrived() {
  // A start that asked for the rules goes on with its next attempt itself; restarting here
  // would start a second daemon beside the one that attempt starts.
  if (!fFetchingRules) Restart(TStartCause::scNewRules);
}

// ---- the busy checks ------------------------------------------------------------------------

bool TDaemonSupervisor::CpuBusyAfterPause() {
  try {
    const int daemon = Daemon().GetCpuUsage();
    const TQelvarOptions& options = fHost.Options();
    return fProbes.CpuBusyAfterPause(daemon, {options.AvoidRestartOnAllOverCPUUsage, options.AvoidRestartOnSpamDCPUUsage});
  } catch (const std::exception& error) {
    TCommonMessageManager::WriteError(FormatMessage("%s: %s", TParams{Tr("Failed to check CPU usage"), error.what()}),
                                      error);
    return false;
  }
}

int TDaemonSupervisor::ClientsWaitingOnPort() {
  try {
    return fProbes.ClientsWaitingOnPort(Daemon().Options().ListenPort);
  } catch (const std::exception& error) {
    TCommonMessageManager::WriteError(
        FormatMessage("%s: %s", TParams{Tr("Failed to check activity on spamd port"), error.what()}), error);
    return 0;
  }
}

// ---- what is told ---------------------------------------------------------------------------

void TDaemonSupervisor::ReportMissingExecutable(const std::string& pPath) {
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

void TDaemonSupervisor::ReportDaemonRunningAgain() {
  if (fMissingExecutable.empty()) return;
  TCommonMessageManager::WriteInformation(
      FormatMessage(Tr("The SpamAssassin daemon's executable \"%s\" is back; the daemon runs again."),
                    TParams{fMissingExecutable}));
  fMissingExecutable.clear();
}

void TDaemonSupervisor::NoteFault(TStartCause pCause) {
  if (!fFault) fFault = TFault{fClock.TickCount(), pCause};
}

void TDaemonSupervisor::ReportRecovery() {
  if (!fFault || fRestarting) return;
  const TFault fault = *std::exchange(fFault, std::nullopt);
  const std::string seconds = fmt::format("{:.1f}", static_cast<double>(fClock.TickCount() - fault.tick) / 1000.0);
  switch (fault.cause) {
    case TStartCause::scEnded:
      TCommonMessageManager::WriteInformation(
          Format("SpamAssassin daemon (%s) answers again, %s seconds after it was found terminated.",
                 TParams{SpamdProgramName(), seconds}));
      break;
    case TStartCause::scHung:
    case TStartCause::scStopped:
      TCommonMessageManager::WriteInformation(Format(
          "SpamAssassin daemon (%s) answers again, %s seconds after it was found hung.", TParams{SpamdProgramName(), seconds}));
      break;
    case TStartCause::scSchedule:
    case TStartCause::scNewRules:
    case TStartCause::scFirstStart:
      TCommonMessageManager::WriteInformation(
          Format("SpamAssassin daemon (%s) answers again, %s seconds after it was stopped for a restart.",
                 TParams{SpamdProgramName(), seconds}));
      break;
  }
}

}  // namespace qelvar
