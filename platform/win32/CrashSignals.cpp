#include "platform/CrashSignals.h"

// Before the other Windows headers, which rely on its types.
#include "platform/win32/Win32.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace qelvar::platform {
namespace {

std::atomic<TFatalSignalHandler> gHandler{nullptr};
std::atomic<bool> gReporting{false};
std::atomic<unsigned> gTimeLimitSeconds{30};

struct TExceptionName {
  DWORD code;
  const char* name;
  const char* description;
};

// The structured exceptions that end a program, named as the system names them.
constexpr TExceptionName cExceptions[] = {
    {EXCEPTION_ACCESS_VIOLATION, "EXCEPTION_ACCESS_VIOLATION", "Access violation"},
    {EXCEPTION_IN_PAGE_ERROR, "EXCEPTION_IN_PAGE_ERROR", "In-page error"},
    {EXCEPTION_STACK_OVERFLOW, "EXCEPTION_STACK_OVERFLOW", "Stack overflow"},
    {EXCEPTION_ILLEGAL_INSTRUCTION, "EXCEPTION_ILLEGAL_INSTRUCTION", "Illegal instruction"},
    {EXCEPTION_PRIV_INSTRUCTION, "EXCEPTION_PRIV_INSTRUCTION", "Privileged instruction"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, "EXCEPTION_INT_DIVIDE_BY_ZERO", "Integer division by zero"},
    {EXCEPTION_INT_OVERFLOW, "EXCEPTION_INT_OVERFLOW", "Integer overflow"},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, "EXCEPTION_FLT_DIVIDE_BY_ZERO", "Floating-point division by zero"},
    {EXCEPTION_FLT_INVALID_OPERATION, "EXCEPTION_FLT_INVALID_OPERATION", "Invalid floating-point operation"},
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED", "Array bounds exceeded"},
    {EXCEPTION_DATATYPE_MISALIGNMENT, "EXCEPTION_DATATYPE_MISALIGNMENT", "Datatype misalignment"},
    {EXCEPTION_BREAKPOINT, "EXCEPTION_BREAKPOINT", "Breakpoint"},
};

// Ends the process after the time limit should the report hang in a process too damaged to
// finish it.
void StartDeadline() {
  const unsigned seconds = gTimeLimitSeconds.load();
  std::thread([seconds] {
    ::Sleep(seconds * 1000);
    ::TerminateProcess(::GetCurrentProcess(), 3);
  }).detach();
}

// Runs the handler once for the whole process; false when a report is running already.
bool Report(const TFatalSignal& pSignal) {
  if (gReporting.exchange(true)) return false;
  const TFatalSignalHandler handler = gHandler.load();
  if (handler == nullptr) return true;
  try {
    StartDeadline();
  } catch (...) {
    // No thread for the deadline: report without one.
  }
  handler(pSignal);
  return true;
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pInfo) {
  const EXCEPTION_RECORD& record = *pInfo->ExceptionRecord;
  TFatalSignal fatal;
  fatal.number = static_cast<int>(record.ExceptionCode);
  fatal.name = "EXCEPTION";
  fatal.description = "Unhandled exception " + std::to_string(record.ExceptionCode);
  for (const auto& known : cExceptions)
    if (known.code == record.ExceptionCode) {
      fatal.name = known.name;
      fatal.description = known.description;
    }
  if ((record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION || record.ExceptionCode == EXCEPTION_IN_PAGE_ERROR) &&
      record.NumberParameters >= 2)
    fatal.address = static_cast<std::uintptr_t>(record.ExceptionInformation[1]);
  Report(fatal);
  // The process ends as it would have without a handler: with the exception's code as its exit
  // code, and without the system's error dialog, which nobody sees on a service.
  return EXCEPTION_EXECUTE_HANDLER;
}

// abort() (an assertion, std::terminate) raises SIGABRT through the C runtime, not a structured
// exception.
extern "C" void OnAbort(int) {
  TFatalSignal fatal;
  fatal.number = SIGABRT;
  fatal.name = "SIGABRT";
  fatal.description = "Aborted";
  Report(fatal);
  std::_Exit(3);  // abort's own exit status
}

}  // namespace

void InstallFatalSignalHandler(TFatalSignalHandler pHandler, std::chrono::seconds pTimeLimit) {
  gHandler.store(pHandler);
  gTimeLimitSeconds.store(static_cast<unsigned>(pTimeLimit.count() > 0 ? pTimeLimit.count() : 1));
  // Room for the handler on a thread whose stack has overflowed: the guard page gives back this
  // much once the overflow has been raised.
  ULONG reserve = 64 * 1024;
  ::SetThreadStackGuarantee(&reserve);
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  ::SetUnhandledExceptionFilter(OnUnhandledException);
  std::signal(SIGABRT, OnAbort);
}

bool CrashReportRunning() { return gReporting.load(); }

void MarkCrashReportRunning() { gReporting.store(true); }

std::uint32_t CurrentThreadId() { return ::GetCurrentThreadId(); }

std::optional<TCodeLocation> LocateCode(const void* pAddress) {
  HMODULE module = nullptr;
  if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(pAddress), &module) == 0)
    return std::nullopt;
  wchar_t path[MAX_PATH * 4];
  const DWORD length = ::GetModuleFileNameW(module, path, static_cast<DWORD>(std::size(path)));
  if (length == 0) return std::nullopt;
  TCodeLocation location;
  location.module = Utf8(std::wstring_view(path, length));
  location.offset = reinterpret_cast<std::uintptr_t>(pAddress) - reinterpret_cast<std::uintptr_t>(module);
  // The function's start from the unwind table that every x64 function (but a leaf) has.
  DWORD64 imageBase = 0;
  if (const RUNTIME_FUNCTION* function =
          ::RtlLookupFunctionEntry(reinterpret_cast<DWORD64>(pAddress), &imageBase, nullptr))
    location.symbol = reinterpret_cast<const void*>(imageBase + function->BeginAddress);
  return location;
}

}  // namespace qelvar::platform
