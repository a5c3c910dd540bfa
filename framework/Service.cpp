/*
 * Runs a service on one thread and writes its failure actions at installation. Run calls the start
 * event, then ServiceExecute loops on ProcessRequests, which waits for a stop request, the end of
 * a watched process or the timer's due time, and runs RunStop or RunTick. Phase and stop flags are
 * atomics, so other threads can read the state or request a stop, while fStatusLock guards the
 * status line sent to the service manager. Once the stop event reports success, fTerminated makes
 * later RunStop calls return at once. Failure actions live in a list that is written as a fixed
 * record of ten places.
 */
#include "framework/Service.h"

#include <algorithm>

#include "messages/WindowsEventLog.h"
#include "platform/Clock.h"
#include "platform/ServiceHost.h"
#include "messages/MessageManager.h"
#include "support/StringUtils.h"
#include "support/Translation.h"

namespace qelvar {
namespace {

// How long the host sleeps at most without a timer, so that a flag set without a wake-up
// (a status changed by the service itself) is seen soon.
constexpr std::chrono::milliseconds kIdleWait{1000};

}  // namespace

TZELService::TZELService(std::string pName, const TCommandLine& pCommandLine) : fName(std::move(pName)) {
  // Only an installing process gets an action list; without one every failure-action method
  // returns false.
  if (pCommandLine.Install) {
    fActionList = std::make_unique<TServiceActionList>();
    AfterInstall = [](TZELService& pSender) { pSender.HandleAfterInstall(); };
  }
}

TZELService::~TZELService() = default;

bool TZELService::IsStopping() const {
  const TServicePhase status = fStatus.load();
  // A requested stop that has not run yet also counts, so the execute loop ends before RunStop has
  // run.
  return status == csStopped || status == csStopPending || fStopRequested.load() || platform::ServiceStopRequested();
}

void TZELService::SetStatus(TServicePhase pStatus) { fStatus.store(pStatus); }

int TZELService::Run() {
  // Stop signals are caught first, so one arriving during the start is seen later by
  // ProcessRequests.
  platform::CatchStopSignals();
  fTerminated = false;
  // Components the service or its helpers may use need the library on this thread; it is
  // released after the stop, on the same thread.
  const bool com = platform::EnterServiceThreadCom();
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
  // A failed start still runs the stop event, unless the start already ended the service, and the
  // exit status becomes 1.
  if (!started) {
    if (!fTerminated) RunStop(true);
    fSelfInitiatedStop = true;
  } else {
    {
      std::lock_guard lock(fStatusLock);
      // The ready line carries the last ShowStatus text, or ReadyStatus when there is none;
      // ShowStatus("checking") during the start gives "READY=1\nSTATUS=checking".
      fSentStatus = fShownStatus.empty() ? fDefinition.ReadyStatus : fShownStatus;
      platform::NotifyServiceManager(fSentStatus.empty() ? std::string("READY=1") : "READY=1\nSTATUS=" + fSentStatus);
    }
    // Counting from now makes the first tick due one interval after the start, not at once.
    fLastTick = platform::Clock().TickCount();
    fWatched = WatchedProcess();
    ServiceExecute();
    // The loop also ends when IsStopping sees a RequestStop flag that ProcessRequests never
    // reached; the stop runs here in that case.
    if (!fTerminated) RunStop(fSelfInitiatedStop);
  }
  SetStatus(csStopped);
  DoStopHook();
  if (com) platform::LeaveServiceThreadCom();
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
  // The flag is set before the wake-up, so the woken wait finds it.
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
  // A thrown stop leaves stopped true, so the service still ends; a stop event that sets false
  // leaves it unterminated, and a later call runs the stop again.
  if (stopped) fTerminated = true;
}

void TZELService::ProcessRequests(bool pWaitForMessage) {
  // A stop set while no wait was under way is handled before waiting.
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
      // The wait is min(1000 ms, time to due): interval 5000 and last tick 10000 give 1000 ms at
      // 13500, 200 ms at 14800 and 0 once due.
      wait = std::min(wait, std::chrono::milliseconds(due > now ? due - now : 0));
    }
  }
  static const platform::TProcessHandle kNothing;
  // The watched process is only waited on while the timer is on, so its end never runs a tick of a
  // disabled timer.
  switch (platform::WaitForServiceEvent(timerOn ? fWatched : kNothing, wait)) {
    case platform::TServiceWake::swStopRequest:
      RunStop(fSelfInitiatedStop);
      return;
    case platform::TServiceWake::swProcessEnded:
      // The ended handle is dropped before the tick, so the next wait does not wake on it again.
      fWatched.Reset();
      RunTick();
      return;
    case platform::TServiceWake::swTimeout:
      // A timeout can come from the 1000 ms cap before the tick is due; only a reached due time
      // runs it.
      if (timerOn && platform::Clock().TickCount() >= fLastTick + static_cast<std::uint64_t>(fTimer->Interval().count()))
        RunTick();
      return;
  }
}

void TZELService::RunTick() {
  // Taken before the tick, so the interval counts from its start; a tick longer than the interval
  // is followed at once.
  fLastTick = platform::Clock().TickCount();
  TMessageManager::ProcessQueuedCalls();
  fTimer->Fire();
  // A process that has already ended is not watched: its end would wake the host at once,
  // again and again, until a tick replaced it.
  fWatched = WatchedProcess();
  if (platform::HasEnded(fWatched)) fWatched.Reset();
}

void TZELService::ShowStatus(std::string_view pStatusText) {
  std::lock_guard lock(fStatusLock);
  fShownStatus = pStatusText;
  // The text is kept even before running, for Run's ready line; a progress report overwrites
  // fSentStatus, so the same text can be sent again afterwards.
  if (fStatus.load() != csRunning || fSentStatus == pStatusText) return;
  fSentStatus = pStatusText;
  platform::NotifyServiceManager("STATUS=" + fSentStatus);
}

void TZELService::ReportProgress(std::string_view pStatusText, std::chrono::milliseconds pExpectedDuration) {
  {
    std::lock_guard lock(fStatusLock);
    fSentStatus = pStatusText;
  }
  std::string state = "STATUS=" + std::string(pStatusText);
  const TServicePhase status = fStatus.load();
  if (status == csStartPending || status == csStopPending)
    state += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(pExpectedDuration.count() * 1000);
  platform::NotifyServiceManager(state);
}

void TZELService::LogMessage(const std::string& pMessage, std::uint16_t pEventType) {
  TDirectSystemLog::LogError(pMessage, pEventType, 0, fName);
}

// ---- installation ----

namespace {

constexpr std::size_t kFailureActionPlaces = 10;
constexpr std::uint32_t kFillerDelay = 10000;

}  // namespace

void TZELService::DoBeforeInstall() {
  if (BeforeInstall) BeforeInstall(*this);
}

void TZELService::DoAfterInstall() {
  if (AfterInstall) AfterInstall(*this);
}

void TZELService::FixQuotePathBug() { TServiceControl::QuoteCommand(DisplayName()); }

bool TZELService::AddFailureActions(TFailureActionType pActionType, int pNumberOfActions, int pDelay) {
  if (!fActionList || pNumberOfActions <= 0 || pDelay <= 0) return false;
  for (int index = 0; index < pNumberOfActions; ++index) fActionList->Add(pActionType, static_cast<std::uint32_t>(pDelay));
  return ApplyFailureActions();
}

bool TZELService::SetFailureActions(TFailureActionType pActionType, int pNumberOfActions, int pDelay) {
  if (!fActionList || pNumberOfActions <= 0 || pDelay <= 0) return false;
  // The arguments are checked before the clear, so a refused call leaves the list unchanged.
  fActionList->Items.clear();
  return AddFailureActions(pActionType, pNumberOfActions, pDelay);
}

bool TZELService::SetFailureActionsResetPeriod(std::uint32_t pValue) {
  if (!fActionList) return false;
  fActionList->ResetPeriod = pValue;
  return ApplyFailureActions();
}

bool TZELService::RemoveLastFailureAction() {
  if (!fActionList) return false;
  if (!fActionList->Items.empty()) fActionList->Items.pop_back();
  return ApplyFailureActions();
}

bool TZELService::RemoveAllFailureActions() {
  if (!fActionList) return false;
  fActionList->Items.clear();
  return ApplyFailureActions();
}

bool TZELService::SetFailureActionsByList(std::unique_ptr<TServiceActionList> pActionList) {
  // A null list keeps the current one and applies it again.
  if (pActionList) fActionList = std::move(pActionList);
  return ApplyFailureActions();
}

bool TZELService::ApplyFailureActions() {
  if (!fActionList) return false;
  const auto& items = fActionList->Items;
  // Actions beyond the tenth stay in the list but are not written.
  if (items.size() > kFailureActionPlaces)
    TDirectSystemLog::LogError(FormatMessage(Tr("Too many failure actions. Ignoring all beyond the %dth."),
                                             TParams{kFailureActionPlaces}));
  TServiceFailureActions record;
  record.ResetPeriod = fActionList->ResetPeriod;
  const std::size_t used = std::min(items.size(), kFailureActionPlaces);
  record.Actions.assign(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(used));
  // All ten places count: the ones beyond the list do nothing, so they change no rule of the unit.
  record.Actions.resize(kFailureActionPlaces, TFailureAction{fatNone, kFillerDelay});
  if (TServiceControl::SetFailureActions(Name(), record)) return true;
  const TServiceError error = TServiceControl::LastError();
  TDirectSystemLog::LogError(Tr("Setting service restart option got error:") + std::to_string(error.Code) + "\r\n\"" +
                             error.Text + "\"");
  return false;
}

void TZELService::HandleAfterInstall() {
  FixQuotePathBug();
  // An empty list is not written at installation.
  if (fActionList && !fActionList->Items.empty()) ApplyFailureActions();
  if (AfterInstallation) AfterInstallation(*this);
}

}  // namespace qelvar
