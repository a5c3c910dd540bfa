#include "protocol/QelvarClient.h"

#include <fmt/format.h>

#include <algorithm>
#include <istream>
#include <map>
#include <optional>
#include <ostream>

#include "messages/TextEncoding.h"
#include "protocol/SpamAssassinProtocol.h"

namespace qelvar {
namespace {

// The exit codes mail software expects from a filter (sysexits).
constexpr int kExitSpam = 1;
constexpr int kExitNotDone = 1;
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
    "  --host H       host name, IPv4 or IPv6 address of the daemon (default 127.0.0.1)\n"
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
    "The learning commands print what the daemon answered; when its answer does not say\n"
    "that it did what was asked (the message was learned or forgotten before, or the daemon\n"
    "could not do it: see its log), they exit 1 with its answer on standard error.\n"
    "\n"
    "Exit codes: 0 success (ham for check), 1 spam (check) or not done (learning),\n"
    "64 bad usage, 69 daemon not reachable, 74 input/output error, 75 time-out,\n"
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
    if (argument.empty() || argument.front() != '-') {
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

// What each learning command asks of the daemon, and what it says when the daemon did it.
struct TTellOutcome {
  const char* done;
  const char* notDone;
};

TTellOutcome TellOutcome(TTellAction pAction) {
  switch (pAction) {
    case taForgetLearnedMessage: return {"Message forgotten.", "the message was not forgotten"};
    case taReportSpamMessage: return {"Message learned as spam and reported.", "the message was not reported"};
    case taRevokeHamMessage: return {"Message learned as ham and revoked.", "the message was not revoked"};
    case taLearnMessageAsSpam: return {"Message learned as spam.", "the message was not learned as spam"};
    case taLearnMessageAsHam: return {"Message learned as ham.", "the message was not learned as ham"};
  }
  return {"", ""};
}

bool Done(TTellAction pAction, const TSpamAssassinTellResult& pResult) {
  switch (pAction) {
    case taForgetLearnedMessage: return pResult.DidRemove;
    case taRevokeHamMessage: return pResult.DidSet || pResult.DidRemove;
    default: return pResult.DidSet;
  }
}

// The daemon's own words: its status line and header lines, on one line.
std::string DaemonWords(const TSpamAssassinTellResult& pResult) {
  std::string words;
  for (const auto& line : pResult.Answer) words += (words.empty() ? "" : "; ") + line;
  return EscapeControlCharacters(words, false);
}

// A well-formed answer that says the daemon did not do what was asked.
struct TNotDone : std::runtime_error {
  using std::runtime_error::runtime_error;
};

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
    const TSpamAssassinTellResult result = client.ExecuteTell(args);
    const TTellOutcome outcome = TellOutcome(tell->second);
    // The daemon says the same for "learned before" and "could not learn now" (a Bayes
    // database it cannot lock): only its own words tell the administrator what happened.
    if (!Done(tell->second, result))
      throw TNotDone(fmt::format("{}: the daemon answered: {}", outcome.notDone, DaemonWords(result)));
    pOut << outcome.done << " The daemon answered: " << DaemonWords(result) << '\n';
    return 0;
  }
  if (command == "check") {
    const auto result = client.ExecuteCheck(TSpamAssassinCheckArgs(std::move(message)));
    pOut << fmt::format("{}/{}\n", OneDecimal(result.Score()), OneDecimal(result.Threshold()));
    return result.IsSpam() ? kExitSpam : 0;
  }
  if (command == "process") {
    pOut << client.ExecuteProcess(TSpamAssassinProcessArgs(std::move(message))).ProcessedMessage();
    return 0;
  }
  if (command == "report") {
    pOut << client.ExecuteReport(TSpamAssassinReportArgs(std::move(message))).ReportText();
    return 0;
  }
  if (command == "report-ifspam") {
    pOut << client.ExecuteReportIfSpam(TSpamAssassinReportIfSpamArgs(std::move(message))).ReportText();
    return 0;
  }
  // symbols
  const auto result = client.ExecuteSymbols(TSpamAssassinSymbolsArgs(std::move(message)));
  std::string names;
  for (const auto& name : result.SymbolLines()) names += (names.empty() ? "" : ",") + name;
  pOut << EscapeControlCharacters(names, false) << '\n';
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

// "host:port", an IPv6 address in brackets.
std::string Endpoint(const std::string& pHost, int pPort) {
  if (pHost.find(':') != std::string::npos) return fmt::format("[{}]:{}", pHost, pPort);
  return fmt::format("{}:{}", pHost, pPort);
}

}  // namespace

int RunQelvarClient(const std::vector<std::string>& pArguments, std::istream& pIn, std::ostream& pOut,
                    std::ostream& pErr) {
  // Error texts may quote what the daemon or the command line sent: shown on one line, with
  // every control character escaped, so that they cannot drive the terminal.
  auto fail = [&pErr](int pCode, const std::string& pMessage) {
    pErr << "qelvar-client: " << EscapeControlCharacters(pMessage, false) << '\n';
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
  } catch (const TNotDone& error) {
    return fail(kExitNotDone, error.what());
  } catch (const ESpamAssassinTransportError& error) {
    return fail(TransportExitCode(error.Kind()),
                fmt::format("daemon at {}: {}", Endpoint(options.host, options.port), error.what()));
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
