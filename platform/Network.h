#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelvar::platform {

// Name lookups and the machine's table of TCP connections. Safe for concurrent use by
// multiple threads.

// The first IPv4 address of pHost in dotted form ("192.0.2.7"); empty when the name cannot be
// resolved (no resolver, no network, no such name). Waits as long as the system's resolver.
std::string ResolveHostToIPv4(std::string_view pHost);

// Whether pText is an IPv6 address in one of its standard textual forms (full, compressed
// with "::", or with an IPv4 tail), without a zone suffix.
bool IsIPv6AddressText(const std::string& pText);

// One TCP connection of the machine, IPv4 or IPv6.
struct TTcpConnectionRow {
  int localPort = 0;
  int state = 0;  // the numbering below
};
// The state of a connection whose peer has closed its side while we have not: for a daemon's
// port, a client that sent its whole request and waits for the answer.
inline constexpr int cTcpStateCloseWait = 8;

// Every TCP connection of the machine; std::nullopt when the table cannot be read.
std::optional<std::vector<TTcpConnectionRow>> ReadTcpConnections();

}  // namespace qelvar::platform
