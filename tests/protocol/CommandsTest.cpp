/*
 * Tests the spamd client: the static parser for the "Spam:" verdict line, and each command run
 * against a FakeDaemon that replies with one canned answer and records the requests it receives. A
 * typical test builds a daemon in bAnswer mode, points a fresh TSpamAssassinProtocol at its port
 * through ClientFor, runs one command, and checks either the parsed result or the thrown
 * ESpamAssassinResponseError. The SKIP and TELL tests also compare the exact request bytes the
 * client sent. The TellArgs test watches the message handlers to make sure an out-of-range action
 * leaves the arguments as they were.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <functional>

#include "common/CapturingHandler.h"
#include "messages/Debug.h"
#include "messages/MessageManager.h"
#include "protocol/FakeDaemon.h"
#include "protocol/SpamAssassinProtocol.h"

namespace qelvar {
namespace {

using testing::FakeDaemon;
using Behaviour = FakeDaemon::TBehaviour;

// Builds a client for the loopback address at the fake daemon's port, so the daemon must stay
// alive for as long as the client is used.
TSpamAssassinProtocol ClientFor(const FakeDaemon& pDaemon) { return TSpamAssassinProtocol("127.0.0.1", pDaemon.Port(), 5000); }

// The verdict word is matched without regard to case (False, TRUE, Yes, No, true), and so is the
// key ("SPAM:"). Integer and negative scores are read, and header lines before the verdict are
// skipped; for example "Content-length: 70" is passed over before "Spam: True ; 6 / 5" gives spam,
// 6 and 5.
TEST(ParseCheckResult, ReadsVerdictScoreAndThreshold) {
  struct Case {
    TStringList lines;
    bool isSpam;
    double score;
    double threshold;
  };
  const Case cases[] = {
      {{"Spam: False ; 1.2 / 5.0"}, false, 1.2, 5.0},
      {{"Spam: TRUE ; 15.3 / 5.0"}, true, 15.3, 5.0},
      {{"Spam: Yes ; 7.4 / 5.0"}, true, 7.4, 5.0},  // REPORT_IFSPAM's words
      {{"Spam: No ; -0.1 / 5.0"}, false, -0.1, 5.0},
      {{"Content-length: 70", "Spam: True ; 6 / 5"}, true, 6, 5},
      {{"X-Other: x", "SPAM: false ; 0 / 5"}, false, 0, 5},
  };
  for (const auto& c : cases) {
    TSpamAssassinCheckResult result;
    TSpamAssassinProtocol::ParseCheckResult(c.lines, nullptr, result);
    EXPECT_TRUE(result.HasVerdict()) << c.lines.back();
    EXPECT_EQ(result.IsSpam(), c.isSpam) << c.lines.back();
    EXPECT_DOUBLE_EQ(result.Score(), c.score) << c.lines.back();
    EXPECT_DOUBLE_EQ(result.Threshold(), c.threshold) << c.lines.back();
  }
}

// Under de_DE the C library reads a comma as the decimal point, so a parser that followed
// LC_NUMERIC would stop "1.2" at the dot. The old locale name is copied into a std::string first,
// because the pointer setlocale returns may be overwritten by the next call.
TEST(ParseCheckResult, IgnoresTheLocaleDecimalSeparator) {
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no German locale installed";
  TSpamAssassinCheckResult result;
  TSpamAssassinProtocol::ParseCheckResult({"Spam: False ; 1.2 / 5.0"}, nullptr, result);
  // The locale is restored before the expectations run, so the later tests run under the original
  // separator.
  std::setlocale(LC_NUMERIC, before.c_str());
  EXPECT_DOUBLE_EQ(result.Score(), 1.2);
  EXPECT_DOUBLE_EQ(result.Threshold(), 5.0);
}

// These inputs carry no verdict and do not throw. They are an empty list, a lone Content-length
// header, a verdict-like line after the blank line that ends the headers, and an "X-Spam:" key
// that only contains the word.
TEST(ParseCheckResult, MissingUnreadableAndBodyLines) {
  for (const TStringList& lines : {TStringList{}, TStringList{"Content-length: 0"}, TStringList{"", "DidSet: local"},
                                   TStringList{"X-Spam: True ; 1 / 5"}}) {
    TSpamAssassinCheckResult none;
    TSpamAssassinProtocol::ParseCheckResult(lines, nullptr, none);
    EXPECT_FALSE(none.HasVerdict()) << ::testing::PrintToString(lines);
  }

  // A verdict that does not say what it must is no verdict to go by: never ham at -32000.
  TSpamAssassinCheckResult result;
  // Each line starts with "Spam:" but breaks the shape "word ; score / threshold". The faults are
  // a missing part, a non-number, a comma decimal, nan/inf, an unknown word, ':' in place of ';',
  // trailing text, or a doubled space, and each one must throw rather than give a default score.
  // The result is reused because every call throws.
  for (const char* line : {"Spam: True ; 5.0 /", "Spam: True", "Spam:", "Spam: True ; lots / 5.0", "Spam: False ; abc / def",
                           "Spam: True ; 1,5 / five", "Spam: True ; nan / inf", "Spam: Maybe ; 1 / 5",
                           "Spam: True : 1 / 5", "Spam: True ; 1 / 5 extra", "Spam:  True ; 1 / 5"})
    EXPECT_THROW(TSpamAssassinProtocol::ParseCheckResult({line}, nullptr, result), ESpamAssassinResponseError) << line;

  // Lines after the first empty line are appended to the caller's list, so "kept" stays first and
  // the quotes in "\"b\"" arrive unchanged.
  TStringList body{"kept"};
  TSpamAssassinProtocol::ParseCheckResult({"Spam: True ; 6 / 5", "", "a", "\"b\""}, &body, result);
  EXPECT_EQ(body, (TStringList{"kept", "a", "\"b\""}));
}

// An empty answer means the daemon closed without replying, which counts as malformed for both
// check and tell. A Content-length that cannot be read, or that is negative, fails process before
// the body is used.
TEST(ProtocolCommands, AnswersThatDoNotSayWhatTheyMustAreMalformed) {
  struct Case {
    const char* name;
    std::string answer;
    std::function<void(TSpamAssassinProtocol&)> command;
  };
  // The lambdas give every command the same signature, so one table can pair each answer with the
  // call that must reject it.
  auto check = [](TSpamAssassinProtocol& pClient) { pClient.ExecuteCheck(TSpamAssassinCheckArgs("m")); };
  auto process = [](TSpamAssassinProtocol& pClient) { pClient.ExecuteProcess(TSpamAssassinProcessArgs("m")); };
  auto tell = [](TSpamAssassinProtocol& pClient) { pClient.ExecuteTell(TSpamAssassinTellArgs("m")); };
  const Case cases[] = {
      {"empty check", "", check},
      {"empty tell", "", tell},
      {"score no number", "SPAMD/1.1 0 EX_OK\r\nSpam: False ; abc / def\r\n\r\n", check},
      {"no verdict line", "SPAMD/1.1 0 EX_OK\r\nFoo: bar\r\n\r\n", check},
      {"no verdict at all", "SPAMD/1.1 0 EX_OK\r\n\r\n", check},
      {"unreadable length", "SPAMD/1.1 0 EX_OK\r\nContent-length: x\r\nSpam: True ; 6 / 5\r\n\r\nbody", process},
      {"negative length", "SPAMD/1.1 0 EX_OK\r\nContent-length: -4\r\nSpam: True ; 6 / 5\r\n\r\nbody", process},
  };
  for (const Case& c : cases) {
    // Each case gets its own daemon, so each client sees only that case's answer.
    FakeDaemon daemon(Behaviour::bAnswer, c.answer);
    auto client = ClientFor(daemon);
    EXPECT_THROW(c.command(client), ESpamAssassinResponseError) << c.name;
  }
}

// PONG is matched without regard to case. A zero status with other text, or a close with no reply,
// gives false instead of an exception.
TEST(ProtocolCommands, PingAndErrorStatus) {
  for (const char* word : {"PONG", "pong", "Pong"}) {
    FakeDaemon daemon(Behaviour::bAnswer, std::string("SPAMD/1.5 0 ") + word + "\r\n");
    EXPECT_TRUE(ClientFor(daemon).ExecutePing()) << word;
  }
  FakeDaemon other(Behaviour::bAnswer, "SPAMD/1.5 0 EX_OK\r\n");
  EXPECT_FALSE(ClientFor(other).ExecutePing());
  FakeDaemon silentClose(Behaviour::bAnswer, "");
  EXPECT_FALSE(ClientFor(silentClose).ExecutePing());

  FakeDaemon failing(Behaviour::bAnswer, "SPAMD/1.0 76 Bad header line: PING\r\n");
  // A try/catch is used in place of EXPECT_THROW so the message and code can be inspected. A
  // non-zero status becomes TSpamAssassinException with the text after the code, a leading space,
  // and the code in parentheses.
  try {
    ClientFor(failing).ExecutePing();
    FAIL() << "no exception";
  } catch (const TSpamAssassinException& error) {
    EXPECT_STREQ(error.what(), " Bad header line: PING (76)");
    EXPECT_EQ(error.ResponseCode(), 76);
  }
}

TEST(ProtocolCommands, ProcessAndReportReturnTheBodyByteForByte) {
  // A body with quotes, bare CR, 8-bit bytes, leading blanks and trailing empty lines.
  const std::string body = "  X-Spam-Flag: YES\r\n\r\n\"quoted\"\r\nodd \" quote\rcaf\xc3\xa9 \xff\r\n\r\n\r\n";
  // The Content-length comes from body.size(), so it counts bytes: the two-byte UTF-8 é and the
  // single 0xff byte add 3 in total.
  const std::string answer = "SPAMD/1.1 0 EX_OK\r\nContent-length: " + std::to_string(body.size()) +
                             "\r\nSpam: True ; 9.5 / 5.0\r\n\r\n" + body;
  FakeDaemon daemon(Behaviour::bAnswer, answer);
  auto client = ClientFor(daemon);
  const auto processed = client.ExecuteProcess(TSpamAssassinProcessArgs("msg"));
  EXPECT_EQ(processed.ProcessedMessage(), body);
  EXPECT_TRUE(processed.IsSpam());
  EXPECT_DOUBLE_EQ(processed.Score(), 9.5);
  // The same client runs a second command, and the daemon gives that request the same canned
  // answer.
  const auto report = client.ExecuteReport(TSpamAssassinReportArgs("msg"));
  EXPECT_EQ(report.ReportText(), body);
  EXPECT_DOUBLE_EQ(report.Threshold(), 5.0);
}

// With no length header, the body is everything up to the end of the connection, and the verdict
// is still parsed.
TEST(ProtocolCommands, ProcessWithoutLengthHeaderKeepsTheVerdict) {
  FakeDaemon daemon(Behaviour::bAnswer, "SPAMD/1.1 0 EX_OK\r\nSpam: False ; 0.5 / 5.0\r\n\r\nbody\r\n");
  const auto processed = ClientFor(daemon).ExecuteProcess(TSpamAssassinProcessArgs("m"));
  EXPECT_DOUBLE_EQ(processed.Score(), 0.5);
  EXPECT_EQ(processed.ProcessedMessage(), "body\r\n");
}

TEST(ProtocolCommands, BodyShorterOrLongerThanAnnouncedIsAnError) {
  // The first answer announces 100 bytes but sends 11; the second announces 2 but sends 3. Both
  // must throw.
  for (const char* answer : {"SPAMD/1.1 0 EX_OK\r\nContent-length: 100\r\nSpam: True ; 6 / 5\r\n\r\nhalf a mess",
                             "SPAMD/1.1 0 EX_OK\r\nContent-length: 2\r\nSpam: True ; 6 / 5\r\n\r\nabc"}) {
    FakeDaemon daemon(Behaviour::bAnswer, answer);
    auto client = ClientFor(daemon);
    EXPECT_THROW(client.ExecuteProcess(TSpamAssassinProcessArgs("m")), ESpamAssassinResponseError);
  }
}

TEST(ProtocolCommands, SymbolsAndReportIfSpam) {
  // The announced 32 is the exact byte count of the list (12 + 1 + 11 + 1 + 7), which the client
  // splits at commas into names.
  FakeDaemon symbols(Behaviour::bAnswer,
                     "SPAMD/1.1 0 EX_OK\r\nContent-length: 32\r\nSpam: False ; 4.3 / 5.0\r\n\r\n"
                     "MISSING_DATE,MISSING_MID,NO_RDNS");
  const auto names = ClientFor(symbols).ExecuteSymbols(TSpamAssassinSymbolsArgs("m"));
  EXPECT_EQ(names.SymbolLines(), (TStringList{"MISSING_DATE", "MISSING_MID", "NO_RDNS"}));
  EXPECT_DOUBLE_EQ(names.Score(), 4.3);

  // A ham verdict with Content-length 0 yields an empty report and no error.
  FakeDaemon ham(Behaviour::bAnswer, "SPAMD/1.1 0 EX_OK\r\nContent-length: 0\r\nSpam: No ; 4.3 / 5.0\r\n\r\n");
  const auto hamReport = ClientFor(ham).ExecuteReportIfSpam(TSpamAssassinReportIfSpamArgs("m"));
  EXPECT_FALSE(hamReport.IsSpam());
  EXPECT_EQ(hamReport.ReportText(), "");
  FakeDaemon spam(Behaviour::bAnswer,
                  "SPAMD/1.1 0 EX_OK\r\nContent-length: 7\r\nSpam: Yes ; 1000 / 5.0\r\n\r\nreport\n");
  const auto spamReport = ClientFor(spam).ExecuteReportIfSpam(TSpamAssassinReportIfSpamArgs("m"));
  EXPECT_TRUE(spamReport.IsSpam());
  EXPECT_EQ(spamReport.ReportText(), "report\n");
}

TEST(ProtocolCommands, SkipSendsItsRequestAndExpectsNoAnswer) {
  FakeDaemon daemon(Behaviour::bAnswer, "");
  // SKIP gets an empty answer and must not throw. Its request announces a Content-Length of 0 and
  // has no body.
  ClientFor(daemon).ExecuteSkip({});
  ASSERT_EQ(daemon.Requests().size(), 1u);
  EXPECT_EQ(daemon.Requests()[0], "SKIP SPAMC/1.3\r\nContent-Length: 0\r\n\r\n");
}

TEST(ProtocolCommands, TellSendsTheHeadersOfEachAction) {
  struct Case {
    TTellAction action;
    std::string headers;
  };
  // Both ham actions send the same headers. Content-Length is 1 because the message is the single
  // byte "M".
  const Case cases[] = {
      {taForgetLearnedMessage, "Message-class: spam\r\nRemove: local\r\n"},
      {taLearnMessageAsSpam, "Message-class: spam\r\nSet: local\r\n"},
      {taReportSpamMessage, "Message-class: spam\r\nSet: local, remote\r\n"},
      {taRevokeHamMessage, "Message-class: ham\r\nSet: local\r\nRemove: remote\r\n"},
      {taLearnMessageAsHam, "Message-class: ham\r\nSet: local\r\nRemove: remote\r\n"},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon(Behaviour::bAnswer, "SPAMD/1.1 0 EX_OK\r\nDidSet: local\r\n\r\n");
    TSpamAssassinTellArgs args("M");
    args.SetAction(c.action);
    const auto result = ClientFor(daemon).ExecuteTell(args);
    EXPECT_TRUE(result.DidSet);
    EXPECT_FALSE(result.DidRemove);
    ASSERT_EQ(daemon.Requests().size(), 1u);
    EXPECT_EQ(daemon.Requests()[0], "TELL SPAMC/1.3\r\n" + c.headers + "Content-Length: 1\r\n\r\nM") << c.action;
  }
}

// DidSet and DidRemove are true when their header is present, whatever location it names. The
// header name is matched with its case, so "didset" is ignored.
TEST(ProtocolCommands, TellReportsWhatTheDaemonDid) {
  struct Case {
    const char* answer;
    bool didRemove;
    bool didSet;
  };
  const Case cases[] = {
      {"SPAMD/1.1 0 EX_OK\r\nDidRemove: local\r\n\r\n", true, false},
      {"SPAMD/1.1 0 EX_OK\r\nDidSet: local\r\nDidRemove: remote\r\n\r\n", true, true},
      {"SPAMD/1.1 0 EX_OK\r\n\r\n\r\n", false, false},
      {"SPAMD/1.1 0 EX_OK\r\ndidset: local\r\n\r\n", false, false},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon(Behaviour::bAnswer, c.answer);
    const auto result = ClientFor(daemon).ExecuteTell(TSpamAssassinTellArgs("M"));
    EXPECT_EQ(result.DidRemove, c.didRemove) << c.answer;
    EXPECT_EQ(result.DidSet, c.didSet) << c.answer;
    // Answer keeps the status line as its first element.
    EXPECT_EQ(result.Answer.front(), "SPAMD/1.1 0 EX_OK") << c.answer;  // the daemon's own words, for the caller
  }
}

TEST(TellArgs, UnknownActionChangesNothing) {
  // The debug trace is off in tests, so the line about the value must not reach any handler.
  ASSERT_FALSE(TDebug::Active());
  // The handler is registered only around the SetAction calls, so it captures just what those
  // calls emit.
  auto handler = std::make_shared<testing::CapturingHandler>();
  TMessageManager::Enregister(handler);
  TSpamAssassinTellArgs args;
  args.SetAction(taReportSpamMessage);
  // A value of 9 is outside the named actions and must leave the fields that taReportSpamMessage
  // set: spam class, set at both locations, nothing removed.
  args.SetAction(static_cast<TTellAction>(9));
  TMessageManager::Deregister(handler);
  EXPECT_EQ(args.MessageClass(), mcSpam);
  EXPECT_EQ(args.SetLocation(), loBoth);
  EXPECT_EQ(args.RemoveLocation(), loUndefined);
  EXPECT_TRUE(handler->Entries().empty());
}

}  // namespace
}  // namespace qelvar
