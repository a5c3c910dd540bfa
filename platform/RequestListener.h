#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/IpAddress.h"
#include "platform/SystemError.h"

namespace qelvar::platform {

// The bounds of a TRequestListener: how many connections it keeps at once and how much time and
// how many bytes one request may take.
struct TRequestLimits {
  std::size_t maxConnections = 128;
  // The request's head: its first line and its header lines, up to the blank line.
  std::size_t maxRequestBytes = 8192;
  // From the connection's acceptance to the end of its head, however slowly the bytes come.
  std::chrono::milliseconds requestTime{5000};
  // For the peer to take the whole answer.
  std::chrono::milliseconds responseTime{10000};
};

// One request as it arrived: the bytes read up to the end of its head (a blank line), or what had
// come when the head outgrew maxRequestBytes.
struct TIncomingRequest {
  std::string_view bytes;
  bool tooLarge = false;
  TIpAddress peer;
  int peerPort = 0;
  TIpAddress local;
  int localPort = 0;
};

// A TCP listening socket that frames requests of a request/answer protocol with a head ended by a
// blank line (HTTP), one request per connection, and bounds what clients can hold: a client
// that sends nothing, or a byte now and then, is dropped when requestTime has passed; beyond
// maxConnections the connection that has waited longest for its head makes room, so that a crowd
// of idle connections cannot keep out a client that sends its request at once. All connections
// are served by the one thread that runs Serve, without blocking on any of them.
//
// The bytes are not interpreted here beyond finding the blank line; the handler makes the answer.
class TRequestListener {
 public:
  using THandler = std::function<std::string(const TIncomingRequest&)>;
  // Whether a peer may be served; a refused one is disconnected before anything is read.
  using TPeerFilter = std::function<bool(const TIpAddress&)>;

  // Binds pAddress (an IP address; "::" takes IPv4 peers too) and port pPort (0: a free one the
  // system chooses) and listens. Throws ESystemError (IsAddressInUse tells a taken port).
  TRequestListener(const std::string& pAddress, int pPort, TRequestLimits pLimits = {});
  ~TRequestListener();
  TRequestListener(const TRequestListener&) = delete;
  TRequestListener& operator=(const TRequestListener&) = delete;

  // The port listened on.
  int Port() const;

  // Serves on the calling thread until Stop: accepts, filters, reads each head, calls pHandler
  // (on this thread) and sends its answer, then closes the connection. A handler that throws
  // loses its connection, nothing more. Only one thread may serve.
  void Serve(const THandler& pHandler, const TPeerFilter& pFilter);
  // Makes Serve return within a fraction of a second. Any thread.
  void Stop();

 private:
  struct TState;
  std::unique_ptr<TState> fState;
};

// Whether the error says that the address and port are taken by another socket.
bool IsAddressInUse(const ESystemError& pError);

}  // namespace qelvar::platform
