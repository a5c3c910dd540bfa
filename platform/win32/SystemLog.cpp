#include "platform/SystemLog.h"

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
// gets one message per write. Its name follows from the path in QELVAR_SYSLOG_SOCKET.
std::wstring MailslotName(const std::string& pPath) {
  std::wstring name = L"\\\\.\\mailslot\\qelvar\\";
  for (wchar_t c : Wide(pPath)) name += c == L':' || c == L'/' ? L'_' : c;
  return name;
}

}  // namespace

// With QELVAR_SYSLOG_SOCKET set, entries go as lines to the mailslot of that path instead of the
// event log: the event log takes entries under Wine but cannot be read back, so that is where a
// test reads them (TDatagramReceiver), and the same lines as on Linux.
TSystemLogSource TSystemLogSource::Open(const std::string& pSource, std::string& pError) {
  const std::string redirect = SystemLogSocketPath();
  if (!redirect.empty()) {
    // Overlapped, so that a write the reader has no room for can be given up at once.
    HANDLE slot = ::CreateFileW(MailslotName(redirect).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (slot == INVALID_HANDLE_VALUE) {
      pError = Win32Text(::GetLastError());
      return {};
    }
    return TSystemLogSource(TDescriptor(reinterpret_cast<std::intptr_t>(slot), TDescriptor::dkHandle));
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
  HANDLE slot = ::CreateMailslotW(MailslotName(fPath).c_str(), 0, 0, nullptr);
  if (slot == INVALID_HANDLE_VALUE)
    throw Win32Error<std::system_error>("A system log of its own (" + fPath + ")", ::GetLastError());
  fDescriptor = TDescriptor(reinterpret_cast<std::intptr_t>(slot));
}

TDatagramReceiver::~TDatagramReceiver() = default;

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
