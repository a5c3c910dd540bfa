/*
 * Implements the qelvar-client command: parses the command line into options and a daemon list,
 * runs one protocol command, and turns every outcome into a mail-filter exit code. RunQelvarClient
 * calls ParseArguments, then Execute. Execute builds a TSpamAssassinProtocol whose Deliver hook
 * sends each request through DeliverToList over the whole list and records the daemon that took it
 * in `reached`. When an exception comes back, RunQelvarClient uses `reached` to put "daemon at
 * host:port: " in front of the error text. Errors are written to pErr on one line, and the
 * returned number is the process exit code.
 */
#include "protocol/QelvarClient.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <istream>
#include <map>
#include <optional>
#include <ostream>

#include "support/TextEncoding.h"
#include "protocol/DaemonList.h"
#include "protocol/SpamAssassinProtocol.h"

namespace qelvar {
namespace {

// The exit codes mail software expects from a filter (sysexits).
constexpr int kExitSpam = 1;
// Shares the value 1 with kExitSpam: a learning command that the daemon did not carry out exits 1,
// as the usage text states.
constexpr int kExitNotDone = 1;
constexpr int kExitUsage = 64;
// Reached only through ENoDaemonReachable, or through the daemon's own error code 69 passed on by
// the TSpamAssassinException handler.
constexpr int kExitUnavailable = 69;
constexpr int kExitIoError = 74;
constexpr int kExitTempFail = 75;
constexpr int kExitProtocol = 76;

// How long a daemon of a list has to begin its answer before the next one is asked as well: a
// check without network tests takes a fraction of this, and a stopped daemon costs no more.
constexpr int kDefaultFirstAnswerTimeout = 5000;

// Printed verbatim for --help; the options, defaults and exit codes it describes are those set in
// TOptions, ParseArguments and RunQelvarClient.
constexpr const char* kUsage =
    "Usage: qelvar-client [--host H[,H...]] [--port P] [--randomize] [--timeout MS]\n"
    "                     [--connect-timeout MS] [--first-answer-timeout MS] [--user U]\n"
    "                     COMMAND < message\n"
    "\n"
    "Sends one command to a running SpamAssassin daemon (spamd) and prints its answer.\n"
    "The message is read from standard input (not for ping and skip).\n"
    "\n"
    "Options:\n"
    "  --host H       host name, IPv4 or IPv6 address of the daemon (default 127.0.0.1),\n"
    "                 or a list of daemons separated by commas, each with its own port\n"
    "                 if wanted: a,b:7830,[::1],[::1]:7830 (an IPv6 address with a port\n"
    "                 in brackets). They are tried in order: a daemon that refuses the\n"
    "                 connection or does not accept it within the time-out is skipped;\n"
    "                 one that has not begun its answer within --first-answer-timeout is\n"
    "                 passed over (not for the learning commands). One that fails after\n"
    "                 it got the request is not followed by another (a learning command\n"
    "                 must not count twice)\n"
    "  --port P       TCP port of the daemons given without one (default 783)\n"
    "  --randomize    try the daemons of the list in a random order, to spread the load\n"
    "  --timeout MS   milliseconds to wait for each connection and for each read\n"
    "                 of the answer (default 600000)\n"
    "  --connect-timeout MS\n"
    "                 milliseconds to wait for a daemon to accept the connection\n"
    "                 (default: --timeout); with a list, keep it short, so that a\n"
    "                 machine that is down without refusing is passed over quickly\n"
    "  --first-answer-timeout MS\n"
    "                 with a list: milliseconds a daemon has to begin its answer before\n"
    "                 the next daemon is asked as well (default 5000; 0: never), so that\n"
    "                 a stopped daemon whose machine still accepts connections does not\n"
    "                 hold the request. Only for the commands that change nothing (all\n"
    "                 but the learning ones). The first answer to begin is used, from\n"
    "                 a daemon passed over too; the last daemon that can be reached is\n"
    "                 waited for as --timeout allows. Raise it when checks take longer\n"
    "                 (network tests), or a slow daemon's work is done twice\n"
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
    "64 bad usage, 69 no daemon did anything with the request (none could be reached,\n"
    "so nothing was sent, or the daemon refused the request with that code, as it does\n"
    "for learning when it does not allow it), 74 input/output error, 75 time-out,\n"
    "76 malformed or error answer from the daemon (an error answer with another code\n"
    "from 64 to 78 exits with that code).\n";

// A command found here takes the TELL path in Execute, and Done and TellOutcome judge its answer;
// ParseArguments also accepts a command name when it is found here.
const std::map<std::string, TTellAction> kTellCommands = {
    {"learn-spam", taLearnMessageAsSpam}, {"learn-ham", taLearnMessageAsHam},
    {"forget", taForgetLearnedMessage},   {"report-spam", taReportSpamMessage},
    {"revoke-ham", taRevokeHamMessage},
};

// ParseArguments uses this list only to accept a command name; Execute compares the names one by
// one and reaches "symbols" last, by elimination.
const char* const kMessageCommands[] = {"check", "process", "report", "report-ifspam", "symbols"};

// Caught only in RunQelvarClient, which turns it into exit 64 with a pointer to --help.
struct TUsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct TOptions {
  std::string host = "127.0.0.1";
  int port = 783;
  // Filled at the end of ParseArguments, after the command has been checked; it stays empty when
  // --help is given.
  std::vector<TDaemonAddress> daemons;  // from host and port
  bool randomize = false;
  // 600000 ms is ten minutes.
  int timeout = 600000;
  std::optional<int> connectTimeout;  // --timeout when not given
  // An explicit 0 turns passing over off. When the option is not given, Execute uses 5000 ms only
  // when the list holds more than one daemon.
  std::optional<int> firstAnswerTimeout;  // 0: off; when not given, kDefaultFirstAnswerTimeout with a list
  std::string user;
  std::string command;
  bool help = false;
};

// For example, "--port 70000" fails the range check and throws "--port needs a whole number from 1
// to 65535, not '70000'".
int ParseOptionNumber(const std::string& pName, const std::string& pText, int pMinimum, int pMaximum) {
  int value = 0;
  if (!TryParseNumber(pText, value) || value < pMinimum || value > pMaximum)
    throw TUsageError(fmt::format("{} needs a whole number from {} to {}, not '{}'", pName, pMinimum, pMaximum, pText));
  return value;
}

int ParsePositive(const std::string& pName, const std::string& pText, int pMaximum) {
  return ParseOptionNumber(pName, pText, 1, pMaximum);
}

// Each option is accepted both as "--name=value" and as "--name value". The first argument that
// does not begin with '-' is the command, and a second such argument is an error.
TOptions ParseArguments(const std::vector<std::string>& pArguments) {
  TOptions options;
  for (std::size_t i = 0; i < pArguments.size(); ++i) {
    const std::string& argument = pArguments[i];
    if (argument == "--help" || argument == "-h") {
      options.help = true;
      continue;
    }
    if (argument == "--randomize") {
      options.randomize = true;
      continue;
    }
    if (argument.empty() || argument.front() != '-') {
      if (!options.command.empty()) throw TUsageError("only one command, got '" + options.command + "' and '" + argument + "'");
      options.command = argument;
      continue;
    }
    // The text is split at the first '=', so "--user=a=b" gives the name "--user" and the value
    // "a=b". "--port=" gives an empty value, which ParsePositive then rejects.
    const std::size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    std::optional<std::string> value;
    if (equals != std::string::npos) value = argument.substr(equals + 1);
    if (name != "--host" && name != "--port" && name != "--timeout" && name != "--connect-timeout" &&
        name != "--first-answer-timeout" && name != "--user")
      throw TUsageError("unknown option '" + argument + "'");
    // The next argument is taken as the value even when it begins with '-': "--user --help" sets
    // the user to "--help".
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
      // 24 * 3600 * 1000 = 86,400,000 ms, one day, which fits in an int.
      options.timeout = ParsePositive(name, *value, 24 * 3600 * 1000);
    } else if (name == "--connect-timeout") {
      options.connectTimeout = ParsePositive(name, *value, 24 * 3600 * 1000);
    } else if (name == "--first-answer-timeout") {
      // This is the only option that accepts 0, which means "never pass a daemon over".
      options.firstAnswerTimeout = ParseOptionNumber(name, *value, 0, 24 * 3600 * 1000);
    } else {
      options.user = *value;
    }
  }
  // This returns before the command and --host are checked, so "--help" alone, or together with a
  // faulty --host, still prints the usage.
  if (options.help) return options;
  if (options.command.empty()) throw TUsageError("no command given");
  const bool known = options.command == "ping" || options.command == "skip" ||
                     kTellCommands.count(options.command) != 0 ||
                     std::find(std::begin(kMessageCommands), std::end(kMessageCommands), options.command) !=
                         std::end(kMessageCommands);
  if (!known) throw TUsageError("unknown command '" + options.command + "'");
  // The host list is parsed only after every option has been read, so a --port given after --host
  // still sets the default port: "--host a,b:7830 --port 900" gives a:900 and b:7830.
  try {
    options.daemons = ParseDaemonList(options.host, options.port);
  } catch (const std::invalid_argument& error) {
    throw TUsageError(std::string("--host: ") + error.what());
  }
  return options;
}

// What each learning command asks of the daemon, and what it says when the daemon did it.
struct TTellOutcome {
  const char* done;
  const char* notDone;
};

// The `done` text begins the success line, and `notDone` begins the TNotDone message.
TTellOutcome TellOutcome(TTellAction pAction) {
  switch (pAction) {
    case taForgetLearnedMessage: return {"Message forgotten.", "the message was not forgotten"};
    case taReportSpamMessage: return {"Message learned as spam and reported.", "the message was not reported"};
    case taRevokeHamMessage: return {"Message learned as ham and revoked.", "the message was not revoked"};
    case taLearnMessageAsSpam: return {"Message learned as spam.", "the message was not learned as spam"};
    case taLearnMessageAsHam: return {"Message learned as ham.", "the message was not learned as ham"};
  }
  // Reached only for a value outside TTellAction.
  return {"", ""};
}

// forget counts as done only on DidRemove, and revoke-ham on either flag. learn-ham sends the same
// TELL headers as revoke-ham (SetAction maps both alike) but counts as done only on DidSet.
bool Done(TTellAction pAction, const TSpamAssassinTellResult& pResult) {
  switch (pAction) {
    case taForgetLearnedMessage: return pResult.DidRemove;
    case taRevokeHamMessage: return pResult.DidSet || pResult.DidRemove;
    default: return pResult.DidSet;
  }
}

// The daemon's own words: its status line and header lines, on one line.
std::string DaemonWords(const TSpamAssassinTellResult& pResult) {
  // The first entry of Answer is the daemon's status line, which ExecuteTell puts first, so the
  // result reads like "status line; DidSet: local".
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
  // For example, -0.04 formats as "-0.0" and is printed as "0.0".
  std::string text = fmt::format("{:.1f}", pValue);
  return text == "-0.0" ? "0.0" : text;
}

// A short final read sets the fail state but leaves gcount() > 0, so the loop appends those bytes
// before it stops. For example, 70000 bytes are read as 65536 bytes and then 4464. bad() separates
// a real input failure from the end of input.
std::string ReadAll(std::istream& pIn) {
  std::string all;
  char buffer[64 * 1024];
  while (pIn.read(buffer, sizeof buffer) || pIn.gcount() > 0) all.append(buffer, static_cast<std::size_t>(pIn.gcount()));
  if (pIn.bad()) throw std::ios_base::failure("cannot read the message from standard input");
  return all;
}

// `pReached` is the daemon that took the connection, for the text of a failure that follows.
int Execute(const TOptions& pOptions, std::istream& pIn, std::ostream& pOut, std::optional<TDaemonAddress>& pReached) {
  // The order is fixed once for the run. The Deliver lambda holds this vector by reference, so the
  // vector must live as long as `client`.
  const std::vector<TDaemonAddress> daemons = pOptions.randomize ? RandomOrder(pOptions.daemons) : pOptions.daemons;
  // The requests themselves go through the Deliver hook below, which works on the whole list.
  TSpamAssassinProtocol client(daemons.front().Host, daemons.front().Port, pOptions.timeout);
  client.UserName = pOptions.user;
  TListTimeouts timeouts;
  timeouts.Connect = std::chrono::milliseconds(pOptions.connectTimeout.value_or(pOptions.timeout));
  timeouts.Read = std::chrono::milliseconds(pOptions.timeout);
  // With one daemon there is nobody to pass to.
  timeouts.FirstAnswer = std::chrono::milliseconds(
      pOptions.firstAnswerTimeout.value_or(daemons.size() > 1 ? kDefaultFirstAnswerTimeout : 0));
  // The time-out argument passed to the lambda is ignored; the limits captured in `timeouts` apply
  // instead. If DeliverToList throws, pReached keeps its earlier state.
  client.Deliver = [&daemons, &pReached, timeouts](std::string_view pRequest, bool pRepeatable, bool pSilenceIsAnAnswer,
                                                   std::chrono::milliseconds) {
    TDaemonConnection reached = DeliverToList(daemons, pRequest, pRepeatable, pSilenceIsAnAnswer, timeouts);
    pReached = daemons[reached.Index];
    return TSpamAssassinProtocol::TDelivery{std::move(reached.Connection), std::move(reached.Begun)};
  };
  const std::string& command = pOptions.command;

  // PING is sent directly rather than through ExecutePing, so that a word other than PONG becomes
  // a response error quoting that word (exit 76) instead of a false result.
  if (command == "ping") {
    const TResponsePacket response = client.SendMessageEx("PING", "");
    TSpamAssassinProtocol::CheckThrowResponsePacket(response);
    const std::string word = Trim(response.ResponseMessage);
    if (!SameText(word, "PONG"))
      throw ESpamAssassinResponseError("the daemon answered '" + word + "' instead of PONG");
    pOut << word << '\n';
    return 0;
  }
  // skip needs no message, so standard input is never read for it.
  if (command == "skip") {
    client.ExecuteSkip({});
    return 0;
  }

  // The message is read only after ping and skip have returned, so those two commands never wait
  // for standard input.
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
    // For example, a score of 15.34 and a threshold of 5 print "15.3/5.0"; the exit code is 1 when
    // the daemon's verdict says spam.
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
    // For a ham message ExecuteReportIfSpam leaves the report text unset, so nothing is printed
    // and the exit code is 0 either way.
    pOut << client.ExecuteReportIfSpam(TSpamAssassinReportIfSpamArgs(std::move(message))).ReportText();
    return 0;
  }
  // symbols
  const auto result = client.ExecuteSymbols(TSpamAssassinSymbolsArgs(std::move(message)));
  std::string names;
  // The rule names are joined with commas; control characters are escaped before printing.
  for (const auto& name : result.SymbolLines()) names += (names.empty() ? "" : ",") + name;
  pOut << EscapeControlCharacters(names, false) << '\n';
  return 0;
}

// A failure on a connection a daemon has taken: the request may have reached it, so it is
// never "not reachable" (69), which tells the caller it may safely ask another daemon. An
// established connection can still end in a network's time-out or unreachable error.
int TransportExitCode(platform::TTcpErrorKind pKind) {
  // Unresolved and refused fall through to 74, like a reset; none of these kinds yields 69.
  switch (pKind) {
    case platform::TTcpErrorKind::tekUnresolved:
    case platform::TTcpErrorKind::tekRefused:
      break;
    case platform::TTcpErrorKind::tekConnectTimeout:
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

}  // namespace

int RunQelvarClient(const std::vector<std::string>& pArguments, std::istream& pIn, std::ostream& pOut,
                    std::ostream& pErr) {
  // Error texts may quote what the daemon or the command line sent: shown on one line, with
  // every control character escaped, so that they cannot drive the terminal.
  auto fail = [&pErr](int pCode, const std::string& pMessage) {
    // Every failure line gets the program prefix and is escaped to a single line.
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
  std::optional<TDaemonAddress> reached;
  // With a list, the administrator needs to know which daemon said no; a transport failure has
  // always named its daemon.
  const auto from = [&reached, &options](bool pAlways) {
    return reached && (pAlways || options.daemons.size() > 1) ? "daemon at " + reached->Text() + ": " : std::string();
  };
  try {
    code = Execute(options, pIn, pOut, reached);
  } catch (const TNotDone& error) {
    return fail(kExitNotDone, from(false) + error.what());
  } catch (const ENoDaemonReachable& error) {
    return fail(kExitUnavailable, std::string("no daemon could be reached: ") + error.what());
  } catch (const ESpamAssassinTransportError& error) {
    return fail(TransportExitCode(error.Kind()), from(true) + error.what());
  } catch (const TSpamAssassinException& error) {
    // A code from 64 to 78 passes through unchanged (69 when the daemon does not allow learning);
    // any other code becomes 76.
    const int daemonCode = error.ResponseCode();
    return fail(daemonCode >= 64 && daemonCode <= 78 ? daemonCode : kExitProtocol,
                from(false) + "the daemon answered with an error:" + error.what());
  } catch (const ESpamAssassinResponseError& error) {
    return fail(kExitProtocol, from(false) + error.what());
  } catch (const std::invalid_argument& error) {
    return fail(kExitUsage, error.what());
  } catch (const std::exception& error) {
    return fail(kExitIoError, error.what());
  }
  // The flush comes before the check, so that a failed write of the answer exits 74 instead of 0.
  pOut.flush();
  if (!pOut) return fail(kExitIoError, "cannot write the answer to standard output");
  return code;
}

}  // namespace qelvar
