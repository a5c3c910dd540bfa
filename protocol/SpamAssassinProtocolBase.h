#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/TcpClient.h"
#include "support/StringUtils.h"

namespace qelvar {

// Transport failures of the protocol client (refused, unresolvable host, connect, send or
// read time-out, reset, an oversized answer): one family, so that a caller can treat them
// all as "the daemon is not available". Kind() tells them apart.
using ESpamAssassinTransportError = platform::ETcpError;

// The daemon answered something that is not a well-formed response: no status line, a
// status code that is not a number, a verdict header that cannot be read, a body that does
// not match its announced length. Neither a transport failure nor an error response.
class ESpamAssassinResponseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TSpamAssassinProtocolBase;

// Whether a request may reach a second daemon after a first one may have had it: true for the
// commands that change nothing a daemon keeps (PING, CHECK, SYMBOLS, REPORT, REPORT_IFSPAM,
// PROCESS, SKIP, HEADERS), false for TELL, whose learning must not count twice, and for any
// other command.
bool IsRepeatableCommand(std::string_view pCommand);

// Whether a daemon that closes the connection without a word has answered the command: true
// for SKIP alone, which has nothing to answer. For every other command such a daemon has failed
// to answer.
bool IsSilenceAnAnswer(std::string_view pCommand);

// A piece of an answer as error texts quote it: at most 120 bytes, "..." when cut, control
// characters shown escaped.
std::string Excerpt(std::string_view pText);

// The request text and the client that made the packet.
class TPacketBase {
 public:
  explicit TPacketBase(const TSpamAssassinProtocolBase& pOwner) : fowner(&pOwner) {}
  virtual ~TPacketBase() = default;

  const std::string& RawPacket() const { return frawPacket; }
  void SetRawPacket(std::string pRawPacket) { frawPacket = std::move(pRawPacket); }
  const TSpamAssassinProtocolBase& Owner() const { return *fowner; }

 protected:
  const TSpamAssassinProtocolBase* fowner;  // borrowed: the client outlives its packets
  std::string frawPacket;
};

// One request: "COMMAND SPAMC/1.3", optional "User:" and extra header lines, the
// Content-Length header, a blank line and the message, sent byte for byte with nothing after it.
class TRequestPacket : public TPacketBase {
 public:
  // Throws std::invalid_argument when the command, the owner's user name or an extra line
  // holds a line break or NUL: those would smuggle header lines into the request.
  TRequestPacket(const TSpamAssassinProtocolBase& pOwner, std::string pCommand, std::string pMsg,
                 const TStringList& pAdditionalProtokolLines = {});

  std::string BuildRawPacket(const std::string& pCommand, const TStringList& pAdditionalProtokolLines,
                             const std::string& pMsg) const;

  std::string Command;
  // The request's body: the mail message sent after the header lines (may be empty). The name
  // is kept for its callers; the response's Msg is something else, its header lines.
  std::string Msg;
};

// One response, parsed. Construction parses; a malformed answer throws
// ESpamAssassinResponseError: no status line, a status code that is not a number, a header
// block that does not end within kMaxHeaderBlock bytes, a Content-length that is not a number
// of bytes. An empty answer is not an error: code 0, everything empty.
//
// Only the header block is cut into lines; the body stays one byte string, so that the memory
// a response takes is about the size of the answer whatever its lines.
class TResponsePacket : public TPacketBase {
 public:
  // The status line and the header lines together; no daemon's come near this.
  static constexpr std::size_t kMaxHeaderBlock = 16u * 1024u;

  TResponsePacket(const TSpamAssassinProtocolBase& pOwner, std::string pRawPacket);

  void ParseRawPacket(const std::string& pRawPacket);

  // The header lines after the status line, up to the empty line that ends them (or to the
  // end of an answer without a body), cut at line breaks only (CR LF, LF or CR). The name is
  // kept for its callers; the request's Msg is something else, its body (the response's is Body
  // below).
  TStringList Msg;
  const TStringList& HeaderLines() const { return Msg; }
  // Version from the status line, e.g. "1.5".
  std::string ProtocolVersion;
  // The same header lines (the status line is not among them).
  TStringList RawLines;
  // 0 is success.
  int ResponseCode = 0;
  // The words after the code, each preceded by one blank (" PONG").
  std::string ResponseMessage;
  // The bytes after the empty line that ends the header lines, exactly as the daemon sent them
  // (empty when there is no such line). This is what PROCESS and REPORT return.
  std::string Body;
  // Value of the first "Content-length" header; -1 when the daemon sent none.
  long long ContentLength = -1;
};

// The lower half of the client: the daemon's address and one exchange per connection.
// Holds no connection between calls. Used by one thread at a time.
class TSpamAssassinProtocolBase {
 public:
  // No daemon answer comes near this; a peer that sends more is broken or hostile.
  static constexpr std::size_t kMaxResponseSize = 64u * 1024u * 1024u;
  static constexpr const char* kProtocolVersion = "1.3";

  TSpamAssassinProtocolBase(std::string pServerName, int pServerPort, int pClientTimeout);
  virtual ~TSpamAssassinProtocolBase() = default;

  // One exchange: connect (time-out TimeOut), send, half-close, read until the daemon
  // closes (TimeOut per read), parse; with Deliver set, that hook does all before the reading. Throws ESpamAssassinTransportError for transport
  // failures and ESpamAssassinResponseError for a malformed answer.
  TResponsePacket SendRequest(const TRequestPacket& pRequest);
  TResponsePacket SendMessageEx(const std::string& pCommand, const std::string& pMsg,
                                const TStringList& pAdditionalProtokolLines = {});
  // The response's header lines (its Msg).
  TStringList SendMessage(const std::string& pCommand, const std::string& pMsg);

  std::string ServerName;
  int ServerPort;
  std::string UserName;  // sent as "User:" when not empty
  int TimeOut;           // milliseconds: connect time-out and time-out of every read; <= 0 waits without limit
  std::size_t MaxResponseSize = kMaxResponseSize;
  // When set, asked about every 100 ms while the answer is awaited: once it holds, the exchange
  // ends with a transport error, so that a caller that is being stopped need not wait for a
  // slow daemon's answer. (Connecting is not watched: on the loopback it is done at once.)
  std::function<bool()> Cancelled;
  // What a Deliver hook hands back: the connection the answer is read from (the request sent,
  // our sending direction ended) and the first bytes of the answer when it has read them.
  struct TDelivery {
    platform::TTcpConnection Connection;
    std::string Begun;
  };
  // When set, carries the request of every exchange instead of a connection to
  // ServerName:ServerPort: given the request's bytes, whether it may reach a second daemon
  // (IsRepeatableCommand), whether silence answers it (IsSilenceAnAnswer) and TimeOut, it
  // chooses the daemon (a list of daemons uses it: see DeliverToList). It throws
  // ESpamAssassinTransportError when it finds no daemon or the delivery fails. What fails once
  // it has returned is not tried anywhere else: the daemon has the request.
  std::function<TDelivery(std::string_view pRequest, bool pRepeatable, bool pSilenceIsAnAnswer,
                          std::chrono::milliseconds pTimeout)>
      Deliver;
};

}  // namespace qelvar
