#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qelvar::platform {

// A fatal signal that is about to end the process.
struct TFatalSignal {
  int number = 0;
  std::string name;         // "SIGSEGV"
  std::string description;  // "Segmentation fault"
  std::optional<std::uintptr_t> address;  // the faulting address, where the signal has one
};

// Called for a fatal signal, on the thread that caused it (on the installing thread, on a stack
// of its own, so that an overflowed stack can be reported too). When it returns, the signal ends the process the way it
// would have without a handler (same signal, core dump where the system keeps one). The handler
// runs inside a signal handler: what it does need not be safe there, but should the process be
// too damaged to finish, an alarm ends it after pTimeLimit. A fatal signal raised while a handler
// runs ends the process at once.
using TFatalSignalHandler = void (*)(const TFatalSignal& pSignal);

// Installs pHandler for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT for the whole process.
// Call once, early, before other threads exist.
void InstallFatalSignalHandler(TFatalSignalHandler pHandler, std::chrono::seconds pTimeLimit);
// Whether a fatal-signal handler (or a crash report from elsewhere, see below) is running now.
// A report made before the process aborts on purpose marks itself, so that the abort's signal
// does not report the same failure twice.
bool CrashReportRunning();
void MarkCrashReportRunning();

// The system's identifier of the calling thread.
std::uint32_t CurrentThreadId();

// Where a code address lies: the file of its executable or library, the address relative to
// that file's load address, and the start of the function (symbol) holding it, where known.
struct TCodeLocation {
  std::string module;
  std::uintptr_t offset = 0;
  const void* symbol = nullptr;
};
std::optional<TCodeLocation> LocateCode(const void* pAddress);

}  // namespace qelvar::platform
