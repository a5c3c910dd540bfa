/*
 * Provides blocking TCP calls with time-outs on top of non-blocking Winsock sockets. A client
 * connection can connect, send, receive and shut down, and a loopback listener accepts
 * connections. Each operation tries its Winsock call first; on would-block it waits through
 * WaitFor or PollAny and tries again, so the sockets themselves never block. A socket stays in a
 * TUniqueSocket until it is fully set up and is then handed to a TDescriptor, so an exception on
 * the way closes it. Every failure is thrown as an ETcpError whose kind comes from the Winsock
 * code through ThrowTcpError, or that names a time-out, an unresolved host or an oversized answer.
 */
#include "platform/TcpClient.h"

// Before the other Windows headers, which rely on its types.
#include "platform/win32/Win32.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/Clock.h"

namespace qelvar::platform {

// Winsock is started once for the process and never stopped: sockets may be used until the end.
void StartWinsock() {
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

namespace {

SOCKET Sock(const TDescriptor& pDescriptor) { return static_cast<SOCKET>(pDescriptor.Native()); }

// Owns a socket until it is handed to a TDescriptor.
class TUniqueSocket {
 public:
  explicit TUniqueSocket(SOCKET pSocket) : fSocket(pSocket) {}
  ~TUniqueSocket() {
    if (fSocket != INVALID_SOCKET) ::closesocket(fSocket);
  }
  TUniqueSocket(const TUniqueSocket&) = delete;
  TUniqueSocket& operator=(const TUniqueSocket&) = delete;
  SOCKET Get() const { return fSocket; }
  bool Valid() const { return fSocket != INVALID_SOCKET; }
  // Gives up ownership: the member becomes INVALID_SOCKET, so the destructor no longer closes the
  // socket the descriptor now holds.
  TDescriptor ToDescriptor() {
    return TDescriptor(static_cast<std::intptr_t>(std::exchange(fSocket, INVALID_SOCKET)), TDescriptor::dkSocket);
  }

 private:
  SOCKET fSocket;
};

// The one place where a Winsock error becomes an error of the TCP family.
[[noreturn]] void ThrowTcpError(const std::string& pContext, int pError) {
  // Example: WSAEHOSTUNREACH becomes tekRefused, while a code not listed stays tekOther. The
  // message is the context, a colon and the system's text for the code.
  TTcpErrorKind kind = TTcpErrorKind::tekOther;
  switch (pError) {
    case WSAECONNREFUSED:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAEADDRNOTAVAIL:
      kind = TTcpErrorKind::tekRefused;
      break;
    case WSAETIMEDOUT:
      kind = TTcpErrorKind::tekConnectTimeout;
      break;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAESHUTDOWN:
      kind = TTcpErrorKind::tekReset;
      break;
    default:
      break;
  }
  throw ETcpError(kind, pContext + ": " + Win32Text(static_cast<DWORD>(pError)));
}

bool SetNonBlocking(SOCKET pSocket) {
  u_long yes = 1;
  return ::ioctlsocket(pSocket, FIONBIO, &yes) == 0;
}

TUniqueSocket NewSocket(int pFamily, int pType, int pProtocol) {
  // Not inherited: a started daemon must not keep the service's connections open.
  return TUniqueSocket(::WSASocketW(pFamily, pType, pProtocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

// Waits until one of `pEntries` is ready. Returns its place, or std::nullopt when the time-out
// passed first; a wait longer than one call can take is made in several.
std::optional<std::size_t> PollAny(std::vector<WSAPOLLFD>& pEntries, TTimeout pTimeout, const std::string& pContext) {
  // 3,600,000 ms (one hour) is the longest single WSAPoll call. Example: a time-out of 5,000,000
  // ms first waits 3,600,000 ms with `capped` set, then waits 1,400,000 ms uncapped; if neither
  // wait finds anything ready, std::nullopt is returned.
  constexpr std::uint64_t kLongestPoll = 3600u * 1000u;
  // A zero or negative time-out waits without limit: `wait` stays -1 and the deadline is never
  // consulted.
  const bool unlimited = pTimeout.count() <= 0;
  const std::uint64_t deadline = Clock().TickCount() + static_cast<std::uint64_t>(unlimited ? 0 : pTimeout.count());
  for (;;) {
    int wait = -1;
    bool capped = false;  // the wait is shorter than the time that is left
    if (!unlimited) {
      const std::uint64_t now = Clock().TickCount();
      const std::uint64_t left = now >= deadline ? 0 : deadline - now;
      capped = left > kLongestPoll;
      wait = static_cast<int>(std::min(left, kLongestPoll));
    }
    // revents is cleared each round, so a value left from an earlier round cannot be taken for
    // readiness.
    for (WSAPOLLFD& entry : pEntries) entry.revents = 0;
    const int ready = ::WSAPoll(pEntries.data(), static_cast<ULONG>(pEntries.size()), wait);
    if (ready == SOCKET_ERROR) ThrowTcpError(pContext, ::WSAGetLastError());
    if (ready > 0) {
      // The first entry with any event wins, errors and hang-ups included, so lower indexes take
      // precedence when several entries are ready.
      for (std::size_t i = 0; i < pEntries.size(); ++i)
        if (pEntries[i].revents != 0) return i;
    }
    // Once a whole wait has passed the time is up, whatever the program's clock says (a test's
    // clock may stand still).
    if (ready == 0 && !capped) return std::nullopt;
  }
}

// Waits for `pEvents` on `pSocket`. Returns false when the time-out passed first.
bool WaitFor(SOCKET pSocket, short pEvents, TTimeout pTimeout, const std::string& pContext) {
  std::vector<WSAPOLLFD> entry{WSAPOLLFD{pSocket, pEvents, 0}};
  return PollAny(entry, pTimeout, pContext).has_value();
}

// "host:port", an IPv6 address in brackets so that its last group is not taken for the port.
std::string Endpoint(std::string_view pHost, int pPort) {
  // Example: ("::1", 8080) gives "[::1]:8080" and ("localhost", 80) gives "localhost:80".
  const std::string host = pHost.find(':') != std::string_view::npos ? "[" + std::string(pHost) + "]" : std::string(pHost);
  return host + ":" + std::to_string(pPort);
}

struct AddrInfoDeleter {
  void operator()(ADDRINFOW* pInfo) const { ::FreeAddrInfoW(pInfo); }
};

}  // namespace

void TTcpConnection::Abort() {
  if (!fSocket.Valid()) return;
  // A zero linger makes the Close below reset the connection instead of ending it gracefully.
  linger hard{1, 0};
  ::setsockopt(Sock(fSocket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
  Close();
}

TTcpConnection TTcpConnection::ConnectLocal(const std::string& pPath, TTimeout /*pTimeout*/) {
  // Always throws, because this platform offers no local sockets.
  throw ETcpError(TTcpErrorKind::tekOther, "Cannot connect to " + pPath + ": local sockets are not supported on this system");
}

TTcpConnection TTcpConnection::Connect(std::string_view pHost, int pPort, TTimeout pTimeout) {
  const std::string where = Endpoint(pHost, pPort);
  // A port from a settings file is outside input like the host: a bad one is an address that
  // cannot be reached, reported in the family every caller already handles.
  if (pPort <= 0 || pPort > 65535)
    throw ETcpError(TTcpErrorKind::tekUnresolved, "Cannot connect to " + where + ": the port is not one of 1..65535");
  StartWinsock();
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* found = nullptr;
  const int resolved = ::GetAddrInfoW(Wide(pHost).c_str(), std::to_wstring(pPort).c_str(), &hints, &found);
  std::unique_ptr<ADDRINFOW, AddrInfoDeleter> addresses(found);
  // A name that cannot be resolved is thrown as tekUnresolved; other lookup failures go through
  // ThrowTcpError.
  if (resolved != 0) {
    if (resolved == WSAHOST_NOT_FOUND || resolved == WSANO_DATA || resolved == WSATRY_AGAIN || resolved == WSANO_RECOVERY)
      throw ETcpError(TTcpErrorKind::tekUnresolved, "Cannot resolve " + where + ": " + Win32Text(static_cast<DWORD>(resolved)));
    ThrowTcpError("Cannot resolve " + where, resolved);
  }

  std::string lastContext = "Cannot connect to " + where;
  // Stays WSAECONNREFUSED if no address sets it, for example when the lookup returns no entries.
  int lastError = WSAECONNREFUSED;
  bool timedOut = false;
  // Tries each resolved address in order and returns on the first that connects. Each address gets
  // the full pTimeout, so two addresses that both time out can take twice the time-out.
  for (const ADDRINFOW* address = addresses.get(); address != nullptr; address = address->ai_next) {
    TUniqueSocket socket = NewSocket(address->ai_family, address->ai_socktype, address->ai_protocol);
    if (!socket.Valid() || !SetNonBlocking(socket.Get()))
      ThrowTcpError("Cannot create a socket for " + where, ::WSAGetLastError());
    if (::connect(socket.Get(), address->ai_addr, static_cast<int>(address->ai_addrlen)) == 0)
      return TTcpConnection(socket.ToDescriptor());
    const int error = ::WSAGetLastError();
    // An immediate failure records its code and moves on to the next address.
    if (error != WSAEWOULDBLOCK && error != WSAEINPROGRESS) {
      lastError = error;
      continue;
    }
    // Writability means the connect finished, successfully or not, and SO_ERROR tells which.
    if (!WaitFor(socket.Get(), POLLOUT, pTimeout, lastContext)) {
      timedOut = true;
      continue;
    }
    int socketError = 0;
    int length = sizeof socketError;
    if (::getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&socketError), &length) != 0)
      socketError = ::WSAGetLastError();
    if (socketError == 0) return TTcpConnection(socket.ToDescriptor());
    lastError = socketError;
  }
  // A time-out on any address takes precedence over the errors from other addresses.
  if (timedOut)
    throw ETcpError(TTcpErrorKind::tekConnectTimeout,
                    lastContext + ": no connection within " + std::to_string(pTimeout.count()) + " ms");
  ThrowTcpError(lastContext, lastError);
}

void TTcpConnection::SendAll(std::string_view pBytes, TTimeout pTimeout) {
  std::size_t sent = 0;
  while (sent < pBytes.size()) {
    // Each SendSome call gets the full pTimeout, so the limit applies to each stall, not to the
    // whole send.
    const std::size_t written = SendSome(pBytes.substr(sent), pTimeout);
    if (written == 0)
      throw ETcpError(TTcpErrorKind::tekSendTimeout,
                      "Cannot send: the peer took no data within " + std::to_string(pTimeout.count()) + " ms");
    sent += written;
  }
}

std::size_t TTcpConnection::SendSome(std::string_view pBytes, TTimeout pTimeout) {
  if (!fSocket.Valid()) throw ETcpError(TTcpErrorKind::tekOther, "Cannot send: the connection is closed");
  if (pBytes.empty()) return 0;
  const bool unlimited = pTimeout.count() <= 0;
  // The deadline spans every retry within this call; a zero or negative pTimeout waits without
  // limit.
  const std::uint64_t deadline = Clock().TickCount() + static_cast<std::uint64_t>(unlimited ? 0 : pTimeout.count());
  // At most 1 << 30 bytes go in one call because send takes an int length; SendAll sends the rest.
  const int chunk = static_cast<int>(std::min<std::size_t>(pBytes.size(), 1u << 30));
  for (;;) {
    const int written = ::send(Sock(fSocket), pBytes.data(), chunk, 0);
    if (written > 0) return static_cast<std::size_t>(written);
    if (written < 0) {
      const int error = ::WSAGetLastError();
      if (error != WSAEWOULDBLOCK) ThrowTcpError("Cannot send", error);
    }
    TTimeout left = pTimeout;
    if (!unlimited) {
      const std::uint64_t now = Clock().TickCount();
      if (now >= deadline) return 0;
      // Waits only for what is left before the deadline. A time-out returns 0 instead of throwing.
      left = TTimeout(deadline - now);
    }
    if (!WaitFor(Sock(fSocket), POLLOUT, left, "Cannot send")) return 0;
  }
}

void TTcpConnection::ShutdownSend() {
  if (!fSocket.Valid()) throw ETcpError(TTcpErrorKind::tekOther, "Cannot shut down: the connection is closed");
  if (::shutdown(Sock(fSocket), SD_SEND) != 0) ThrowTcpError("Cannot shut down the sending direction", ::WSAGetLastError());
}

std::size_t TTcpConnection::Receive(char* pBuffer, std::size_t pSize, TTimeout pTimeout) {
  if (!fSocket.Valid()) throw ETcpError(TTcpErrorKind::tekOther, "Cannot read: the connection is closed");
  const int size = static_cast<int>(std::min<std::size_t>(pSize, 1u << 30));
  for (;;) {
    const int received = ::recv(Sock(fSocket), pBuffer, size, 0);
    // 0 means the peer closed its side, and the caller sees the end of the stream.
    if (received >= 0) return static_cast<std::size_t>(received);
    const int error = ::WSAGetLastError();
    if (error != WSAEWOULDBLOCK) ThrowTcpError("Cannot read", error);
    // Each wait gets the full pTimeout, and a time-out is thrown as tekReadTimeout.
    if (!WaitFor(Sock(fSocket), POLLIN, pTimeout, "Cannot read"))
      throw ETcpError(TTcpErrorKind::tekReadTimeout,
                      "Read time-out: no data within " + std::to_string(pTimeout.count()) + " ms");
  }
}

std::optional<std::size_t> TTcpConnection::WaitReadable(const std::vector<const TTcpConnection*>& pConnections,
                                                         TTimeout pTimeout) {
  std::vector<WSAPOLLFD> entries;
  entries.reserve(pConnections.size());
  for (const TTcpConnection* connection : pConnections) {
    // Throws before waiting on anything if any connection is missing or closed.
    if (connection == nullptr || !connection->fSocket.Valid())
      throw ETcpError(TTcpErrorKind::tekOther, "Cannot wait for an answer: the connection is closed");
    entries.push_back(WSAPOLLFD{Sock(connection->fSocket), POLLIN, 0});
  }
  // Returns the index in pConnections of the first connection with an event.
  return PollAny(entries, pTimeout, "Cannot wait for an answer");
}

std::string TTcpConnection::ReadSome(TTimeout pTimeout, std::size_t pMaxBytes) {
  // A zero maximum is read as 1 so that Receive has room for at least one byte. An empty result
  // means the peer closed the connection.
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
    // Written as a subtraction so no sum can overflow; `all` never exceeds pMaxBytes, so it cannot
    // wrap either. Example: with pMaxBytes 100, 90 bytes held and 20 received, 20 > 10 throws and
    // the 90 bytes are dropped.
    if (received > pMaxBytes - all.size())
      throw ETcpError(TTcpErrorKind::tekTooLarge,
                      "The peer sent more than " + std::to_string(pMaxBytes) + " bytes; the answer was dropped");
    all.append(buffer.data(), received);
  }
}

TTcpListener TTcpListener::ListenLoopback(int pPort, int pBacklog, TIpFamily pFamily) {
  // Port 0 is allowed: the system then picks a free port, which is read back after listen.
  if (pPort < 0 || pPort > 65535) throw std::invalid_argument("TCP port out of range: " + std::to_string(pPort));
  StartWinsock();
  const bool v6 = pFamily == TIpFamily::ifIPv6;
  const std::string where = std::string(v6 ? "[::1]:" : "127.0.0.1:") + std::to_string(pPort);
  TUniqueSocket socket = NewSocket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (!socket.Valid() || !SetNonBlocking(socket.Get()))
    ThrowTcpError("Cannot create a listening socket for " + where, ::WSAGetLastError());
  // Exclusive use: on Windows, SO_REUSEADDR would let another program take the same port.
  const BOOL yes = TRUE;
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  sockaddr_storage address{};
  int length = 0;
  if (v6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    // Binding to the loopback address only, so only this machine can connect.
    in6.sin6_addr = in6addr_loopback;
    in6.sin6_port = htons(static_cast<u_short>(pPort));
    length = sizeof in6;
  } else {
    auto& in4 = reinterpret_cast<sockaddr_in&>(address);
    in4.sin_family = AF_INET;
    in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in4.sin_port = htons(static_cast<u_short>(pPort));
    length = sizeof in4;
  }
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
    ThrowTcpError("Cannot bind " + where, ::WSAGetLastError());
  // A negative backlog becomes 0.
  if (::listen(socket.Get(), pBacklog < 0 ? 0 : pBacklog) != 0) ThrowTcpError("Cannot listen", ::WSAGetLastError());
  // `length` still holds the size of the structure that was bound, which getsockname needs as its
  // input.
  if (::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    ThrowTcpError("Cannot read the listening port", ::WSAGetLastError());
  TTcpListener listener;
  listener.fSocket = socket.ToDescriptor();
  listener.fPort = ntohs(v6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                            : reinterpret_cast<const sockaddr_in&>(address).sin_port);
  return listener;
}

TTcpConnection TTcpListener::Accept(TTimeout pTimeout) {
  if (!fSocket.Valid()) throw ETcpError(TTcpErrorKind::tekOther, "Cannot accept: the listener is closed");
  for (;;) {
    // The peer's address is not asked for.
    TUniqueSocket accepted(::accept(Sock(fSocket), nullptr, nullptr));
    if (accepted.Valid()) {
      if (!SetNonBlocking(accepted.Get())) ThrowTcpError("Cannot accept", ::WSAGetLastError());
      ::SetHandleInformation(reinterpret_cast<HANDLE>(accepted.Get()), HANDLE_FLAG_INHERIT, 0);
      return TTcpConnection(accepted.ToDescriptor());
    }
    const int error = ::WSAGetLastError();
    // A connection reset before it could be accepted is skipped, and the next pending one is
    // tried.
    if (error == WSAECONNRESET) continue;
    if (error != WSAEWOULDBLOCK) ThrowTcpError("Cannot accept", error);
    // Each would-block waits the full pTimeout, and a time-out is thrown as tekReadTimeout.
    if (!WaitFor(Sock(fSocket), POLLIN, pTimeout, "Cannot accept"))
      throw ETcpError(TTcpErrorKind::tekReadTimeout, "No connection within " + std::to_string(pTimeout.count()) + " ms");
  }
}

// Listens on port 0 and returns the port the system chose. The temporary listener lives only until
// the end of this statement.
int FindFreeLoopbackPort() { return TTcpListener::ListenLoopback(0).Port(); }

}  // namespace qelvar::platform
