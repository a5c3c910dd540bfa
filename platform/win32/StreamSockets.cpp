#include "platform/StreamSockets.h"

#include "platform/RequestListener.h"

// Before the other Windows headers, which rely on its types.
#include "platform/win32/Win32.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

namespace qelvar::platform::sockets {
namespace {

SOCKET Sock(const TDescriptor& pDescriptor) { return static_cast<SOCKET>(pDescriptor.Native()); }

int ToSockaddr(const TIpAddress& pAddress, int pPort, sockaddr_storage& pStorage) {
  std::memset(&pStorage, 0, sizeof pStorage);
  if (pAddress.IsV4()) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(pStorage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<u_short>(pPort));
    std::memcpy(&v4.sin_addr, pAddress.bytes.data() + 12, 4);
    return sizeof v4;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(pStorage);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<u_short>(pPort));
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

void MakeNonBlocking(SOCKET pSocket) {
  u_long on = 1;
  ::ioctlsocket(pSocket, FIONBIO, &on);
  // Not inherited by the programs this process starts.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(pSocket), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

TDescriptor Listen(const TIpAddress& pAddress, int pPort, int& pBoundPort) {
  StartWinsock();
  sockaddr_storage address{};
  const int length = ToSockaddr(pAddress, pPort, address);
  SOCKET socket = ::WSASocketW(address.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) throw Win32Error("socket", ::WSAGetLastError());
  TDescriptor owner(static_cast<std::intptr_t>(socket), TDescriptor::dkSocket);
  // Another program must not bind the same port beside this one (Windows' SO_REUSEADDR would
  // allow it); a port in TIME_WAIT is free for a new listener on Windows anyway.
  const BOOL on = TRUE;
  ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  if (address.ss_family == AF_INET6) {
    const TIpAddress any{};
    const DWORD v6only = pAddress == any ? 0 : 1;
    ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only), sizeof v6only);
  }
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), length) != 0)
    throw Win32Error("bind to port " + std::to_string(pPort), ::WSAGetLastError());
  if (::listen(socket, SOMAXCONN) != 0) throw Win32Error("listen", ::WSAGetLastError());
  MakeNonBlocking(socket);
  sockaddr_storage bound{};
  int boundLength = sizeof bound;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0)
    throw Win32Error("getsockname", ::WSAGetLastError());
  pBoundPort = FromSockaddr(bound).port;
  return owner;
}

TDescriptor Accept(const TDescriptor& pListener, TEndpoint& pPeer, TEndpoint& pLocal) {
  sockaddr_storage peer{};
  int length = sizeof peer;
  const SOCKET socket = ::accept(Sock(pListener), reinterpret_cast<sockaddr*>(&peer), &length);
  if (socket == INVALID_SOCKET) return {};
  MakeNonBlocking(socket);
  pPeer = FromSockaddr(peer);
  sockaddr_storage local{};
  length = sizeof local;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) == 0) pLocal = FromSockaddr(local);
  return TDescriptor(static_cast<std::intptr_t>(socket), TDescriptor::dkSocket);
}

long Receive(const TDescriptor& pSocket, char* pBuffer, std::size_t pSize) {
  const int got = ::recv(Sock(pSocket), pBuffer, static_cast<int>(pSize), 0);
  if (got >= 0) return got;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? cWouldBlock : cFailed;
}

long Send(const TDescriptor& pSocket, const char* pBytes, std::size_t pSize) {
  const int sent = ::send(Sock(pSocket), pBytes, static_cast<int>(pSize), 0);
  if (sent >= 0) return sent;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? cWouldBlock : cFailed;
}

void ShutdownSend(const TDescriptor& pSocket) { ::shutdown(Sock(pSocket), SD_SEND); }

void Poll(std::vector<TPollItem>& pItems, int pTimeoutMs) {
  std::vector<WSAPOLLFD> fds(pItems.size());
  for (std::size_t i = 0; i < pItems.size(); ++i) {
    fds[i].fd = Sock(*pItems[i].socket);
    fds[i].events = static_cast<SHORT>((pItems[i].wantRead ? POLLRDNORM : 0) | (pItems[i].wantWrite ? POLLWRNORM : 0));
  }
  const int ready = fds.empty() ? (::Sleep(static_cast<DWORD>(pTimeoutMs)), 0)
                                : ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), pTimeoutMs);
  for (std::size_t i = 0; i < pItems.size(); ++i) {
    const SHORT events = ready > 0 ? fds[i].revents : 0;
    const bool trouble = (events & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    pItems[i].readable = pItems[i].wantRead && ((events & POLLRDNORM) != 0 || trouble);
    pItems[i].writable = pItems[i].wantWrite && ((events & POLLWRNORM) != 0 || trouble);
  }
}

}  // namespace qelvar::platform::sockets

namespace qelvar::platform {

bool IsAddressInUse(const ESystemError& pError) {
  return pError.Code() == WSAEADDRINUSE || pError.Code() == WSAEACCES;
}

}  // namespace qelvar::platform
