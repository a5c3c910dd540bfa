#pragma once

#include <cstddef>
#include <vector>

#include "platform/Descriptor.h"
#include "platform/IpAddress.h"

// Non-blocking TCP sockets for a server that waits on many connections at once (the request
// listener). Each back end implements these few calls; the logic above them is shared. Every
// socket made here is non-blocking and closed on exec.
namespace qelvar::platform::sockets {

// Binds and listens on pAddress:pPort (0: any free port) with a long queue of connections not
// yet accepted. Throws ESystemError. pBoundPort receives the port.
TDescriptor Listen(const TIpAddress& pAddress, int pPort, int& pBoundPort);

// One end of a connection.
struct TEndpoint {
  TIpAddress address;
  int port = 0;
};

// Takes one waiting connection; an invalid descriptor when none is waiting (or it failed).
TDescriptor Accept(const TDescriptor& pListener, TEndpoint& pPeer, TEndpoint& pLocal);

// Results of Receive and Send besides a count of bytes.
inline constexpr long cWouldBlock = -1;
inline constexpr long cFailed = -2;
// At most pSize bytes: their number, 0 when the peer has ended its side, or one of the above.
long Receive(const TDescriptor& pSocket, char* pBuffer, std::size_t pSize);
long Send(const TDescriptor& pSocket, const char* pBytes, std::size_t pSize);
// Ends our sending direction; the peer reads end-of-stream.
void ShutdownSend(const TDescriptor& pSocket);

struct TPollItem {
  const TDescriptor* socket = nullptr;
  bool wantRead = false;
  bool wantWrite = false;
  // Results: ready for what was wanted, or in error or hung up (then also ready).
  bool readable = false;
  bool writable = false;
};
// Waits at most pTimeoutMs for any of the items to become ready.
void Poll(std::vector<TPollItem>& pItems, int pTimeoutMs);

}  // namespace qelvar::platform::sockets
