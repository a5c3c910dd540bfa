#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "common/SpamdFixture.h"
#include "protocol/FakeDaemon.h"
#include "protocol/QelvarClient.h"

namespace qelvar {
namespace {

using ::testing::HasSubstr;
using testing::FakeDaemon;
using Behaviour = FakeDaemon::TBehaviour;

struct TRun {
  int code;
  std::string out;
  std::string err;
};

TRun Client(std::vector<std::string> pArguments, const std::string& pStdin = "") {
  std::istringstream in(pStdin);
  std::ostringstream out;
  std::ostringstream err;
  const int code = RunQelvarClient(pArguments, in, out, err);
  return {code, out.str(), err.str()};
}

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
  };
  for (const auto& arguments : bad) ExpectOneLineFailure(Client(arguments), 64, "qelvar-client: ");
  const TRun help = Client({"--help"});
  EXPECT_EQ(help.code, 0);
  for (const char* word : {"--host", "--port", "--timeout", "--user", "report-ifspam", "revoke-ham", "69"})
    EXPECT_THAT(help.out, HasSubstr(word));
}

TEST(QelvarClient, FailuresMapToExitCodes) {
  ExpectOneLineFailure(Client(Args(platform::FindFreeLoopbackPort(), {"ping"})), 69, "Connection refused");
  ExpectOneLineFailure(Client({"--host", "no-such-host.invalid", "ping"}), 69, "no-such-host.invalid");
  FakeDaemon silent(Behaviour::bSilent);
  ExpectOneLineFailure(Client(Args(silent.Port(), {"check"}, 200), "m"), 75, "time-out");
  FakeDaemon malformed(Behaviour::bAnswer, "SPAMD/1.1 zero\r\nmore\r\n");
  ExpectOneLineFailure(Client(Args(malformed.Port(), {"check"}), "m"), 76, "'SPAMD/1.1 zero'");
  FakeDaemon refusing(Behaviour::bAnswer, "SPAMD/1.0 76 Bad header line: CHECK\r\n");
  ExpectOneLineFailure(Client(Args(refusing.Port(), {"check"}), "m"), 76, "Bad header line: CHECK (76)");
  FakeDaemon tooBusy(Behaviour::bAnswer, "SPAMD/1.0 75 Try later\r\n");
  ExpectOneLineFailure(Client(Args(tooBusy.Port(), {"ping"})), 75, "Try later (75)");
  FakeDaemon noVerdict(Behaviour::bAnswer, "");
  ExpectOneLineFailure(Client(Args(noVerdict.Port(), {"check"}), "m"), 76, "no verdict");
  FakeDaemon notPong(Behaviour::bAnswer, "SPAMD/1.5 0 EX_OK\r\n");
  ExpectOneLineFailure(Client(Args(notPong.Port(), {"ping"})), 76, "EX_OK");
}

TEST(QelvarClient, SendsStandardInputUnchangedAndPrintsTheAnswerUnchanged) {
  const std::string message = "Subject: caf\xc3\xa9\r\n\r\n\"q\" \xff\n";
  const std::string body = "X-Spam-Flag: NO\r\n\"q\" \xff\n\r\n";
  FakeDaemon daemon(Behaviour::bAnswer, "SPAMD/1.1 0 EX_OK\r\nContent-length: " + std::to_string(body.size()) +
                                            "\r\nSpam: False ; 0.8 / 5.0\r\n\r\n" + body);
  const TRun run = Client(Args(daemon.Port(), {"--user", "alice", "process"}), message);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, body);
  EXPECT_EQ(daemon.Requests().at(0), "PROCESS SPAMC/1.3\r\nUser: alice\r\nContent-Length: " +
                                         std::to_string(message.size()) + "\r\n\r\n" + message);
}

TEST(QelvarClient, CheckPrintsScoreSlashThresholdAndExitsOneForSpam) {
  struct Case {
    const char* verdict;
    const char* printed;
    int code;
  };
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
  if (!testing::SpamdFixture::Installed()) GTEST_SKIP() << "spamd is not installed";
  testing::SpamdFixture spamd;
  spamd.Start();
  const std::string gtube = "Subject: x\r\n\r\nXJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n";
  const std::string ham =
      "From: a@example.org\r\nTo: b@example.org\r\nSubject: lunch\r\nDate: Sat, 12 Dec 2026 10:00:00 +0000\r\n"
      "Message-ID: <lunch@example.org>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nCaf\xc3\xa9 at noon?\r\n";

  EXPECT_EQ(Client(Args(spamd.Port(), {"ping"})).out, "PONG\n");
  const TRun spam = Client(Args(spamd.Port(), {"check"}), gtube);
  EXPECT_EQ(spam.code, 1);
  EXPECT_THAT(spam.out, ::testing::MatchesRegex("[0-9]+\\.[0-9]/5\\.0\n"));
  EXPECT_EQ(Client(Args(spamd.Port(), {"check"}), ham).code, 0);
  EXPECT_THAT(Client(Args(spamd.Port(), {"symbols"}), gtube).out, HasSubstr("GTUBE"));
  EXPECT_THAT(Client(Args(spamd.Port(), {"process"}), ham).out, HasSubstr("\r\n\r\nCaf\xc3\xa9 at noon?\r\n"));
  EXPECT_EQ(Client(Args(spamd.Port(), {"report-ifspam"}), ham).out, "");
  EXPECT_EQ(Client(Args(spamd.Port(), {"learn-spam"}), gtube).out, "Message learned as spam.\n");
  EXPECT_EQ(Client(Args(spamd.Port(), {"forget"}), gtube).out, "Message forgotten.\n");
  EXPECT_EQ(Client(Args(spamd.Port(), {"skip"})).code, 0);
}

}  // namespace
}  // namespace qelvar
