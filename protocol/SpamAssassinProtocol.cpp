#include "protocol/SpamAssassinProtocol.h"

#include <algorithm>

#include <fmt/format.h>

#include "support/TraceLine.h"

namespace qelvar {
namespace {

[[noreturn]] void ThrowUnreadableVerdict(std::string_view pLine) {
  throw ESpamAssassinResponseError("The daemon's verdict line cannot be read: '" + Excerpt(pLine) + "'");
}

// The daemon writes scores with a full stop whatever the locale; TryParseNumber never looks
// at the locale either. A verdict without a score is no verdict.
double ParseScore(std::string_view pText, std::string_view pLine) {
  double value = 0;
  if (!TryParseNumber(pText, value)) ThrowUnreadableVerdict(pLine);
  return value;
}

// A command that gets an answer must get one: a connection closed without a word is no
// answer (PING and SKIP excepted, where silence is allowed).
void RequireAnswer(const TResponsePacket& pResponse) {
  if (pResponse.RawPacket().empty())
    throw ESpamAssassinResponseError("The daemon closed the connection without an answer");
}

// What the daemon must say about a message it checked.
void RequireVerdict(const TSpamAssassinCheckResult& pResult) {
  if (!pResult.HasVerdict()) throw ESpamAssassinResponseError("The daemon's answer holds no verdict");
}

// The body the daemon announced must be the body that arrived: a daemon that dies half-way
// through a PROCESS answer must not hand back half a message as if it were the whole.
const std::string& CheckedBody(const TResponsePacket& pResponse) {
  if (pResponse.ContentLength >= 0 && static_cast<unsigned long long>(pResponse.ContentLength) != pResponse.Body.size())
    throw ESpamAssassinResponseError("The daemon announced " + std::to_string(pResponse.ContentLength) +
                                     " bytes but sent " + std::to_string(pResponse.Body.size()) +
                                     "; the answer is cut short or garbled");
  return pResponse.Body;
}

std::string LocationList(TLocation pLocation) {
  std::string list;
  if (pLocation == loLocal || pLocation == loBoth) list = "local";
  if (pLocation == loRemote || pLocation == loBoth) {
    if (!list.empty()) list += ", ";
    list += "remote";
  }
  return list;
}

}  // namespace

void TSpamAssassinProtocol::CheckThrowResponsePacket(const TResponsePacket& pResponsePacket) {
  if (pResponsePacket.ResponseCode == 0) return;
  throw TSpamAssassinException(fmt::format("{} ({})", pResponsePacket.ResponseMessage, pResponsePacket.ResponseCode),
                               pResponsePacket.ResponseCode);
}

void TSpamAssassinProtocol::ParseCheckResult(TStringList pLines, TStringList* pBodyLines,
                                             TSpamAssassinCheckResult& pResult) {
  // The verdict is the "Spam" header; PROCESS and REPORT answers put a length header in front.
  const auto verdict = std::find_if(pLines.begin(), pLines.end(), [](const std::string& pLine) {
    return StartsText(pLine, "Spam:");
  });
  if (verdict == pLines.end()) return;
  // "Spam: True ; 15.3 / 5.0": quotes mean nothing in a response, blanks separate.
  const std::string& line = *verdict;
  TStringList items;
  for (std::size_t start = 0;;) {
    const std::size_t blank = line.find(' ', start);
    items.push_back(line.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  if (items.size() != 6 || items[2] != ";" || items[4] != "/") ThrowUnreadableVerdict(line);
  // CHECK answers True/False, REPORT_IFSPAM answers Yes/No.
  const bool spam = SameText(items[1], "true") || SameText(items[1], "yes");
  if (!spam && !SameText(items[1], "false") && !SameText(items[1], "no")) ThrowUnreadableVerdict(line);
  pResult.SetIsSpam(spam);
  pResult.SetScore(ParseScore(items[3], line));
  pResult.SetThreshold(ParseScore(items[5], line));
  pResult.SetHasVerdict(true);
  const auto bodyStart = verdict + std::min<std::ptrdiff_t>(2, pLines.end() - verdict);
  if (pBodyLines != nullptr) pBodyLines->insert(pBodyLines->end(), bodyStart, pLines.end());
}

bool TSpamAssassinProtocol::ExecutePing() {
  const TResponsePacket response = SendMessageEx("PING", "");
  CheckThrowResponsePacket(response);
  return SameText(Trim(response.ResponseMessage), "PONG");
}

TResponsePacket TSpamAssassinProtocol::SendCheckingCommand(const std::string& pCommand, const std::string& pMessage,
                                                           TSpamAssassinCheckResult& pResult) {
  TResponsePacket response = SendMessageEx(pCommand, pMessage);
  RequireAnswer(response);
  CheckThrowResponsePacket(response);
  ParseCheckResult(response.HeaderLines(), nullptr, pResult);
  RequireVerdict(pResult);
  return response;
}

TSpamAssassinCheckResult TSpamAssassinProtocol::ExecuteCheck(const TSpamAssassinCheckArgs& pArgs) {
  TSpamAssassinCheckResult result;
  SendCheckingCommand("CHECK", pArgs.TextToCheck(), result);
  return result;
}

TSpamAssassinProcessResult TSpamAssassinProtocol::ExecuteProcess(const TSpamAssassinProcessArgs& pArgs) {
  TSpamAssassinProcessResult result;
  TResponsePacket response = SendCheckingCommand("PROCESS", pArgs.TextToCheck(), result);
  CheckedBody(response);
  result.SetProcessedMessage(std::move(response.Body));
  return result;
}

TSpamAssassinReportResult TSpamAssassinProtocol::ExecuteReport(const TSpamAssassinReportArgs& pArgs) {
  TSpamAssassinReportResult result;
  TResponsePacket response = SendCheckingCommand("REPORT", pArgs.TextToCheck(), result);
  CheckedBody(response);
  result.SetReportText(std::move(response.Body));
  return result;
}

TSpamAssassinReportIfSpamResult TSpamAssassinProtocol::ExecuteReportIfSpam(
    const TSpamAssassinReportIfSpamArgs& pArgs) {
  TSpamAssassinReportIfSpamResult result;
  const TResponsePacket response = SendCheckingCommand("REPORT_IFSPAM", pArgs.TextToCheck(), result);
  const std::string& body = CheckedBody(response);
  if (result.IsSpam()) result.SetReportText(body);
  return result;
}

TSpamAssassinSkipResult TSpamAssassinProtocol::ExecuteSkip(const TSpamAssassinSkipArgs&) {
  // The daemon closes without a word; an error status, if one comes, still counts.
  const TResponsePacket response = SendMessageEx("SKIP", "");
  CheckThrowResponsePacket(response);
  return {};
}

TSpamAssassinSymbolsResult TSpamAssassinProtocol::ExecuteSymbols(const TSpamAssassinSymbolsArgs& pArgs) {
  TSpamAssassinSymbolsResult result;
  const TResponsePacket response = SendCheckingCommand("SYMBOLS", pArgs.TextToCheck(), result);
  // The body is one comma-separated list of rule names; names hold no blanks.
  std::string name;
  for (char c : CheckedBody(response) + ",") {
    if (c == ',' || static_cast<unsigned char>(c) <= ' ') {
      if (!name.empty()) result.SymbolLines().push_back(std::move(name));
      name.clear();
    } else {
      name += c;
    }
  }
  return result;
}

TSpamAssassinTellResult TSpamAssassinProtocol::ExecuteTell(const TSpamAssassinTellArgs& pArgs) {
  TStringList lines{"Message-class: " + std::string(pArgs.MessageClass() == mcHam ? "ham" : "spam")};
  if (const std::string set = LocationList(pArgs.SetLocation()); !set.empty()) lines.push_back("Set: " + set);
  if (const std::string remove = LocationList(pArgs.RemoveLocation()); !remove.empty())
    lines.push_back("Remove: " + remove);
  const TResponsePacket response = SendMessageEx("TELL", pArgs.TextToCheck(), lines);
  RequireAnswer(response);
  CheckThrowResponsePacket(response);
  TSpamAssassinTellResult result;
  const std::string& raw = response.RawPacket();
  result.Answer.push_back(raw.substr(0, raw.find_first_of("\r\n")));
  for (const auto& line : response.HeaderLines()) {
    result.Answer.push_back(line);
    result.DidRemove = result.DidRemove || line.find("DidRemove") != std::string::npos;
    result.DidSet = result.DidSet || line.find("DidSet") != std::string::npos;
  }
  return result;
}

void TSpamAssassinTellArgs::SetAction(TTellAction pValue) {
  switch (pValue) {
    case taForgetLearnedMessage:
      fMessageClass = mcSpam, fSetLocation = loUndefined, fRemoveLocation = loLocal;
      return;
    case taLearnMessageAsSpam:
      fMessageClass = mcSpam, fSetLocation = loLocal, fRemoveLocation = loUndefined;
      return;
    case taReportSpamMessage:
      fMessageClass = mcSpam, fSetLocation = loBoth, fRemoveLocation = loUndefined;
      return;
    case taRevokeHamMessage:
    case taLearnMessageAsHam:
      fMessageClass = mcHam, fSetLocation = loLocal, fRemoveLocation = loRemote;
      return;
  }
  TraceLine(fmt::format("Unknown TellAction '{}'.", static_cast<int>(pValue)));
}

}  // namespace qelvar
