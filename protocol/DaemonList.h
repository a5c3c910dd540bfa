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

// The daemon whose answer is to be read: its connection (the request sent, our sending
// direction ended), its place in the list, and the first bytes of its answer when they have
// been read already.
struct TDaemonConnection {
  platform::TTcpConnection Connection;
  std::size_t Index = 0;
  std::string Begun;
};

// The time limits of a delivery. A time-out of zero or less waits without limit, except
// FirstAnswer, where it means "never pass a daemon over".
struct TListTimeouts {
  std::chrono::milliseconds Connect{0};      // for each daemon to accept the connection
  std::chrono::milliseconds Read{0};         // for each wait to send and for each read
  std::chrono::milliseconds FirstAnswer{0};  // for a daemon to begin its answer (see below)
};

// Sends `pRequest` to the daemons of the list, in the order given, and returns the daemon whose
// answer is to be read. A daemon that cannot be connected to (no address for its name,
// refused, no connection within Connect, any other failure to connect) is skipped: nothing
// has been sent to it. Throws ENoDaemonReachable when none accepts (or the list is empty).
//
// A request that is not `pRepeatable`, or FirstAnswer off: the first daemon that accepts gets
// it and no other, whatever happens next; it is returned once the request is sent.
//
// A repeatable request with FirstAnswer: a daemon that has not begun its answer within
// FirstAnswer of accepting the connection (a stopped daemon whose system still accepts
// connections, or one that is merely slow) is passed over: the next daemon that accepts gets
// the request as well. One passed over after it took the whole request is still listened to:
// the first daemon whose answer begins is returned (with those bytes in Begun), and the other
// connections are closed. One passed over before it took the whole request is dropped. When no
// further daemon accepts, those asked are waited for within Read: the last daemon is never
// passed over. A daemon that fails while another asked may still answer is dropped, and so is
// one that closes the connection without a word (unless `pSilenceIsAnAnswer`): its answer never
// began (some systems' readers see a reset as such a close). The failure or silence of the only
// daemon still waited for is the answer: a new daemon is asked only when the first-answer limit
// passes.
//
// Failures after a connection was made throw ESpamAssassinTransportError (ETcpError) whose text
// begins with "daemon at host:port: "; a time-out after several daemons were asked names them
// all.
TDaemonConnection DeliverToList(const std::vector<TDaemonAddress>& pDaemons, std::string_view pRequest, bool pRepeatable,
                                bool pSilenceIsAnAnswer, const TListTimeouts& pTimeouts);

}  // namespace qelvar
