#include "service/RulesUpdater.h"

#include <algorithm>
#include <filesystem>

#include "service/Messages.h"
#include "service/WorkingEnvironment.h"
#include "system/Process.h"
#include "system/WorkerThreadPool.h"
#include "support/PathUtils.h"

namespace qelvar {
namespace fs = std::filesystem;
using namespace service;

namespace {

constexpr std::chrono::milliseconds kOtherRunPoll{1000};

}  // namespace

TRulesUpdateResult RulesUpdateResultOf(std::uint32_t pExitCode) {
  switch (pExitCode) {
    case 0: return TRulesUpdateResult::urNewRules;
    case 1: return TRulesUpdateResult::urNoNewRules;
    case 4: return TRulesUpdateResult::urChannelFailed;
    default: return TRulesUpdateResult::urFailed;
  }
}

TRulesUpdater::TRulesUpdater(IRulesUpdateHost& pHost, std::recursive_mutex& pGuard, TServiceStatePublisher& pState,
                             platform::IClock& pClock)
    : fHost(pHost), fGuard(pGuard), fState(pState), fClock(pClock) {}

bool TRulesUpdater::Due(const TQelvarOptions& pOptions) const {
  if (!pOptions.AutoUpdateRules) return false;
  if (!fLastRun) return true;
  const auto interval = std::chrono::hours(24) * std::max(0, pOptions.SaUpdateIntervalInDays);
  return fClock.TickCount() - *fLastRun >= static_cast<std::uint64_t>(std::chrono::milliseconds(interval).count());
}

void TRulesUpdater::Queue() {
  {
    std::lock_guard lock(fRunsLock);
    if (fRunsInFlight > 0) return;
    ++fRunsInFlight;
  }
  TWorkerThreadPool::Shared().Run([this] {
    struct TDone {
      TRulesUpdater& updater;
      ~TDone() {
        std::lock_guard lock(updater.fRunsLock);
        --updater.fRunsInFlight;
        updater.fRunsDone.notify_all();
      }
    } done{*this};
    Run();
  });
}

void TRulesUpdater::WaitForRuns() {
  std::unique_lock lock(fRunsLock);
  fRunsDone.wait(lock, [this] { return fRunsInFlight == 0; });
}

bool TRulesUpdater::WaitForRuns(std::chrono::milliseconds pLimit) {
  std::unique_lock lock(fRunsLock);
  return fRunsDone.wait_for(lock, pLimit, [this] { return fRunsInFlight == 0; });
}

void TRulesUpdater::EndedByStop() {
  if (fState.RulesUpdateRunning()) Ended(TRulesUpdateResult::urEndedByStop);
}

void TRulesUpdater::Ended(TRulesUpdateResult pResult) {
  std::lock_guard lock(fGuard);
  fState.RulesUpdateEnded(pResult);
}

void TRulesUpdater::Run() {
  std::string tool;
  std::string rulesFolder;
  {
    std::lock_guard lock(fGuard);
    if (fHost.Stopping()) return;  // a run that would begin during the stop has nothing to do
    tool = SpamAssassinProgram(fHost.Options(), kSaUpdateExecutableName);
    if (!FileExists(tool)) {
      TCommonMessageManager::WriteWarning(
          Format("SpamAssassin update tool (%s) was not found!", TParams{SaUpdateProgramName()}) + kLineBreak +
          Tr("Service will not able to retrieve latest anti-spam rules.") + kTwoLineBreaks + Tr("Path is set to: ") +
          "\"" + tool + "\"" + kTwoLineBreaks + ContactSupport());
      Ended(TRulesUpdateResult::urToolMissing);
      fHost.PublishState();
      return;
    }
    rulesFolder = fHost.DaemonRulesFolder();
  }
  rulesFolder = StripQuotes(rulesFolder, '"');
  if (!rulesFolder.empty() && !DirectoryExists(rulesFolder)) fs::create_directories(rulesFolder);

  const std::string toolName = SaUpdateProgramName();
  if (TProcess::IsRunning(toolName)) {
    // Someone else is updating the rules: wait for that run and use what it installs. A stop
    // ends the wait, so that a run started by hand cannot hold the service's stop up.
    do {
      fClock.Sleep(kOtherRunPoll);
    } while (TProcess::IsRunning(toolName) && !fHost.Stopping());
    return;
  }

  TProcess process(tool, "");
  {
    std::lock_guard lock(fGuard);
    fLastRun = fClock.TickCount();
    fState.RulesUpdateBegan();
    fHost.PublishState();
    TQelvarOptions& options = fHost.Options();
    process.SetArguments(options.GetSaUpdateParameters());
    process.SetWorkingDirectory(options.GetSpamAssassinPath());
  }
  process.SetUseShellExecute(false);
  process.SetWindowStyle(pwsHidden);
  process.SetWait(true);
  process.SetRedirectStandardOutput(true);
  process.SetRedirectStandardError(true);
  // The tool and whatever it starts form a group of their own: a terminal's Ctrl+C meant for
  // the service does not reach them, and the limit or the stop ends all of them, so that none
  // is left holding the output that the run reads.
  process.SetOwnProcessGroup(true);
  // What the tool leaves running goes with it, also what has left its group: the key import of
  // its signature check starts a key agent that makes itself a daemon of its own session.
  process.SetEndLeftovers(true);
  process.SetTimeLimit(static_cast<std::uint32_t>(std::chrono::milliseconds(kRulesUpdateTimeLimit).count()));
  process.SetCancelCheck([this] { return fHost.Stopping(); });

  struct TSaveAtEnd {
    TRulesUpdater& updater;
    ~TSaveAtEnd() {
      try {
        std::lock_guard lock(updater.fGuard);
        // A run that ended by an error has no outcome of its own, so it failed. One that the stop
        // cut short has none, and the stop writes the last state itself.
        if (!updater.fHost.Stopping()) {
          if (updater.fState.RulesUpdateRunning()) updater.Ended(TRulesUpdateResult::urFailed);
          updater.fHost.PublishState();
        }
        if (updater.fHost.ExistingOptions()) updater.fHost.SaveOptions();
      } catch (const std::exception& error) {
        TCommonMessageManager::WriteError(error);
      }
    }
  } saveAtEnd{*this};

  // Not under the guard: the tool may download for minutes, and the supervision goes on.
  process.Start();
  const std::uint32_t exitCode = process.GetExitCode();
  TCommonMessageManager::WriteDebug(Tr("sa-update exit code is: ") + std::to_string(exitCode));
  // Killed, yet still there: held in the kernel (a file system that does not answer). Nothing
  // waits for it any longer, so that neither the stop nor the next update is held up by it.
  if (process.LeftRunning() != cNoProcess)
    TCommonMessageManager::WriteWarning(
        Format("The SpamAssassin rules update tool (%s) with process ID %d did not end when it was "
               "ended; it is left running.",
               TParams{SaUpdateProgramName(), process.LeftRunning()}));
  // A tool that the stop ended, or that ended by a signal while the service stops, did not fail:
  // no reason to send the administrator to support, and the report would come after the service
  // has said it stopped. Known from the ending itself, not from the exit code, which on Windows
  // could be one the tool gives itself ("no fresh updates", for one).
  if (process.Cancelled() || (fHost.Stopping() && process.Termination().kind == platform::TExitKind::ekSignaled)) return;
  const std::string output = JoinLines(process.StandardOutput());
  const std::string errors = JoinLines(process.StandardError());
  if (process.TimeLimitPassed()) {
    Ended(TRulesUpdateResult::urFailed);
    TCommonMessageManager::WriteWarning(
        Tr("SpamAssassin rules update failed.") + kTwoLineBreaks +
        Format("The SpamAssassin rules update tool (%s) did not finish within %d minutes and was ended.",
               TParams{SaUpdateProgramName(), static_cast<int>(kRulesUpdateTimeLimit.count())}) +
        kLineBreak + errors + kLineBreak + ContactSupport());
    return;
  }
  const TRulesUpdateResult result = RulesUpdateResultOf(exitCode);
  Ended(result);
  switch (result) {
    case TRulesUpdateResult::urNewRules: {
      TCommonMessageManager::WriteInformation(
          FormatMessage("%s %s", TParams{Tr("SpamAssassin rules update successful."),
                                         Format("The SpamAssassin rules update tool (%s) reported:", TParams{SaUpdateProgramName()})}) +
          kTwoLineBreaks + output);
      std::lock_guard lock(fGuard);
      if (!fHost.Stopping()) fHost.NewRulesArrived();
      break;
    }
    case TRulesUpdateResult::urNoNewRules:
      TCommonMessageManager::WriteInformation(FormatMessage(
          "%s %s", TParams{Tr("SpamAssassin rules update successful."), Tr("No fresh updates were available.")}));
      break;
    case TRulesUpdateResult::urChannelFailed: {
      std::string servicePath;
      {
        std::lock_guard lock(fGuard);
        const TQelvarOptions* options = fHost.ExistingOptions();
        servicePath = options ? options->GetServicePath() : std::string();
      }
      TCommonMessageManager::WriteWarning(
          Tr("SpamAssassin rules update failed for at least one channel.") + kTwoLineBreaks + errors + kLineBreak +
          FormatMessage(Tr("If this warning occurs permanently, please consider to disable the failing channels from "
                           "your \"%s\"."),
                        TParams{"UpdateChannels.txt"}) +
          kLineBreak + TPath::Combine(servicePath.empty() ? "./" : servicePath, "UpdateChannels.txt"));
      break;
    }
    default:
      TCommonMessageManager::WriteWarning(Tr("SpamAssassin rules update failed.") + kTwoLineBreaks + errors +
                                          kLineBreak + ContactSupport());
      break;
  }
}

}  // namespace qelvar
