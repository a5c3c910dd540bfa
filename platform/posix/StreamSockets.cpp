/*
 * Wraps the POSIX socket calls behind the platform's socket layer for non-blocking callers:
 * descriptors are opened non-blocking and close-on-exec, and calls report cWouldBlock, cFailed or
 * cInterrupted, leaving errno in place for LastError, KindOfError and ErrorText. Addresses travel
 * in two forms: TAddress carries a raw sockaddr copied from getaddrinfo or built for a local path,
 * while TIpAddress keeps 16 bytes with IPv4 in mapped form, converted by ToSockaddr and
 * FromSockaddr. A caller opens a socket, calls Connect, waits with Poll for writability, then
 * reads the outcome with ConnectResult; listeners come from Listen and hand out connections
 * through Accept.
 */
#include "platform/StreamSockets.h"

#include "platform/RequestListener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/posix/PosixError.h"
#include "platform/posix/UniqueFd.h"

namespace qelvar::platform::sockets {
namespace {

// Zeroes the storage first so unused fields stay 0, then picks the family from the address;
// returns the length bind needs, that of sockaddr_in or sockaddr_in6.
socklen_t ToSockaddr(const TIpAddress& pAddress, int pPort, sockaddr_storage& pStorage) {
  std::memset(&pStorage, 0, sizeof pStorage);
  if (pAddress.IsV4()) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(pStorage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(pPort));
    // An IPv4 address sits in the last four of the 16 bytes, so only those are copied.
    std::memcpy(&v4.sin_addr, pAddress.bytes.data() + 12, 4);
    return sizeof v4;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(pStorage);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<std::uint16_t>(pPort));
  std::memcpy(&v6.sin6_addr, pAddress.bytes.data(), 16);
  return sizeof v6;
}

TEndpoint FromSockaddr(const sockaddr_storage& pStorage) {
  TEndpoint endpoint;
  if (pStorage.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(pStorage);
    endpoint.address.bytes[10] = endpoint.address.bytes[11] = 0xFF;
    std::memcpy(endpoint.address.bytes.data() + 12, &v4.sin_addr, 4);
    endpoint.port = ntohs(v4.sin_port);
  } else if (pStorage.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(pStorage);
    std::memcpy(endpoint.address.bytes.data(), &v6.sin6_addr, 16);
    endpoint.port = ntohs(v6.sin6_port);
  }
  return endpoint;
}

// Valid because every TAddress built here holds a whole sockaddr's bytes, from Resolve or
// LocalAddress.
const sockaddr* Sockaddr(const TAddress& pAddress) { return reinterpret_cast<const sockaddr*>(pAddress.bytes.data()); }

struct AddrInfoDeleter {
  void operator()(addrinfo* pInfo) const { ::freeaddrinfo(pInfo); }
};

// A failed step of Listen, with errno kept past the closing of the socket.
TListening Failed(const char* pStep) {
  TListening result;
  result.failedStep = pStep;
  result.error = errno;
  return result;
}

}  // namespace

// Read right after the failing call, before anything else can change errno.
int LastError() { return errno; }

// Maps unreachable networks and hosts and an unusable local address to refused, like a closed
// port; any unlisted code is tekOther.
TTcpErrorKind KindOfError(int pError) {
  switch (pError) {
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EADDRNOTAVAIL:
      return TTcpErrorKind::tekRefused;
    case ETIMEDOUT:
      return TTcpErrorKind::tekConnectTimeout;
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
      return TTcpErrorKind::tekReset;
    default:
      return TTcpErrorKind::tekOther;
  }
}

std::string ErrorText(int pError) { return ErrnoText(pError); }

int RefusedError() { return ECONNREFUSED; }

// The port goes in as the service string, so each returned sockaddr already carries it.
TResolved Resolve(std::string_view pHost, int pPort) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string host(pHost);
  const int resolved = ::getaddrinfo(host.c_str(), std::to_string(pPort).c_str(), &hints, &found);
  // Owns the list from here on, whatever getaddrinfo returned.
  const std::unique_ptr<addrinfo, AddrInfoDeleter> addresses(found);
  TResolved result;
  // EAI_SYSTEM means the cause is in errno; other failure codes only have resolver text.
  if (resolved == EAI_SYSTEM) {
    result.error = errno;
  } else if (resolved != 0) {
    result.unresolved = ::gai_strerror(resolved);
  } else {
    // Keeps every address in the resolver's order, each with its own family, type and protocol,
    // for the caller to try one by one.
    for (const addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(address->ai_addr);
      result.addresses.push_back(
          {address->ai_family, address->ai_socktype, address->ai_protocol, {bytes, bytes + address->ai_addrlen}});
    }
  }
  return result;
}

bool HasLocalSockets() { return true; }

std::optional<TAddress> LocalAddress(const std::string& pPath) {
  sockaddr_un address{};
  // Rejects an empty path and one that leaves no room for the terminating zero in sun_path; the
  // zeroed struct supplies that zero.
  if (pPath.empty() || pPath.size() >= sizeof address.sun_path) return std::nullopt;
  address.sun_family = AF_UNIX;
  pPath.copy(address.sun_path, pPath.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
  // The whole sockaddr_un is kept, so its full size is the length later passed to connect.
  return TAddress{AF_UNIX, SOCK_STREAM, 0, {bytes, bytes + sizeof address}};
}

TDescriptor Open(const TAddress& pAddress) {
  const int socket = ::socket(pAddress.family, pAddress.type | SOCK_NONBLOCK | SOCK_CLOEXEC, pAddress.protocol);
  // A failed socket gives an invalid descriptor; errno stays for LastError.
  return socket < 0 ? TDescriptor() : TDescriptor(socket, TDescriptor::dkSocket);
}

// Returns 0 when connected at once, cWouldBlock when the caller must wait for writability and then
// ask ConnectResult, otherwise cFailed.
long Connect(const TDescriptor& pSocket, const TAddress& pAddress) {
  if (::connect(Fd(pSocket), Sockaddr(pAddress), static_cast<socklen_t>(pAddress.bytes.size())) == 0) return 0;
  // An interrupted connect goes on by itself; a local socket whose queue is full takes the
  // connection once it has room.
  if (errno == EINPROGRESS || errno == EINTR || (pAddress.family == AF_UNIX && errno == EAGAIN)) return cWouldBlock;
  // A missing socket file means nobody listens, so KindOfError classes it as refused.
  if (pAddress.family == AF_UNIX && errno == ENOENT) errno = ECONNREFUSED;
  return cFailed;
}

// SO_ERROR holds the outcome of a pending non-blocking connect: 0 on success, else its errno; a
// failing getsockopt reports its own errno instead.
int ConnectResult(const TDescriptor& pSocket) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(Fd(pSocket), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  return error;
}

void SetResetOnClose(const TDescriptor& pSocket) {
  // Linger on with zero time makes close drop unsent data and send a reset instead of an orderly
  // close.
  linger hard{1, 0};
  ::setsockopt(Fd(pSocket), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

// Port 0 lets the kernel choose; getsockname afterwards reports the port actually bound.
TListening Listen(const TIpAddress& pAddress, int pPort, int pBacklog) {
  sockaddr_storage address{};
  const socklen_t length = ToSockaddr(pAddress, pPort, address);
  TUniqueFd socket(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.Valid()) return Failed("socket");
  const int on = 1;
  // A restarted listener must not wait for the old one's connections in TIME_WAIT; Linux lets
  // no second listener bind the port all the same.
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (address.ss_family == AF_INET6) {
    // "::" takes IPv4 peers as well; a particular IPv6 address only its own family.
    const TIpAddress any{};
    const int v6only = pAddress == any ? 0 : 1;
    ::setsockopt(socket.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return Failed("bind");
  // cLongestBacklog asks for the system's largest queue; a negative backlog becomes 0.
  if (::listen(socket.Get(), pBacklog == cLongestBacklog ? SOMAXCONN : std::max(pBacklog, 0)) != 0)
    return Failed("listen");
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  if (::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) return Failed("getsockname");
  TListening result;
  result.port = FromSockaddr(bound).port;
  // Ownership moves out of TUniqueFd only on success, so every failed step above closes the
  // socket.
  result.socket = ToDescriptor(std::move(socket));
  return result;
}

// Returns an invalid descriptor on any error but EINTR and ECONNABORTED, including an empty queue,
// with errno kept; a connection that aborted before it was accepted is skipped, not reported.
TDescriptor Accept(const TDescriptor& pListener, TEndpoint& pPeer, TEndpoint& pLocal) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(Fd(pListener), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return {};
    }
    pPeer = FromSockaddr(peer);
    sockaddr_storage local{};
    length = sizeof local;
    // If getsockname fails, pLocal keeps whatever the caller passed in.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) pLocal = FromSockaddr(local);
    return TDescriptor(fd, TDescriptor::dkSocket);
  }
}

bool IsWouldBlock(int pError) { return pError == EAGAIN || pError == EWOULDBLOCK; }

// 0 means the peer closed its sending side; a negative errno other than EINTR becomes cWouldBlock
// or cFailed.
long Receive(const TDescriptor& pSocket, char* pBuffer, std::size_t pSize) {
  for (;;) {
    const ssize_t got = ::recv(Fd(pSocket), pBuffer, pSize, 0);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    return IsWouldBlock(errno) ? cWouldBlock : cFailed;
  }
}

long Send(const TDescriptor& pSocket, const char* pBytes, std::size_t pSize) {
  for (;;) {
    // MSG_NOSIGNAL: a peer that has gone gives EPIPE, never SIGPIPE.
    const ssize_t sent = ::send(Fd(pSocket), pBytes, pSize, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<long>(sent);
    if (errno == EINTR) continue;
    return IsWouldBlock(errno) ? cWouldBlock : cFailed;
  }
}

bool ShutdownSend(const TDescriptor& pSocket) { return ::shutdown(Fd(pSocket), SHUT_WR) == 0; }

// Rebuilds the pollfd list on each call from the items' wants; a negative timeout waits without
// limit.
long Poll(std::vector<TPollItem>& pItems, int pTimeoutMs) {
  std::vector<pollfd> fds(pItems.size());
  for (std::size_t i = 0; i < pItems.size(); ++i) {
    fds[i].fd = Fd(*pItems[i].socket);
    fds[i].events = static_cast<short>((pItems[i].wantRead ? POLLIN : 0) | (pItems[i].wantWrite ? POLLOUT : 0));
  }
  const int ready = ::poll(fds.data(), fds.size(), pTimeoutMs < 0 ? -1 : pTimeoutMs);
  for (std::size_t i = 0; i < pItems.size(); ++i) {
    // On a time-out or error no item is reported ready.
    const short events = ready > 0 ? fds[i].revents : 0;
    // An error, hang-up or invalid descriptor marks a wanted direction ready, so the caller's next
    // recv or send meets the failure and reports it.
    const bool trouble = (events & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    pItems[i].readable = pItems[i].wantRead && ((events & POLLIN) != 0 || trouble);
    pItems[i].writable = pItems[i].wantWrite && ((events & POLLOUT) != 0 || trouble);
  }
  if (ready >= 0) return ready;
  return errno == EINTR ? cInterrupted : cFailed;
}

}  // namespace qelvar::platform::sockets

namespace qelvar::platform {

// True when a bind failed because the port or path is already bound.
bool IsAddressInUse(const ESystemError& pError) { return pError.Code() == EADDRINUSE; }

}  // namespace qelvar::platform
