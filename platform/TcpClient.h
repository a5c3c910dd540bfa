#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Descriptor.h"

namespace qelvar::platform {

// What went wrong on a TCP connection. The protocol client reports all of these as one
// family (ETcpError); the kind lets a caller tell "nobody listens" from "it stopped talking".
enum class TTcpErrorKind {
  tekUnresolved,      // the address cannot be used: the host name has no address, or the port
                      // is not one of 1..65535
  tekRefused,         // nothing listens there, or the network is unreachable
  tekConnectTimeout,  // no connection within the time-out
  tekSendTimeout,     // the peer did not take our bytes within the time-out
  tekReadTimeout,     // no byte arrived within the time-out
  tekReset,           // the peer reset the connection
  tekTooLarge,        // the peer sent more than the caller allows
  tekOther,           // any other failure of a socket call
};

// Every failure of the TCP client, whatever its cause. Raised instead of returning codes.
class ETcpError : public std::runtime_error {
 public:
  ETcpError(TTcpErrorKind pKind, const std::string& pMessage) : std::runtime_error(pMessage), fKind(pKind) {}
  TTcpErrorKind Kind() const { return fKind; }

 private:
  TTcpErrorKind fKind;
};

// "host:port" as the program writes an endpoint: an IPv6 address in brackets, so that its last
// group is not taken for the port ("[::1]:783"). The text support/HostAndPort.h reads.
std::string FormatHostAndPort(std::string_view pHost, int pPort);

// A time-out of zero or less means "wait without limit".
using TTimeout = std::chrono::milliseconds;

// The two families of IP addresses.
enum class TIpFamily { ifIPv4, ifIPv6 };

// One TCP stream. Move-only; the socket is closed when the object goes.
// Used by one thread at a time. Every blocking step waits at most its time-out.
class TTcpConnection {
 public:
  TTcpConnection() = default;
  TTcpConnection(TTcpConnection&& pOther) noexcept = default;
  TTcpConnection& operator=(TTcpConnection&& pOther) noexcept = default;

  // Resolves `pHost` (a name, a dotted IPv4 address or an IPv6 address, both families) and
  // connects to the first address that accepts within `pTimeout` each. Throws ETcpError, a
  // port outside 1..65535 included (tekUnresolved).
  static TTcpConnection Connect(std::string_view pHost, int pPort, TTimeout pTimeout);
  // Connects to the stream socket at the file path pPath (a Unix-domain socket), within
  // pTimeout. Throws ETcpError: tekRefused when nothing listens there, tekOther on a system
  // without such sockets (Windows).
  static TTcpConnection ConnectLocal(const std::string& pPath, TTimeout pTimeout);

  bool IsOpen() const { return fSocket.Valid(); }

  // Writes all of `pBytes`; each wait for room in the send buffer ends after `pTimeout`.
  void SendAll(std::string_view pBytes, TTimeout pTimeout);
  // Writes what the peer takes of `pBytes` (not empty) now, waiting at most `pTimeout` for room
  // first; returns how many bytes went out, 0 when the peer took none within the time-out.
  // Throws ETcpError for any other failure.
  std::size_t SendSome(std::string_view pBytes, TTimeout pTimeout);
  // Ends our sending direction: the peer reads end-of-stream, we can still read.
  void ShutdownSend();
  // Reads until the peer closes. Each wait for data ends with tekReadTimeout after
  // `pPerReadTimeout`; more than `pMaxBytes` bytes end with tekTooLarge.
  std::string ReadUntilClosed(TTimeout pPerReadTimeout, std::size_t pMaxBytes);
  // Reads what arrives next, at most `pMaxBytes`; empty when the peer has closed.
  // Throws tekReadTimeout when nothing arrives within `pTimeout`.
  std::string ReadSome(TTimeout pTimeout, std::size_t pMaxBytes = 65536);

  // Waits at most `pTimeout` until one of `pConnections` (open, borrowed for the call) has
  // something to read: bytes, its end or a failure. Returns its place in the list, the first
  // when several are ready; std::nullopt when the time-out passed first. Throws ETcpError when
  // the wait itself fails or a connection is closed.
  static std::optional<std::size_t> WaitReadable(const std::vector<const TTcpConnection*>& pConnections,
                                                 TTimeout pTimeout);

  // Closes the socket (no-op when closed).
  void Close() { fSocket.Reset(); }
  // Closes with a reset instead of an orderly end, so the peer sees "connection reset".
  void Abort();

 private:
  explicit TTcpConnection(TDescriptor pSocket) : fSocket(std::move(pSocket)) {}
  // One receive of at most `pSize` bytes; 0 when the peer has closed.
  std::size_t Receive(char* pBuffer, std::size_t pSize, TTimeout pTimeout);
  friend class TTcpListener;
  TDescriptor fSocket;
};

// A listening socket on a loopback address (127.0.0.1 or ::1). Used to find a free port and
// by tests that play a daemon. Move-only.
class TTcpListener {
 public:
  TTcpListener() = default;
  TTcpListener(TTcpListener&& pOther) noexcept = default;
  TTcpListener& operator=(TTcpListener&& pOther) noexcept = default;

  // Listens on 127.0.0.1:`pPort` (::1 for ifIPv6); port 0 lets the system choose a free one.
  // Beyond `pBacklog` connections waiting to be accepted, new ones are left unanswered.
  // Throws ETcpError, for example when the machine has no loopback address of that family.
  static TTcpListener ListenLoopback(int pPort = 0, int pBacklog = 64, TIpFamily pFamily = TIpFamily::ifIPv4);

  int Port() const { return fPort; }
  bool IsOpen() const { return fSocket.Valid(); }
  // Waits at most `pTimeout` for the next connection (tekReadTimeout when none comes).
  TTcpConnection Accept(TTimeout pTimeout);
  void Close() { fSocket.Reset(); }

 private:
  TDescriptor fSocket;
  int fPort = 0;
};

// A free TCP port on 127.0.0.1 at the moment of the call (bound, read, released).
int FindFreeLoopbackPort();

}  // namespace qelvar::platform
