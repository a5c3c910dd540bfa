/*
 * Runs a service's life on its host: Run starts it through ServiceStart, then ServiceExecute loops
 * over ProcessRequests, each pass waiting on the platform for a stop request, the end of the
 * watched process or a timeout, and then stops it through RunStop. Ticks (RunTick) run queued
 * calls, fire the timer and choose the next process to watch. The status and stop request are read
 * as atomics, while fTerminated keeps a completed stop from running twice. Run returns 1 when the
 * service stopped itself and 0 when the stop came from outside.
 */
#include "support/service/Service.h"

#include <algorithm>

#include "messages/WindowsEventLog.h"
#include "platform/Clock.h"
#include "platform/ServiceHost.h"
#include "messages/MessageManager.h"
#include "support/Translation.h"

namespace qelvar {
namespace {

// How long the host sleeps at most without a timer, so that a flag set without a wake-up
// (a status changed by the service itself) is seen soon.
constexpr std::chrono::milliseconds kIdleWait{1000};

// An invalid handle counts as ended; the zero wait only asks and never blocks.
bool HasEnded(const platform::TProcessHandle& pHandle) {
  return !pHandle.Valid() || platform::WaitForExit(pHandle, 0) != platform::TWaitOutcome::woTimeout;
}

}  // namespace

TZELService::TZELService(std::string pName) : fName(std::move(pName)) {}

TZELService::~TZELService() = default;

bool TZELService::IsStopping() const {
  const TServiceStatus status = fStatus.load();
  // A stop asked through RequestStop or by the platform counts before RunStop has changed the
  // status, so the loop ends at once.
  return status == csStopped || status == csStopPending || fStopRequested.load() || platform::ServiceStopRequested();
}

void TZELService::SetStatus(TServiceStatus pStatus) { fStatus.store(pStatus); }

int TZELService::Run() {
  platform::CatchStopSignals();
  fTerminated = false;
  DoStartHook();
  SetStatus(csStartPending);
  bool started = false;
  try {
    ServiceStart(started);
  } catch (const std::exception& error) {
    // The service reports its own start errors; this only keeps the host alive to stop it.
    TCommonMessageManager::WriteError(Tr("The service could not be started."), error);
    started = false;
  }
  // A failed start still gets a stop unless ServiceStart already terminated, and counts as
  // self-initiated, so Run returns 1.
  if (!started) {
    if (!fTerminated) RunStop(true);
    fSelfInitiatedStop = true;
  } else {
    platform::NotifyServiceManager("READY=1\nSTATUS=Supervising the SpamAssassin daemon");
    // The first tick falls one full interval after the start.
    fLastTick = platform::Clock().TickCount();
    fWatched = WatchedProcess();
    ServiceExecute();
    if (!fTerminated) RunStop(fSelfInitiatedStop);
  }
  SetStatus(csStopped);
  DoStopHook();
  return fSelfInitiatedStop ? 1 : 0;
}

void TZELService::ServiceExecute() {
  while (!Terminated() && !IsStopping()) ProcessRequests(true);
}

void TZELService::StopService() {
  fSelfInitiatedStop = true;
  RunStop(true);
}

void TZELService::RequestStop(bool pSelfInitiated) {
  if (pSelfInitiated) fSelfInitiatedStop = true;
  fStopRequested = true;
  platform::RequestServiceStop();  // wakes the host's wait
}

void TZELService::RunStop(bool pSelfInitiated) {
  if (fTerminated) return;
  if (pSelfInitiated) fSelfInitiatedStop = true;
  SetStatus(csStopPending);
  platform::NotifyServiceManager("STOPPING=1");
  bool stopped = true;
  try {
    ServiceStop(stopped);
  } catch (const std::exception& error) {
    TCommonMessageManager::WriteError(Tr("The service could not be stopped cleanly."), error);
  }
  // ServiceStop clearing stopped leaves fTerminated false, so Run's final check calls RunStop
  // again; an exception leaves stopped true.
  if (stopped) fTerminated = true;
}

void TZELService::ProcessRequests(bool pWaitForMessage) {
  if (fStopRequested || platform::ServiceStopRequested()) {
    RunStop(fSelfInitiatedStop);
    return;
  }
  const bool timerOn = fTimer != nullptr && fTimer->Enabled();
  std::chrono::milliseconds wait{0};
  if (pWaitForMessage) {
    wait = kIdleWait;
    if (timerOn) {
      const std::uint64_t due = fLastTick + static_cast<std::uint64_t>(fTimer->Interval().count());
      const std::uint64_t now = platform::Clock().TickCount();
      // With interval 5000, fLastTick 10000 and now 14800, due is 15000 and the wait is min(1000,
      // 200) = 200; once past due it is 0.
      wait = std::min(wait, std::chrono::milliseconds(due > now ? due - now : 0));
    }
  }
  static const platform::TProcessHandle kNothing;
  // The watched process can wake the host only while the timer is on, since that wake runs a tick.
  switch (platform::WaitForServiceEvent(timerOn ? fWatched : kNothing, wait)) {
    case platform::TServiceWake::swStopRequest:
      RunStop(fSelfInitiatedStop);
      return;
    case platform::TServiceWake::swProcessEnded:
      fWatched.Reset();
      RunTick();
      return;
    case platform::TServiceWake::swTimeout:
      // A timeout may come from the idle wait alone, so the tick runs only once the interval has
      // really passed.
      if (timerOn && platform::Clock().TickCount() >= fLastTick + static_cast<std::uint64_t>(fTimer->Interval().count()))
        RunTick();
      return;
  }
}

void TZELService::RunTick() {
  fLastTick = platform::Clock().TickCount();
  TMessageManager::ProcessQueuedCalls();
  fTimer->Fire();
  // A process that has already ended is not watched: its end would wake the host at once,
  // again and again, until a tick replaced it.
  fWatched = WatchedProcess();
  if (HasEnded(fWatched)) fWatched.Reset();
}

void TZELService::ReportProgress(std::string_view pStatusText, std::chrono::milliseconds pExpectedDuration) {
  std::string state = "STATUS=" + std::string(pStatusText);
  const TServiceStatus status = fStatus.load();
  if (status == csStartPending || status == csStopPending)
    state += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(pExpectedDuration.count() * 1000);
  platform::NotifyServiceManager(state);
}

void TZELService::LogMessage(const std::string& pMessage, std::uint16_t pEventType) {
  TWindowsEventLog::LogError(pMessage, pEventType, 0, fName);
}

}  // namespace qelvar
