#include "protocol/QelvarClient.h"

#include <fmt/format.h>

#include <algorithm>
#include <istream>
#include <map>
#include <optional>
#include <ostream>

#include "protocol/SpamAssassinProtocol.h"

namespace qelvar {
namespace {

// The exit codes mail software expects from a filter (sysexits).
constexpr int kExitSpam = 1;
constexpr int kExitUsage = 64;
constexpr int kExitUnavailable = 69;
constexpr int kExitIoError = 74;
constexpr int kExitTempFail = 75;
constexpr int kExitProtocol = 76;

constexpr const char* kUsage =
    "Usage: qelvar-client [--host H] [--port P] [--timeout MS] [--user U] COMMAND < message\n"
    "\n"
    "Sends one command to a running SpamAssassin daemon (spamd) and prints its answer.\n"
    "The message is read from standard input (not for ping and skip).\n"
    "\n"
    "Options:\n"
    "  --host H       host name or IPv4 address of the daemon (default 127.0.0.1)\n"
    "  --port P       TCP port of the daemon (default 783)\n"
    "  --timeout MS   milliseconds to wait for the connection and for each read\n"
    "                 of the answer (default 600000)\n"
    "  --user U       user whose preferences the daemon applies\n"
    "  --help         show this text\n"
    "\n"
    "Commands:\n"
    "  ping           print the daemon's status word (PONG)\n"
    "  check          print score/threshold, e.g. 0.8/5.0; exit 1 for spam, 0 for ham\n"
    "  process        print the message as rewritten by the daemon\n"
    "  report         print the daemon's report\n"
    "  report-ifspam  print the report only when the message is spam\n"
    "  symbols        print the names of the rules that hit, separated by commas\n"
    "  skip           tell the daemon there is nothing to check (it answers nothing)\n"
    "  learn-spam     learn the message as spam in the local Bayes store\n"
    "  learn-ham      learn the message as ham (also withdraws a remote spam report)\n"
    "  forget         forget what was learned from the message\n"
    "  report-spam    learn the message as spam and report it to remote databases\n"
    "  revoke-ham     learn the message as ham and revoke a remote spam report\n"
    "\n"
    "Exit codes: 0 success (ham for check), 1 spam (check), 64 bad usage,\n"
    "69 daemon not reachable, 74 input/output error, 75 time-out,\n"
    "76 malformed or error answer from the daemon (an error answer with a code\n"
    "from 64 to 78 exits with that code).\n";

const std::map<std::string, TTellAction> kTellCommands = {
    {"learn-spam", taLearnMessageAsSpam}, {"learn-ham", taLearnMessageAsHam},
    {"forget", taForgetLearnedMessage},   {"report-spam", taReportSpamMessage},
    {"revoke-ham", taRevokeHamMessage},
};

const char* const kMessageCommands[] = {"check", "process", "report", "report-ifspam", "symbols"};

struct TUsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct TOptions {
  std::string host = "127.0.0.1";
  int port = 783;
  int timeout = 600000;
  std::string user;
  std::string command;
  bool help = false;
};

int ParsePositive(const std::string& pName, const std::string& pText, int pMaximum) {
  int value = 0;
  if (!TryParseNumber(pText, value) || value < 1 || value > pMaximum)
    throw TUsageError(fmt::format("{} needs a whole number from 1 to {}, not '{}'", pName, pMaximum, pText));
  return value;
}

TOptions ParseArguments(const std::vector<std::string>& pArguments) {
  TOptions options;
  for (std::size_t i = 0; i < pArguments.size(); ++i) {
    const std::string& argument = pArguments[i];
    if (argument == "--help" || argument == "-h") {
      options.help = true;
      continue;
    }
    if (argument.rfind("--", 0) != 0) {
      if (!options.command.empty()) throw TUsageError("only one command, got '" + options.command + "' and '" + argument + "'");
      options.command = argument;
      continue;
    }
    const std::size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    std::optional<std::string> value;
    if (equals != std::string::npos) value = argument.substr(equals + 1);
    if (name != "--host" && name != "--port" && name != "--timeout" && name != "--user")
      throw TUsageError("unknown option '" + argument + "'");
    if (!value) {
      if (i + 1 >= pArguments.size()) throw TUsageError(name + " needs a value");
      value = pArguments[++i];
    }
    if (name == "--host") {
      if (value->empty()) throw TUsageError("--host needs a host name or address");
      options.host = *value;
    } else if (name == "--port") {
      options.port = ParsePositive(name, *value, 65535);
    } else if (name == "--timeout") {
      options.timeout = ParsePositive(name, *value, 24 * 3600 * 1000);
    } else {
      options.user = *value;
    }
  }
  if (options.help) return options;
  if (options.command.empty()) throw TUsageError("no command given");
  const bool known = options.command == "ping" || options.command == "skip" ||
                     kTellCommands.count(options.command) != 0 ||
                     std::find(std::begin(kMessageCommands), std::end(kMessageCommands), options.command) !=
                         std::end(kMessageCommands);
  if (!known) throw TUsageError("unknown command '" + options.command + "'");
  return options;
}

std::string TellOutcome(TTellAction pAction, const TSpamAssassinTellResult& pResult) {
  switch (pAction) {
    case taForgetLearnedMessage:
      return pResult.DidRemove ? "Message forgotten." : "Nothing forgotten: the message had not been learned.";
    case taReportSpamMessage:
      return pResult.DidSet ? "Message learned as spam and reported." : "Nothing done: the message was not reported.";
    case taRevokeHamMessage:
      return pResult.DidSet || pResult.DidRemove ? "Message learned as ham and revoked."
                                                 : "Nothing done: the message was already learned as ham.";
    case taLearnMessageAsSpam:
      return pResult.DidSet ? "Message learned as spam." : "Nothing done: the message was already learned as spam.";
    case taLearnMessageAsHam:
      return pResult.DidSet ? "Message learned as ham." : "Nothing done: the message was already learned as ham.";
  }
  return {};
}

// The daemon writes a score that rounds to zero from below as "-0.0"; administrators (and
// their scripts) know it as "0.0".
std::string OneDecimal(double pValue) {
  std::string text = fmt::format("{:.1f}", pValue);
  return text == "-0.0" ? "0.0" : text;
}

std::string ReadAll(std::istream& pIn) {
  std::string all;
  char buffer[64 * 1024];
  while (pIn.read(buffer, sizeof buffer) || pIn.gcount() > 0) all.append(buffer, static_cast<std::size_t>(pIn.gcount()));
  if (pIn.bad()) throw std::ios_base::failure("cannot read the message from standard input");
  return all;
}

int Execute(const TOptions& pOptions, std::istream& pIn, std::ostream& pOut) {
  TSpamAssassinProtocol client(pOptions.host, pOptions.port, pOptions.timeout);
  client.UserName = pOptions.user;
  const std::string& command = pOptions.command;

  if (command == "ping") {
    const TResponsePacket response = client.SendMessageEx("PING", "");
    TSpamAssassinProtocol::CheckThrowResponsePacket(response);
    const std::string word = Trim(response.ResponseMessage);
    if (!SameText(word, "PONG"))
      throw ESpamAssassinResponseError("the daemon answered '" + word + "' instead of PONG");
    pOut << word << '\n';
    return 0;
  }
  if (command == "skip") {
    client.ExecuteSkip({});
    return 0;
  }

  std::string message = ReadAll(pIn);

  if (const auto tell = kTellCommands.find(command); tell != kTellCommands.end()) {
    TSpamAssassinTellArgs args(std::move(message));
    args.SetAction(tell->second);
    pOut << TellOutcome(tell->second, client.ExecuteTell(args)) << '\n';
    return 0;
  }
  auto requireVerdict = [](const TSpamAssassinCheckResult& pResult) {
    if (!pResult.HasVerdict()) throw ESpamAssassinResponseError("the daemon's answer holds no verdict");
  };
  if (command == "check") {
    const auto result = client.ExecuteCheck(TSpamAssassinCheckArgs(std::move(message)));
    requireVerdict(result);
    pOut << fmt::format("{}/{}\n", OneDecimal(result.Score()), OneDecimal(result.Threshold()));
    return result.IsSpam() ? kExitSpam : 0;
  }
  if (command == "process") {
    const auto result = client.ExecuteProcess(TSpamAssassinProcessArgs(std::move(message)));
    requireVerdict(result);
    pOut << result.ProcessedMessage();
    return 0;
  }
  if (command == "report") {
    const auto result = client.ExecuteReport(TSpamAssassinReportArgs(std::move(message)));
    requireVerdict(result);
    pOut << result.ReportText();
    return 0;
  }
  if (command == "report-ifspam") {
    const auto result = client.ExecuteReportIfSpam(TSpamAssassinReportIfSpamArgs(std::move(message)));
    requireVerdict(result);
    pOut << result.ReportText();
    return 0;
  }
  // symbols
  const auto result = client.ExecuteSymbols(TSpamAssassinSymbolsArgs(std::move(message)));
  requireVerdict(result);
  std::string names;
  for (const auto& name : result.SymbolLines()) names += (names.empty() ? "" : ",") + name;
  pOut << names << '\n';
  return 0;
}

int TransportExitCode(platform::TTcpErrorKind pKind) {
  switch (pKind) {
    case platform::TTcpErrorKind::tekUnresolved:
    case platform::TTcpErrorKind::tekRefused:
    case platform::TTcpErrorKind::tekConnectTimeout:
      return kExitUnavailable;
    case platform::TTcpErrorKind::tekSendTimeout:
    case platform::TTcpErrorKind::tekReadTimeout:
      return kExitTempFail;
    case platform::TTcpErrorKind::tekTooLarge:
      return kExitProtocol;
    case platform::TTcpErrorKind::tekReset:
    case platform::TTcpErrorKind::tekOther:
      break;
  }
  return kExitIoError;
}

// Error texts may quote what the daemon sent; the report stays on one line.
std::string OneLine(std::string pText) {
  for (char& c : pText)
    if (c == '\r' || c == '\n') c = ' ';
  return pText;
}

}  // namespace

int RunQelvarClient(const std::vector<std::string>& pArguments, std::istream& pIn, std::ostream& pOut,
                    std::ostream& pErr) {
  auto fail = [&pErr](int pCode, const std::string& pMessage) {
    pErr << "qelvar-client: " << OneLine(pMessage) << '\n';
    return pCode;
  };
  TOptions options;
  try {
    options = ParseArguments(pArguments);
  } catch (const TUsageError& error) {
    return fail(kExitUsage, std::string(error.what()) + " (see qelvar-client --help)");
  }
  if (options.help) {
    pOut << kUsage;
    return 0;
  }
  int code = 0;
  try {
    code = Execute(options, pIn, pOut);
  } catch (const ESpamAssassinTransportError& error) {
    return fail(TransportExitCode(error.Kind()),
                fmt::format("daemon at {}:{}: {}", options.host, options.port, error.what()));
  } catch (const TSpamAssassinException& error) {
    const int daemonCode = error.ResponseCode();
    return fail(daemonCode >= 64 && daemonCode <= 78 ? daemonCode : kExitProtocol,
                std::string("the daemon answered with an error:") + error.what());
  } catch (const ESpamAssassinResponseError& error) {
    return fail(kExitProtocol, error.what());
  } catch (const std::invalid_argument& error) {
    return fail(kExitUsage, error.what());
  } catch (const std::exception& error) {
    return fail(kExitIoError, error.what());
  }
  pOut.flush();
  if (!pOut) return fail(kExitIoError, "cannot write the answer to standard output");
  return code;
}

}  // namespace qelvar
