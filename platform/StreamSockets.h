#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Descriptor.h"
#include "platform/IpAddress.h"
#include "platform/TcpClient.h"

// Non-blocking stream sockets, the few calls in which the systems differ. Each back end
// implements them; the logic above them is shared: the TCP client (platform/TcpClient.cpp) and
// the request listener (platform/RequestListener.cpp). Every socket made here is non-blocking
// and not inherited by the programs the process starts.
//
// A call that fails leaves the system's error code for LastError (errno, WSAGetLastError), on
// the calling thread, until the next call of this layer; the layer itself turns no code into an
// error. Interruptions by signals are retried inside, except where a call says otherwise.
namespace qelvar::platform::sockets {

// Results of the calls below besides a count of bytes or of ready sockets.
inline constexpr long cWouldBlock = -1;   // the call would have to wait
inline constexpr long cFailed = -2;       // it failed: LastError has the system's code
inline constexpr long cInterrupted = -3;  // a signal cut a wait short (Poll)

// The system's code of this thread's last failure here.
int LastError();
// What a code means for a TCP connection (refused, reset, ...), and the system's text for it.
TTcpErrorKind KindOfError(int pError);
std::string ErrorText(int pError);
// The code of a refused connection (ECONNREFUSED), for a connection that no address took.
int RefusedError();

// ---- addresses ----

// One address of a peer, as the system's calls take it.
struct TAddress {
  int family = 0;
  int type = 0;
  int protocol = 0;
  std::vector<unsigned char> bytes;  // the system's socket address
};

// What a name resolved to.
struct TResolved {
  std::vector<TAddress> addresses;  // in the resolver's order, both families
  std::string unresolved;           // the resolver's reason why the name has no address, else empty
  int error = 0;                    // the system's code when the resolver itself failed, else 0
};
// The stream addresses of pHost (a name, a dotted IPv4 or an IPv6 address) with pPort.
TResolved Resolve(std::string_view pHost, int pPort);

// Whether the system has stream sockets at a file path (Unix-domain sockets): Linux has.
bool HasLocalSockets();
// The address of the stream socket at the file path pPath; nullopt when the path cannot name
// one (empty, or too long for the system).
std::optional<TAddress> LocalAddress(const std::string& pPath);

// ---- connecting ----

// A socket for the address's family and type; invalid when the system refuses one.
TDescriptor Open(const TAddress& pAddress);
// Starts a connection: 0 when it is made, cWouldBlock while it is under way (wait until the
// socket is writable, then ask ConnectResult), or cFailed. A local socket whose file is missing
// fails as refused: nobody listens there, as at a closed port.
long Connect(const TDescriptor& pSocket, const TAddress& pAddress);
// How a connection that was under way came out: 0 when it is made, else the system's code.
int ConnectResult(const TDescriptor& pSocket);
// Makes the socket's close a reset instead of an orderly end.
void SetResetOnClose(const TDescriptor& pSocket);

// ---- listening ----

// A listening socket, or, when a step failed, which one and the system's code.
struct TListening {
  TDescriptor socket;
  int port = 0;                        // the port bound
  const char* failedStep = nullptr;    // "socket", "bind", "listen" or "getsockname"
  int error = 0;
};
// Longest queue of connections not yet accepted that the system allows.
inline constexpr int cLongestBacklog = -1;
// Binds and listens on pAddress:pPort (0: any free port) with at most pBacklog connections
// waiting to be accepted (cLongestBacklog: as many as the system allows). Another program
// cannot bind the same port beside it; a port whose old connections wait in TIME_WAIT can be
// bound. An IPv6 address listens for its own family only, "::" for IPv4 peers as well.
TListening Listen(const TIpAddress& pAddress, int pPort, int pBacklog);

// One end of a connection.
struct TEndpoint {
  TIpAddress address;
  int port = 0;
};
// Takes one waiting connection; an invalid descriptor when none is waiting (LastError then
// says so: IsWouldBlock) or the call failed. A connection that was reset while it waited is
// passed over.
TDescriptor Accept(const TDescriptor& pListener, TEndpoint& pPeer, TEndpoint& pLocal);
// Whether a code means that the call would have had to wait.
bool IsWouldBlock(int pError);

// ---- data ----

// At most pSize bytes (a very large size is cut to what one call takes): their number, 0 when
// the peer has ended its side, cWouldBlock or cFailed.
long Receive(const TDescriptor& pSocket, char* pBuffer, std::size_t pSize);
// The same for sending. A peer that has gone gives cFailed, never a signal.
long Send(const TDescriptor& pSocket, const char* pBytes, std::size_t pSize);
// Ends our sending direction; the peer reads end-of-stream. False when it failed.
bool ShutdownSend(const TDescriptor& pSocket);

struct TPollItem {
  const TDescriptor* socket = nullptr;
  bool wantRead = false;
  bool wantWrite = false;
  // Results: ready for what was wanted, or in error or hung up (then also ready).
  bool readable = false;
  bool writable = false;
};
// Waits at most pTimeoutMs (negative: without limit) for any of the items to become ready.
// Returns how many are ready (0: the time passed), cInterrupted when a signal cut the wait
// short, or cFailed.
long Poll(std::vector<TPollItem>& pItems, int pTimeoutMs);

}  // namespace qelvar::platform::sockets
