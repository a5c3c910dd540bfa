#include "platform/Network.h"

// Before the other Windows headers, which rely on its types.
#include "platform/win32/Win32.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <memory>

namespace qelvar::platform {
namespace {

struct AddrInfoDeleter {
  void operator()(ADDRINFOW* pInfo) const { ::FreeAddrInfoW(pInfo); }
};

// The table of one address family: TCP_TABLE_BASIC_ALL gives local port and state of every
// connection; the size is asked first and asked again when the table grew meanwhile.
bool ReadTable(ULONG pFamily, std::vector<TTcpConnectionRow>& pRows) {
  std::vector<unsigned char> buffer(16 * 1024);
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD result = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, pFamily, TCP_TABLE_BASIC_ALL, 0);
    if (result == ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(size + 4096);
      continue;
    }
    if (result != NO_ERROR) return false;
    // The ports are in network byte order in the low 16 bits; the states count as MIB_TCP_STATE
    // does (1 closed .. 5 established .. 8 close-wait), which is the numbering of the interface.
    if (pFamily == AF_INET) {
      const auto* table = reinterpret_cast<const MIB_TCPTABLE*>(buffer.data());
      for (DWORD index = 0; index < table->dwNumEntries; ++index)
        pRows.push_back({ntohs(static_cast<u_short>(table->table[index].dwLocalPort)),
                         static_cast<int>(table->table[index].dwState)});
    } else {
      const auto* table = reinterpret_cast<const MIB_TCP6TABLE*>(buffer.data());
      for (DWORD index = 0; index < table->dwNumEntries; ++index)
        pRows.push_back({ntohs(static_cast<u_short>(table->table[index].dwLocalPort)),
                         static_cast<int>(table->table[index].State)});
    }
    return true;
  }
  return false;
}

}  // namespace

std::string ResolveHostToIPv4(std::string_view pHost) {
  if (pHost.empty()) return {};
  StartWinsock();
  ADDRINFOW hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* found = nullptr;
  if (::GetAddrInfoW(Wide(pHost).c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return {};
  const std::unique_ptr<ADDRINFOW, AddrInfoDeleter> addresses(found);
  wchar_t text[INET_ADDRSTRLEN] = {};
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  if (::InetNtopW(AF_INET, &address->sin_addr, text, INET_ADDRSTRLEN) == nullptr) return {};
  return Utf8(text);
}

bool IsIPv6AddressText(const std::string& pText) {
  // Windows' parser would take a zone ("%eth0") as part of the address; the interface does not.
  if (pText.empty() || pText.find('%') != std::string::npos) return false;
  StartWinsock();
  IN6_ADDR address{};
  return ::InetPtonW(AF_INET6, Wide(pText).c_str(), &address) == 1;
}

std::optional<std::vector<TTcpConnectionRow>> ReadTcpConnections() {
  std::vector<TTcpConnectionRow> rows;
  if (!ReadTable(AF_INET, rows)) return std::nullopt;
  ReadTable(AF_INET6, rows);  // absent when the machine has no IPv6
  return rows;
}

}  // namespace qelvar::platform
