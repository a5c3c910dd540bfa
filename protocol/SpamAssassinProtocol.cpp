#include "protocol/SpamAssassinProtocol.h"


#include "messages/Debug.h"
#include "messages/MessageManager.h"

namespace qelvar {
namespace {

constexpr double kNotANumber = -32000;

// The daemon writes scores with a full stop whatever the locale; TryParseNumber never looks
// at the locale either.
double ParseScore(std::string_view pText) {
  double value = 0;
  return TryParseNumber(pText, value) ? value : kNotANumber;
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

// PROCESS and REPORT answers put a length header in front of the verdict.
TStringList WithoutLengthHeader(TStringList pLines) {
  if (pLines.size() > 1 && pLines.front().size() >= 14 && SameText(pLines.front().substr(0, 14), "Content-length"))
    pLines.erase(pLines.begin());
  return pLines;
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
  throw TSpamAssassinException(
      FormatMessage("%s (%d)", TParams{pResponsePacket.ResponseMessage, pResponsePacket.ResponseCode}),
      pResponsePacket.ResponseCode);
}

void TSpamAssassinProtocol::ParseCheckResult(TStringList pLines, TStringList* pBodyLines,
                                             TSpamAssassinCheckResult& pResult) {
  if (pLines.empty()) return;
  if (std::string_view(pLines.front()).starts_with("Content-length")) {
    pLines.erase(pLines.begin());
    if (pLines.empty()) return;
  }
  const TStringList items = SplitQuoted(pLines.front(), ' ', false, false);
  if (items.size() < 6)
    throw ESpamAssassinResponseError("The daemon's verdict line cannot be read: '" + pLines.front().substr(0, 120) +
                                     "'");
  // CHECK answers True/False, REPORT_IFSPAM answers Yes/No.
  pResult.SetIsSpam(SameText(items[1], "true") || SameText(items[1], "yes"));
  pResult.SetScore(ParseScore(items[3]));
  pResult.SetThreshold(ParseScore(items[5]));
  pResult.SetHasVerdict(true);
  if (pBodyLines != nullptr && pLines.size() > 2) pBodyLines->insert(pBodyLines->end(), pLines.begin() + 2, pLines.end());
}

bool TSpamAssassinProtocol::ExecutePing() {
  const TResponsePacket response = SendMessageEx("PING", "");
  CheckThrowResponsePacket(response);
  return SameText(Trim(response.ResponseMessage), "PONG");
}

TSpamAssassinCheckResult TSpamAssassinProtocol::ExecuteCheck(const TSpamAssassinCheckArgs& pArgs) {
  const TResponsePacket response = SendMessageEx("CHECK", pArgs.TextToCheck());
  CheckThrowResponsePacket(response);
  TSpamAssassinCheckResult result;
  ParseCheckResult(response.Msg, nullptr, result);
  return result;
}

TSpamAssassinProcessResult TSpamAssassinProtocol::ExecuteProcess(const TSpamAssassinProcessArgs& pArgs) {
  const TResponsePacket response = SendMessageEx("PROCESS", pArgs.TextToCheck());
  CheckThrowResponsePacket(response);
  TSpamAssassinProcessResult result;
  ParseCheckResult(WithoutLengthHeader(response.Msg), nullptr, result);
  result.SetProcessedMessage(CheckedBody(response));
  return result;
}

TSpamAssassinReportResult TSpamAssassinProtocol::ExecuteReport(const TSpamAssassinReportArgs& pArgs) {
  const TResponsePacket response = SendMessageEx("REPORT", pArgs.TextToCheck());
  CheckThrowResponsePacket(response);
  TSpamAssassinReportResult result;
  ParseCheckResult(response.Msg, nullptr, result);
  result.SetReportText(CheckedBody(response));
  return result;
}

TSpamAssassinReportIfSpamResult TSpamAssassinProtocol::ExecuteReportIfSpam(
    const TSpamAssassinReportIfSpamArgs& pArgs) {
  const TResponsePacket response = SendMessageEx("REPORT_IFSPAM", pArgs.TextToCheck());
  CheckThrowResponsePacket(response);
  TSpamAssassinReportIfSpamResult result;
  ParseCheckResult(response.Msg, nullptr, result);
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
  const TResponsePacket response = SendMessageEx("SYMBOLS", pArgs.TextToCheck());
  CheckThrowResponsePacket(response);
  TSpamAssassinSymbolsResult result;
  ParseCheckResult(response.Msg, nullptr, result);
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
  CheckThrowResponsePacket(response);
  std::string text;
  for (const auto& line : response.Msg) text += line + "\r\n";
  return {text.find("DidRemove") != std::string::npos, text.find("DidSet") != std::string::npos};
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
  TDebug::Trace(FormatMessage("Unknown TellAction '%d'.", TParams{static_cast<int>(pValue)}));
}

}  // namespace qelvar
