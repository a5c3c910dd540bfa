/*
 * Runs a real spamd through SpamdFixture and follows its log with TMailStatistics. Through
 * TSpamAssassinProtocol it sends two ham checks, one spam check and one learn request. It then
 * polls until three checks and one learn request are counted, and compares counts, rules and sizes
 * with what was sent. It also checks that the parser knows every line the daemon wrote and that
 * the saved statistics file holds no user names or message ids.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/SpamdFixture.h"
#include "common/TempDir.h"
#include "common/WaitUntil.h"
#include "protocol/SpamAssassinProtocol.h"
#include "statistics/MailStatistics.h"
#include "support/StringUtils.h"

namespace qelvar::statistics {
namespace {

using ::testing::Contains;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kHam =
    "Received: from mail.example.org (mail.example.org [192.0.2.10])\r\n"
    "\tby mx.example.com with ESMTP id 4B2C1; Sat, 12 Dec 2026 10:00:00 +0000\r\n"
    "From: Anna Example <anna@example.org>\r\n"
    "To: team@example.com\r\n"
    "Subject: Minutes of the Tuesday meeting\r\n"
    "Date: Sat, 12 Dec 2026 10:00:00 +0000\r\n"
    "Message-ID: <minutes-4B2C1@example.org>\r\n"
    "\r\n"
    "Hello all, the minutes are attached. Anna\r\n";

const std::string kSpam =
    "From: winner@example.net\r\n"
    "To: victim@example.com\r\n"
    "Subject: You won\r\n"
    "Date: Sat, 12 Dec 2026 10:00:00 +0000\r\n"
    "Message-ID: <prize-77@example.net>\r\n"
    "\r\n"
    "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n";

// The user name a client sends reaches the daemon's log as it is.
const std::string kOddUser = "mallory,autolearn=spam in 9.9 seconds, 1 bytes";

TEST(StatisticsIntegration, CountsWhatTheRealDaemonLogged) {
  using qelvar::testing::SpamdFixture;
  if (!SpamdFixture::Installed()) GTEST_SKIP() << "spamd is not installed";
  // An external daemon on its own port is usable only if its log file is named.
  if (SpamdFixture::ExternalPort() != 0 && SpamdFixture::ExternalLogFile().empty())
    GTEST_SKIP() << "the log of the test script's daemon is not named (QELVAR_TEST_SPAMD_LOG)";
  SpamdFixture spamd(SpamdFixture::TLogUse::luCountsItsRequests);
  spamd.Start();
  qelvar::testing::TempDir folder;
  const std::string log = spamd.LogFile().string();
  TMailStatistics statistics(folder.File(kStatisticsFileName));
  auto now = [] { return std::chrono::system_clock::now(); };
  statistics.Load(now());
  statistics.Poll(log, now());  // the daemon's start is history

  TSpamAssassinProtocol client(spamd.Host(), spamd.Port(), 60000);
  EXPECT_FALSE(client.ExecuteCheck(TSpamAssassinCheckArgs(kHam)).IsSpam());
  EXPECT_TRUE(client.ExecuteCheck(TSpamAssassinCheckArgs(kSpam)).IsSpam());
  // This user name ends up inside the daemon's log line; the totals below must still take sizes
  // and counts from the line's own fields.
  client.UserName = kOddUser;
  EXPECT_FALSE(client.ExecuteCheck(TSpamAssassinCheckArgs(kHam)).IsSpam());
  client.UserName.clear();
  TSpamAssassinTellArgs learn(kSpam);
  learn.SetAction(taLearnMessageAsSpam);
  client.ExecuteTell(learn);

  // Log lines may land after the replies, so the log is polled until the counts arrive; on timeout
  // the log text is shown.
  ASSERT_TRUE(qelvar::testing::WaitUntil([&] {
    statistics.Poll(log, now());
    return statistics.History().Totals().Checked() == 3 && statistics.History().Totals().learnRequests == 1;
  })) << spamd.LogText();
  const TMailFigures& totals = statistics.History().Totals();
  EXPECT_EQ(totals.spam, 1u);
  EXPECT_EQ(totals.ham, 2u);
  // The logged sizes are the messages as sent: two copies of kHam plus kSpam.
  EXPECT_EQ(totals.bytes, 2 * kHam.size() + kSpam.size());
  EXPECT_EQ(totals.unparsedLines, 0u) << spamd.LogText();
  EXPECT_EQ(totals.scanTimes.Count(), 3u);

  const TRangeSummary hour = statistics.History().Summarize(now(), std::chrono::minutes(60));
  // All mail came within the hour, so the hour's figures equal the totals.
  EXPECT_EQ(hour.figures, totals);
  // kSpam carries the GTUBE test string, so GTUBE must appear among the spam rules and not among
  // the ham rules.
  EXPECT_THAT(hour.spamRules, Contains(Field(&TRuleCount::rule, "GTUBE")));
  EXPECT_THAT(hour.hamRules, Not(Contains(Field(&TRuleCount::rule, "GTUBE"))));

  // Every line the daemon wrote is one the parser knows.
  TDaemonLogParser parser;
  for (const std::string& line : SplitLines(spamd.LogText()))
    EXPECT_NE(parser.Parse(line).kind, TLogLineKind::lkUnparsed) << line;

  // Neither user names nor message ids reach the statistics file.
  ASSERT_EQ(statistics.Save(now()), std::nullopt);
  const std::string saved = qelvar::testing::ReadFile(folder.File(kStatisticsFileName));
  EXPECT_THAT(spamd.LogText(), HasSubstr("mallory"));
  // The log shows the odd user name did reach the daemon, yet none of these names, ids or domain
  // texts may appear in the saved bytes.
  for (const char* kept : {"mallory", "root", "minutes-4B2C1", "prize-77", "example"}) EXPECT_THAT(saved, Not(HasSubstr(kept)));
}

}  // namespace
}  // namespace qelvar::statistics
