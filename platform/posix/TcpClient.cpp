/*
 * Gives blocking-style TCP and Unix-socket connections built on non-blocking descriptors and poll,
 * with every failure thrown as ETcpError of a chosen kind. TTcpConnection::Connect resolves a host
 * and tries its addresses in order, ConnectLocal connects to a socket path, and both wait for
 * writability and read SO_ERROR. Each send, receive and accept first tries the call, then on
 * EAGAIN waits through WaitFor and PollAny, which keep time with the program's Clock and resume
 * after signals. TTcpListener listens on a loopback address, chiefly for the port it is given.
 */
#include "platform/TcpClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "platform/Clock.h"
#include "platform/posix/PosixError.h"
#include "platform/posix/UniqueFd.h"

namespace qelvar::platform {
namespace {

// The one place where an errno becomes an error of the TCP family: its kind is chosen here,
// its text is the back end's common one.
[[noreturn]] void ThrowTcpError(const std::string& pContext, int pError) {
  // The same mapping as the socket layer's KindOfError, so both report an errno under the same
  // kind.
  TTcpErrorKind kind = TTcpErrorKind::tekOther;
  switch (pError) {
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EADDRNOTAVAIL:
      kind = TTcpErrorKind::tekRefused;
      break;
    case ETIMEDOUT:
      kind = TTcpErrorKind::tekConnectTimeout;
      break;
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
      kind = TTcpErrorKind::tekReset;
      break;
    default:
      break;
  }
  throw ETcpError(kind, pContext + ": " + ErrnoText(pError));
}

// Waits until one of `pEntries` is ready. Returns its place, or std::nullopt when the time-out
// passed first. Interruptions by signals resume with the time that is left; a wait longer than
// poll can take in one call is made in several.
std::optional<std::size_t> PollAny(std::vector<pollfd>& pEntries, TTimeout pTimeout, const std::string& pContext) {
  // One hour, so a very long time-out is split into waits that fit poll's int milliseconds.
  constexpr std::uint64_t kLongestPoll = 3600u * 1000u;
  // Zero or a negative time-out waits without limit: poll gets -1.
  const bool unlimited = pTimeout.count() <= 0;
  const std::uint64_t deadline = Clock().TickCount() + static_cast<std::uint64_t>(unlimited ? 0 : pTimeout.count());
  for (;;) {
    int wait = -1;
    bool capped = false;  // the wait is shorter than the time that is left
    if (!unlimited) {
      const std::uint64_t now = Clock().TickCount();
      const std::uint64_t left = now >= deadline ? 0 : deadline - now;
      // Example: a two-hour time-out first polls for 3600000 ms with capped set; when that passes,
      // the loop polls for the hour that is left, and only that uncapped wait ends in
      // std::nullopt.
      capped = left > kLongestPoll;
      wait = static_cast<int>(std::min(left, kLongestPoll));
    }
    const int ready = ::poll(pEntries.data(), static_cast<nfds_t>(pEntries.size()), wait);
    if (ready > 0) {
      // Returns the first entry with any event, an error or hang-up included, so the caller's next
      // call reports such a failure.
      for (std::size_t i = 0; i < pEntries.size(); ++i)
        if (pEntries[i].revents != 0) return i;
    }
    // Once a whole wait has passed the time is up, whatever the program's clock says (a test's
    // clock may stand still).
    if (ready == 0 && !capped) return std::nullopt;
    // An interrupted poll goes round again and recomputes the time left from the deadline.
    if (ready < 0 && errno != EINTR) ThrowTcpError(pContext, errno);
  }
}

// Waits for `pEvents` on `pSocket`. Returns false when the time-out passed first.
bool WaitFor(int pSocket, short pEvents, TTimeout pTimeout, const std::string& pContext) {
  std::vector<pollfd> entry{pollfd{pSocket, pEvents, 0}};
  return PollAny(entry, pTimeout, pContext).has_value();
}

// "host:port", an IPv6 address in brackets so that its last group is not taken for the port.
std::string Endpoint(std::string_view pHost, int pPort) {
  // Example: host "::1" and port 80 give "[::1]:80"; "example.com" and 80 give "example.com:80".
  const std::string host = pHost.find(':') != std::string_view::npos ? "[" + std::string(pHost) + "]" : std::string(pHost);
  return host + ":" + std::to_string(pPort);
}

struct AddrInfoDeleter {
  void operator()(addrinfo* pInfo) const { ::freeaddrinfo(pInfo); }
};

}  // namespace

// Sets linger to zero time before closing, so the close resets the connection and drops unsent
// data; a closed connection is left alone.
void TTcpConnection::Abort() {
  if (!fSocket.Valid()) return;
  linger hard{1, 0};
  ::setsockopt(Fd(fSocket), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  Close();
}

// Tries each resolved address in order and returns the first that connects; each address gets the
// whole pTimeout for its own wait, so several slow addresses can take several time-outs in all.
TTcpConnection TTcpConnection::Connect(std::string_view pHost, int pPort, TTimeout pTimeout) {
  const std::string where = Endpoint(pHost, pPort);
  // A port from a settings file is outside input like the host: a bad one is an address that
  // cannot be reached, reported in the family every caller already handles.
  if (pPort <= 0 || pPort > 65535)
    throw ETcpError(TTcpErrorKind::tekUnresolved, "Cannot connect to " + where + ": the port is not one of 1..65535");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string host(pHost);
  const int resolved = ::getaddrinfo(host.c_str(), std::to_string(pPort).c_str(), &hints, &found);
  if (resolved != 0) {
    // getaddrinfo's result is released on this path as well.
    std::unique_ptr<addrinfo, AddrInfoDeleter> guard(found);
    if (resolved == EAI_SYSTEM) ThrowTcpError("Cannot resolve " + where, errno);
    throw ETcpError(TTcpErrorKind::tekUnresolved, "Cannot resolve " + where + ": " + ::gai_strerror(resolved));
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> addresses(found);

  std::string lastContext = "Cannot connect to " + where;
  int lastError = ECONNREFUSED;
  bool timedOut = false;
  for (const addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
    TUniqueFd socket(::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                              address->ai_protocol));
    // Failing to create a socket ends the attempt at once rather than trying the next address.
    if (!socket.Valid()) ThrowTcpError("Cannot create a socket for " + where, errno);
    if (::connect(socket.Get(), address->ai_addr, address->ai_addrlen) == 0)
      return TTcpConnection(ToDescriptor(std::move(socket)));
    // An immediate failure such as a refusal is remembered and the next address is tried.
    if (errno != EINPROGRESS && errno != EINTR) {
      lastError = errno;
      continue;
    }
    // The socket closes when TUniqueFd leaves scope on continue, before the next address is tried.
    if (!WaitFor(socket.Get(), POLLOUT, pTimeout, lastContext)) {
      timedOut = true;
      continue;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error == 0) return TTcpConnection(ToDescriptor(std::move(socket)));
    lastError = error;
  }
  // A time-out on any address is reported in preference to the last error; with no addresses at
  // all the error stays ECONNREFUSED.
  if (timedOut)
    throw ETcpError(TTcpErrorKind::tekConnectTimeout,
                    lastContext + ": no connection within " + std::to_string(pTimeout.count()) + " ms");
  ThrowTcpError(lastContext, lastError);
}

TTcpConnection TTcpConnection::ConnectLocal(const std::string& pPath, TTimeout pTimeout) {
  const std::string context = "Cannot connect to " + pPath;
  sockaddr_un address{};
  // Same rule as a socket address: not empty and short enough to keep sun_path's terminating zero.
  if (pPath.empty() || pPath.size() >= sizeof address.sun_path)
    throw ETcpError(TTcpErrorKind::tekUnresolved, context + ": not a usable socket path");
  address.sun_family = AF_UNIX;
  pPath.copy(address.sun_path, pPath.size());
  TUniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.Valid()) ThrowTcpError("Cannot create a socket for " + pPath, errno);
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return TTcpConnection(ToDescriptor(std::move(socket)));
  // A missing socket file means nobody listens, like a closed port.
  if (errno == ENOENT) ThrowTcpError(context, ECONNREFUSED);
  // EAGAIN is a full listen queue on a Unix socket; the connection completes once there is room,
  // as with EINPROGRESS.
  if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) ThrowTcpError(context, errno);
  if (!WaitFor(socket.Get(), POLLOUT, pTimeout, context))
    throw ETcpError(TTcpErrorKind::tekConnectTimeout, context + ": no connection within " + std::to_string(pTimeout.count()) + " ms");
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) ThrowTcpError(context, error);
  return TTcpConnection(ToDescriptor(std::move(socket)));
}

// The time-out applies to each SendSome call, so it limits how long the peer may take no data at
// all, not the whole transfer.
void TTcpConnection::SendAll(std::string_view pBytes, TTimeout pTimeout) {
  std::size_t sent = 0;
  while (sent < pBytes.size()) {
    const std::size_t written = SendSome(pBytes.substr(sent), pTimeout);
    if (written == 0)
      throw ETcpError(TTcpErrorKind::tekSendTimeout,
                      "Cannot send: the peer took no data within " + std::to_string(pTimeout.count()) + " ms");
    sent += written;
  }
}

// Returns after the first write that takes any bytes, possibly fewer than asked; returns 0 for
// empty input or when the time-out passes with nothing taken.
std::size_t TTcpConnection::SendSome(std::string_view pBytes, TTimeout pTimeout) {
  if (!fSocket.Valid()) throw ETcpError(TTcpErrorKind::tekOther, "Cannot send: the connection is closed");
  if (pBytes.empty()) return 0;
  const bool unlimited = pTimeout.count() <= 0;
  // One deadline covers all retries in this call, so repeated would-block waits never add up past
  // pTimeout.
  const std::uint64_t deadline = Clock().TickCount() + static_cast<std::uint64_t>(unlimited ? 0 : pTimeout.count());
  for (;;) {
    // MSG_NOSIGNAL: a peer that has gone must give EPIPE, never kill the service with SIGPIPE.
    const ssize_t written = ::send(Fd(fSocket), pBytes.data(), pBytes.size(), MSG_NOSIGNAL);
    if (written > 0) return static_cast<std::size_t>(written);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ThrowTcpError("Cannot send", errno);
    TTimeout left = pTimeout;
    if (!unlimited) {
      const std::uint64_t now = Clock().TickCount();
      if (now >= deadline) return 0;
      left = TTimeout(deadline - now);
    }
    if (!WaitFor(Fd(fSocket), POLLOUT, left, "Cannot send")) return 0;
  }
}

void TTcpConnection::ShutdownSend() {
  if (!fSocket.Valid()) throw ETcpError(TTcpErrorKind::tekOther, "Cannot shut down: the connection is closed");
  // Only the sending direction closes; the peer sees the end of data and reading stays possible.
  if (::shutdown(Fd(fSocket), SHUT_WR) != 0) ThrowTcpError("Cannot shut down the sending direction", errno);
}

// Returns 0 when the peer has closed its side; each would-block wait gets the full pTimeout again,
// and a negative or zero time-out waits without limit.
std::size_t TTcpConnection::Receive(char* pBuffer, std::size_t pSize, TTimeout pTimeout) {
  if (!fSocket.Valid()) throw ETcpError(TTcpErrorKind::tekOther, "Cannot read: the connection is closed");
  for (;;) {
    const ssize_t received = ::recv(Fd(fSocket), pBuffer, pSize, 0);
    if (received >= 0) return static_cast<std::size_t>(received);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ThrowTcpError("Cannot read", errno);
    if (!WaitFor(Fd(fSocket), POLLIN, pTimeout, "Cannot read"))
      throw ETcpError(TTcpErrorKind::tekReadTimeout,
                      "Read time-out: no data within " + std::to_string(pTimeout.count()) + " ms");
  }
}

// Returns the place of the first connection with data, a hang-up or an error, or std::nullopt on
// time-out; a null or closed connection throws before any wait.
std::optional<std::size_t> TTcpConnection::WaitReadable(const std::vector<const TTcpConnection*>& pConnections,
                                                         TTimeout pTimeout) {
  std::vector<pollfd> entries;
  entries.reserve(pConnections.size());
  for (const TTcpConnection* connection : pConnections) {
    if (connection == nullptr || !connection->fSocket.Valid())
      throw ETcpError(TTcpErrorKind::tekOther, "Cannot wait for an answer: the connection is closed");
    entries.push_back({Fd(connection->fSocket), POLLIN, 0});
  }
  return PollAny(entries, pTimeout, "Cannot wait for an answer");
}

std::string TTcpConnection::ReadSome(TTimeout pTimeout, std::size_t pMaxBytes) {
  // A buffer of at least one byte keeps Receive's 0 meaning a closed peer, not an empty buffer.
  std::string chunk(pMaxBytes == 0 ? 1 : pMaxBytes, '\0');
  chunk.resize(Receive(chunk.data(), chunk.size(), pTimeout));
  return chunk;
}

// Reads 64 KiB at a time until the peer closes; pPerReadTimeout limits each read, not the whole
// reading.
std::string TTcpConnection::ReadUntilClosed(TTimeout pPerReadTimeout, std::size_t pMaxBytes) {
  std::string all;
  char buffer[64 * 1024];
  for (;;) {
    const std::size_t received = Receive(buffer, sizeof buffer, pPerReadTimeout);
    if (received == 0) return all;
    // Written as a subtraction so the sum cannot overflow: with pMaxBytes 100 and 90 bytes kept,
    // 20 more exceed the 10 left and throw, while exactly 100 in all is accepted.
    if (received > pMaxBytes - all.size())
      throw ETcpError(TTcpErrorKind::tekTooLarge,
                      "The peer sent more than " + std::to_string(pMaxBytes) + " bytes; the answer was dropped");
    all.append(buffer, received);
  }
}

TTcpListener TTcpListener::ListenLoopback(int pPort, int pBacklog, TIpFamily pFamily) {
  // Port 0 is allowed and lets the kernel pick a free port.
  if (pPort < 0 || pPort > 65535) throw std::invalid_argument("TCP port out of range: " + std::to_string(pPort));
  const bool v6 = pFamily == TIpFamily::ifIPv6;
  const std::string where = std::string(v6 ? "[::1]:" : "127.0.0.1:") + std::to_string(pPort);
  TUniqueFd socket(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.Valid()) ThrowTcpError("Cannot create a listening socket for " + where, errno);
  const int yes = 1;
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_storage address{};
  socklen_t length = 0;
  if (v6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    in6.sin6_port = htons(static_cast<std::uint16_t>(pPort));
    length = sizeof in6;
  } else {
    auto& in4 = reinterpret_cast<sockaddr_in&>(address);
    in4.sin_family = AF_INET;
    in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in4.sin_port = htons(static_cast<std::uint16_t>(pPort));
    length = sizeof in4;
  }
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
    ThrowTcpError("Cannot bind " + where, errno);
  if (::listen(socket.Get(), pBacklog < 0 ? 0 : pBacklog) != 0) ThrowTcpError("Cannot listen", errno);
  // Reuses the address and its length to read back the bound port, which differs from pPort only
  // when pPort was 0.
  if (::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    ThrowTcpError("Cannot read the listening port", errno);
  TTcpListener listener;
  listener.fSocket = ToDescriptor(std::move(socket));
  listener.fPort = ntohs(v6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                            : reinterpret_cast<const sockaddr_in&>(address).sin_port);
  return listener;
}

TTcpConnection TTcpListener::Accept(TTimeout pTimeout) {
  if (!fSocket.Valid()) throw ETcpError(TTcpErrorKind::tekOther, "Cannot accept: the listener is closed");
  for (;;) {
    // The peer's address is not asked for; the accepted socket is non-blocking like every socket
    // here.
    TUniqueFd accepted(::accept4(Fd(fSocket), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (accepted.Valid()) return TTcpConnection(ToDescriptor(std::move(accepted)));
    // A connection that the peer aborted before it was accepted is skipped, and the next one is
    // taken.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ThrowTcpError("Cannot accept", errno);
    // A time-out is reported as tekReadTimeout, like a read that got nothing.
    if (!WaitFor(Fd(fSocket), POLLIN, pTimeout, "Cannot accept"))
      throw ETcpError(TTcpErrorKind::tekReadTimeout,
                      "No connection within " + std::to_string(pTimeout.count()) + " ms");
  }
}

// The listener is a temporary closed at the end of this statement, so only the kernel's chosen
// port number remains.
int FindFreeLoopbackPort() { return TTcpListener::ListenLoopback(0).Port(); }

}  // namespace qelvar::platform
