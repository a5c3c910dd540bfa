/*
 * Implements the non-blocking socket layer on Winsock that portable callers drive. Callers open or
 * accept sockets, start a connect, wait with Poll, then Receive and Send. After a call that
 * returns an invalid descriptor or cFailed, they read LastError. Every socket made here is
 * non-blocking and not inherited by started programs, and Winsock is started on first use. IP
 * addresses are held as 16 bytes, IPv4 ones in the IPv4-mapped form, and ToSockaddr and
 * FromSockaddr translate them to and from sockaddr structures. Local sockets are not offered on
 * this platform.
 */
#include "platform/StreamSockets.h"

#include "platform/RequestListener.h"

// Before the other Windows headers, which rely on its types.
#include "platform/win32/Win32.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace qelvar::platform {

// Winsock is started once for the process and never stopped: sockets may be used until the end.
void StartWinsock() {
  // call_once makes concurrent first users wait until WSAStartup has run.
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

}  // namespace qelvar::platform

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

// The inverse of ToSockaddr: IPv4 becomes the mapped form by setting bytes 10 and 11 to 0xFF ahead
// of the 4 address bytes. Any other family yields a default-constructed endpoint.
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

// Non-blocking, and not inherited by the programs this process starts.
bool MakeNonBlocking(SOCKET pSocket) {
  u_long on = 1;
  // Returns false with the Winsock error still set. Clearing the inherit flag afterwards is not
  // checked.
  if (::ioctlsocket(pSocket, FIONBIO, &on) != 0) return false;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(pSocket), HANDLE_FLAG_INHERIT, 0);
  return true;
}

// The owner of a new socket once it is non-blocking and not inherited; invalid (the socket
// closed, the code kept for LastError) when it cannot be made so.
TDescriptor Owned(SOCKET pSocket) {
  // The descriptor owns the socket from here on, so the failure path closes it through Reset.
  TDescriptor owner(static_cast<std::intptr_t>(pSocket), TDescriptor::dkSocket);
  if (!MakeNonBlocking(pSocket)) {
    // Saved before Reset, since closing the socket could overwrite the Winsock error that
    // LastError reports.
    const int error = ::WSAGetLastError();
    owner.Reset();
    ::WSASetLastError(error);
    return {};
  }
  return owner;
}

// A non-blocking socket that a started program does not inherit; invalid when the system
// refuses one (the code stays for LastError).
TDescriptor NewSocket(int pFamily, int pType, int pProtocol) {
  StartWinsock();
  const SOCKET socket =
      ::WSASocketW(pFamily, pType, pProtocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return socket == INVALID_SOCKET ? TDescriptor() : Owned(socket);
}

// One call takes at most this many bytes.
int CallSize(std::size_t pSize) { return static_cast<int>(std::min<std::size_t>(pSize, 1u << 30)); }

struct AddrInfoDeleter {
  void operator()(ADDRINFOW* pInfo) const { ::FreeAddrInfoW(pInfo); }
};

// A failed step of Listen, with the code kept past the closing of the socket.
TListening Failed(const char* pStep, TDescriptor& pSocket) {
  TListening result;
  result.failedStep = pStep;
  // Captured before Reset for the same reason as in Owned.
  result.error = ::WSAGetLastError();
  pSocket.Reset();
  return result;
}

}  // namespace

int LastError() { return ::WSAGetLastError(); }

// Groups Winsock codes into the kinds callers act on: unreachable or refused peers, connect
// time-outs, and reset or shut-down connections. Every other code is tekOther.
TTcpErrorKind KindOfError(int pError) {
  switch (pError) {
    case WSAECONNREFUSED:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAEADDRNOTAVAIL:
      return TTcpErrorKind::tekRefused;
    case WSAETIMEDOUT:
      return TTcpErrorKind::tekConnectTimeout;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAESHUTDOWN:
      return TTcpErrorKind::tekReset;
    default:
      return TTcpErrorKind::tekOther;
  }
}

std::string ErrorText(int pError) { return Win32Text(static_cast<DWORD>(pError)); }

int RefusedError() { return WSAECONNREFUSED; }

TResolved Resolve(std::string_view pHost, int pPort) {
  StartWinsock();
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* found = nullptr;
  // The port goes in as a service string, so the returned addresses already carry it.
  const int resolved = ::GetAddrInfoW(Wide(pHost).c_str(), std::to_wstring(pPort).c_str(), &hints, &found);
  // unique_ptr calls its deleter only for a non-null pointer, so a failed lookup frees nothing.
  const std::unique_ptr<ADDRINFOW, AddrInfoDeleter> addresses(found);
  TResolved result;
  // These codes mean the name itself could not be resolved, and they are reported as text in
  // `unresolved`. Other failures keep their numeric code in `error`.
  if (resolved == WSAHOST_NOT_FOUND || resolved == WSANO_DATA || resolved == WSATRY_AGAIN || resolved == WSANO_RECOVERY) {
    result.unresolved = Win32Text(static_cast<DWORD>(resolved));
  } else if (resolved != 0) {
    result.error = resolved;
  } else {
    for (const ADDRINFOW* address = addresses.get(); address != nullptr; address = address->ai_next) {
      // Each result is kept as family, type, protocol and a byte copy of its sockaddr, which Open
      // and Connect later use unchanged.
      const auto* bytes = reinterpret_cast<const unsigned char*>(address->ai_addr);
      result.addresses.push_back(
          {address->ai_family, address->ai_socktype, address->ai_protocol, {bytes, bytes + address->ai_addrlen}});
    }
  }
  return result;
}

bool HasLocalSockets() { return false; }

std::optional<TAddress> LocalAddress(const std::string&) { return std::nullopt; }

TDescriptor Open(const TAddress& pAddress) { return NewSocket(pAddress.family, pAddress.type, pAddress.protocol); }

long Connect(const TDescriptor& pSocket, const TAddress& pAddress) {
  if (::connect(Sock(pSocket), reinterpret_cast<const sockaddr*>(pAddress.bytes.data()),
                static_cast<int>(pAddress.bytes.size())) == 0)
    return 0;
  const int error = ::WSAGetLastError();
  // A connect still in progress on a non-blocking socket is cWouldBlock. The caller then waits for
  // writability in Poll and reads ConnectResult.
  return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS ? cWouldBlock : cFailed;
}

int ConnectResult(const TDescriptor& pSocket) {
  int error = 0;
  int length = sizeof error;
  // SO_ERROR holds the outcome of the pending connect, and 0 means it succeeded. If the option
  // cannot be read, that call's own error is returned instead.
  if (::getsockopt(Sock(pSocket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
    error = ::WSAGetLastError();
  return error;
}

void SetResetOnClose(const TDescriptor& pSocket) {
  // Linger on with a zero time-out, so closing the socket resets the connection instead of closing
  // it gracefully.
  linger hard{1, 0};
  ::setsockopt(Sock(pSocket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
}

TListening Listen(const TIpAddress& pAddress, int pPort, int pBacklog) {
  sockaddr_storage address{};
  const int length = ToSockaddr(pAddress, pPort, address);
  TDescriptor socket = NewSocket(address.ss_family, SOCK_STREAM, IPPROTO_TCP);
  // Each failure returns a TListening that names the step and its error, with the socket already
  // closed.
  if (!socket.Valid()) return Failed("socket", socket);
  // Another program must not bind the same port beside this one (Windows' SO_REUSEADDR would
  // allow it); a port in TIME_WAIT is free for a new listener on Windows anyway.
  const BOOL on = TRUE;
  ::setsockopt(Sock(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  if (address.ss_family == AF_INET6) {
    // "::" takes IPv4 peers as well; a particular IPv6 address only its own family.
    const TIpAddress any{};
    const DWORD v6only = pAddress == any ? 0 : 1;
    ::setsockopt(Sock(socket), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only), sizeof v6only);
  }
  if (::bind(Sock(socket), reinterpret_cast<const sockaddr*>(&address), length) != 0) return Failed("bind", socket);
  // cLongestBacklog asks for the system maximum, and negative backlogs become 0.
  if (::listen(Sock(socket), pBacklog == cLongestBacklog ? SOMAXCONN : std::max(pBacklog, 0)) != 0)
    return Failed("listen", socket);
  sockaddr_storage bound{};
  int boundLength = sizeof bound;
  // The bound address is read back because a requested port of 0 lets the system choose. The
  // chosen port is reported in `port`.
  if (::getsockname(Sock(socket), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0)
    return Failed("getsockname", socket);
  TListening result;
  result.port = FromSockaddr(bound).port;
  result.socket = std::move(socket);
  return result;
}

TDescriptor Accept(const TDescriptor& pListener, TEndpoint& pPeer, TEndpoint& pLocal) {
  for (;;) {
    sockaddr_storage peer{};
    int length = sizeof peer;
    const SOCKET socket = ::accept(Sock(pListener), reinterpret_cast<sockaddr*>(&peer), &length);
    if (socket == INVALID_SOCKET) {
      // A connection reset before it was taken is skipped and the next one tried. Any other
      // failure, would-block included, returns an invalid descriptor and leaves the code for
      // LastError.
      if (::WSAGetLastError() == WSAECONNRESET) continue;
      return {};
    }
    TDescriptor owner = Owned(socket);
    if (!owner.Valid()) return {};
    pPeer = FromSockaddr(peer);
    sockaddr_storage local{};
    length = sizeof local;
    // If the local address cannot be read, `pLocal` keeps its previous value.
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) == 0) pLocal = FromSockaddr(local);
    return owner;
  }
}

bool IsWouldBlock(int pError) { return pError == WSAEWOULDBLOCK; }

long Receive(const TDescriptor& pSocket, char* pBuffer, std::size_t pSize) {
  const int got = ::recv(Sock(pSocket), pBuffer, CallSize(pSize), 0);
  // 0 means the peer closed its sending side.
  if (got >= 0) return got;
  return IsWouldBlock(::WSAGetLastError()) ? cWouldBlock : cFailed;
}

long Send(const TDescriptor& pSocket, const char* pBytes, std::size_t pSize) {
  const int sent = ::send(Sock(pSocket), pBytes, CallSize(pSize), 0);
  if (sent >= 0) return sent;
  return IsWouldBlock(::WSAGetLastError()) ? cWouldBlock : cFailed;
}

bool ShutdownSend(const TDescriptor& pSocket) { return ::shutdown(Sock(pSocket), SD_SEND) == 0; }

long Poll(std::vector<TPollItem>& pItems, int pTimeoutMs) {
  std::vector<WSAPOLLFD> fds(pItems.size());
  for (std::size_t i = 0; i < pItems.size(); ++i) {
    fds[i].fd = Sock(*pItems[i].socket);
    fds[i].events = static_cast<SHORT>((pItems[i].wantRead ? POLLRDNORM : 0) | (pItems[i].wantWrite ? POLLWRNORM : 0));
  }
  const int timeout = pTimeoutMs < 0 ? -1 : pTimeoutMs;
  // With no sockets the call is a plain sleep for the time-out, forever for a negative one, and it
  // returns 0.
  const int ready = fds.empty() ? (::Sleep(timeout < 0 ? INFINITE : static_cast<DWORD>(timeout)), 0)
                                : ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout);
  for (std::size_t i = 0; i < pItems.size(); ++i) {
    const SHORT events = ready > 0 ? fds[i].revents : 0;
    // An error or hang-up marks each wanted direction ready, so the caller's next Receive or Send
    // fetches the actual error. When WSAPoll fails, `ready` is negative, no item is marked and
    // cFailed is returned.
    const bool trouble = (events & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    pItems[i].readable = pItems[i].wantRead && ((events & POLLRDNORM) != 0 || trouble);
    pItems[i].writable = pItems[i].wantWrite && ((events & POLLWRNORM) != 0 || trouble);
  }
  return ready == SOCKET_ERROR ? cFailed : ready;
}

}  // namespace qelvar::platform::sockets

namespace qelvar::platform {

bool IsAddressInUse(const ESystemError& pError) {
  // WSAEACCES from a bind is counted as the port being taken as well.
  return pError.Code() == WSAEADDRINUSE || pError.Code() == WSAEACCES;
}

}  // namespace qelvar::platform
