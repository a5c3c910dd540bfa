#include "platform/ServiceHost.h"

// Before the other Windows headers, which rely on its types.
#include "platform/win32/Win32.h"

#include <atomic>
#include <mutex>
#include <string>

namespace qelvar::platform {
namespace {

std::atomic<bool> gStopRequested{false};

// The stop request as an event the host's wait can wait on beside the watched process. Manual
// reset: it stays signalled until the request is forgotten.
HANDLE StopEvent() {
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

void Wake() {
  gStopRequested.store(true);
  ::SetEvent(StopEvent());
}

// The console's stop requests: Ctrl+C, Ctrl+Break, the closed console window and the end of
// the session. A log-off is no reason for a service to stop. The console's Ctrl+C sent to the
// daemon never arrives here: SendInterrupt ignores Ctrl+C while it sends one.
BOOL WINAPI OnConsoleControl(DWORD pControl) {
  if (pControl == CTRL_LOGOFF_EVENT) return FALSE;
  Wake();
  return TRUE;
}

}  // namespace

void CatchStopSignals() {
  StopEvent();
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void RequestServiceStop() { Wake(); }

bool ServiceStopRequested() { return gStopRequested.load(); }

void ClearServiceStopRequest() {
  gStopRequested.store(false);
  ::ResetEvent(StopEvent());
}

TServiceWake WaitForServiceEvent(const TProcessHandle& pWatched, std::chrono::milliseconds pTimeout) {
  if (gStopRequested.load()) return TServiceWake::swStopRequest;
  HANDLE handles[2] = {StopEvent(), nullptr};
  DWORD count = 1;
  if (pWatched.Valid()) handles[count++] = Handle(pWatched.Descriptor());
  const long long timeout = pTimeout.count() < 0 ? 0 : pTimeout.count();
  const DWORD result = ::WaitForMultipleObjects(count, handles, FALSE, static_cast<DWORD>(timeout > 0x7FFFFFFE ? 0x7FFFFFFE : timeout));
  if (gStopRequested.load()) return TServiceWake::swStopRequest;
  if (count == 2 && result == WAIT_OBJECT_0 + 1) return TServiceWake::swProcessEnded;
  // An event without a request (cleared meanwhile) counts as a time-out: the caller looks at
  // its clock and waits again.
  return TServiceWake::swTimeout;
}

void NotifyServiceManager(std::string_view /*pState*/) {
  // The console host has no service manager to tell.
}

}  // namespace qelvar::platform
