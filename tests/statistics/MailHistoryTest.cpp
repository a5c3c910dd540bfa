/*
 * Tests for TMailHistory, which takes parsed daemon log entries along with the time each was read
 * and keeps per-minute figures and rule counts. A TDaemonLogParser in the fixture turns each line
 * into an entry before TMailHistory::Add; Summarize, Series and Totals then read the counts back
 * over a span ending at a given now. A line is counted in the minute of its own time stamp, not
 * the time it was read, unless that stamp lies outside the kept history. The encoding tests build
 * a week of data and round-trip it through Encode and Decode. They also hand-build files with a
 * 16-byte header and tagged, length-prefixed sections to check which inputs Decode refuses.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/crc.hpp>

#include <string>
#include <vector>

#include "DaemonLog.h"
#include "statistics/MailHistory.h"

namespace qelvar::statistics {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::DaemonLine;
using testing::kNoon;
using testing::ResultLine;
using testing::TellLine;

class MailHistoryTest : public ::testing::Test {
 protected:
  // Parses pLine and adds the entry as read at pNow; pLine outlives the call, which the entry's
  // rules need (see MinuteReadBackGoesOnCounting).
  void Add(const std::string& pLine, TTimePoint pNow) { fHistory.Add(fParser.Parse(pLine), pNow); }
  // Stamps the line pAt and reads it at that same moment, so it always lands in pAt's minute.
  void Spam(TTimePoint pAt, std::string_view pRules = "GTUBE", std::string_view pScanTime = "0.2", int pSize = 1000) {
    Add(ResultLine(pAt, true, pRules, pScanTime, pSize), pAt);
  }
  // The trailing "ham" is ResultLine's last argument, which the first test reads back as an
  // autolearned ham.
  void Ham(TTimePoint pAt, std::string_view pRules = "BAYES_00", std::string_view pScanTime = "0.1", int pSize = 500) {
    Add(ResultLine(pAt, false, pRules, pScanTime, pSize, "ham"), pAt);
  }
  // Reduces a series to its checked count per step, so ElementsAre can compare whole series.
  static std::vector<std::uint64_t> Checked(const std::vector<TSeriesPoint>& pSeries) {
    std::vector<std::uint64_t> checked;
    for (const auto& point : pSeries) checked.push_back(point.figures.Checked());
    return checked;
  }

  TDaemonLogParser fParser;
  TMailHistory fHistory;
};

TEST_F(MailHistoryTest, CountsEachLineInTheMinuteOfItsTimeStamp) {
  const TTimePoint now = kNoon + 30s;
  Add(ResultLine(kNoon - 10min, true, "GTUBE", "3.0", 1000), now);
  Add(ResultLine(kNoon - 10min + 20s, false, "BAYES_00", "0.1", 500, "ham"), now);
  Add(ResultLine(kNoon, false, "BAYES_00", "0.1", 300, "spam"), now);
  // Only result lines count mail: this clean-message line and the checking line parse without
  // adding to ham or bytes, and only "garbage" below counts as unparsed.
  Add(DaemonLine(kNoon, "spamd: clean message (-0.0/5.0) for root:65534 in 0.1 seconds, 300 bytes."), now);
  Add(DaemonLine(kNoon, "spamd: checking message <1@example.org> for root:65534"), now);
  Add(TellLine(kNoon), now);
  Add("garbage", now);

  // With now at 12:00:30, the spam (1000 bytes) and the first ham (500) sit ten minutes back and
  // the second ham (300, autolearned as spam) at noon, so the hour holds 1 spam, 2 ham and 1000 +
  // 500 + 300 = 1800 bytes.
  const TMailFigures hour = fHistory.Summarize(now, 60min).figures;
  EXPECT_EQ(hour.spam, 1u);
  EXPECT_EQ(hour.ham, 2u);
  EXPECT_EQ(hour.bytes, 1800u);
  EXPECT_EQ(hour.learnRequests, 1u);
  EXPECT_EQ(hour.unparsedLines, 1u);
  EXPECT_EQ(hour.autolearnedHam, 1u);
  EXPECT_EQ(hour.autolearnedSpam, 1u);
  // Scan times in tenths are 30, 1 and 1, so the median is 1 and the longest is 30.
  EXPECT_EQ(hour.scanTimes.Quantile(0.5), TTenths(1));
  EXPECT_EQ(hour.scanTimes.Longest(), TTenths(30));
  // Every line falls inside the hour, so its summary equals the totals of the run.
  EXPECT_EQ(hour, fHistory.Totals());

  // Five minutes back from 12:00:30 reach only noon's lines: the 300-byte ham and the tell line.
  const TMailFigures lastMinutes = fHistory.Summarize(now, 5min).figures;
  EXPECT_EQ(lastMinutes.spam, 0u);
  EXPECT_EQ(lastMinutes.ham, 1u);
  EXPECT_EQ(lastMinutes.learnRequests, 1u);
}

// The history keeps a week of minutes ending at now. A line stamped exactly seven days before now
// falls outside it and lands only in Totals, while one a minute later still shows in the seven-day
// summary.
TEST_F(MailHistoryTest, LineOlderThanTheHistoryCountsOnlyInTheTotals) {
  Add(ResultLine(kNoon - 24h * 7, true, "GTUBE", "0.2", 100), kNoon);
  Add(ResultLine(kNoon - 24h * 7 + 1min, true, "GTUBE", "0.2", 100), kNoon);
  EXPECT_EQ(fHistory.Totals().spam, 2u);
  EXPECT_EQ(fHistory.Summarize(kNoon, 24h * 7).figures.spam, 1u);
  // A time stamp ahead of the service's clock counts now.
  Add(ResultLine(kNoon + 3h, false, "BAYES_00", "0.2", 100), kNoon);
  // The line stamped three hours ahead is filed in now's minute, so a one-minute summary at noon
  // sees it.
  EXPECT_EQ(fHistory.Summarize(kNoon, 1min).figures.ham, 1u);
}

TEST_F(MailHistoryTest, SeriesHasEveryStepAlignedToItsLength) {
  // Messages at 11:41, 11:59, 12:00, 12:12:00 and 12:12:05.
  for (const auto at : {kNoon - 19min, kNoon - 1min, kNoon, kNoon + 12min, kNoon + 12min + 5s}) Ham(at);
  const TTimePoint now = kNoon + 12min + 30s;
  // Steps start at 11:40, 11:45 and so on up to 12:10. The 11:41 message falls in the first step,
  // 11:59 in 11:55, 12:00 in 12:00, and both 12:12 messages in 12:10, giving 1, 0, 0, 1, 1, 0, 2.
  const std::vector<TSeriesPoint> series = fHistory.Series(now, 30min, 5min);
  // The span starts at 11:43; its first step is the one from 11:40, with all of its minutes.
  ASSERT_EQ(series.size(), 7u);
  EXPECT_EQ(series.front().start, kNoon - 20min);
  EXPECT_EQ(series.back().start, kNoon + 10min);
  EXPECT_THAT(Checked(series), ElementsAre(1, 0, 0, 1, 1, 0, 2));
  // One-minute steps over three minutes give 12:10, 12:11 and 12:12, and only the last has mail.
  EXPECT_THAT(Checked(fHistory.Series(now, 3min, 1min)), ElementsAre(0, 0, 2));
}

TEST_F(MailHistoryTest, MinuteKeepsItsLeadingRulesOnceTheNextOneBegins) {
  std::string rare;
  // rare lists ten names, B_RARE_01 to B_RARE_10, which the third spam line hits once each.
  for (int i = 1; i <= 10; ++i) rare += fmt::format(",B_RARE_{:02}", i);
  Spam(kNoon, "A_COMMON");
  Spam(kNoon, "A_COMMON");
  Spam(kNoon, "A_COMMON" + rare);
  Ham(kNoon, "A_COMMON");
  // The minute that is still going knows every rule.
  const TRangeSummary open = fHistory.Summarize(kNoon, 1min, 20);
  ASSERT_EQ(open.spamRules.size(), 11u);
  EXPECT_EQ(open.spamRules[0], (TRuleCount{"A_COMMON", 3}));
  EXPECT_EQ(open.spamRules[10], (TRuleCount{"B_RARE_10", 1}));
  EXPECT_THAT(open.hamRules, ElementsAre(TRuleCount{"A_COMMON", 1}));

  // A line in the next minute closes noon's minute, which then keeps only its ten leading spam
  // rules: A_COMMON with 3 hits and nine of the one-hit names.
  Spam(kNoon + 1min, "B_RARE_10");
  const TRangeSummary closed = fHistory.Summarize(kNoon + 1min, 2min, 20);
  ASSERT_EQ(closed.spamRules.size(), 11u);
  EXPECT_EQ(closed.spamRules[0], (TRuleCount{"A_COMMON", 3}));
  // Nine of the ten rules with one hit each lead the first minute beside A_COMMON; ties go by name.
  EXPECT_EQ(closed.spamRules[1], (TRuleCount{"B_RARE_01", 1}));
  EXPECT_EQ(closed.spamRules[9], (TRuleCount{"B_RARE_09", 1}));
  // B_RARE_10, dropped from noon's minute, is back with the one hit it has at 12:01.
  EXPECT_EQ(closed.spamRules[10], (TRuleCount{"B_RARE_10", 1}));

  // A late line of the first minute adds to a rule it keeps; a new rule finds no place there.
  Add(ResultLine(kNoon, true, "A_COMMON,C_LATE", "0.1", 10), kNoon + 1min);
  // C_LATE still adds to the spam count but not to the rules, so noon's minute lists A_COMMON with
  // 4 hits plus its nine kept names.
  const TRangeSummary late = fHistory.Summarize(kNoon, 1min, 20);
  EXPECT_EQ(late.figures.spam, 4u);
  EXPECT_EQ(late.spamRules[0], (TRuleCount{"A_COMMON", 4}));
  EXPECT_EQ(late.spamRules.size(), 10u);
  // A cap of 1 keeps only the top rule.
  EXPECT_THAT(fHistory.Summarize(kNoon, 1min, 1).spamRules, ElementsAre(TRuleCount{"A_COMMON", 4}));
}

TEST_F(MailHistoryTest, RulesNoMinuteUsesAnyMoreMakeRoomForNewOnes) {
  // old is one minute into the week that ends at noon, so by noon + 2 min both old and the minute
  // after it are outside the seven-day window.
  const TTimePoint old = kNoon - 24h * 7 + 1min;
  std::string all = "KEPT";
  // all holds kMaxRuleNames distinct names, enough on its own to fill the rule-name table.
  for (std::size_t i = 1; i < kMaxRuleNames; ++i) all += fmt::format(",R{:04}", i);
  Spam(old, "KEPT");
  Spam(old, all);
  Spam(old + 1min, "NEW_1");  // the table is full: the old minute keeps ten of its names
  // KEPT is among the ten names the closed old minute kept, with its two hits.
  EXPECT_THAT(fHistory.Summarize(old + 1min, 2min, 1).spamRules, ElementsAre(TRuleCount{"KEPT", 2}));
  EXPECT_THAT(fHistory.Summarize(old + 1min, 1min).spamRules, ElementsAre(TRuleCount{"NEW_1", 1}));
  // A week later the old minute is gone and its names with it.
  Spam(kNoon + 2min, "NEW_2");
  Spam(kNoon + 2min, all);
  // Ties at one hit go by name, so KEPT and NEW_2 come ahead of the R names.
  EXPECT_THAT(fHistory.Summarize(kNoon + 2min, 24h * 7, 2).spamRules,
              ElementsAre(TRuleCount{"KEPT", 1}, TRuleCount{"NEW_2", 1}));
}

TEST_F(MailHistoryTest, RulesListGivesOnlyRuleNames) {
  // Only well-formed names count: <script>, the empty name and A-B are dropped, while GOOD, named
  // twice, counts twice.
  Spam(kNoon, "GOOD,<script>,,A-B,GOOD");
  EXPECT_THAT(fHistory.Summarize(kNoon, 1min).spamRules, ElementsAre(TRuleCount{"GOOD", 2}));
}

// ---- the statistics file's content ----

class MailHistoryEncodingTest : public MailHistoryTest {
 protected:
  // Adds one spam every 97 minutes through the week (104 minutes, the last at 10:32). It then adds
  // mail at 11:57, a tell line at 11:58, garbage read at noon and a ham in noon's minute, which
  // stays open.
  void SetUp() override {
    for (int minute = 0; minute < 24 * 60 * 7; minute += 97) Spam(kNoon - 24h * 7 + 1min + std::chrono::minutes(minute), "GTUBE,X_A");
    Spam(kNoon - 3min, "GTUBE", "120.0", 123456789);
    Ham(kNoon - 3min, "BAYES_00,DKIM_SIGNED");
    Add(TellLine(kNoon - 2min), kNoon);
    Add("garbage", kNoon);
    Ham(kNoon, "BAYES_00,DKIM_VALID");  // the minute still going
  }
  // Compares two histories by their week summary and their one-minute series over the week; Totals
  // are left out because Decode does not restore them.
  static void ExpectSame(const TMailHistory& pExpected, const TMailHistory& pActual, TTimePoint pNow) {
    const TRangeSummary expected = pExpected.Summarize(pNow, 24h * 7);
    const TRangeSummary actual = pActual.Summarize(pNow, 24h * 7);
    EXPECT_EQ(actual.figures, expected.figures);
    EXPECT_EQ(actual.spamRules, expected.spamRules);
    EXPECT_EQ(actual.hamRules, expected.hamRules);
    const auto expectedSeries = pExpected.Series(pNow, 24h * 7, 1min);
    const auto actualSeries = pActual.Series(pNow, 24h * 7, 1min);
    ASSERT_EQ(actualSeries.size(), expectedSeries.size());
    for (std::size_t i = 0; i < expectedSeries.size(); ++i) ASSERT_EQ(actualSeries[i].figures, expectedSeries[i].figures) << i;
  }
  // A header whose check sum fits pBody, and pBody.
  static std::string WithHeader(const std::string& pBody, int pVersion = 1) {
    // The CRC-32 covers only the body after the header.
    boost::crc_32_type crc;
    crc.process_bytes(pBody.data(), pBody.size());
    std::string file = "QLVRSTAT";
    // The header is the 8-byte mark, a 2-byte version, 2 zero bytes and the 4-byte check sum: 16
    // bytes, which is where Sections starts reading.
    Fixed(file, static_cast<std::uint64_t>(pVersion), 2);
    Fixed(file, 0, 2);
    Fixed(file, crc.checksum(), 4);
    return file + pBody;
  }
  // A file with the given sections.
  static std::string File(const std::vector<std::pair<std::string, std::string>>& pSections, int pVersion = 1) {
    std::string body;
    // Each section is a 4-byte tag, then its content's length in 4 little-endian bytes, then the
    // content.
    for (const auto& [tag, content] : pSections) {
      body += tag;
      Fixed(body, content.size(), 4);
      body += content;
    }
    // The check sum is computed afresh, so a file built here can fail only for its content, never
    // for its check sum.
    return WithHeader(body, pVersion);
  }
  // Writes pValue little-endian in pBytes bytes and drops any higher bytes: 0x0102 in 2 bytes
  // gives 0x02, then 0x01.
  static void Fixed(std::string& pOut, std::uint64_t pValue, int pBytes) {
    for (int i = 0; i < pBytes; ++i) pOut.push_back(static_cast<char>((pValue >> (8 * i)) & 0xFF));
  }
  // The sections of an encoded history.
  static std::vector<std::pair<std::string, std::string>> Sections(const std::string& pFile) {
    std::vector<std::pair<std::string, std::string>> sections;
    // Skips the 16-byte header.
    std::size_t at = 16;
    while (at < pFile.size()) {
      const std::string tag = pFile.substr(at, 4);
      std::uint32_t length = 0;
      // Reads the length back the way Fixed wrote it, starting from the highest of its four bytes.
      for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(pFile[at + 4 + static_cast<std::size_t>(i)]);
      sections.emplace_back(tag, pFile.substr(at + 8, length));
      at += 8 + length;
    }
    return sections;
  }
};

TEST_F(MailHistoryEncodingTest, HistoryComesBackFromItsBytes) {
  // Decoding at 10 s past noon keeps every minute, but Totals start empty as in a fresh run.
  const TMailHistory decoded = TMailHistory::Decode(fHistory.Encode(), kNoon + 10s);
  ExpectSame(fHistory, decoded, kNoon + 10s);
  EXPECT_EQ(decoded.Totals(), TMailFigures{});
}

TEST_F(MailHistoryEncodingTest, MinuteReadBackGoesOnCounting) {
  TMailHistory decoded = TMailHistory::Decode(fHistory.Encode(), kNoon + 10s);
  // The entry's rules point into its line, which must outlive it.
  const std::string line = ResultLine(kNoon + 20s, false, "DKIM_VALID", "0.1", 1, "ham");
  const TLogEntry more = fParser.Parse(line);
  // Both histories take the same entry into noon's minute. That minute came back from the file
  // still open, so the two must still agree.
  fHistory.Add(more, kNoon + 20s);
  decoded.Add(more, kNoon + 20s);
  ExpectSame(fHistory, decoded, kNoon + 20s);
}

TEST_F(MailHistoryEncodingTest, OnlyMinutesOfTheHistoryAsOfNowAreReadBack) {
  const std::string bytes = fHistory.Encode();
  // At now = noon + 7 d - 4 min the week starts after 11:56. That leaves the spam and ham at 11:57
  // and noon's ham, 3 checked, since every 97-minute spam is older.
  const TMailHistory later = TMailHistory::Decode(bytes, kNoon + 24h * 7 - 4min);
  EXPECT_EQ(later.Summarize(kNoon + 24h * 7 - 4min, 24h * 7).figures.Checked(), 3u);
  // A clock set back: minutes after now are not taken.
  const TMailHistory earlier = TMailHistory::Decode(bytes, kNoon - 2min);
  // Decoded at 11:58, the tell line's minute is kept, but the garbage line's noon minute lies
  // after now and is dropped; summarizing at noon + 24 h sees only what was read back.
  EXPECT_EQ(earlier.Summarize(kNoon + 24h, 24h * 7).figures.learnRequests, 1u);
  EXPECT_EQ(earlier.Summarize(kNoon + 24h, 24h * 7).figures.unparsedLines, 0u);
}

TEST_F(MailHistoryEncodingTest, SectionsOfALaterVersionAreSkipped) {
  // The encoded history has two sections. An unknown tag between them and an empty one at the end
  // must be skipped without changing what is read.
  auto sections = Sections(fHistory.Encode());
  ASSERT_EQ(sections.size(), 2u);
  sections.insert(sections.begin() + 1, {"XTRA", std::string("\x05\x00\xff", 3)});
  sections.emplace_back("ZZZZ", "");
  ExpectSame(fHistory, TMailHistory::Decode(File(sections), kNoon), kNoon);
}

TEST_F(MailHistoryEncodingTest, DamagedBytesAreRefused) {
  const std::string good = fHistory.Encode();
  // Every strict prefix, the empty string included, is refused.
  for (std::size_t length = 0; length < good.size(); ++length)
    EXPECT_THROW(TMailHistory::Decode(good.substr(0, length), kNoon), EStatisticsFormatError) << length;
  std::string flipped = good;
  // Flipping one bit in the middle breaks the match with the check sum.
  flipped[good.size() / 2] ^= 0x10;
  EXPECT_THROW(TMailHistory::Decode(flipped, kNoon), EStatisticsFormatError);

  const auto sections = Sections(good);
  const std::string rules = sections[0].second;
  // One minute (1000) with one spam message whose rule is at position 0 of the rules section.
  const std::string minute = std::string("\x01\xe8\x07\x01\x00\x00\x00\x00\x00\x05\x01\x01\x01\x01\x01", 15) +
                             std::string("\x00\x01\x00", 3);
  // The hand-built minute is accepted alongside the real rules section, so each refusal below
  // comes from its one change.
  ASSERT_NO_THROW(TMailHistory::Decode(File({{"RULE", rules}, {"MINS", minute}}), kNoon));
  // Apart from the XML text, these files carry a fitting check sum, so each must be refused for
  // the named content alone.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"another format version", File(sections, 2)},
      {"not a statistics file", "<?xml version=\"1.0\"?><statistics/>"},
      {"a minute names a rule the file does not hold", File({{"MINS", minute}})},
      {"a section holds more than it should", File({{"RULE", rules}, {"MINS", minute + "x"}})},
      {"a section is longer than the file", WithHeader("MINS" + std::string("\xff\x00\x00\x00", 4) + minute)},
      {"two minutes at the same time",
       File({{"RULE", rules},
             {"MINS", "\x02" + minute.substr(1) + std::string("\x00\x01\x00\x00\x00\x00\x00\x00\x05\x01\x01\x01\x01\x01\x00\x00", 16)}})},
      {"a rule name that is no rule's name", File({{"RULE", std::string("\x01\x03<b>", 5)}})},
      {"a count beyond 32 bits",
       File({{"MINS", std::string("\x01\x01\x80\x80\x80\x80\x10\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 19)}})},
  };
  for (const auto& [what, bytes] : refused) EXPECT_THROW(TMailHistory::Decode(bytes, kNoon), EStatisticsFormatError) << what;
}

}  // namespace
}  // namespace qelvar::statistics
