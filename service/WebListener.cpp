#include "service/WebListener.h"

#include "messages/MessageManager.h"
#include "platform/System.h"
#include "platform/ThisProcess.h"
#include "support/PathUtils.h"
#include "support/Translation.h"

namespace qelvar {

TServiceWebListener::TServiceWebListener(platform::IClock& pClock)
    : fClock(pClock), fProcess([](const std::string& pLine) { TCommonMessageManager::WriteDebug("qelvar-web: " + pLine); }) {
  const std::string self = platform::ExecutablePath();
  fProgram = TPath::Combine(self.empty() ? std::string(".") : ExtractFileDir(self),
                            std::string(web::kWebProgramName) + platform::cExecutableSuffix);
}

void TServiceWebListener::StartNow() {
  web::TWebListenerCommand command;
  command.program = fProgram;
  command.listenAddress = fAddress;
  command.allowedIPs = fAllowed;
  if (const int error = fProcess.Start(command); error != 0) {
    // A listener that cannot even be started is tried again as one that ended at once.
    ++fFailures;
    const auto delay = web::WebListenerRestartDelay(fFailures);
    fNextStart = fClock.TickCount() + static_cast<std::uint64_t>(std::chrono::milliseconds(delay).count());
    if (fFailures == 1)
      TCommonMessageManager::WriteWarning(FormatMessage(
          Tr("The web listener \"%s\" cannot be started (system error %d); the status page and the metrics are off "
             "until it can."),
          TParams{fProgram, error}));
    return;
  }
  fRunning = true;
  fStartedAt = fClock.TickCount();
  fNextStart.reset();
  TCommonMessageManager::WriteDebug("The web listener has been started on " + fAddress + ".");
}

void TServiceWebListener::Tick(const std::string& pListenAddress, const std::string& pAllowedIPs,
                               const std::function<web::TDashboardSnapshot()>& pMakeSnapshot) {
  try {
    if (pListenAddress != fAddress || pAllowedIPs != fAllowed) {
      // Other settings: what runs goes, and the new ones get a fresh start.
      Stop();
      fAddress = pListenAddress;
      fAllowed = pAllowedIPs;
      fFailures = 0;
      fNextStart.reset();
    }
    if (fAddress.empty()) return;
    if (fRunning) {
      if (const std::optional<platform::TExitStatus> ended = fProcess.Ended()) {
        fRunning = false;
        ++fFailures;
        const bool portTaken = ended->kind == platform::TExitKind::ekExited && ended->code == web::wleAddressInUse;
        const bool refused = ended->kind == platform::TExitKind::ekExited &&
                             (ended->code == web::wleUsage || ended->code == web::wleRights);
        // Told at the first end of a series, so that a port that stays taken is not told every
        // few minutes; a refusal is told each time (the settings may have been edited since).
        const std::string notice = web::WebListenerEndNotice(*ended, fAddress);
        if (fFailures == 1 || refused) {
          if (portTaken || refused)
            TCommonMessageManager::WriteWarning(notice);
          else
            TCommonMessageManager::WriteError(notice);
        }
        const auto delay = web::WebListenerRestartDelay(fFailures);
        fNextStart = fClock.TickCount() + static_cast<std::uint64_t>(std::chrono::milliseconds(delay).count());
      }
    }
    // A listener seen running well for a while starts a new series of pauses when it ends.
    if (fRunning && fClock.TickCount() - fStartedAt >= kLastingRun) fFailures = 0;
    if (!fRunning && (!fNextStart || fClock.TickCount() >= *fNextStart)) StartNow();
    if (fRunning && pMakeSnapshot) fProcess.Publish(pMakeSnapshot());
  } catch (const std::exception& error) {
    TCommonMessageManager::WriteError(error);
  }
}

void TServiceWebListener::Stop() {
  fProcess.Stop();
  fRunning = false;
}

}  // namespace qelvar
