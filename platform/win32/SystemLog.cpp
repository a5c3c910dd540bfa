#include "platform/SystemLog.h"

#include <atomic>
#include <chrono>
#include <system_error>

#include "platform/Environment.h"
#include "platform/win32/Win32.h"

namespace qelvar::platform {
namespace {

// The event log takes at most 31839 characters in one string of an entry.
constexpr std::size_t cMaxEntryCharacters = 31839;

}  // namespace

std::string SystemLogSocketPath() { return GetEnvironmentVariable("QELVAR_SYSLOG_SOCKET").value_or(""); }

namespace {

// A mailslot is the datagram channel of Windows: writes never wait for the reader, and a reader
// gets one message per write. But a mailslot outlives its reader while a writer still holds it
// open: writes to it vanish without an error, and no new reader can take its name. So each
// receiver makes a mailslot of a name of its own and writes that name into the file at its path,
// as a socket's file stands at its path on Linux; a writer reads the name there, and takes
// another name there, or none, for the reader's going away.
std::wstring NewMailslotName() {
  static std::atomic<unsigned> counter{0};
  return L"\\\\.\\mailslot\\qelvar\\" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
}

// The mailslot's name in the receiver's file; empty, with the reason in `pError`, when the
// file cannot be read.
std::string ReceiverName(const std::string& pFile, DWORD& pError) {
  const TUniqueHandle file(::CreateFileW(Wide(pFile).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) {
    pError = ::GetLastError();
    return {};
  }
  char buffer[512];
  DWORD read = 0;
  if (::ReadFile(file.Get(), buffer, sizeof buffer, &read, nullptr) == 0) {
    pError = ::GetLastError();
    return {};
  }
  if (read == 0) pError = ERROR_FILE_NOT_FOUND;  // a receiver that is just being made
  return std::string(buffer, read);
}

}  // namespace

// With QELVAR_SYSLOG_SOCKET set, entries go as lines to the mailslot of that path instead of the
// event log: the event log takes entries under Wine but cannot be read back, so that is where a
// test reads them (TDatagramReceiver), and the same lines as on Linux.
TSystemLogSource TSystemLogSource::Open(const std::string& pSource, std::string& pError) {
  const std::string redirect = SystemLogSocketPath();
  if (!redirect.empty()) {
    DWORD error = 0;
    std::string name = ReceiverName(redirect, error);
    if (name.empty()) {
      pError = Win32Text(error);
      return {};
    }
    // Overlapped, so that a write the reader has no room for can be given up at once.
    HANDLE slot = ::CreateFileW(Wide(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (slot == INVALID_HANDLE_VALUE) {
      pError = Win32Text(::GetLastError());
      return {};
    }
    TSystemLogSource source(TDescriptor(reinterpret_cast<std::intptr_t>(slot), TDescriptor::dkHandle));
    source.fReceiverFile = redirect;
    source.fReceiverName = std::move(name);
    return source;
  }
  HANDLE source = ::RegisterEventSourceW(nullptr, Wide(pSource).c_str());
  if (source == nullptr) {
    pError = Win32Text(::GetLastError());
    return {};
  }
  return TSystemLogSource(TDescriptor(reinterpret_cast<std::intptr_t>(source), TDescriptor::dkEventSource));
}

TSystemLogSource::TSendOutcome TSystemLogSource::Send(const TSystemLogEntry& pEntry, std::string& pError) {
  if (!fDescriptor.Valid()) {
    pError = Win32Text(ERROR_INVALID_HANDLE);
    return TSendOutcome::soDisconnected;
  }
  if (fDescriptor.Kind() == TDescriptor::dkHandle) {
    DWORD gone = 0;
    if (ReceiverName(fReceiverFile, gone) != fReceiverName) {
      pError = Win32Text(gone != 0 ? gone : ERROR_FILE_NOT_FOUND);
      return TSendOutcome::soDisconnected;
    }
    const TUniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED write{};
    write.hEvent = done.Get();
    DWORD written = 0;
    BOOL sent = ::WriteFile(Handle(fDescriptor), pEntry.line.data(), static_cast<DWORD>(pEntry.line.size()), &written, &write);
    if (!sent && ::GetLastError() == ERROR_IO_PENDING) {
      // The reader's queue is full: the entry is dropped, nothing waits for room.
      ::CancelIoEx(Handle(fDescriptor), &write);
      sent = ::GetOverlappedResult(Handle(fDescriptor), &write, &written, TRUE);
      if (!sent && ::GetLastError() == ERROR_OPERATION_ABORTED) {
        pError = "the system log's queue is full";
        return TSendOutcome::soFull;
      }
    }
    if (sent) return TSendOutcome::soSent;
    const DWORD error = ::GetLastError();
    pError = Win32Text(error);
    // The reader's mailslot has gone (and may be there again under the same name).
    return error == ERROR_HANDLE_EOF || error == ERROR_NETNAME_DELETED || error == ERROR_INVALID_HANDLE ||
                   error == ERROR_FILE_NOT_FOUND || error == ERROR_BROKEN_PIPE
               ? TSendOutcome::soDisconnected
               : TSendOutcome::soFailed;
  }
  std::wstring text = Wide(pEntry.text);
  if (text.size() > cMaxEntryCharacters) {
    std::size_t cut = cMaxEntryCharacters;
    if (IS_LOW_SURROGATE(text[cut])) --cut;  // never split a character in two
    text.resize(cut);
  }
  const wchar_t* strings[] = {text.c_str()};
  if (::ReportEventW(Handle(fDescriptor), pEntry.type, pEntry.category, pEntry.eventId, nullptr, 1,
                     static_cast<DWORD>(pEntry.rawData.size()), strings,
                     pEntry.rawData.empty() ? nullptr : const_cast<char*>(pEntry.rawData.data())) != 0)
    return TSendOutcome::soSent;
  const DWORD error = ::GetLastError();
  pError = Win32Text(error);
  return error == RPC_S_SERVER_UNAVAILABLE || error == RPC_S_CALL_FAILED ? TSendOutcome::soDisconnected
                                                                           : TSendOutcome::soFailed;
}

TDatagramReceiver::TDatagramReceiver(std::string pPath) : fPath(std::move(pPath)) {
  const std::wstring name = NewMailslotName();
  HANDLE slot = ::CreateMailslotW(name.c_str(), 0, 0, nullptr);
  if (slot == INVALID_HANDLE_VALUE)
    throw Win32Error<std::system_error>("A system log of its own (" + fPath + ")", ::GetLastError());
  fDescriptor = TDescriptor(reinterpret_cast<std::intptr_t>(slot));
  // The name goes into the file only once the mailslot is there to be found.
  const TUniqueHandle file(::CreateFileW(Wide(fPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  const std::string text = Utf8(name);
  DWORD written = 0;
  if (!file.Valid() || ::WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) == 0)
    throw Win32Error<std::system_error>("A system log of its own (" + fPath + ")", ::GetLastError());
}

TDatagramReceiver::~TDatagramReceiver() {
  ::DeleteFileW(Wide(fPath).c_str());
  fDescriptor.Reset();
}

std::optional<std::string> TDatagramReceiver::Receive(std::chrono::milliseconds pTimeout) {
  // The mailslot was made to answer at once; the wait polls it in short steps.
  const auto deadline = std::chrono::steady_clock::now() + pTimeout;
  for (;;) {
    DWORD next = 0;
    if (::GetMailslotInfo(Handle(fDescriptor), nullptr, &next, nullptr, nullptr) == 0) return std::nullopt;
    if (next != MAILSLOT_NO_MESSAGE) {
      std::string message(next, '\0');
      DWORD read = 0;
      if (::ReadFile(Handle(fDescriptor), message.data(), next, &read, nullptr) == 0) return std::nullopt;
      message.resize(read);
      return message;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    ::Sleep(5);
  }
}

}  // namespace qelvar::platform
