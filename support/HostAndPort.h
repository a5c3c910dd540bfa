#pragma once

#include <string>
#include <string_view>

namespace qelvar {

// A host name, an IPv4 address or an IPv6 address (without brackets), and a port.
struct THostAndPort {
  std::string Host;
  int Port = 0;
};

// Reads one address as an administrator writes it: a host name or an IPv4 address with an
// optional ":port", or an IPv6 address, with a port only in brackets ("[::1]:7830"; without
// brackets the whole text is the address, "::1"). Without a port the result has pDefaultPort.
// Nothing is resolved. Throws std::invalid_argument naming the text and the fault: a blank or
// control character, a port that is not a whole number from 1 to 65535, a bracket without its
// partner, brackets around something that is not an IPv6 address, two colons without brackets.
THostAndPort ParseHostAndPort(std::string_view pItem, int pDefaultPort);

}  // namespace qelvar
