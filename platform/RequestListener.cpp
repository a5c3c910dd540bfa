/*
 * Serves requests on one thread: each TCP connection is accepted, read until its head ends or it
 * grows past the size limit, answered with the handler's reply, then drained for a moment until
 * the peer closes. Serve watches the listening socket and every connection with one Poll per turn.
 * A connection moves from reading to writing to lingering; a failure, a passed deadline or being
 * pushed out sets done, and the next turn removes it. Stop only sets an atomic flag, which Serve
 * checks once per turn, and no wait lasts longer than kPollSliceMs. The constructor opens the
 * listening socket, so Serve can only run on a listener that exists.
 */
#include "platform/RequestListener.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <system_error>
#include <vector>

#include "platform/StreamSockets.h"

namespace qelvar::platform {

using TSteady = std::chrono::steady_clock;

namespace {

// After the answer the connection is read until the peer closes, briefly: closing with unread
// bytes would reset it and could destroy the answer before the peer has read it.
constexpr std::chrono::milliseconds kLingerTime{1000};
// A peer that keeps sending after the answer stops being drained once more than this many bytes
// have been thrown away.
constexpr std::size_t kLingerBytes = 64 * 1024;
// How long one wait lasts at most, so that Stop is noticed.
constexpr int kPollSliceMs = 200;
// Connections taken per turn, so that a flood cannot starve those already open.
constexpr int kAcceptsPerTurn = 64;

enum class TPhase { pReading, pWriting, pLingering };

// Held in a std::list so that its address stays fixed while others are added or removed; `polled`
// and makeRoom keep raw pointers to it. `sent` is how much of the answer has gone out, `discarded`
// how much was read while lingering, `done` marks it for removal at the start of the next turn.
struct TConnection {
  TDescriptor socket;
  sockets::TEndpoint peer;
  sockets::TEndpoint local;
  TPhase phase = TPhase::pReading;
  TSteady::time_point accepted;
  TSteady::time_point deadline;
  std::string buffer;  // the request while reading, the answer while writing
  std::size_t sent = 0;
  std::size_t discarded = 0;
  bool done = false;
};

// The end of a request's head: a blank line (CRLF CRLF, or bare LF LF from a lenient client).
bool HeadComplete(const std::string& pBytes) {
  // The whole buffer is searched again after each chunk. Only the head is waited for: body bytes
  // arrive only if they came in the same chunks.
  return pBytes.find("\r\n\r\n") != std::string::npos || pBytes.find("\n\n") != std::string::npos;
}

}  // namespace

struct TRequestListener::TState {
  TDescriptor listener;
  int port = 0;
  TRequestLimits limits;
  std::atomic<bool> stop{false};
};

TRequestListener::TRequestListener(const std::string& pAddress, int pPort, TRequestLimits pLimits)
    : fState(std::make_unique<TState>()) {
  const auto address = ParseIpAddress(pAddress);
  // "localhost" is rejected here, since ParseIpAddress resolves no names.
  if (!address) throw ESystemError(static_cast<int>(std::errc::invalid_argument), "listen on \"" + pAddress + "\"", "not an IP address");
  fState->limits = pLimits;
  sockets::TListening listening = sockets::Listen(*address, pPort, sockets::cLongestBacklog);
  if (!listening.socket.Valid()) {
    const std::string step = listening.failedStep;
    // A failed bind names the port, so that a port already in use is easy to tell apart; other
    // failed steps are reported by their step name.
    throw ESystemError(listening.error, SystemErrorCategory(), step == "bind" ? "bind to port " + std::to_string(pPort) : step);
  }
  fState->listener = std::move(listening.socket);
  fState->port = listening.port;
}

TRequestListener::~TRequestListener() = default;

int TRequestListener::Port() const { return fState->port; }

void TRequestListener::Stop() { fState->stop = true; }

void TRequestListener::Serve(const THandler& pHandler, const TPeerFilter& pFilter) {
  TState& state = *fState;
  const TRequestLimits& limits = state.limits;
  std::list<TConnection> connections;
  std::vector<sockets::TPollItem> items;
  std::vector<TConnection*> polled;
  char chunk[4096];

  // The handler gets a copy of the bytes read so far. If it throws, the connection is dropped
  // without any reply. Otherwise the reply replaces the request, and the deadline becomes
  // responseTime from now.
  const auto answer = [&](TConnection& pConnection, bool pTooLarge) {
    TIncomingRequest request;
    request.bytes = pConnection.buffer;
    request.tooLarge = pTooLarge;
    request.peer = pConnection.peer.address;
    request.peerPort = pConnection.peer.port;
    request.local = pConnection.local.address;
    request.localPort = pConnection.local.port;
    std::string reply;
    try {
      reply = pHandler(request);
    } catch (...) {
      pConnection.done = true;
      return;
    }
    pConnection.buffer = std::move(reply);
    pConnection.sent = 0;
    pConnection.phase = TPhase::pWriting;
    pConnection.deadline = TSteady::now() + limits.responseTime;
  };

  // The connection waiting longest for its head gives way to a new one.
  const auto makeRoom = [&]() -> bool {
    // Pushes out the reading connection accepted earliest. If none is reading, the last lingering
    // one in list order goes. Writing connections are never pushed out, and false means every open
    // one is writing.
    TConnection* oldest = nullptr;
    for (TConnection& connection : connections)
      if (!connection.done && connection.phase == TPhase::pReading && (oldest == nullptr || connection.accepted < oldest->accepted))
        oldest = &connection;
    if (oldest == nullptr) {
      // Nothing waits for a head; lingering ones may go before an answer is cut.
      for (TConnection& connection : connections)
        if (!connection.done && connection.phase == TPhase::pLingering) oldest = &connection;
    }
    if (oldest == nullptr) return false;
    oldest->done = true;
    return true;
  };

  while (!state.stop) {
    // Deadlines and finished connections.
    const TSteady::time_point now = TSteady::now();
    // The deadline belongs to the current phase: requestTime while reading, responseTime while
    // writing, kLingerTime while lingering.
    for (TConnection& connection : connections) {
      if (connection.done || now < connection.deadline) continue;
      connection.done = true;
    }
    connections.remove_if([](const TConnection& pConnection) { return pConnection.done; });

    items.clear();
    polled.clear();
    // Item 0 is the listener, so items[i + 1] belongs to polled[i].
    items.push_back({&state.listener, true, false});
    TSteady::time_point wake = now + std::chrono::milliseconds(kPollSliceMs);
    for (TConnection& connection : connections) {
      items.push_back({&connection.socket, connection.phase != TPhase::pWriting, connection.phase == TPhase::pWriting});
      polled.push_back(&connection);
      wake = std::min(wake, connection.deadline);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
    // Adding 1 ms makes up for the truncation, so the poll does not wake just before a deadline.
    // For example, 37.6 ms left gives 37, then 38 ms.
    sockets::Poll(items, static_cast<int>(std::clamp<long long>(wait + 1, 0, kPollSliceMs)));

    for (std::size_t i = 0; i < polled.size(); ++i) {
      TConnection& connection = *polled[i];
      const sockets::TPollItem& item = items[i + 1];
      // Each connection gets at most one receive or send per turn, so a busy peer cannot hold up
      // the others.
      if (connection.phase == TPhase::pReading && item.readable) {
        const long got = sockets::Receive(connection.socket, chunk, sizeof chunk);
        if (got == sockets::cWouldBlock) continue;
        if (got <= 0) {
          connection.done = true;  // the peer went before its request was complete
          continue;
        }
        connection.buffer.append(chunk, static_cast<std::size_t>(got));
        // With maxRequestBytes 8192 and 4096-byte chunks, two chunks give 8192, which is not over
        // the limit. A third chunk without a blank line gives 12288, which is answered as too
        // large.
        if (HeadComplete(connection.buffer)) answer(connection, false);
        else if (connection.buffer.size() > limits.maxRequestBytes) answer(connection, true);
      } else if (connection.phase == TPhase::pWriting && item.writable) {
        const long sent = sockets::Send(connection.socket, connection.buffer.data() + connection.sent,
                                        connection.buffer.size() - connection.sent);
        if (sent == sockets::cWouldBlock) continue;
        if (sent < 0) {
          connection.done = true;
          continue;
        }
        connection.sent += static_cast<std::size_t>(sent);
        if (connection.sent == connection.buffer.size()) {
          // Shutting the send side tells the peer the answer is complete. The buffer's memory is
          // freed, since a lingering connection keeps only counts.
          sockets::ShutdownSend(connection.socket);
          connection.buffer.clear();
          connection.buffer.shrink_to_fit();
          connection.phase = TPhase::pLingering;
          connection.deadline = TSteady::now() + kLingerTime;
        }
      } else if (connection.phase == TPhase::pLingering && item.readable) {
        const long got = sockets::Receive(connection.socket, chunk, sizeof chunk);
        if (got == sockets::cWouldBlock) continue;
        connection.discarded += got > 0 ? static_cast<std::size_t>(got) : 0;
        if (got <= 0 || connection.discarded > kLingerBytes) connection.done = true;
      }
    }

    if (!items[0].readable) continue;
    for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
      TConnection connection;
      connection.socket = sockets::Accept(state.listener, connection.peer, connection.local);
      if (!connection.socket.Valid()) break;
      if (pFilter && !pFilter(connection.peer.address)) continue;  // closed as it goes
      // Connections pushed out earlier in this turn are already done and are not counted, although
      // they stay in the list until the next turn.
      const std::size_t open = static_cast<std::size_t>(
          std::count_if(connections.begin(), connections.end(), [](const TConnection& c) { return !c.done; }));
      // When the limit is reached and nothing can be pushed out, the new connection is dropped.
      if (open >= limits.maxConnections && !makeRoom()) continue;
      connection.accepted = TSteady::now();
      connection.deadline = connection.accepted + limits.requestTime;
      connections.push_back(std::move(connection));
    }
  }
}

}  // namespace qelvar::platform
