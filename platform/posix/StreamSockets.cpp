#include "platform/StreamSockets.h"

#include "platform/RequestListener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/PosixError.h"
#include "platform/posix/UniqueFd.h"

namespace qelvar::platform::sockets {
namespace {

socklen_t ToSockaddr(const TIpAddress& pAddress, int pPort, sockaddr_storage& pStorage) {
  std::memset(&pStorage, 0, sizeof pStorage);
  if (pAddress.IsV4()) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(pStorage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(pPort));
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

}  // namespace

TDescriptor Listen(const TIpAddress& pAddress, int pPort, int& pBoundPort) {
  sockaddr_storage address{};
  const socklen_t length = ToSockaddr(pAddress, pPort, address);
  TUniqueFd socket(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.Valid()) throw PosixError("socket", errno);
  const int on = 1;
  // A restarted listener must not wait for the old one's connections in TIME_WAIT.
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (address.ss_family == AF_INET6) {
    // "::" takes IPv4 peers as well; a particular IPv6 address only its own family.
    const TIpAddress any{};
    const int v6only = pAddress == any ? 0 : 1;
    ::setsockopt(socket.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
    throw PosixError("bind to port " + std::to_string(pPort), errno);
  if (::listen(socket.Get(), SOMAXCONN) != 0) throw PosixError("listen", errno);
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  if (::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0)
    throw PosixError("getsockname", errno);
  pBoundPort = FromSockaddr(bound).port;
  return ToDescriptor(std::move(socket));
}

TDescriptor Accept(const TDescriptor& pListener, TEndpoint& pPeer, TEndpoint& pLocal) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  const int fd = ::accept4(Fd(pListener), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return {};
  pPeer = FromSockaddr(peer);
  sockaddr_storage local{};
  length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) pLocal = FromSockaddr(local);
  return TDescriptor(fd, TDescriptor::dkSocket);
}

long Receive(const TDescriptor& pSocket, char* pBuffer, std::size_t pSize) {
  for (;;) {
    const ssize_t got = ::recv(Fd(pSocket), pBuffer, pSize, 0);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? cWouldBlock : cFailed;
  }
}

long Send(const TDescriptor& pSocket, const char* pBytes, std::size_t pSize) {
  for (;;) {
    // MSG_NOSIGNAL: a peer that has gone gives EPIPE, never SIGPIPE.
    const ssize_t sent = ::send(Fd(pSocket), pBytes, pSize, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<long>(sent);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? cWouldBlock : cFailed;
  }
}

void ShutdownSend(const TDescriptor& pSocket) { ::shutdown(Fd(pSocket), SHUT_WR); }

void Poll(std::vector<TPollItem>& pItems, int pTimeoutMs) {
  std::vector<pollfd> fds(pItems.size());
  for (std::size_t i = 0; i < pItems.size(); ++i) {
    fds[i].fd = Fd(*pItems[i].socket);
    fds[i].events = static_cast<short>((pItems[i].wantRead ? POLLIN : 0) | (pItems[i].wantWrite ? POLLOUT : 0));
  }
  const int ready = ::poll(fds.data(), fds.size(), pTimeoutMs);
  for (std::size_t i = 0; i < pItems.size(); ++i) {
    const short events = ready > 0 ? fds[i].revents : 0;
    const bool trouble = (events & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    pItems[i].readable = pItems[i].wantRead && ((events & POLLIN) != 0 || trouble);
    pItems[i].writable = pItems[i].wantWrite && ((events & POLLOUT) != 0 || trouble);
  }
}

}  // namespace qelvar::platform::sockets

namespace qelvar::platform {

bool IsAddressInUse(const ESystemError& pError) { return pError.Code() == EADDRINUSE; }

}  // namespace qelvar::platform
