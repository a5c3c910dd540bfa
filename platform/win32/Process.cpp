#include "platform/Process.h"

// Before the other Windows headers, which rely on its types.
#include "platform/win32/Win32.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <string_view>

#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/ThisProcess.h"

namespace qelvar::platform {
namespace {

// A Ctrl+C reaches the processes of one console, and only a process of that console can make
// one. No caller of SendInterrupt joins the daemon's console itself; a copy of the running
// program, started with this switch and the daemon's process ID, does it and ends. In the caller
// it cannot be made safe: the event is delivered asynchronously, by a thread that the system
// starts in each process of the console, so there is no moment after which the caller may stop
// ignoring Ctrl+C; a late event would reach the service's own console handler as a stop request,
// and a service that ends with success after restarting its daemon is not started again by the
// Service Control Manager. And a process has one console: the caller would have to leave its own
// for the daemon's, and the console mode would no longer hear the Ctrl+C meant for it. The copy
// ignores Ctrl+C for its whole life, so an event may reach it as late as it likes.
//
// The event is Ctrl+C, not Ctrl+Break to the daemon's process group alone: a process started in
// a group of its own ignores Ctrl+C, and the daemon ends in order on Ctrl+C only (Ctrl+Break ends
// it without its clean-up, and Wine does not deliver Ctrl+Break at all). Process group 0 means
// every process of the daemon's console on Windows (the daemon, its children and the copy); under
// Wine, those of the sender's group, which the copy shares with a daemon started by the same
// caller.
constexpr std::wstring_view kInterruptSwitch = L"--qelvar-console-interrupt";
// How long a caller waits for the copy: its start, one attach and one event.
constexpr DWORD kInterruptLimitMs = 10000;

// The copy's work: 0 or the Windows error code, as its exit code.
DWORD InterruptConsoleOf(DWORD pPid) {
  ::SetConsoleCtrlHandler(nullptr, TRUE);  // before it belongs to the console, never undone
  ::FreeConsole();
  if (::AttachConsole(pPid) == 0) return ::GetLastError();
  return ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0 ? 0 : ::GetLastError();
}

// The process ID after the switch when this process is such a copy: its command line is exactly
// the quoted program, the switch and the ID, as SendInterrupt writes it.
std::optional<DWORD> InterruptTarget(std::wstring_view pCommandLine) {
  if (pCommandLine.empty() || pCommandLine.front() != L'"') return std::nullopt;
  const std::size_t quote = pCommandLine.find(L'"', 1);
  if (quote == std::wstring_view::npos) return std::nullopt;
  std::wstring_view rest = pCommandLine.substr(quote + 1);
  if (!rest.starts_with(L" ") || !rest.substr(1).starts_with(kInterruptSwitch)) return std::nullopt;
  rest = rest.substr(1 + kInterruptSwitch.size());
  if (!rest.starts_with(L" ") || rest.size() < 2 || rest.size() > 11) return std::nullopt;
  DWORD pid = 0;
  for (const wchar_t digit : rest.substr(1)) {
    if (digit < L'0' || digit > L'9') return std::nullopt;
    pid = pid * 10 + static_cast<DWORD>(digit - L'0');
  }
  return pid;
}

// Runs with the program's static objects, before its main: the copy does its one job and ends,
// whatever program it is a copy of (the service, a test program).
const bool gInterruptCopy = [] {
  if (const auto pid = InterruptTarget(::GetCommandLineW())) ::ExitProcess(InterruptConsoleOf(*pid));
  return false;
}();

// One argument as the C runtime's command-line parser reads it back: quoted when it holds a
// blank or a quote (or is empty), backslashes doubled only where they precede a quote, so that
// every value arrives as exactly one argument, whatever it holds.
std::wstring QuoteArgument(const std::wstring& pArgument) {
  if (!pArgument.empty() && pArgument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return pArgument;
  std::wstring quoted = L"\"";
  for (auto it = pArgument.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != pArgument.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == pArgument.end()) {
      quoted.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    quoted.push_back(*it);
  }
  quoted.push_back(L'"');
  return quoted;
}

std::wstring CommandLine(const TSpawnRequest& pRequest) {
  // The program's own name is read up to the next quote, without escapes; a path holds none.
  std::wstring line = L"\"" + Wide(pRequest.program) + L"\"";
  for (const auto& argument : pRequest.arguments) line += L" " + QuoteArgument(Wide(argument));
  return line;
}

SECURITY_ATTRIBUTES* Inheritable() {
  static SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return &attributes;
}

TUniqueHandle NullDevice(DWORD pAccess) {
  return TUniqueHandle(::CreateFileW(L"NUL", pAccess, FILE_SHARE_READ | FILE_SHARE_WRITE, Inheritable(), OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
}

// A pipe whose read end allows overlapped reads, so that DrainOutput can wait on both captured
// streams at once (anonymous pipes cannot); the child's write end is an ordinary inheritable
// handle. Returns 0 or the Windows error code.
DWORD MakeOutputPipe(TUniqueHandle& pRead, TUniqueHandle& pWrite) {
  static std::atomic<unsigned> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\qelvar-output-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter.fetch_add(1));
  pRead.Reset(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536,
                                 65536, 0, nullptr));
  if (!pRead.Valid()) return ::GetLastError();
  pWrite.Reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, Inheritable(), OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return pWrite.Valid() ? 0 : ::GetLastError();
}

// The list of handles a new process inherits, and nothing else of the caller's.
class TInheritedHandles {
 public:
  explicit TInheritedHandles(std::vector<HANDLE> pHandles) : fHandles(std::move(pHandles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    fBuffer.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(fBuffer.data());
    if (::InitializeProcThreadAttributeList(list, 1, 0, &size) == 0) {
      fError = ::GetLastError();
      return;
    }
    fList = list;
    if (::UpdateProcThreadAttribute(fList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, fHandles.data(),
                                    fHandles.size() * sizeof(HANDLE), nullptr, nullptr) == 0)
      fError = ::GetLastError();
  }
  ~TInheritedHandles() {
    if (fList != nullptr) ::DeleteProcThreadAttributeList(fList);
  }
  TInheritedHandles(const TInheritedHandles&) = delete;
  TInheritedHandles& operator=(const TInheritedHandles&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST List() const { return fList; }
  DWORD Error() const { return fError; }

 private:
  std::vector<HANDLE> fHandles;
  std::vector<char> fBuffer;
  LPPROC_THREAD_ATTRIBUTE_LIST fList = nullptr;
  DWORD fError = 0;
};

bool IsFile(const std::wstring& pPath) {
  const DWORD attributes = ::GetFileAttributesW(pPath.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// One overlapped read on a captured stream.
struct TPendingRead {
  TDescriptor* source = nullptr;
  std::string* target = nullptr;
  TUniqueHandle event;
  OVERLAPPED overlapped{};
  char buffer[4096];
  bool pending = false;
};

}  // namespace

TProcessHandle OpenProcess(TProcessId pPid) {
  if (pPid == cNoProcess || pPid == 0) return {};
  HANDLE process = ::OpenProcess(PROCESS_ALL_ACCESS, FALSE, pPid);
  if (process == nullptr)
    process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, pPid);
  if (process == nullptr) process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pPid);
  if (process == nullptr) return {};
  return TProcessHandle(ToDescriptor(TUniqueHandle(process)), pPid);
}

TProcessHandle DuplicateProcessHandle(const TProcessHandle& pHandle) {
  if (!pHandle.Valid()) return {};
  HANDLE copy = nullptr;
  if (::DuplicateHandle(::GetCurrentProcess(), Handle(pHandle.Descriptor()), ::GetCurrentProcess(), &copy, 0, FALSE,
                        DUPLICATE_SAME_ACCESS) == 0)
    return {};
  TUniqueHandle process(copy);
  TUniqueHandle group;
  if (pHandle.Group().Valid()) {
    HANDLE job = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), Handle(pHandle.Group()), ::GetCurrentProcess(), &job, 0, FALSE,
                          DUPLICATE_SAME_ACCESS) == 0)
      return {};
    group.Reset(job);
  }
  return TProcessHandle(ToDescriptor(std::move(process)), pHandle.Pid(),
                        group.Valid() ? ToDescriptor(std::move(group)) : TDescriptor());
}

TWaitOutcome WaitForExit(const TProcessHandle& pHandle, std::uint32_t pTimeoutMs) {
  if (!pHandle.Valid()) return TWaitOutcome::woError;
  switch (::WaitForSingleObject(Handle(pHandle.Descriptor()), pTimeoutMs == cInfinite ? INFINITE : pTimeoutMs)) {
    case WAIT_OBJECT_0:
      return TWaitOutcome::woEnded;
    case WAIT_TIMEOUT:
      return TWaitOutcome::woTimeout;
    default:
      return TWaitOutcome::woError;
  }
}

TExitStatus QueryExitStatus(const TProcessHandle& pHandle) {
  if (!pHandle.Valid()) throw Win32Error("exit status of an invalid process handle", ERROR_INVALID_HANDLE);
  DWORD code = 0;
  if (::GetExitCodeProcess(Handle(pHandle.Descriptor()), &code) == 0)
    throw Win32Error("GetExitCodeProcess", ::GetLastError());
  // 259 is also a legal exit code: only the handle itself tells whether the process has ended.
  if (code == STILL_ACTIVE && ::WaitForSingleObject(Handle(pHandle.Descriptor()), 0) != WAIT_OBJECT_0) return {};
  return {TExitKind::ekExited, static_cast<int>(code), 0};
}

int SendInterrupt(const TProcessHandle& pHandle) {
  if (!pHandle.Valid()) return ERROR_INVALID_HANDLE;
  if (::WaitForSingleObject(Handle(pHandle.Descriptor()), 0) == WAIT_OBJECT_0) return ERROR_INVALID_PARAMETER;
  const std::wstring program = Wide(ExecutablePath());
  if (program.empty()) return ERROR_FILE_NOT_FOUND;
  std::wstring commandLine =
      L"\"" + program + L"\" " + std::wstring(kInterruptSwitch) + L" " + std::to_wstring(pHandle.Pid());
  // Without a console, so that it can join the daemon's; without any handle of the caller's.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  if (::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                       DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &created) == 0)
    return static_cast<int>(::GetLastError());
  const TUniqueHandle copy(created.hProcess);
  const TUniqueHandle thread(created.hThread);
  if (::WaitForSingleObject(copy.Get(), kInterruptLimitMs) != WAIT_OBJECT_0) {
    ::TerminateProcess(copy.Get(), cKilledExitCode);
    return WAIT_TIMEOUT;
  }
  DWORD code = 0;
  if (::GetExitCodeProcess(copy.Get(), &code) == 0) return static_cast<int>(::GetLastError());
  return static_cast<int>(code);
}

std::string SignalName(int pSignal) { return "signal " + std::to_string(pSignal); }

bool IsEndRequestSignal(int /*pSignal*/) { return false; }

std::vector<TProcessHandle> OpenGroupMembers(const TProcessHandle& /*pHandle*/) { return {}; }

int Kill(const TProcessHandle& pHandle) {
  if (!pHandle.Valid()) return ERROR_INVALID_HANDLE;
  return ::TerminateProcess(Handle(pHandle.Descriptor()), cKilledExitCode) != 0 ? 0 : static_cast<int>(::GetLastError());
}

int KillGroup(const TProcessHandle& pHandle) {
  if (!pHandle.Valid()) return ERROR_INVALID_HANDLE;
  // The job holds the process and everything it started; unlike an ID, it cannot come to name
  // other processes.
  if (pHandle.Group().Valid() && ::TerminateJobObject(Handle(pHandle.Group()), cKilledExitCode) != 0) return 0;
  return Kill(pHandle);
}

int Spawn(const TSpawnRequest& pRequest, TSpawnedProcess& pResult) {
  TUniqueHandle childInput, childOutput, childError, parentInput, parentOutput, parentError;
  if (pRequest.redirectInput) {
    HANDLE read = nullptr, write = nullptr;
    if (::CreatePipe(&read, &write, Inheritable(), 0) == 0) return static_cast<int>(::GetLastError());
    childInput.Reset(read);
    parentInput.Reset(write);
    ::SetHandleInformation(write, HANDLE_FLAG_INHERIT, 0);
  } else {
    childInput = NullDevice(GENERIC_READ);
  }
  if (pRequest.captureOutput) {
    if (DWORD error = MakeOutputPipe(parentOutput, childOutput)) return static_cast<int>(error);
  } else {
    childOutput = NullDevice(GENERIC_WRITE);
  }
  if (pRequest.captureError) {
    if (DWORD error = MakeOutputPipe(parentError, childError)) return static_cast<int>(error);
  } else {
    childError = NullDevice(GENERIC_WRITE);
  }
  if (!childInput.Valid() || !childOutput.Valid() || !childError.Valid()) return static_cast<int>(::GetLastError());

  TInheritedHandles inherited({childInput.Get(), childOutput.Get(), childError.Get()});
  if (inherited.Error() != 0) return static_cast<int>(inherited.Error());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = childInput.Get();
  startup.StartupInfo.hStdOutput = childOutput.Get();
  startup.StartupInfo.hStdError = childError.Get();
  startup.lpAttributeList = inherited.List();

  const std::wstring program = Wide(pRequest.program);
  std::wstring commandLine = CommandLine(pRequest);
  const std::wstring folder = Wide(pRequest.workingDirectory);
  PROCESS_INFORMATION created{};
  // A console of its own, without a window: the daemon's Ctrl+C reaches it and its children
  // only, and a service has no console to share anyway.
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW;
  // A group of its own is a job object. The child is put into it before it runs a single
  // instruction, so that whatever it starts belongs to the job as well.
  TUniqueHandle job;
  if (pRequest.ownGroup) {
    job.Reset(::CreateJobObjectW(nullptr, nullptr));
    if (!job.Valid()) return static_cast<int>(::GetLastError());
    flags |= CREATE_SUSPENDED;
  }
  if (::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                       folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &created) == 0)
    return static_cast<int>(::GetLastError());
  TUniqueHandle process(created.hProcess);
  const TUniqueHandle thread(created.hThread);
  if (job.Valid()) {
    const bool assigned = ::AssignProcessToJobObject(job.Get(), process.Get()) != 0;
    const DWORD error = assigned ? 0 : ::GetLastError();
    if (!assigned || ::ResumeThread(thread.Get()) == static_cast<DWORD>(-1)) {
      // Nothing of a start that went half-way is left behind.
      ::TerminateProcess(process.Get(), cKilledExitCode);
      return static_cast<int>(assigned ? ::GetLastError() : error);
    }
  }
  pResult.handle = TProcessHandle(ToDescriptor(std::move(process)), created.dwProcessId,
                                  job.Valid() ? ToDescriptor(std::move(job)) : TDescriptor());
  pResult.input = ToDescriptor(std::move(parentInput));
  pResult.output = ToDescriptor(std::move(parentOutput));
  pResult.error = ToDescriptor(std::move(parentError));
  return 0;
}

TCapturedOutput DrainOutput(TDescriptor& pOutput, TDescriptor& pError, std::uint32_t pTimeLimitMs,
                            const std::function<bool()>& pCancel) {
  TCapturedOutput captured;
  TPendingRead reads[2];
  reads[0].source = &pOutput;
  reads[0].target = &captured.output;
  reads[1].source = &pError;
  reads[1].target = &captured.error;
  for (auto& read : reads) read.event.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));

  // Issues reads until one is left waiting; a closed stream (the child has ended or closed it)
  // is reset. Returns false when a read failed for another reason.
  const auto issue = [](TPendingRead& pRead) {
    while (pRead.source->Valid() && !pRead.pending) {
      pRead.overlapped = {};
      pRead.overlapped.hEvent = pRead.event.Get();
      DWORD got = 0;
      if (::ReadFile(Handle(*pRead.source), pRead.buffer, sizeof pRead.buffer, &got, &pRead.overlapped) != 0) {
        pRead.target->append(pRead.buffer, got);
        continue;
      }
      if (::GetLastError() == ERROR_IO_PENDING) {
        pRead.pending = true;
      } else {
        pRead.source->Reset();  // ERROR_BROKEN_PIPE: the writer has gone
      }
    }
  };
  const auto collect = [](TPendingRead& pRead, bool pWait) {
    DWORD got = 0;
    if (::GetOverlappedResult(Handle(*pRead.source), &pRead.overlapped, &got, pWait ? TRUE : FALSE) != 0) {
      pRead.target->append(pRead.buffer, got);
      pRead.pending = false;
    } else if (::GetLastError() != ERROR_IO_INCOMPLETE) {
      pRead.pending = false;
      pRead.source->Reset();
    }
  };

  const std::uint64_t start = Clock().TickCount();
  std::uint64_t waited = 0;  // a stalled clock must not make the limit endless
  for (;;) {
    HANDLE events[2];
    TPendingRead* waiting[2];
    DWORD count = 0;
    for (auto& read : reads) {
      if (!read.event.Valid()) read.source->Reset();
      issue(read);
      if (read.pending) {
        events[count] = read.event.Get();
        waiting[count++] = &read;
      }
    }
    if (count == 0) return captured;
    if (pCancel && pCancel()) {
      captured.complete = false;
      captured.cancelled = true;
      break;
    }

    DWORD slice = pCancel ? 100 : INFINITE;
    if (pTimeLimitMs != cInfinite) {
      const std::uint64_t elapsed = std::max(Clock().TickCount() - start, waited);
      if (elapsed >= pTimeLimitMs) {
        captured.complete = false;
        break;
      }
      slice = static_cast<DWORD>(std::min<std::uint64_t>(pTimeLimitMs - elapsed, 100));
    }
    const DWORD result = ::WaitForMultipleObjects(count, events, FALSE, slice);
    if (result == WAIT_TIMEOUT) {
      waited += slice;
      continue;
    }
    if (result >= WAIT_OBJECT_0 + count) {
      captured.complete = false;
      break;
    }
    for (DWORD index = 0; index < count; ++index) collect(*waiting[index], false);
  }
  // The buffers live here: a read still under way is cancelled and its end awaited first.
  for (auto& read : reads) {
    if (!read.pending) continue;
    ::CancelIoEx(Handle(*read.source), &read.overlapped);
    collect(read, true);
  }
  return captured;
}

std::optional<std::vector<TProcessEntry>> ListProcesses(bool pWithPaths, TProcessScope pScope) {
  const TUniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.Valid()) return std::nullopt;
  // A container's processes and other users' desktops run in sessions of their own: only the
  // caller's session is its own. A process whose session cannot be read is not known to be.
  DWORD ownSession = 0;
  const bool ownOnly = pScope == TProcessScope::psOwn && ::ProcessIdToSessionId(::GetCurrentProcessId(), &ownSession) != 0;
  std::vector<TProcessEntry> entries;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.Get(), &entry); more; more = ::Process32NextW(snapshot.Get(), &entry)) {
    DWORD session = 0;
    if (ownOnly && (::ProcessIdToSessionId(entry.th32ProcessID, &session) == 0 || session != ownSession)) continue;
    TProcessEntry process{entry.th32ProcessID, Utf8(entry.szExeFile), {}};
    if (pWithPaths && entry.th32ProcessID != 0) {
      const TUniqueHandle handle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
      wchar_t path[MAX_PATH * 4];
      DWORD size = static_cast<DWORD>(std::size(path));
      if (handle.Valid() && ::QueryFullProcessImageNameW(handle.Get(), 0, path, &size) != 0)
        process.path = Utf8(std::wstring_view(path, size));
    }
    entries.push_back(std::move(process));
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return entries;
}

namespace {

std::uint64_t WorkingSetOf(HANDLE pProcess) {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (::GetProcessMemoryInfo(pProcess, &counters, sizeof counters) == 0) return 0;
  return counters.WorkingSetSize;
}

}  // namespace

std::uint64_t ResidentSetBytes(TProcessId pPid) {
  if (pPid == cNoProcess || pPid == 0) return 0;
  const TUniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pPid));
  return process.Valid() ? WorkingSetOf(process.Get()) : 0;
}

std::uint64_t OwnResidentSetBytes() { return WorkingSetOf(::GetCurrentProcess()); }

int NoSuchProcessError() { return ERROR_INVALID_PARAMETER; }  // what OpenProcess reports for an unknown ID
int BadHandleError() { return ERROR_INVALID_HANDLE; }
int WaitFailedError() { return ERROR_GEN_FAILURE; }

std::string FindInSearchPath(const std::string& pName) {
  const auto searchPath = GetEnvironmentVariable("PATH");
  if (!searchPath || pName.empty()) return {};
  // The name as it is, then with each executable extension the system knows.
  std::vector<std::string> suffixes{""};
  const std::string extensions = GetEnvironmentVariable("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD");
  for (std::size_t start = 0; start <= extensions.size();) {
    const std::size_t end = std::min(extensions.find(';', start), extensions.size());
    if (end > start) suffixes.push_back(extensions.substr(start, end - start));
    start = end + 1;
  }
  for (std::size_t start = 0; start <= searchPath->size();) {
    const std::size_t end = std::min(searchPath->find(';', start), searchPath->size());
    std::string folder = searchPath->substr(start, end - start);
    start = end + 1;
    // An empty entry would mean the current folder: never searched by a service.
    if (folder.empty()) continue;
    if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
    for (const auto& suffix : suffixes)
      if (IsFile(Wide(folder + pName + suffix))) return folder + pName + suffix;
  }
  return {};
}

}  // namespace qelvar::platform
