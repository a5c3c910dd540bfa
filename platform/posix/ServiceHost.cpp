#include "platform/ServiceHost.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

namespace qelvar::platform {
namespace {

std::atomic<bool> gStopRequested{false};
// The self-pipe: the signal handler may only write a byte, so the wait polls the read end.
int gWakeRead = -1;
int gWakeWrite = -1;
std::once_flag gPipeOnce;

void MakeWakePipe() {
  std::call_once(gPipeOnce, [] {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
      gWakeRead = ends[0];
      gWakeWrite = ends[1];
    }
  });
}

void Wake() {
  gStopRequested.store(true);
  if (gWakeWrite >= 0) {
    const char byte = 1;
    // A full pipe already wakes the reader; nothing else can go wrong that matters here.
    [[maybe_unused]] ssize_t written = ::write(gWakeWrite, &byte, 1);
  }
}

extern "C" void OnStopSignal(int) {
  const int savedErrno = errno;
  Wake();
  errno = savedErrno;
}

}  // namespace

bool EnterServiceThreadCom() { return false; }
void LeaveServiceThreadCom() {}
bool ThreadInMultithreadedApartment() { return false; }

void CatchStopSignals() {
  MakeWakePipe();
  // Every signal whose default action would end the service is decided here (the README's
  // table): ended by a signal, the service would write no stop line and leave its daemon
  // running without supervision. The crash signals belong to the crash report (CrashSignals),
  // SIGKILL cannot be caught (the next start takes over), and SIGSYS and SIGTRAP keep their
  // default: a process that gets them cannot go on safely.
  //
  // A stop request: the service manager's and the terminal's (TERM, INT, QUIT), and the CPU
  // time limit, whose hard limit would end the service without its stop otherwise.
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : {SIGTERM, SIGINT, SIGQUIT, SIGXCPU}) ::sigaction(number, &action, nullptr);
  // Ignored: a closed terminal (HUP), a peer gone (PIPE: the failed write reports it), the
  // signals of users and timers the service does not use, a file-size limit (the failed write
  // reports it) and the real-time signals. The programs the service starts get the default
  // dispositions back (Spawn).
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int number : {SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, SIGXFSZ})
    ::sigaction(number, &ignore, nullptr);
  for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) ::sigaction(number, &ignore, nullptr);
}

void RequestServiceStop() {
  MakeWakePipe();
  Wake();
}

bool ServiceStopRequested() { return gStopRequested.load(); }

void ClearServiceStopRequest() {
  gStopRequested.store(false);
  if (gWakeRead >= 0) {
    char buffer[64];
    while (::read(gWakeRead, buffer, sizeof buffer) > 0) {
    }
  }
}

TServiceWake WaitForServiceEvent(const TProcessHandle& pWatched, std::chrono::milliseconds pTimeout) {
  MakeWakePipe();
  if (gStopRequested.load()) return TServiceWake::swStopRequest;
  pollfd entries[2];
  nfds_t count = 0;
  entries[count++] = {gWakeRead, POLLIN, 0};
  if (pWatched.Valid()) entries[count++] = {static_cast<int>(pWatched.Descriptor().Native()), POLLIN, 0};
  const long long timeout = pTimeout.count() < 0 ? 0 : pTimeout.count();
  const int result = ::poll(entries, count, static_cast<int>(timeout > 0x7FFFFFFF ? 0x7FFFFFFF : timeout));
  if (gStopRequested.load()) return TServiceWake::swStopRequest;
  if (result > 0 && count == 2 && (entries[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
    return TServiceWake::swProcessEnded;
  // A signal that interrupted the wait, or a wake byte without a request (cleared meanwhile),
  // counts as a time-out: the caller looks at its clock and waits again.
  return TServiceWake::swTimeout;
}

void NotifyServiceManager(std::string_view pState) {
  const std::string state(pState);
  ::sd_notify(0, state.c_str());
}

// A unit's Environment= is systemd's to set.
void ApplyServiceEnvironment(const std::string& /*pName*/) {}

// systemd starts the program itself and runs it in the foreground: the service runs at once.
std::optional<int> RunUnderServiceManager(const std::string& /*pName*/, const std::function<int()>& pRun) {
  return pRun();
}

}  // namespace qelvar::platform
