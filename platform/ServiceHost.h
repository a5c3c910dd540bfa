#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Process.h"

namespace qelvar::platform {

// What the service host needs of the operating system: the service manager's stop request,
// a wait that wakes for it, for the end of a watched process or after a time-out, and the
// service manager's notifications (systemd's sd_notify protocol).

// Turns the termination signals of a service manager or a terminal (SIGTERM, SIGINT, SIGQUIT)
// and SIGXCPU into a stop request that WaitForServiceEvent reports, and ignores the other
// signals whose default action would end the process (SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2,
// SIGALRM, the real-time signals, ...), so that no signal but a crash or SIGKILL ends the service
// without its stop. Windows: Ctrl+C and the console's close. Call once at program start, on the
// main thread.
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

// The service thread's component library (COM) on Windows: EnterServiceThreadCom initialises it
// for the calling thread in the multithreaded apartment and says whether that worked (only then
// is LeaveServiceThreadCom called, on the same thread, to release it). Other systems have no such
// library: nothing happens and the answer is false. ThreadInMultithreadedApartment tells whether
// the calling thread is in that apartment now (tests).
bool EnterServiceThreadCom();
void LeaveServiceThreadCom();
bool ThreadInMultithreadedApartment();

// Sends one notification ("READY=1", "STATUS=...", "STOPPING=1", "EXTEND_TIMEOUT_USEC=...")
// to the service manager that started this process; nothing when none did (no NOTIFY_SOCKET).
// Never fails the caller: a notification that cannot be sent is dropped. Any thread.
// On Windows the same states become the service's status for the Service Control Manager
// (RunUnderServiceManager): "READY=1" running, "STOPPING=1" stop-pending, "EXTEND_TIMEOUT_USEC="
// a new checkpoint of the pending state with that wait hint; "STATUS=" has no place there.
void NotifyServiceManager(std::string_view pState);

// Runs pRun as the service pName of a service manager that hosts its services itself, and returns
// pRun's exit status once the manager has been told that the service has stopped.
//
// Windows: connects the process to the Service Control Manager (StartServiceCtrlDispatcherW);
// pRun runs on the thread the manager starts the service on while the calling thread handles
// the manager's control requests: stop and shutdown become the stop request above, pause is not
// accepted. nullopt when this process was not started by the manager (run from a console): the
// caller decides what to do instead.
// Linux: systemd runs the program in the foreground, so there is nothing to connect to: pRun
// runs at once on the calling thread.
std::optional<int> RunUnderServiceManager(const std::string& pName, const std::function<int()>& pRun);

// Sets in this process the variables ("NAME=value") of the "Environment" value of the service
// pName's registry key, as the Windows manager does for the processes it starts (Wine's does
// not). Call first thing in a process the manager may have started, before any setting is read.
// Nothing on Linux, where the unit's Environment= is systemd's to set.
void ApplyServiceEnvironment(const std::string& pName);

}  // namespace qelvar::platform
