#include "protocol/SpamAssassinProtocolBase.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "support/TextEncoding.h"

namespace qelvar {
namespace {

// A header value or a command must stay on its own line: a line break (or NUL) inside
// would add header lines the caller never meant to send.
void RequireSingleLine(std::string_view pWhat, std::string_view pText) {
  if (pText.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw std::invalid_argument(std::string(pWhat) + " must not contain a line break: '" + std::string(pText) + "'");
}

// Offset just past the line that starts at `pStart` (and the length of the line itself).
std::size_t NextLine(std::string_view pText, std::size_t pStart, std::size_t& pLineLength) {
  std::size_t i = pStart;
  while (i < pText.size() && pText[i] != '\r' && pText[i] != '\n') ++i;
  pLineLength = i - pStart;
  if (i == pText.size()) return i;
  return (pText[i] == '\r' && i + 1 < pText.size() && pText[i + 1] == '\n') ? i + 2 : i + 1;
}

// ReadUntilClosed in short slices, between which pCancelled is asked.
std::string ReadUntilClosedUnless(platform::TTcpConnection& pConnection, std::chrono::milliseconds pPerReadTimeout,
                                  std::size_t pMaxBytes, const std::function<bool()>& pCancelled) {
  using platform::ETcpError;
  using platform::TTcpErrorKind;
  constexpr std::chrono::milliseconds kSlice{100};
  std::string all;
  std::chrono::milliseconds quiet{0};  // since the last bytes arrived
  for (;;) {
    if (pCancelled()) throw ETcpError(TTcpErrorKind::tekOther, "The exchange was abandoned: its caller is stopping");
    const auto slice = pPerReadTimeout.count() > 0 ? std::min(kSlice, pPerReadTimeout - quiet) : kSlice;
    std::string chunk;
    try {
      chunk = pConnection.ReadSome(slice);
    } catch (const ETcpError& error) {
      if (error.Kind() != TTcpErrorKind::tekReadTimeout) throw;
      quiet += slice;
      if (pPerReadTimeout.count() > 0 && quiet >= pPerReadTimeout)
        throw ETcpError(TTcpErrorKind::tekReadTimeout,
                        "Read time-out: no data within " + std::to_string(pPerReadTimeout.count()) + " ms");
      continue;
    }
    if (chunk.empty()) return all;
    if (chunk.size() > pMaxBytes - all.size())
      throw ETcpError(TTcpErrorKind::tekTooLarge,
                      "The peer sent more than " + std::to_string(pMaxBytes) + " bytes; the answer was dropped");
    all += chunk;
    quiet = std::chrono::milliseconds(0);
  }
}

std::string RemoveAllText(std::string pText, std::string_view pWhat) {
  for (std::size_t at = 0; at + pWhat.size() <= pText.size();) {
    if (SameText(std::string_view(pText).substr(at, pWhat.size()), pWhat))
      pText.erase(at, pWhat.size());
    else
      ++at;
  }
  return pText;
}

}  // namespace

std::string Excerpt(std::string_view pText) {
  constexpr std::size_t kMax = 120;
  return EscapeControlCharacters(pText.substr(0, kMax), false) + (pText.size() > kMax ? "..." : "");
}

TRequestPacket::TRequestPacket(const TSpamAssassinProtocolBase& pOwner, std::string pCommand, std::string pMsg,
                               const TStringList& pAdditionalProtokolLines)
    : TPacketBase(pOwner), Command(std::move(pCommand)), Msg(std::move(pMsg)) {
  frawPacket = BuildRawPacket(Command, pAdditionalProtokolLines, Msg);
}

std::string TRequestPacket::BuildRawPacket(const std::string& pCommand, const TStringList& pAdditionalProtokolLines,
                                           const std::string& pMsg) const {
  RequireSingleLine("The command", pCommand);
  RequireSingleLine("The user name", fowner->UserName);
  for (const auto& line : pAdditionalProtokolLines) RequireSingleLine("A header line", line);

  std::string raw = pCommand + " SPAMC/" + TSpamAssassinProtocolBase::kProtocolVersion + "\r\n";
  if (!fowner->UserName.empty()) raw += "User: " + fowner->UserName + "\r\n";
  for (const auto& line : pAdditionalProtokolLines) raw += line + "\r\n";
  // The daemon counts bytes: the length is the byte count of the message as sent, and the
  // message goes out unchanged (8-bit and UTF-8 content included). Nothing follows it: the
  // daemon reads to the end of the stream and would take a trailing line break as part of
  // the message, handing it back from PROCESS two bytes longer than it came.
  raw += "Content-Length: " + std::to_string(pMsg.size()) + "\r\n\r\n";
  raw += pMsg;
  return raw;
}

TResponsePacket::TResponsePacket(const TSpamAssassinProtocolBase& pOwner, std::string pRawPacket)
    : TPacketBase(pOwner) {
  frawPacket = std::move(pRawPacket);
  ParseRawPacket(frawPacket);
}

void TResponsePacket::ParseRawPacket(const std::string& pRawPacket) {
  Msg.clear();
  RawLines.clear();
  ProtocolVersion.clear();
  ResponseCode = 0;
  ResponseMessage.clear();
  Body.clear();
  ContentLength = -1;
  if (pRawPacket.empty()) return;

  // Only the status line and the header lines are cut into lines (at line breaks and nowhere
  // else: quotes mean nothing in a response): the body may be tens of megabytes of short
  // lines, and is kept as the one byte string it came as. The header block ends at the first
  // empty line, or with the answer when there is none; a daemon's is a few hundred bytes, and
  // one that does not end within the limit is not a daemon's.
  const std::string_view raw(pRawPacket);
  std::size_t length = 0;
  std::size_t at = NextLine(raw, 0, length);
  const std::string_view status = raw.substr(0, length);
  for (;;) {
    if (at > kMaxHeaderBlock)
      throw ESpamAssassinResponseError("The daemon's answer has no end of its headers within " +
                                       std::to_string(kMaxHeaderBlock) + " bytes");
    if (at >= raw.size()) break;
    const std::size_t next = NextLine(raw, at, length);
    const std::string_view line = raw.substr(at, length);
    at = next;
    if (line.empty()) {
      Body.assign(pRawPacket, at, std::string::npos);
      break;
    }
    RawLines.emplace_back(line);
  }

  const TStringList items = SplitQuoted(status, ' ', false, false);
  long long code = 0;
  if (status.empty() || items.size() < 2 || !StartsText(items[0], "SPAMD/"))
    throw ESpamAssassinResponseError("The daemon's answer has no status line: '" + Excerpt(status) + "'");
  if (!TryParseNumber(items[1], code) || code < std::numeric_limits<int>::min() ||
      code > std::numeric_limits<int>::max())
    throw ESpamAssassinResponseError("The daemon's status line has no numeric code: '" + Excerpt(status) + "'");
  ProtocolVersion = RemoveAllText(items[0], "SPAMD/");
  ResponseCode = static_cast<int>(code);
  for (std::size_t i = 2; i < items.size(); ++i) ResponseMessage += " " + items[i];

  constexpr std::string_view kLengthHeader = "Content-length:";
  for (const std::string& line : RawLines) {
    if (!StartsText(line, kLengthHeader) || ContentLength >= 0) continue;
    long long value = 0;
    if (!TryParseNumber(Trim(std::string_view(line).substr(kLengthHeader.size())), value) || value < 0)
      throw ESpamAssassinResponseError("The daemon announced a length that is no number of bytes: '" + Excerpt(line) +
                                       "'");
    ContentLength = value;
  }
  Msg = RawLines;
}

TSpamAssassinProtocolBase::TSpamAssassinProtocolBase(std::string pServerName, int pServerPort, int pClientTimeout)
    : ServerName(std::move(pServerName)), ServerPort(pServerPort), TimeOut(pClientTimeout) {}

bool IsRepeatableCommand(std::string_view pCommand) {
  static constexpr std::string_view kRepeatable[] = {"PING", "CHECK", "SYMBOLS", "REPORT", "REPORT_IFSPAM",
                                                      "PROCESS", "SKIP", "HEADERS"};
  return std::find(std::begin(kRepeatable), std::end(kRepeatable), pCommand) != std::end(kRepeatable);
}

bool IsSilenceAnAnswer(std::string_view pCommand) { return pCommand == "SKIP"; }

TResponsePacket TSpamAssassinProtocolBase::SendRequest(const TRequestPacket& pRequest) {
  using platform::ETcpError;
  using platform::TTcpErrorKind;
  const std::chrono::milliseconds timeout(TimeOut);
  platform::TTcpConnection connection;
  std::string answer;
  if (Deliver) {
    TDelivery delivery =
        Deliver(pRequest.RawPacket(), IsRepeatableCommand(pRequest.Command), IsSilenceAnAnswer(pRequest.Command), timeout);
    connection = std::move(delivery.Connection);
    answer = std::move(delivery.Begun);
  } else {
    connection = platform::TTcpConnection::Connect(ServerName, ServerPort, timeout);
    connection.SendAll(pRequest.RawPacket(), timeout);
    connection.ShutdownSend();
  }
  const auto tooLarge = [this] {
    return ETcpError(TTcpErrorKind::tekTooLarge,
                     "The peer sent more than " + std::to_string(MaxResponseSize) + " bytes; the answer was dropped");
  };
  if (answer.size() > MaxResponseSize) throw tooLarge();
  const std::size_t room = MaxResponseSize - answer.size();
  try {
    answer += Cancelled ? ReadUntilClosedUnless(connection, timeout, room, Cancelled)
                        : connection.ReadUntilClosed(timeout, room);
  } catch (const ETcpError& error) {
    if (error.Kind() == TTcpErrorKind::tekTooLarge) throw tooLarge();
    throw;
  }
  connection.Close();
  return TResponsePacket(*this, std::move(answer));
}

TResponsePacket TSpamAssassinProtocolBase::SendMessageEx(const std::string& pCommand, const std::string& pMsg,
                                                         const TStringList& pAdditionalProtokolLines) {
  const TRequestPacket request(*this, pCommand, pMsg, pAdditionalProtokolLines);
  return SendRequest(request);
}

TStringList TSpamAssassinProtocolBase::SendMessage(const std::string& pCommand, const std::string& pMsg) {
  return SendMessageEx(pCommand, pMsg).HeaderLines();
}

}  // namespace qelvar
