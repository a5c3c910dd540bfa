/*
 * Tests qelvar-client by calling RunQelvarClient in-process with string streams, against
 * FakeDaemon instances that answer as told, stay silent, answer late, freeze, reset or close. The
 * tests check the exit code, the single error line, what each daemon received and how a --host
 * list is walked, including the first-answer limit that lets a request that changes nothing move
 * on from a daemon that has not begun its answer. The exit codes are those of sysexits.h: 64
 * usage, 69 unavailable, 74 I/O error, 75 temporary failure, 76 protocol error; 0 and 1 are
 * results. Two integration tests run against a real spamd through SpamdFixture, the last one
 * spawning the built client with one daemon stopped by SIGSTOP.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "common/Matches.h"
#include "common/SpamdFixture.h"
#include "common/TempDir.h"
#include "common/WaitUntil.h"
#include "platform/ProcStat.h"
#include "platform/Process.h"
#include "platform/System.h"
#include "protocol/FakeDaemon.h"
#include "protocol/QelvarClient.h"

namespace qelvar {
namespace {

using ::testing::HasSubstr;
using testing::FakeDaemon;
using Behaviour = FakeDaemon::TBehaviour;

// One run's exit code and everything it wrote to standard output and standard error.
struct TRun {
  int code;
  std::string out;
  std::string err;
};

// Standard input defaults to empty, which is all that ping and skip send.
TRun Client(std::vector<std::string> pArguments, const std::string& pStdin = "") {
  std::istringstream in(pStdin);
  std::ostringstream out;
  std::ostringstream err;
  const int code = RunQelvarClient(pArguments, in, out, err);
  return {code, out.str(), err.str()};
}

// The time-out is in milliseconds. Args(783, {"check"}) gives {"--port", "783", "--timeout=3000",
// "check"}, so every call through here also exercises the "--option=value" form next to the
// separate-value form.
std::vector<std::string> Args(int pPort, std::vector<std::string> pRest, int pTimeout = 3000) {
  std::vector<std::string> arguments{"--port", std::to_string(pPort), "--timeout=" + std::to_string(pTimeout)};
  arguments.insert(arguments.end(), pRest.begin(), pRest.end());
  return arguments;
}

// One line on standard error, nothing on standard output.
void ExpectOneLineFailure(const TRun& pRun, int pCode, const std::string& pText) {
  EXPECT_EQ(pRun.code, pCode) << pRun.err;
  EXPECT_EQ(pRun.out, "");
  EXPECT_THAT(pRun.err, HasSubstr(pText));
  // The first newline must be the last character, so the text is exactly one line that ends in a
  // newline.
  EXPECT_EQ(pRun.err.find('\n'), pRun.err.size() - 1) << pRun.err;
}

TEST(QelvarClient, BadUsageExits64) {
  const std::vector<std::string> bad[] = {
      {},                             // no command
      {"ping", "check"},              // two commands
      {"explode"},                    // unknown command
      {"--colour", "red", "ping"},    // unknown option
      {"--port", "0", "ping"},        // port out of range
      {"--port", "70000", "ping"},
      {"--port", "12ab", "ping"},
      {"--timeout", "-5", "ping"},
      {"ping", "--host"},             // value missing
      {"--host=", "ping"},
      {"-x", "check"},                // an unknown short option is no command
      {"check", "-"},
      {"--host", "a,,b", "ping"},     // a list with an empty item
      {"--host", "[::1", "ping"},
      {"--host", "a:0,b", "ping"},
      {"--randomize=yes", "ping"},    // a switch without a value
      {"--connect-timeout", "0", "ping"},
      {"--first-answer-timeout", "-1", "ping"},
      {"--first-answer-timeout", "soon", "ping"},
  };
  // Every usage error carries the program's prefix, whatever its cause.
  for (const auto& arguments : bad) ExpectOneLineFailure(Client(arguments), 64, "qelvar-client: ");
  // A word starting with '-' is taken as an option, not as a command, and the message says so by
  // name.
  ExpectOneLineFailure(Client({"-x", "check"}), 64, "unknown option '-x'");
  const TRun help = Client({"--help"});
  EXPECT_EQ(help.code, 0);
  // In a list the faulty item is named after the option, quoted without the space that followed
  // the comma.
  ExpectOneLineFailure(Client({"--host", "a, b:0", "ping"}), 64, "--host: 'b:0': the port must be");
  // The help text must mention every option, two of the learning commands and the exit code 69.
  for (const char* word : {"--host", "--port", "--randomize", "--timeout", "--connect-timeout", "--first-answer-timeout", "--user",
                           "report-ifspam", "revoke-ham", "69"})
    EXPECT_THAT(help.out, HasSubstr(word));
}

TEST(QelvarClient, FailuresMapToExitCodes) {
  // Nothing listens on the free port, so the connect is refused: unavailable, 69.
  ExpectOneLineFailure(Client(Args(platform::FindFreeLoopbackPort(), {"ping"})), 69, "Connection refused");
  // The .invalid top-level domain is reserved never to resolve, so the lookup fails and the error
  // names the host.
  ExpectOneLineFailure(Client({"--host", "no-such-host.invalid", "ping"}), 69, "no-such-host.invalid");
  FakeDaemon silent(Behaviour::bSilent);
  // A 200 ms time-out against a daemon that never answers ends in 75, a failure worth retrying.
  ExpectOneLineFailure(Client(Args(silent.Port(), {"check"}, 200), "m"), 75, "time-out");
  FakeDaemon malformed(Behaviour::bAnswer, "SPAMD/1.1 zero\r\nmore\r\n");
  // A status line whose code is not a number is quoted as received, and the run exits 76.
  ExpectOneLineFailure(Client(Args(malformed.Port(), {"check"}), "m"), 76, "'SPAMD/1.1 zero'");
  FakeDaemon refusing(Behaviour::bAnswer, "SPAMD/1.0 76 Bad header line: CHECK\r\n");
  // The daemon's own error code and text are reported together as "text (code)".
  ExpectOneLineFailure(Client(Args(refusing.Port(), {"check"}), "m"), 76, "answered with an error: Bad header line: CHECK (76)");
  // The daemon's own "did nothing" after reading the request, as for learning it does not allow.
  FakeDaemon noTell(Behaviour::bAnswer,
                    "SPAMD/1.0 69 Service Unavailable: TELL commands are not enabled, set the --allow-tell switch.\r\n");
  // The daemon's 69 becomes the client's 69, unlike its 76 above, which stays a protocol error.
  ExpectOneLineFailure(Client(Args(noTell.Port(), {"learn-spam"}), "m"), 69, "TELL commands are not enabled");
  FakeDaemon tooBusy(Behaviour::bAnswer, "SPAMD/1.0 75 Try later\r\n");
  ExpectOneLineFailure(Client(Args(tooBusy.Port(), {"ping"})), 75, "Try later (75)");
  FakeDaemon notPong(Behaviour::bAnswer, "SPAMD/1.5 0 EX_OK\r\n");
  // A ping answered with anything but PONG is a protocol error, even though its code is 0.
  ExpectOneLineFailure(Client(Args(notPong.Port(), {"ping"})), 76, "EX_OK");
}

// Each answer is well formed up to the point where the command needs more: an empty answer, a
// verdict that cannot be parsed, no Spam header, or a Content-length that is not a count of bytes.
TEST(QelvarClient, AnswersThatDoNotSayWhatTheyMustExit76) {
  struct Case {
    const char* command;
    std::string answer;
    const char* text;
  } cases[] = {
      {"check", "", "without an answer"},
      {"learn-spam", "", "without an answer"},
      {"forget", "", "without an answer"},
      {"check", "SPAMD/1.1 0 EX_OK\r\nSpam: False ; abc / def\r\n\r\n", "'Spam: False ; abc / def'"},
      {"check", "SPAMD/1.1 0 EX_OK\r\nFoo: bar\r\n\r\n", "no verdict"},
      {"process", "SPAMD/1.1 0 EX_OK\r\nContent-length: -2\r\nSpam: True ; 6 / 5\r\n\r\nx", "Content-length: -2"},
      {"report", "SPAMD/1.1 0 EX_OK\r\nContent-length: many\r\nSpam: True ; 6 / 5\r\n\r\nx", "Content-length: many"},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon(Behaviour::bAnswer, c.answer);
    ExpectOneLineFailure(Client(Args(daemon.Port(), {c.command}), "m"), 76, c.text);
  }
}

TEST(QelvarClient, LearningPrintsTheDaemonsAnswerAndFailsWhenNothingWasDone) {
  FakeDaemon learned(Behaviour::bAnswer, "SPAMD/1.1 0 EX_OK\r\nDidSet: local\r\n\r\n\r\n");
  const TRun done = Client(Args(learned.Port(), {"learn-ham"}), "m");
  EXPECT_EQ(done.code, 0) << done.err;
  // The header lines after the status line are joined to it with "; ", and the blank lines that
  // end the answer are left out.
  EXPECT_EQ(done.out, "Message learned as ham. The daemon answered: SPAMD/1.1 0 EX_OK; DidSet: local\n");

  // What the daemon says both when the message was learned before and when it could not
  // learn it (its Bayes database locked): nothing set.
  for (const char* command : {"learn-ham", "learn-spam", "forget", "report-spam", "revoke-ham"}) {
    FakeDaemon nothing(Behaviour::bAnswer, "SPAMD/1.1 0 EX_OK\r\n\r\n\r\n");
    // Without a DidSet header the daemon did nothing, so each learning command exits 1 and quotes
    // the answer instead of claiming success.
    ExpectOneLineFailure(Client(Args(nothing.Port(), {command}), "m"), 1, "the daemon answered: SPAMD/1.1 0 EX_OK");
  }
  FakeDaemon removedOnly(Behaviour::bAnswer, "SPAMD/1.1 0 EX_OK\r\nDidRemove: local\r\n\r\n\r\n");
  // For learn-spam only DidSet counts: a DidRemove alone still ends in 1, naming the kind of
  // learning that was not done.
  ExpectOneLineFailure(Client(Args(removedOnly.Port(), {"learn-spam"}), "m"), 1,
                       "not learned as spam: the daemon answered: SPAMD/1.1 0 EX_OK; DidRemove: local");
}

TEST(QelvarClient, TextFromOutsideReachesTheTerminalEscaped) {
  // The daemon's error text carries raw escape and control bytes.
  FakeDaemon daemon(Behaviour::bAnswer, "SPAMD/1.0 76 Bad header \x1B]0;owned\x07\x1B[2J\r\n");
  const TRun run = Client(Args(daemon.Port(), {"check"}), "m");
  // Each such byte reaches standard error as "\x" and two lowercase hex digits.
  ExpectOneLineFailure(run, 76, "Bad header \\x1b]0;owned\\x07\\x1b[2J (76)");
  // Not one raw escape byte may remain anywhere in the error line.
  EXPECT_EQ(run.err.find('\x1B'), std::string::npos);
  // Command-line words are escaped the same way when an error quotes them.
  ExpectOneLineFailure(Client({"--colour\x1B[31m", "ping"}), 64, "'--colour\\x1b[31m'");
}

TEST(QelvarClient, ReachesADaemonOnIPv6) {
  std::unique_ptr<FakeDaemon> daemon;
  try {
    // Listening on ::1 throws where the machine has no IPv6 loopback; the test is skipped then,
    // not failed.
    daemon = std::make_unique<FakeDaemon>(Behaviour::bAnswer, "SPAMD/1.5 0 PONG\r\n", platform::TIpFamily::ifIPv6);
  } catch (const platform::ETcpError& error) {
    GTEST_SKIP() << "no IPv6 loopback here: " << error.what();
  }
  // A bare IPv6 literal with a separate --port.
  const TRun run = Client({"--host", "::1", "--port", std::to_string(daemon->Port()), "ping"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "PONG\n");
  // The same daemon written as a list item, where brackets separate the address from its port.
  const TRun listed = Client({"--host", "[::1]:" + std::to_string(daemon->Port()), "ping"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out, "PONG\n");
  // Nothing listens on the IPv4 loopback at that port: the error names the address unmistakably.
  ExpectOneLineFailure(Client({"--host", "::1", "--port", std::to_string(platform::FindFreeLoopbackPort()), "ping"}),
                       69, "[::1]:");
}

// Builds the "host:port" item of a --host list for the IPv4 loopback.
std::string Loopback(int pPort) { return "127.0.0.1:" + std::to_string(pPort); }

TEST(QelvarClient, AListIsTriedInOrderPassingOverDaemonsThatCannotBeReached) {
  FakeDaemon first(Behaviour::bAnswer, "SPAMD/1.5 0 PONG\r\n");
  FakeDaemon second(Behaviour::bAnswer, "SPAMD/1.5 0 PONG\r\n");
  const std::string refused = Loopback(platform::FindFreeLoopbackPort());
  // The stuck listener accepts no connections, so a connect to it waits until the connect time-out
  // passes.
  testing::StuckListener stuck;  // skipped once the connect time-out has passed
  struct Case {
    std::string hosts;
    const FakeDaemon* asked;
  };
  const Case cases[] = {
      {Loopback(first.Port()) + "," + Loopback(second.Port()), &first},
      {Loopback(second.Port()) + "," + Loopback(first.Port()), &second},
      {refused + "," + Loopback(second.Port()) + "," + Loopback(first.Port()), &second},
      {Loopback(stuck.Port()) + "," + Loopback(first.Port()), &first},
      {"no-such-host.invalid," + refused + "," + Loopback(second.Port()), &second},
  };
  for (const auto& c : cases) {
    // The daemons serve every case, so each case counts only the requests added during its own
    // run: exactly one at the daemon expected and none at the other.
    const std::size_t before[] = {first.Requests().size(), second.Requests().size()};
    const TRun run = Client({"--host", c.hosts, "--timeout", "2000", "ping"});
    EXPECT_EQ(run.code, 0) << c.hosts << ": " << run.err;
    EXPECT_EQ(run.out, "PONG\n");
    EXPECT_EQ(first.Requests().size() - before[0], c.asked == &first ? 1u : 0u) << c.hosts;
    EXPECT_EQ(second.Requests().size() - before[1], c.asked == &second ? 1u : 0u) << c.hosts;
  }
}

TEST(QelvarClient, ADaemonThatFailsAfterTheRequestIsNotFollowedByTheNext) {
  FakeDaemon next(Behaviour::bAnswer, "SPAMD/1.1 0 EX_OK\r\nDidSet: local\r\n\r\n");
  struct Case {
    Behaviour behaviour;
    std::string answer;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {Behaviour::bSilent, "", 75, "time-out"},
      {Behaviour::bAnswer, "", 76, "closed the connection without an answer"},
      {Behaviour::bAnswer, "SPAMD/1.0 75 Try later\r\n", 75, "Try later (75)"},
      {Behaviour::bAnswer, "garbage\r\n", 76, "no status line"},
  };
  for (const auto& c : cases) {
    FakeDaemon failing(c.behaviour, c.answer);
    // Two daemons are listed, but a learning request that has reached the first one must never be
    // sent again, so each failure ends the run.
    const TRun run = Client({"--host", Loopback(failing.Port()) + "," + Loopback(next.Port()), "--timeout", "300",
                             "learn-spam"},
                            "m");
    ExpectOneLineFailure(run, c.code, c.text);
    // The error names the daemon that failed, so a list of several can be told apart.
    EXPECT_THAT(run.err, HasSubstr("daemon at " + Loopback(failing.Port()) + ": "));
    // The learning request reached the first daemon once and no other.
    EXPECT_TRUE(testing::WaitUntil([&failing] { return failing.Requests().size() == 1; })) << c.text;
    // A learning command goes out as TELL with protocol version SPAMC/1.3.
    EXPECT_THAT(failing.Requests().at(0), ::testing::StartsWith("TELL SPAMC/1.3\r\n"));
    EXPECT_TRUE(next.Requests().empty()) << c.text;
  }
}

TEST(QelvarClient, TheConnectTimeOutPassesOverADaemonThatNeverAcceptsWithoutShorteningTheAnswer) {
  // The answer comes after a second: only the connection has to be quick.
  FakeDaemon slow(Behaviour::bAnswerLate, "SPAMD/1.5 0 PONG\r\n");
  testing::StuckListener stuck;
  // The 500 ms connect time-out moves on from the stuck listener quickly, while the 600000 ms
  // overall time-out leaves the late answer all the time it needs.
  const TRun run = Client({"--host", Loopback(stuck.Port()) + "," + Loopback(slow.Port()), "--timeout", "600000",
                           "--connect-timeout", "500", "ping"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "PONG\n");
}

TEST(QelvarClient, ARequestThatChangesNothingPassesOverADaemonThatHasNotBegunItsAnswer) {
  const std::string first = "SPAMD/1.1 0 EX_OK\r\nSpam: False ; 1.0 / 5.0\r\n\r\n";
  const std::string second = "SPAMD/1.1 0 EX_OK\r\nSpam: True ; 6.0 / 5.0\r\n\r\n";
  const std::string small = "m";
  const std::string none;
  const std::string big(16u << 20, 'x');  // more than a stopped daemon's buffers take
  struct Case {
    const char* name;
    Behaviour a;
    Behaviour b;  // bFrozen here stands for "refuses": nothing listens on its port
    const char* command;
    const std::string& message;
    const std::string& bAnswer;
    int code;
    const char* out;  // what the client prints, or a piece of its error
    bool bAsked;
  };
  // Daemon a always answers with first (score 1.0) and b with bAnswer (6.0 when it answers
  // second), so the printed score shows which daemon's answer was used. bAsked says whether b
  // received the request.
  const Case cases[] = {
      {"stopped, then one that answers", Behaviour::bFrozen, Behaviour::bAnswer, "check", small, second, 1, "6.0/5.0\n", true},
      {"stopped before it took the message", Behaviour::bFrozen, Behaviour::bAnswer, "check", big, second, 1, "6.0/5.0\n", true},
      {"silent after reading", Behaviour::bSilent, Behaviour::bAnswer, "symbols", small, second, 0, "\n", true},
      {"nothing to answer", Behaviour::bFrozen, Behaviour::bAnswer, "skip", none, none, 0, "", true},
      // The first answer to begin is used, from a daemon passed over too.
      {"slow, then a silent one", Behaviour::bAnswerLate, Behaviour::bSilent, "check", small, second, 0, "1.0/5.0\n", true},
      {"slow, and the next one refuses", Behaviour::bAnswerLate, Behaviour::bFrozen, "check", small, second, 0, "1.0/5.0\n", false},
      {"slow, and the next one resets", Behaviour::bAnswerLate, Behaviour::bReset, "check", small, second, 0, "1.0/5.0\n", true},
      {"slow, and the next one closes without a word", Behaviour::bAnswerLate, Behaviour::bAnswer, "check", small, none, 0,
       "1.0/5.0\n", true},
      // A failure within the limit is the answer: the next daemon is asked only when the limit passes.
      {"closes at once without a word", Behaviour::bClose, Behaviour::bAnswer, "check", small, second, 76,
       "closed the connection without an answer", false},
      // A learning request is never repeated: it reaches the first daemon alone.
      {"silent, learning", Behaviour::bSilent, Behaviour::bAnswer, "learn-spam", small, second, 75, "time-out", false},
  };
  for (const auto& c : cases) {
    FakeDaemon a(c.a, first);
    const bool refusing = c.b == Behaviour::bFrozen;
    // For a refusing case b still runs, but its port is never listed: the client is sent to a free
    // port instead, where nothing listens.
    FakeDaemon b(refusing ? Behaviour::bAnswer : c.b, c.bAnswer);
    const int bPort = refusing ? platform::FindFreeLoopbackPort() : b.Port();
    // A generous time-out: when the first daemon is not passed over, it runs out and the case fails.
    const int timeout = c.code == 75 ? 1000 : 60000;
    // Codes from 64 up are failures whose out holds a piece of the error; 0 and 1 are results
    // printed on standard output.
    const bool fails = c.code >= 64;
    const TRun run = Client({"--host", Loopback(a.Port()) + "," + Loopback(bPort), "--timeout", std::to_string(timeout),
                             "--first-answer-timeout", "200", c.command},
                            c.message);
    EXPECT_EQ(run.code, c.code) << c.name << ": " << run.err;
    if (fails)
      EXPECT_THAT(run.err, HasSubstr(c.out)) << c.name;
    else
      EXPECT_EQ(run.out, c.out) << c.name << ": " << run.err;
    // ASSERT, so the at(0) below never runs on a daemon that received nothing.
    ASSERT_EQ(b.Requests().size(), c.bAsked ? 1u : 0u) << c.name;
    // The whole request, message and all (compared without printing sixteen megabytes).
    const std::string tail = "\r\n\r\n" + c.message;
    if (c.bAsked) {
      const std::string got = b.Requests().at(0);
      EXPECT_TRUE(got.size() >= tail.size() && got.compare(got.size() - tail.size(), tail.size(), tail) == 0) << c.name;
    }
  }
}

// As a close without a word: a failure within the first-answer limit is the answer.
TEST(QelvarClient, AResetWithinTheFirstAnswerLimitIsTheAnswer) {
  // The daemon resets the connection while the first-answer limit is still running.
  FakeDaemon reset(Behaviour::bReset);
  FakeDaemon next(Behaviour::bAnswer, "SPAMD/1.1 0 EX_OK\r\nSpam: True ; 6.0 / 5.0\r\n\r\n");
  const TRun run = Client({"--host", Loopback(reset.Port()) + "," + Loopback(next.Port()), "--timeout", "60000",
                           "--first-answer-timeout", "200", "check"},
                          "m");
  // A reset is an I/O error, 74, and the next daemon is not asked.
  ExpectOneLineFailure(run, 74, "reset");
  EXPECT_EQ(reset.Requests().size(), 1u);
  EXPECT_TRUE(next.Requests().empty());
}

TEST(QelvarClient, WithAListTheFirstAnswerLimitIsOnByDefaultAndCanBeTurnedOff) {
  // A frozen daemon accepts connections but never reads or answers.
  FakeDaemon stopped(Behaviour::bFrozen);
  FakeDaemon next(Behaviour::bAnswer, "SPAMD/1.5 0 PONG\r\n");
  const std::string hosts = Loopback(stopped.Port()) + "," + Loopback(next.Port());
  // A minute is far beyond the default limit; the old client waited all of it.
  const TRun passed = Client({"--host", hosts, "--timeout", "60000", "ping"});
  EXPECT_EQ(passed.code, 0) << passed.err;
  EXPECT_EQ(passed.out, "PONG\n");
  // A limit of 0 turns the passing over off, so the run waits out the 500 ms and reports the
  // frozen daemon's read time-out.
  ExpectOneLineFailure(Client({"--host", hosts, "--timeout", "500", "--first-answer-timeout", "0", "ping"}), 75,
                       "daemon at " + Loopback(stopped.Port()) + ": Read time-out");
  // The one request at next is the first run's: the second one never reached it.
  EXPECT_EQ(next.Requests().size(), 1u);
  // With one daemon there is nobody to pass to: a slow answer is waited for.
  FakeDaemon slow(Behaviour::bAnswerLate, "SPAMD/1.5 0 PONG\r\n");
  // The 100 ms limit has no effect with a single daemon, and the late answer still arrives.
  const TRun alone = Client({"--host", Loopback(slow.Port()), "--timeout", "60000", "--first-answer-timeout", "100", "ping"});
  EXPECT_EQ(alone.code, 0) << alone.err;
}

TEST(QelvarClient, WhenNoDaemonAskedBeginsItsAnswerTheTimeOutNamesThemAll) {
  FakeDaemon a(Behaviour::bSilent);
  FakeDaemon b(Behaviour::bFrozen);
  // Both daemons are asked in turn, one silent and one frozen, and the overall one-second time-out
  // ends the run.
  const TRun run = Client({"--host", Loopback(a.Port()) + "," + Loopback(b.Port()), "--timeout", "1000",
                           "--first-answer-timeout", "100", "check"},
                          "m");
  ExpectOneLineFailure(run, 75,
                       "none of the daemons asked (" + Loopback(a.Port()) + ", " + Loopback(b.Port()) + ") began its answer");
}

TEST(QelvarClient, NoDaemonOfTheListReachableExits69NamingEach) {
  const std::string refused = Loopback(platform::FindFreeLoopbackPort());
  testing::StuckListener stuck;
  // Three ways of not being reachable: refused, unresolvable, and a connect that never completes.
  const TRun run = Client({"--host", refused + ",no-such-host.invalid:7830," + Loopback(stuck.Port()), "--timeout",
                           "300", "learn-spam"},
                          "m");
  ExpectOneLineFailure(run, 69, "no daemon could be reached: ");
  // Every unreachable daemon is named in the one error line.
  for (const std::string& daemon : {refused, std::string("no-such-host.invalid:7830"), Loopback(stuck.Port())})
    EXPECT_THAT(run.err, HasSubstr(daemon));
}

TEST(QelvarClient, RandomizeSpreadsTheRequestsAndStillPassesOverADeadDaemon) {
  FakeDaemon a(Behaviour::bAnswer, "SPAMD/1.5 0 PONG\r\n");
  FakeDaemon b(Behaviour::bAnswer, "SPAMD/1.5 0 PONG\r\n");
  const std::string hosts =
      Loopback(a.Port()) + "," + Loopback(platform::FindFreeLoopbackPort()) + "," + Loopback(b.Port());
  constexpr int kRuns = 40;  // all of them at one daemon: one chance in 2^39
  for (int i = 0; i < kRuns; ++i) {
    // The dead daemon in the middle of the list must be passed over in whatever order the list is
    // tried.
    const TRun run = Client({"--randomize", "--host", hosts, "--timeout", "5000", "ping"});
    ASSERT_EQ(run.code, 0) << run.err;
  }
  // Every run reaches a or b, so the requests at both add up to the number of runs, and each
  // daemon gets at least one.
  EXPECT_EQ(a.Requests().size() + b.Requests().size(), static_cast<std::size_t>(kRuns));
  EXPECT_FALSE(a.Requests().empty());
  EXPECT_FALSE(b.Requests().empty());
}

TEST(QelvarClient, SendsStandardInputUnchangedAndPrintsTheAnswerUnchanged) {
  // The message mixes CRLF and LF line ends, bytes above 0x7F and a double quote, all of which
  // must reach the daemon as they are.
  const std::string message = "Subject: caf\xc3\xa9\r\n\r\n\"q\" \xff\n";
  const std::string body = "X-Spam-Flag: NO\r\n\"q\" \xff\n\r\n";
  FakeDaemon daemon(Behaviour::bAnswer, "SPAMD/1.1 0 EX_OK\r\nContent-length: " + std::to_string(body.size()) +
                                            "\r\nSpam: False ; 0.8 / 5.0\r\n\r\n" + body);
  const TRun run = Client(Args(daemon.Port(), {"--user", "alice", "process"}), message);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, body);
  // The whole request: the command, the user from --user, a Content-Length equal to the message's
  // size in bytes, a blank line and the message.
  EXPECT_EQ(daemon.Requests().at(0), "PROCESS SPAMC/1.3\r\nUser: alice\r\nContent-Length: " +
                                         std::to_string(message.size()) + "\r\n\r\n" + message);
}

TEST(QelvarClient, CheckPrintsScoreSlashThresholdAndExitsOneForSpam) {
  struct Case {
    const char* verdict;
    const char* printed;
    int code;
  };
  // A spam verdict exits 1; a score of -0.0 is printed as 0.0, without the sign.
  const Case cases[] = {
      {"Spam: False ; 0.8 / 5.0", "0.8/5.0\n", 0},
      {"Spam: True ; 1004.2 / 5.0", "1004.2/5.0\n", 1},
      {"Spam: False ; -1.5 / 5.0", "-1.5/5.0\n", 0},
      {"Spam: False ; -0.0 / 5.0", "0.0/5.0\n", 0},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon(Behaviour::bAnswer, std::string("SPAMD/1.1 0 EX_OK\r\n") + c.verdict + "\r\n\r\n");
    const TRun run = Client(Args(daemon.Port(), {"check"}), "m");
    EXPECT_EQ(run.out, c.printed);
    EXPECT_EQ(run.code, c.code);
  }
}

TEST(QelvarClientIntegration, CommandsAgainstTheRealDaemon) {
  // Skipped, not failed, where spamd is not installed.
  if (!testing::SpamdFixture::Installed()) GTEST_SKIP() << "spamd is not installed";
  testing::SpamdFixture spamd;
  spamd.Start();
  const std::string gtube = "Subject: x\r\n\r\nXJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n";
  const std::string ham =
      "From: a@example.org\r\nTo: b@example.org\r\nSubject: lunch\r\nDate: Sat, 12 Dec 2026 10:00:00 +0000\r\n"
      "Message-ID: <lunch@example.org>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nCaf\xc3\xa9 at noon?\r\n";
  // A daemon on a busy machine may take far longer than usual for its first checks; and when a
  // command fails, its error line says why.
  const auto ask = [&spamd](const std::string& pCommand, const std::string& pMessage, int pExpectedCode) {
    // Two minutes for each command, so a slow first check ends in its real result and not in a
    // time-out.
    const TRun run = Client(Args(spamd.Port(), {pCommand}, 120000), pMessage);
    EXPECT_EQ(run.code, pExpectedCode) << pCommand << ": " << run.err;
    return run;
  };

  EXPECT_EQ(ask("ping", "", 0).out, "PONG\n");
  // The score varies with the daemon's rules, so only its shape is matched: digits, one decimal,
  // and the 5.0 threshold.
  EXPECT_THAT(ask("check", gtube, 1).out, testing::MatchesPattern(R"(\d+\.\d/5\.0\n)"));
  ask("check", ham, 0);
  EXPECT_THAT(ask("symbols", gtube, 0).out, HasSubstr("GTUBE"));
  EXPECT_THAT(ask("process", ham, 0).out, HasSubstr("\r\n\r\nCaf\xc3\xa9 at noon?\r\n"));
  // A message that is not spam gives report-ifspam nothing to print.
  EXPECT_EQ(ask("report-ifspam", ham, 0).out, "");
  EXPECT_THAT(ask("learn-spam", gtube, 0).out,
              ::testing::StartsWith("Message learned as spam. The daemon answered: SPAMD/1.1 0 EX_OK; DidSet: local"));
  // Learned before: the daemon does nothing, and says no more than that.
  EXPECT_THAT(ask("learn-spam", gtube, 1).err, HasSubstr("the daemon answered: SPAMD/1.1 0 EX_OK"));
  EXPECT_THAT(ask("forget", gtube, 0).out, ::testing::StartsWith("Message forgotten."));
  ask("skip", "", 0);

  // A list whose first daemon has gone: the verdict comes from the next one, and a message is
  // learned there once (the second time the daemon says it knew it already).
  const std::string hosts = "127.0.0.1:" + std::to_string(platform::FindFreeLoopbackPort()) + ",127.0.0.1:" +
                            std::to_string(spamd.Port());
  const auto listed = [&hosts](const std::string& pCommand, const std::string& pMessage) {
    return Client({"--host", hosts, "--timeout", "120000", pCommand}, pMessage);
  };
  const TRun verdict = listed("check", gtube);
  EXPECT_EQ(verdict.code, 1) << verdict.err;
  EXPECT_THAT(verdict.out, testing::MatchesPattern(R"(\d+\.\d/5\.0\n)"));
  const TRun learned = listed("learn-ham", ham);
  EXPECT_EQ(learned.code, 0) << learned.err;
  // The second learn-ham of the same message exits 1, and the error names the daemon that did the
  // learning.
  const TRun again = listed("learn-ham", ham);
  EXPECT_EQ(again.code, 1) << again.err;
  EXPECT_THAT(again.err, HasSubstr("daemon at 127.0.0.1:" + std::to_string(spamd.Port()) + ": "));
  EXPECT_EQ(listed("forget", ham).code, 0);  // a shared daemon (Windows stage) is left as it was
}

// Every process of a daemon stopped (SIGSTOP) while the object lives, as an administrator's
// or a debugger's stop leaves it: its system still accepts connections for it.
class StoppedDaemon {
 public:
  // The daemon itself is put first, ahead of its descendants, and all of them are stopped in one
  // kill call.
  explicit StoppedDaemon(platform::TProcessId pDaemon) : fProcesses(platform::ListDescendants(pDaemon)) {
    fProcesses.insert(fProcesses.begin(), pDaemon);
    Signal("-STOP");
  }
  // The destructor sends CONT, so the daemon runs again for its fixture's teardown even when a
  // test stops early on a failed assertion.
  ~StoppedDaemon() { Signal("-CONT"); }
  // Copying is deleted so that each stop is followed by exactly one CONT.
  StoppedDaemon(const StoppedDaemon&) = delete;
  StoppedDaemon& operator=(const StoppedDaemon&) = delete;

 private:
  // Spawns /bin/kill with the signal and every process id, and waits up to 30000 ms for it only
  // when the spawn succeeded; a failed spawn or kill is not reported.
  void Signal(const char* pSignal) {
    platform::TSpawnRequest request;
    request.program = "/bin/kill";
    request.arguments = {pSignal};
    for (platform::TProcessId pid : fProcesses) request.arguments.push_back(std::to_string(pid));
    platform::TSpawnedProcess kill;
    if (platform::Spawn(request, kill) == 0) platform::WaitForExit(kill.handle, 30000);
  }
  std::vector<platform::TProcessId> fProcesses;
};

// The built qelvar-client, the message on its standard input, as a mail server runs it.
TRun ClientProgram(const std::vector<std::string>& pArguments, const std::string& pMessage) {
  testing::TempDir folder;
  // The message goes to a file, so the client reads its standard input from a file, not from a
  // pipe.
  testing::WriteFile(folder.Path() / "message", pMessage);
  platform::TSpawnRequest request;
  request.program = "/bin/sh";
  // The shell takes the message path from $1 and the client's path from $0; shift leaves only the
  // client's own arguments in $@, and exec replaces the shell, so the exit status seen here is the
  // client's.
  request.arguments = {"-c", "message=\"$1\"; shift; exec \"$0\" \"$@\" < \"$message\"", QELVAR_CLIENT,
                       (folder.Path() / "message").string()};
  request.arguments.insert(request.arguments.end(), pArguments.begin(), pArguments.end());
  request.captureOutput = request.captureError = true;
  platform::TSpawnedProcess client;
  // A client that cannot be started is reported as code -1 with its own error text.
  if (platform::Spawn(request, client) != 0) return {-1, "", "cannot start " QELVAR_CLIENT};
  // Both pipes are drained before the exit is awaited, so a client that fills one of them cannot
  // block.
  const platform::TCapturedOutput output = platform::DrainOutput(client.output, client.error, 300000);
  // A client still running after the drain and another 60000 ms is killed and reported as -1.
  if (platform::WaitForExit(client.handle, 60000) != platform::TWaitOutcome::woEnded) {
    platform::Kill(client.handle);
    return {-1, output.output, output.error + " (did not end)"};
  }
  return {platform::QueryExitStatus(client.handle).code, output.output, output.error};
}

TEST(QelvarClientIntegration, AStoppedDaemonOfAListIsPassedOverForTheNext) {
  // Needs kill and SIGSTOP, so it is skipped on Windows as well as where spamd is missing.
  if (platform::cWindows || !testing::SpamdFixture::Installed()) GTEST_SKIP() << "needs the distribution's spamd";
  testing::SpamdFixture stopped;
  testing::SpamdFixture live;
  stopped.Start();
  live.Start();
  const std::string gtube = "Subject: x\r\n\r\nXJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n";
  const std::string hosts = "127.0.0.1:" + std::to_string(stopped.Port()) + ",127.0.0.1:" + std::to_string(live.Port());
  StoppedDaemon stop(stopped.Pid());
  // Confirms the stop took effect: the stopped daemon gives no answer within a second.
  ASSERT_FALSE(stopped.Answers(std::chrono::seconds(1)));
  // Two minutes for each run: the whole of it when the stopped daemon held the request.
  const TRun verdict = ClientProgram({"--host", hosts, "--timeout", "120000", "check"}, gtube);
  EXPECT_EQ(verdict.code, 1) << verdict.err;
  EXPECT_THAT(verdict.out, testing::MatchesPattern(R"(\d+\.\d/5\.0\n)"));
  // A ping, which changes nothing, is passed over to the live daemon too.
  const TRun pong = ClientProgram({"--host", hosts, "--timeout", "120000", "ping"}, "");
  EXPECT_EQ(pong.code, 0) << pong.err;
  EXPECT_EQ(pong.out, "PONG\n");
}

}  // namespace
}  // namespace qelvar
