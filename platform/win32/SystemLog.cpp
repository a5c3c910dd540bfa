#include "platform/SystemLog.h"

#include <system_error>

#include "platform/Environment.h"
#include "platform/win32/Win32.h"

namespace qelvar::platform {
namespace {

// The event log takes at most 31839 characters in one string of an entry.
constexpr std::size_t cMaxEntryCharacters = 31839;

}  // namespace

std::string SystemLogSocketPath() { return GetEnvironmentVariable("QELVAR_SYSLOG_SOCKET").value_or(""); }

TSystemLogSource TSystemLogSource::Open(const std::string& pSource, std::string& pError) {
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

// Windows has no datagram socket of the system log: its event log is read with the event
// viewer. Tests that read the log back through a socket do so on Linux only.
TDatagramReceiver::TDatagramReceiver(std::string pPath) : fPath(std::move(pPath)) {
  throw std::system_error(std::make_error_code(std::errc::function_not_supported),
                          "A system log socket of its own (" + fPath + ")");
}

TDatagramReceiver::~TDatagramReceiver() = default;

std::optional<std::string> TDatagramReceiver::Receive(std::chrono::milliseconds /*pTimeout*/) { return std::nullopt; }

}  // namespace qelvar::platform
