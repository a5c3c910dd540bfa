#include "platform/CrashSignals.h"

#include <dlfcn.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

namespace qelvar::platform {
namespace {

constexpr int cFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::atomic<TFatalSignalHandler> gHandler{nullptr};
std::atomic<bool> gReporting{false};
unsigned gTimeLimitSeconds = 30;

const char* SignalName(int pNumber) {
  switch (pNumber) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "SIGNAL";
  }
}

void OnFatalSignal(int pNumber, siginfo_t* pInfo, void* /*pContext*/) {
  // The first report wins; a second fatal signal (a crash inside the report, or the abort that
  // follows a report made elsewhere) takes its default action at once.
  const bool first = !gReporting.exchange(true);
  const TFatalSignalHandler handler = gHandler.load();
  if (first && handler != nullptr) {
    // The report's time limit ends the process through SIGALRM's default action, which the
    // service otherwise ignores.
    struct sigaction timeLimit {};
    timeLimit.sa_handler = SIG_DFL;
    ::sigemptyset(&timeLimit.sa_mask);
    ::sigaction(SIGALRM, &timeLimit, nullptr);
    ::alarm(gTimeLimitSeconds);
    TFatalSignal fatal;
    fatal.number = pNumber;
    fatal.name = SignalName(pNumber);
    fatal.description = ::strsignal(pNumber);
    if ((pNumber == SIGSEGV || pNumber == SIGBUS) && pInfo != nullptr) fatal.address = reinterpret_cast<std::uintptr_t>(pInfo->si_addr);
    handler(fatal);
  }
  // The signal is blocked while its handler runs: raised again with the default action, it ends
  // the process as soon as the handler returns.
  ::signal(pNumber, SIG_DFL);
  ::raise(pNumber);
}

}  // namespace

void InstallFatalSignalHandler(TFatalSignalHandler pHandler, std::chrono::seconds pTimeLimit) {
  gHandler.store(pHandler);
  gTimeLimitSeconds = static_cast<unsigned>(pTimeLimit.count() > 0 ? pTimeLimit.count() : 1);
  // An overflowed stack leaves no room for the handler on it: give it a stack of its own.
  static std::vector<char> alternateStack(std::max<std::size_t>(SIGSTKSZ, 256 * 1024));
  stack_t stack{};
  stack.ss_sp = alternateStack.data();
  stack.ss_size = alternateStack.size();
  ::sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  for (int number : cFatalSignals) ::sigaction(number, &action, nullptr);
}

bool CrashReportRunning() { return gReporting.load(); }

void MarkCrashReportRunning() { gReporting.store(true); }

std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

std::optional<TCodeLocation> LocateCode(const void* pAddress) {
  Dl_info info{};
  if (::dladdr(pAddress, &info) == 0 || info.dli_fname == nullptr) return std::nullopt;
  TCodeLocation location;
  location.module = info.dli_fname;
  location.offset = reinterpret_cast<std::uintptr_t>(pAddress) - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  location.symbol = info.dli_saddr;
  return location;
}

}  // namespace qelvar::platform
