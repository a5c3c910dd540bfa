#include "platform/ServiceHost.h"

// Before the other Windows headers, which rely on its types.
#include "platform/win32/Win32.h"

#include <objbase.h>
#include <winsvc.h>

#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Environment.h"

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
// the session. A log-off is no reason for a service to stop. The Ctrl+C that stops the daemon
// never arrives here: the service never joins the daemon's console (SendInterrupt).
BOOL WINAPI OnConsoleControl(DWORD pControl) {
  if (pControl == CTRL_LOGOFF_EVENT) return FALSE;
  Wake();
  return TRUE;
}

}  // namespace

bool EnterServiceThreadCom() {
  // S_FALSE: the thread was in the apartment already, and still owes one release.
  return SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED));
}

void LeaveServiceThreadCom() { ::CoUninitialize(); }

bool ThreadInMultithreadedApartment() {
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  return SUCCEEDED(::CoGetApartmentType(&type, &qualifier)) && type == APTTYPE_MTA &&
         qualifier != APTTYPEQUALIFIER_IMPLICIT_MTA;
}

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

namespace {

// How long the manager is told to wait for the next checkpoint of a pending state when the
// service names no time of its own (the start's first steps, the stop request itself).
constexpr DWORD cDefaultWaitHint = 30000;

// The status reported to the Service Control Manager; none in the console mode.
struct TServiceStatusReport {
  std::mutex lock;
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
};
TServiceStatusReport gReport;

// Sets the state (with the lock held) and tells the manager. A pending state counts its
// checkpoints up; every other state has none.
void ReportLocked(DWORD pState, DWORD pWaitHint) {
  if (gReport.handle == nullptr) return;
  SERVICE_STATUS& status = gReport.status;
  const bool pending = pState == SERVICE_START_PENDING || pState == SERVICE_STOP_PENDING;
  status.dwCheckPoint = pending && status.dwCurrentState == pState ? status.dwCheckPoint + 1 : (pending ? 1 : 0);
  status.dwCurrentState = pState;
  status.dwWaitHint = pending ? pWaitHint : 0;
  // Stop and shutdown are taken from the start on: the host runs a stop asked for during the
  // start once the start is over. Pause is never accepted.
  status.dwControlsAccepted = pState == SERVICE_STOPPED ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  ::SetServiceStatus(gReport.handle, &status);
}

DWORD WINAPI OnServiceControl(DWORD pControl, DWORD /*pEventType*/, void* /*pEventData*/, void* /*pContext*/) {
  switch (pControl) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      std::lock_guard lock(gReport.lock);
      if (gReport.status.dwCurrentState != SERVICE_STOPPED) ReportLocked(SERVICE_STOP_PENDING, cDefaultWaitHint);
      Wake();
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE: {
      std::lock_guard lock(gReport.lock);
      if (gReport.handle != nullptr) ::SetServiceStatus(gReport.handle, &gReport.status);
      return NO_ERROR;
    }
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// What the dispatcher's service thread runs: one service per process.
struct TServiceRun {
  std::wstring name;
  const std::function<int()>* run = nullptr;
  int exitStatus = 0;
};
TServiceRun gRun;

void WINAPI ServiceMain(DWORD /*pArgumentCount*/, wchar_t** /*pArguments*/) {
  const SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerExW(gRun.name.c_str(), OnServiceControl, nullptr);
  if (handle == nullptr) {
    gRun.exitStatus = 1;
    return;
  }
  {
    std::lock_guard lock(gReport.lock);
    gReport.handle = handle;
    gReport.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    gReport.status.dwCurrentState = SERVICE_STOPPED;
    ReportLocked(SERVICE_START_PENDING, cDefaultWaitHint);
  }
  int exitStatus = 1;
  try {
    exitStatus = (*gRun.run)();
  } catch (...) {
    // The host reports its own errors; whatever escapes it still ends the service as failed.
  }
  gRun.exitStatus = exitStatus;
  std::lock_guard lock(gReport.lock);
  gReport.status.dwWin32ExitCode = exitStatus == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  gReport.status.dwServiceSpecificExitCode = static_cast<DWORD>(exitStatus);
  ReportLocked(SERVICE_STOPPED, 0);
  // The manager may end the process as soon as it knows the service has stopped.
  gReport.handle = nullptr;
}

}  // namespace

void NotifyServiceManager(std::string_view pState) {
  std::lock_guard lock(gReport.lock);
  if (gReport.handle == nullptr) return;  // the console mode has no manager to tell
  std::size_t begin = 0;
  while (begin <= pState.size()) {
    std::size_t end = pState.find('\n', begin);
    if (end == std::string_view::npos) end = pState.size();
    const std::string_view line = pState.substr(begin, end - begin);
    if (line == "READY=1") {
      // A stop asked for during the start stays the state the manager sees.
      if (!gStopRequested.load()) ReportLocked(SERVICE_RUNNING, 0);
    } else if (line == "STOPPING=1") {
      ReportLocked(SERVICE_STOP_PENDING, cDefaultWaitHint);
    } else if (line.starts_with("EXTEND_TIMEOUT_USEC=")) {
      const DWORD state = gReport.status.dwCurrentState;
      const unsigned long long microseconds = std::strtoull(std::string(line.substr(20)).c_str(), nullptr, 10);
      const unsigned long long milliseconds = microseconds / 1000;
      if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)
        ReportLocked(state, static_cast<DWORD>(milliseconds > 0xFFFFFFF0ull ? 0xFFFFFFF0ull : milliseconds));
    }
    begin = end + 1;
  }
}

// The Windows manager gives the variables to the service process already, so setting them again
// changes nothing there; Wine's manager leaves them out.
void ApplyServiceEnvironment(const std::string& pName) {
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + Wide(pName);
  DWORD size = 0;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Environment", RRF_RT_REG_MULTI_SZ, nullptr, nullptr, &size) !=
          ERROR_SUCCESS ||
      size == 0)
    return;
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Environment", RRF_RT_REG_MULTI_SZ, nullptr, buffer.data(), &size) !=
      ERROR_SUCCESS)
    return;
  for (const wchar_t* entry = buffer.data(); *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring text(entry);
    const std::size_t equals = text.find(L'=');
    if (equals == std::wstring::npos || equals == 0) continue;
    SetEnvironmentVariable(Utf8(text.substr(0, equals)), Utf8(text.substr(equals + 1)));
  }
}

std::optional<int> RunUnderServiceManager(const std::string& pName, const std::function<int()>& pRun) {
  gRun.name = Wide(pName);
  gRun.run = &pRun;
  SERVICE_TABLE_ENTRYW table[] = {{gRun.name.data(), ServiceMain}, {nullptr, nullptr}};
  if (::StartServiceCtrlDispatcherW(table) == 0) return std::nullopt;
  return gRun.exitStatus;
}

}  // namespace qelvar::platform
