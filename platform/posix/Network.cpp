#include "platform/Network.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

namespace qelvar::platform {

std::string ResolveHostToIPv4(std::string_view pHost) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string host(pHost);
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return {};
  char text[INET_ADDRSTRLEN] = {};
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const bool formatted = ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr;
  ::freeaddrinfo(found);
  return formatted ? std::string(text) : std::string();
}

bool IsIPv6AddressText(const std::string& pText) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, pText.c_str(), &address) == 1;
}

namespace {

// Rows of /proc/net/tcp or tcp6: "sl local_address rem_address st ...", the local address as
// "HEXADDR:HEXPORT" and the state as two hexadecimal digits, whose numbering (1 established ..
// 8 close-wait ..) the kernel shares with the table above. False when the file cannot be read.
bool ReadProcTable(const char* pPath, std::vector<TTcpConnectionRow>& pRows) {
  std::ifstream table(pPath);
  if (!table) return false;
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state)) continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    try {
      pRows.push_back({std::stoi(local.substr(colon + 1), nullptr, 16), std::stoi(state, nullptr, 16)});
    } catch (const std::exception&) {
      continue;  // a line the kernel would never write
    }
  }
  return true;
}

}  // namespace

std::optional<std::vector<TTcpConnectionRow>> ReadTcpConnections() {
  std::vector<TTcpConnectionRow> rows;
  if (!ReadProcTable("/proc/net/tcp", rows)) return std::nullopt;
  ReadProcTable("/proc/net/tcp6", rows);  // absent when the machine has no IPv6
  return rows;
}

}  // namespace qelvar::platform
