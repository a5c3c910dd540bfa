#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/TcpClient.h"
#include "protocol/SpamAssassinProtocolBase.h"

namespace qelvar {

// One daemon of a list: a host name, an IPv4 address or an IPv6 address (without brackets),
// and its port.
struct TDaemonAddress {
  std::string Host;
  int Port = 0;

  // "host:port"; an IPv6 address in brackets ("[::1]:783") so that its last group is not taken
  // for the port.
  std::string Text() const;
  bool operator==(const TDaemonAddress&) const = default;
};

// Reads a list of daemons as an administrator writes it on a command line: items separated by
// commas, each a host name, an IPv4 address or an IPv6 address with an optional ":port". An
// IPv6 address takes a port only in brackets ("[::1]:7830"); without brackets the whole item is
// the address ("::1"). Blanks around an item are ignored; items without a port get
// `pDefaultPort`. The order is kept and nothing is resolved here.
// Throws std::invalid_argument naming the faulty item: an empty item, a blank inside an item,
// a port that is not a whole number from 1 to 65535, a bracket without its partner, or
// brackets around something that is not an IPv6 address.
std::vector<TDaemonAddress> ParseDaemonList(std::string_view pList, int pDefaultPort);

// The same daemons in a random order, different from run to run: clients that each take the
// first daemon that answers then spread their load over all of them.
std::vector<TDaemonAddress> RandomOrder(std::vector<TDaemonAddress> pDaemons);

// None of the daemons of a list could be reached, so nothing was sent to any of them. One of
// the transport family, so that every caller that handles "daemon not available" handles it;
// Kind() is that of the last attempt, the text gives every daemon's reason.
class ENoDaemonReachable : public ESpamAssassinTransportError {
 public:
  using ESpamAssassinTransportError::ESpamAssassinTransportError;
};

// A connection to the daemon that accepted it and that daemon's place in the list.
struct TDaemonConnection {
  platform::TTcpConnection Connection;
  std::size_t Index = 0;
};

// Connects to the daemons in the order given; the first that accepts a connection within
// `pTimeout` wins. A daemon that cannot be connected to (no address for its name, refused,
// no connection within the time-out, any other failure to connect) is skipped: nothing has
// been sent to it yet. Throws ENoDaemonReachable when none accepts (or the list is empty).
TDaemonConnection ConnectToFirstReachable(const std::vector<TDaemonAddress>& pDaemons,
                                          std::chrono::milliseconds pTimeout);

}  // namespace qelvar
