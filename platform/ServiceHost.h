#pragma once

#include <chrono>
#include <string_view>

#include "platform/Process.h"

namespace qelvar::platform {

// What the service host needs of the operating system: the service manager's stop request,
// a wait that wakes for it, for the end of a watched process or after a time-out, and the
// service manager's notifications (systemd's sd_notify protocol).

// Turns the termination signals of a service manager or a terminal (SIGTERM, SIGINT) into a
// stop request that WaitForServiceEvent reports; SIGHUP is ignored, so a closed terminal does
// not kill the service half-way. Call once at program start, on the main thread.
void CatchStopSignals();
// Makes the same stop request from inside the program. Safe from any thread.
void RequestServiceStop();
// Whether a stop request has arrived (from a signal or RequestServiceStop). Any thread.
bool ServiceStopRequested();
// Forgets a stop request (tests that run the host more than once).
void ClearServiceStopRequest();

enum class TServiceWake {
  swStopRequest,   // a stop request is pending
  swProcessEnded,  // the watched process has ended
  swTimeout,       // neither within the time-out
};

// Waits up to pTimeout for a stop request or the end of pWatched (an invalid handle watches
// nothing). A pending stop request is reported at once, every time it is asked for.
TServiceWake WaitForServiceEvent(const TProcessHandle& pWatched, std::chrono::milliseconds pTimeout);

// Sends one notification ("READY=1", "STATUS=...", "STOPPING=1", "EXTEND_TIMEOUT_USEC=...")
// to the service manager that started this process; nothing when none did (no NOTIFY_SOCKET).
// Never fails the caller: a notification that cannot be sent is dropped. Any thread.
void NotifyServiceManager(std::string_view pState);

}  // namespace qelvar::platform
