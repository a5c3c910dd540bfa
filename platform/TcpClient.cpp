#include "platform/TcpClient.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/Clock.h"
#include "platform/StreamSockets.h"

// The TCP client over the socket layer of platform/StreamSockets.h: what differs between the
// systems is there, the logic (the addresses tried in turn, the deadlines, the reads until the
// peer closes) is here once.
namespace qelvar::platform {
namespace {

// The one place where a system's error code becomes an error of the TCP family: its kind and
// text come from the socket layer.
[[noreturn]] void ThrowTcpError(const std::string& pContext, int pError) {
  throw ETcpError(sockets::KindOfError(pError), pContext + ": " + sockets::ErrorText(pError));
}

std::string Milliseconds(TTimeout pTimeout) { return std::to_string(pTimeout.count()) + " ms"; }

// A wait of pTimeout from now, as the program's clock counts: without limit for a time-out of
// zero or less.
class TDeadline {
 public:
  explicit TDeadline(TTimeout pTimeout)
      : fUnlimited(pTimeout.count() <= 0),
        fAt(Clock().TickCount() + static_cast<std::uint64_t>(fUnlimited ? 0 : pTimeout.count())) {}
  bool Unlimited() const { return fUnlimited; }
  // What is left of the wait (0 once it has passed); only for a limited one.
  std::uint64_t Left() const {
    const std::uint64_t now = Clock().TickCount();
    return now >= fAt ? 0 : fAt - now;
  }

 private:
  bool fUnlimited;
  std::uint64_t fAt;
};

// Waits until one of `pItems` is ready. Returns its place, or std::nullopt when the time-out
// passed first. Interruptions by signals resume with the time that is left; a wait longer than
// one poll can take is made in several.
std::optional<std::size_t> PollAny(std::vector<sockets::TPollItem>& pItems, TTimeout pTimeout,
                                   const std::string& pContext) {
  constexpr std::uint64_t kLongestPoll = 3600u * 1000u;
  const TDeadline deadline(pTimeout);
  for (;;) {
    int wait = -1;
    bool capped = false;  // the wait is shorter than the time that is left
    if (!deadline.Unlimited()) {
      const std::uint64_t left = deadline.Left();
      capped = left > kLongestPoll;
      wait = static_cast<int>(std::min(left, kLongestPoll));
    }
    const long ready = sockets::Poll(pItems, wait);
    if (ready == sockets::cFailed) ThrowTcpError(pContext, sockets::LastError());
    for (std::size_t i = 0; ready > 0 && i < pItems.size(); ++i)
      if (pItems[i].readable || pItems[i].writable) return i;
    // Once a whole wait has passed the time is up, whatever the program's clock says (a test's
    // clock may stand still).
    if (ready == 0 && !capped) return std::nullopt;
  }
}

// Waits until `pSocket` can be read (or written, with pWrite). False when the time-out passed first.
bool WaitFor(const TDescriptor& pSocket, bool pWrite, TTimeout pTimeout, const std::string& pContext) {
  std::vector<sockets::TPollItem> item{{&pSocket, !pWrite, pWrite}};
  return PollAny(item, pTimeout, pContext).has_value();
}

[[noreturn]] void ThrowConnectTimeout(const std::string& pContext, TTimeout pTimeout) {
  throw ETcpError(TTcpErrorKind::tekConnectTimeout, pContext + ": no connection within " + Milliseconds(pTimeout));
}

// How an attempt on one address came out.
struct TAttempt {
  TDescriptor socket;   // valid: connected
  bool timedOut = false;
  int error = 0;        // the system's code of a refusal
};

// Connects to one address within pTimeout. A socket that cannot be made at all is an error at
// once (pCreateContext); what the address does is told in the result.
TAttempt ConnectTo(const sockets::TAddress& pAddress, TTimeout pTimeout, const std::string& pCreateContext,
                   const std::string& pContext) {
  TAttempt attempt;
  TDescriptor socket = sockets::Open(pAddress);
  if (!socket.Valid()) ThrowTcpError(pCreateContext, sockets::LastError());
  const long started = sockets::Connect(socket, pAddress);
  if (started == sockets::cFailed) {
    attempt.error = sockets::LastError();
    return attempt;
  }
  if (started == sockets::cWouldBlock) {
    if (!WaitFor(socket, true, pTimeout, pContext)) {
      attempt.timedOut = true;
      return attempt;
    }
    attempt.error = sockets::ConnectResult(socket);
    if (attempt.error != 0) return attempt;
  }
  attempt.socket = std::move(socket);
  return attempt;
}

}  // namespace

std::string FormatHostAndPort(std::string_view pHost, int pPort) {
  const std::string host = pHost.find(':') != std::string_view::npos ? "[" + std::string(pHost) + "]" : std::string(pHost);
  return host + ":" + std::to_string(pPort);
}

void TTcpConnection::Abort() {
  if (!fSocket.Valid()) return;
  sockets::SetResetOnClose(fSocket);
  Close();
}

TTcpConnection TTcpConnection::Connect(std::string_view pHost, int pPort, TTimeout pTimeout) {
  const std::string where = FormatHostAndPort(pHost, pPort);
  // A port from a settings file is outside input like the host: a bad one is an address that
  // cannot be reached, reported in the family every caller already handles.
  if (pPort <= 0 || pPort > 65535)
    throw ETcpError(TTcpErrorKind::tekUnresolved, "Cannot connect to " + where + ": the port is not one of 1..65535");
  const sockets::TResolved resolved = sockets::Resolve(pHost, pPort);
  if (!resolved.unresolved.empty())
    throw ETcpError(TTcpErrorKind::tekUnresolved, "Cannot resolve " + where + ": " + resolved.unresolved);
  if (resolved.error != 0) ThrowTcpError("Cannot resolve " + where, resolved.error);

  // Each address in turn: the first that takes the connection is the one. The failure told is
  // a time-out when any address let the time pass, else the last refusal.
  const std::string context = "Cannot connect to " + where;
  int lastError = sockets::RefusedError();
  bool timedOut = false;
  for (const sockets::TAddress& address : resolved.addresses) {
    TAttempt attempt = ConnectTo(address, pTimeout, "Cannot create a socket for " + where, context);
    if (attempt.socket.Valid()) return TTcpConnection(std::move(attempt.socket));
    if (attempt.timedOut) timedOut = true;
    else lastError = attempt.error;
  }
  if (timedOut) ThrowConnectTimeout(context, pTimeout);
  ThrowTcpError(context, lastError);
}

TTcpConnection TTcpConnection::ConnectLocal(const std::string& pPath, TTimeout pTimeout) {
  const std::string context = "Cannot connect to " + pPath;
  if (!sockets::HasLocalSockets())
    throw ETcpError(TTcpErrorKind::tekOther, context + ": local sockets are not supported on this system");
  const std::optional<sockets::TAddress> address = sockets::LocalAddress(pPath);
  if (!address) throw ETcpError(TTcpErrorKind::tekUnresolved, context + ": not a usable socket path");
  TAttempt attempt = ConnectTo(*address, pTimeout, "Cannot create a socket for " + pPath, context);
  if (attempt.timedOut) ThrowConnectTimeout(context, pTimeout);
  if (!attempt.socket.Valid()) ThrowTcpError(context, attempt.error);
  return TTcpConnection(std::move(attempt.socket));
}

void TTcpConnection::SendAll(std::string_view pBytes, TTimeout pTimeout) {
  std::size_t sent = 0;
  while (sent < pBytes.size()) {
    const std::size_t written = SendSome(pBytes.substr(sent), pTimeout);
    if (written == 0)
      throw ETcpError(TTcpErrorKind::tekSendTimeout, "Cannot send: the peer took no data within " + Milliseconds(pTimeout));
    sent += written;
  }
}

std::size_t TTcpConnection::SendSome(std::string_view pBytes, TTimeout pTimeout) {
  if (!fSocket.Valid()) throw ETcpError(TTcpErrorKind::tekOther, "Cannot send: the connection is closed");
  if (pBytes.empty()) return 0;
  const TDeadline deadline(pTimeout);
  for (;;) {
    const long written = sockets::Send(fSocket, pBytes.data(), pBytes.size());
    if (written > 0) return static_cast<std::size_t>(written);
    if (written == sockets::cFailed) ThrowTcpError("Cannot send", sockets::LastError());
    TTimeout left = pTimeout;
    if (!deadline.Unlimited()) {
      const std::uint64_t rest = deadline.Left();
      if (rest == 0) return 0;
      left = TTimeout(rest);
    }
    if (!WaitFor(fSocket, true, left, "Cannot send")) return 0;
  }
}

void TTcpConnection::ShutdownSend() {
  if (!fSocket.Valid()) throw ETcpError(TTcpErrorKind::tekOther, "Cannot shut down: the connection is closed");
  if (!sockets::ShutdownSend(fSocket)) ThrowTcpError("Cannot shut down the sending direction", sockets::LastError());
}

std::size_t TTcpConnection::Receive(char* pBuffer, std::size_t pSize, TTimeout pTimeout) {
  if (!fSocket.Valid()) throw ETcpError(TTcpErrorKind::tekOther, "Cannot read: the connection is closed");
  for (;;) {
    const long received = sockets::Receive(fSocket, pBuffer, pSize);
    if (received >= 0) return static_cast<std::size_t>(received);
    if (received == sockets::cFailed) ThrowTcpError("Cannot read", sockets::LastError());
    if (!WaitFor(fSocket, false, pTimeout, "Cannot read"))
      throw ETcpError(TTcpErrorKind::tekReadTimeout, "Read time-out: no data within " + Milliseconds(pTimeout));
  }
}

std::optional<std::size_t> TTcpConnection::WaitReadable(const std::vector<const TTcpConnection*>& pConnections,
                                                         TTimeout pTimeout) {
  std::vector<sockets::TPollItem> items;
  items.reserve(pConnections.size());
  for (const TTcpConnection* connection : pConnections) {
    if (connection == nullptr || !connection->fSocket.Valid())
      throw ETcpError(TTcpErrorKind::tekOther, "Cannot wait for an answer: the connection is closed");
    items.push_back({&connection->fSocket, true, false});
  }
  return PollAny(items, pTimeout, "Cannot wait for an answer");
}

std::string TTcpConnection::ReadSome(TTimeout pTimeout, std::size_t pMaxBytes) {
  std::string chunk(pMaxBytes == 0 ? 1 : pMaxBytes, '\0');
  chunk.resize(Receive(chunk.data(), chunk.size(), pTimeout));
  return chunk;
}

std::string TTcpConnection::ReadUntilClosed(TTimeout pPerReadTimeout, std::size_t pMaxBytes) {
  std::string all;
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    const std::size_t received = Receive(buffer.data(), buffer.size(), pPerReadTimeout);
    if (received == 0) return all;
    if (received > pMaxBytes - all.size())
      throw ETcpError(TTcpErrorKind::tekTooLarge,
                      "The peer sent more than " + std::to_string(pMaxBytes) + " bytes; the answer was dropped");
    all.append(buffer.data(), received);
  }
}

TTcpListener TTcpListener::ListenLoopback(int pPort, int pBacklog, TIpFamily pFamily) {
  if (pPort < 0 || pPort > 65535) throw std::invalid_argument("TCP port out of range: " + std::to_string(pPort));
  const bool v6 = pFamily == TIpFamily::ifIPv6;
  const std::string where = FormatHostAndPort(v6 ? "::1" : "127.0.0.1", pPort);
  sockets::TListening listening =
      sockets::Listen(*ParseIpAddress(v6 ? "::1" : "127.0.0.1"), pPort, std::max(pBacklog, 0));
  if (!listening.socket.Valid()) {
    const std::string step = listening.failedStep;
    const std::string context = step == "socket" ? "Cannot create a listening socket for " + where
                                : step == "bind" ? "Cannot bind " + where
                                : step == "listen" ? "Cannot listen"
                                                   : "Cannot read the listening port";
    ThrowTcpError(context, listening.error);
  }
  TTcpListener listener;
  listener.fSocket = std::move(listening.socket);
  listener.fPort = listening.port;
  return listener;
}

TTcpConnection TTcpListener::Accept(TTimeout pTimeout) {
  if (!fSocket.Valid()) throw ETcpError(TTcpErrorKind::tekOther, "Cannot accept: the listener is closed");
  for (;;) {
    sockets::TEndpoint peer, local;
    TDescriptor accepted = sockets::Accept(fSocket, peer, local);
    if (accepted.Valid()) return TTcpConnection(std::move(accepted));
    const int error = sockets::LastError();
    if (!sockets::IsWouldBlock(error)) ThrowTcpError("Cannot accept", error);
    if (!WaitFor(fSocket, false, pTimeout, "Cannot accept"))
      throw ETcpError(TTcpErrorKind::tekReadTimeout, "No connection within " + Milliseconds(pTimeout));
  }
}

int FindFreeLoopbackPort() { return TTcpListener::ListenLoopback(0).Port(); }

}  // namespace qelvar::platform
