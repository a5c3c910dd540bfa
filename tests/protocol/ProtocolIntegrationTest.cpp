/*
 * Runs the protocol client against one real spamd that SpamdFixture starts for the whole suite, or
 * skips every test when spamd is not installed. Each test builds its own client on the fixture's
 * port and sends PING, CHECK, PROCESS, REPORT, SYMBOLS, REPORT_IFSPAM, SKIP or TELL with the two
 * fixed messages below. It then checks the verdicts, the returned texts and the error status the
 * daemon sends for an unknown command.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "common/SpamdFixture.h"
#include "protocol/SpamAssassinProtocol.h"

namespace qelvar {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Holds quotes, UTF-8 and a byte that is no UTF-8, so ProcessReturnsTheMessageByteForByte can see
// bytes come back unchanged.
const std::string kHam =
    "Received: from mail.example.org (mail.example.org [192.0.2.10])\r\n"
    "\tby mx.example.com with ESMTP id 4B2C1; Sat, 12 Dec 2026 10:00:00 +0000\r\n"
    "From: Anna Example <anna@example.org>\r\n"
    "To: team@example.com\r\n"
    "Subject: Minutes of the Tuesday meeting\r\n"
    "Date: Sat, 12 Dec 2026 10:00:00 +0000\r\n"
    "Message-ID: <20261212100000.4B2C1@example.org>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: 8bit\r\n"
    "\r\n"
    "Hello all,\r\n"
    "\"Quoted\" first words, then an odd \" quote.\r\n"
    "Caf\xc3\xa9 at ten, na\xc3\xafve plans, a stray byte \xff and that is all.\r\n"
    "Anna\r\n";

// The body is the GTUBE test line, which the daemon scores as spam far above any threshold;
// CheckTellsHamFromSpam expects at least 1000 and the SYMBOLS test expects the GTUBE rule.
const std::string kSpam =
    "From: winner@example.net\r\n"
    "To: victim@example.com\r\n"
    "Subject: You won\r\n"
    "Date: Sat, 12 Dec 2026 10:00:00 +0000\r\n"
    "Message-ID: <gtube@example.net>\r\n"
    "\r\n"
    "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n";

// One real daemon for the whole suite: it takes seconds to load its rules.
class ProtocolIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaving sDaemon null here is what SetUp turns into a skip for every test.
    if (!testing::SpamdFixture::Installed()) return;
    sDaemon = std::make_unique<testing::SpamdFixture>();
    sDaemon->Start();
  }
  static void TearDownTestSuite() { sDaemon.reset(); }
  void SetUp() override {
    if (!sDaemon) GTEST_SKIP() << "spamd is not installed";
  }
  // Dereferences sDaemon, so it is only called from tests that SetUp did not skip.
  static TSpamAssassinProtocol Client() { return TSpamAssassinProtocol("127.0.0.1", sDaemon->Port(), 60000); }

  static inline std::unique_ptr<testing::SpamdFixture> sDaemon;
};

TEST_F(ProtocolIntegration, PingAnswersPong) {
  auto client = Client();
  client.TimeOut = 5000;
  EXPECT_TRUE(client.ExecutePing());
  const TResponsePacket response = client.SendMessageEx("PING", "");
  EXPECT_EQ(response.ResponseCode, 0);
  // The message keeps the blank that follows the code, as the packet parser leaves it.
  EXPECT_EQ(response.ResponseMessage, " PONG");
  EXPECT_TRUE(response.Msg.empty());
}

TEST_F(ProtocolIntegration, CheckTellsHamFromSpam) {
  auto client = Client();
  const auto ham = client.ExecuteCheck(TSpamAssassinCheckArgs(kHam));
  EXPECT_TRUE(ham.HasVerdict());
  EXPECT_FALSE(ham.IsSpam());
  EXPECT_LT(ham.Score(), ham.Threshold());
  // The daemon's required score is expected to be 5.0.
  EXPECT_DOUBLE_EQ(ham.Threshold(), 5.0);
  const auto spam = client.ExecuteCheck(TSpamAssassinCheckArgs(kSpam));
  EXPECT_TRUE(spam.IsSpam());
  EXPECT_GE(spam.Score(), 1000.0);
  // The daemon object's self-test relies on an empty message being judged spam.
  EXPECT_TRUE(client.ExecuteCheck(TSpamAssassinCheckArgs("")).IsSpam());
}

TEST_F(ProtocolIntegration, ProcessReturnsTheMessageByteForByte) {
  const auto processed = Client().ExecuteProcess(TSpamAssassinProcessArgs(kHam));
  EXPECT_FALSE(processed.IsSpam());
  const std::string& message = processed.ProcessedMessage();
  EXPECT_THAT(message, HasSubstr("X-Spam-Status: No"));
  // Everything from our first header to the end comes back unchanged, 8-bit bytes and
  // quotes included, and nothing is added after it.
  const auto start = message.find("Received: from mail.example.org");
  // ASSERT stops the test here, because substr(npos) would throw.
  ASSERT_NE(start, std::string::npos);
  // The daemon adds its own headers above the message, so only the part from our first header on
  // is compared.
  EXPECT_EQ(message.substr(start), kHam);
}

TEST_F(ProtocolIntegration, ReportSymbolsAndReportIfSpam) {
  auto client = Client();
  const auto report = client.ExecuteReport(TSpamAssassinReportArgs(kSpam));
  EXPECT_TRUE(report.IsSpam());
  EXPECT_THAT(report.ReportText(), HasSubstr("GTUBE"));
  EXPECT_THAT(report.ReportText(), HasSubstr("Content analysis details"));

  const auto symbols = client.ExecuteSymbols(TSpamAssassinSymbolsArgs(kSpam));
  EXPECT_TRUE(symbols.IsSpam());
  EXPECT_THAT(symbols.SymbolLines(), Contains("GTUBE"));
  // Each symbol must be one bare name, so the daemon's list has to be split on commas with no
  // blanks or line ends left over.
  for (const auto& name : symbols.SymbolLines()) EXPECT_EQ(name.find_first_of(", \r\n"), std::string::npos) << name;

  const auto spamReport = client.ExecuteReportIfSpam(TSpamAssassinReportIfSpamArgs(kSpam));
  EXPECT_TRUE(spamReport.IsSpam());
  EXPECT_THAT(spamReport.ReportText(), HasSubstr("GTUBE"));
  const auto hamReport = client.ExecuteReportIfSpam(TSpamAssassinReportIfSpamArgs(kHam));
  EXPECT_FALSE(hamReport.IsSpam());
  // For ham, REPORT_IFSPAM gives a verdict but no report text.
  EXPECT_EQ(hamReport.ReportText(), "");
}

TEST_F(ProtocolIntegration, SkipGetsNoAnswer) {
  auto client = Client();
  // The daemon sends nothing back for SKIP, so this only passes if ExecuteSkip does not wait for
  // an answer.
  EXPECT_NO_THROW(client.ExecuteSkip({}));
  EXPECT_TRUE(client.ExecutePing());  // the daemon is still there
}

TEST_F(ProtocolIntegration, TellLearnsAndForgets) {
  auto client = Client();
  const std::string message = kSpam + "A line to make this one message of its own: tell test.\r\n";
  TSpamAssassinTellArgs learn(message);
  learn.SetAction(taLearnMessageAsSpam);
  EXPECT_TRUE(client.ExecuteTell(learn).DidSet);
  // The steps depend on their order: relearning sees the message as already learned, and
  // forgetting needs it learned first.
  EXPECT_FALSE(client.ExecuteTell(learn).DidSet);  // already learned: nothing to do

  TSpamAssassinTellArgs forget(message);
  forget.SetAction(taForgetLearnedMessage);
  const auto forgotten = client.ExecuteTell(forget);
  EXPECT_TRUE(forgotten.DidRemove);
  EXPECT_FALSE(forgotten.DidSet);

  TSpamAssassinTellArgs ham(kHam);
  ham.SetAction(taLearnMessageAsHam);
  EXPECT_TRUE(client.ExecuteTell(ham).DidSet);
}

TEST_F(ProtocolIntegration, UserHeaderAndErrorStatus) {
  auto client = Client();
  // The name goes out as a User header, and the check still succeeds under it.
  client.UserName = "nobody";
  EXPECT_FALSE(client.ExecuteCheck(TSpamAssassinCheckArgs(kHam)).IsSpam());
  try {
    const TResponsePacket response = client.SendMessageEx("NO_SUCH_COMMAND", "");
    // Turns the daemon's nonzero status into TSpamAssassinException, whose message carries the
    // code in parentheses.
    TSpamAssassinProtocol::CheckThrowResponsePacket(response);
    FAIL() << "no error status";
  } catch (const TSpamAssassinException& error) {
    EXPECT_GT(error.ResponseCode(), 0);
    EXPECT_THAT(error.what(), HasSubstr("(" + std::to_string(error.ResponseCode()) + ")"));
  }
}

}  // namespace
}  // namespace qelvar
