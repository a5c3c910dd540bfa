/*
 * Tests for TMailStatistics, which follows the daemon's log file, feeds its lines into a mail
 * history and saves that history to a statistics file in a temporary folder. Load reads the file
 * back, or sets a damaged one aside. Poll reads what the log gained since the last call, starting
 * at the log's end on the first call or after the path changes. SaveIfDue writes at most once a
 * minute and only after something new was counted; Save writes without waiting but also skips when
 * nothing is new. Problems come back as optional notices.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "DaemonLog.h"
#include "common/Matches.h"
#include "common/TempDir.h"
#include "statistics/MailStatistics.h"

namespace qelvar::statistics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Append;
using testing::kNoon;
using testing::ResultLine;

class MailStatisticsTest : public ::testing::Test {
 protected:
  fs::path Log() const { return fFolder.Path() / "SpamD.log"; }
  std::string StatisticsFile() const { return fFolder.File(kStatisticsFileName); }
  // One checked message written to the log at pAt and read at pAt + 1 s.
  void Check(TMailStatistics& pStatistics, TTimePoint pAt) {
    Append(Log(), ResultLine(pAt, true, "GTUBE", "0.1", 100) + "\n");
    EXPECT_EQ(pStatistics.Poll(Log().string(), pAt + 1s).lines, 1u);
  }

  qelvar::testing::TempDir fFolder;
};

TEST_F(MailStatisticsTest, SavesAtMostOnceAMinuteAndOnlyWhenSomethingWasCounted) {
  // This line is in the log before the first Poll, so it must never be counted.
  Append(Log(), ResultLine(kNoon - 1h, true, "GTUBE", "0.1", 100) + "\n");
  TMailStatistics statistics(StatisticsFile());
  // No statistics file exists yet, so Load gives no notice.
  EXPECT_EQ(statistics.Load(kNoon), std::nullopt);
  statistics.Poll(Log().string(), kNoon);  // what was there before is not counted
  EXPECT_EQ(statistics.History().Totals().Checked(), 0u);
  // Nothing has been counted yet, so nothing is written even two minutes in.
  EXPECT_EQ(statistics.SaveIfDue(kNoon + 2min), std::nullopt);
  EXPECT_FALSE(fs::exists(StatisticsFile()));

  Check(statistics, kNoon + 2min);
  // The first count is saved at once, 5 s after the message.
  EXPECT_EQ(statistics.SaveIfDue(kNoon + 2min + 5s), std::nullopt);
  EXPECT_TRUE(fs::exists(StatisticsFile()));
  const std::string first = qelvar::testing::ReadFile(StatisticsFile());

  Check(statistics, kNoon + 2min + 10s);
  // noon + 3 min is less than a minute after the save at 2 min 5 s, so the file stays as it was;
  // five seconds later it is rewritten.
  statistics.SaveIfDue(kNoon + 3min);
  EXPECT_EQ(qelvar::testing::ReadFile(StatisticsFile()), first);
  statistics.SaveIfDue(kNoon + 3min + 5s);
  EXPECT_NE(qelvar::testing::ReadFile(StatisticsFile()), first);

  // With no new line since the last save, neither SaveIfDue nor Save recreates the removed file.
  fs::remove(StatisticsFile());
  statistics.Poll(Log().string(), kNoon + 10min);
  statistics.SaveIfDue(kNoon + 10min);
  statistics.Save(kNoon + 10min);
  EXPECT_FALSE(fs::exists(StatisticsFile()));
}

TEST_F(MailStatisticsTest, HistorySurvivesARestart) {
  {
    TMailStatistics statistics(StatisticsFile());
    statistics.Load(kNoon);
    statistics.Poll(Log().string(), kNoon);
    Check(statistics, kNoon + 10s);
    Check(statistics, kNoon + 3min);
    EXPECT_EQ(statistics.Save(kNoon + 3min), std::nullopt);
  }
  TMailStatistics statistics(StatisticsFile());
  // Loading at noon + 5 min brings back both spam minutes, but Totals count only this run.
  EXPECT_EQ(statistics.Load(kNoon + 5min), std::nullopt);
  EXPECT_EQ(statistics.History().Summarize(kNoon + 5min, 60min).figures.spam, 2u);
  EXPECT_EQ(statistics.History().Totals().spam, 0u);
  // The daemon's log of the new run is followed from its end again.
  statistics.Poll(Log().string(), kNoon + 5min);
  Check(statistics, kNoon + 6min);
  // Two spam read back plus one new line.
  EXPECT_EQ(statistics.History().Summarize(kNoon + 6min, 60min).figures.spam, 3u);
}

TEST_F(MailStatisticsTest, DamagedFileIsSetAsideAndCountingStartsAfresh) {
  // The file starts with the mark, but nothing valid follows.
  const std::string damaged = "QLVRSTAT and then nothing that makes sense";
  qelvar::testing::WriteFile(StatisticsFile(), damaged);
  TMailStatistics statistics(StatisticsFile());
  const std::optional<TStatisticsNotice> notice = statistics.Load(kNoon);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->file, StatisticsFile());
  // The damaged file is moved to a sibling whose name matches this pattern, and its bytes are
  // unchanged.
  EXPECT_THAT(fs::path(notice->setAsideAs).filename().string(),
              qelvar::testing::MatchesPattern("(?-i)Service\\.damaged-[0-9]{8}-[0-9]{6}\\.stats"));
  EXPECT_EQ(fs::path(notice->setAsideAs).parent_path(), fFolder.Path());
  EXPECT_EQ(qelvar::testing::ReadFile(notice->setAsideAs), damaged);
  EXPECT_FALSE(notice->reason.empty());
  EXPECT_FALSE(fs::exists(StatisticsFile()));
  // Counting restarts from an empty history.
  EXPECT_EQ(statistics.History().Summarize(kNoon, 24h * 7).figures, TMailFigures{});

  // Counting goes on into a new file; a second damaged file in the same second is kept too.
  statistics.Poll(Log().string(), kNoon);
  Check(statistics, kNoon);
  EXPECT_EQ(statistics.Save(kNoon), std::nullopt);
  qelvar::testing::WriteFile(StatisticsFile(), "garbage");
  const std::optional<TStatisticsNotice> second = TMailStatistics(StatisticsFile()).Load(kNoon);
  ASSERT_TRUE(second);
  // Setting a file aside within the same second would reuse the first name, so "-2" goes before
  // the extension and the first file keeps its content.
  EXPECT_EQ(second->setAsideAs, fs::path(notice->setAsideAs).replace_extension().string() + "-2.stats");
  EXPECT_EQ(qelvar::testing::ReadFile(notice->setAsideAs), damaged);
}

TEST_F(MailStatisticsTest, SaveFailureIsReportedWhenItStarts) {
  const fs::path folder = fFolder.Path() / "gone";
  TMailStatistics statistics((folder / kStatisticsFileName).string());
  statistics.Load(kNoon);
  statistics.Poll(Log().string(), kNoon);
  Check(statistics, kNoon);
  // The folder does not exist, so the first due save fails and is reported.
  EXPECT_NE(statistics.SaveIfDue(kNoon + 1min), std::nullopt);
  EXPECT_EQ(statistics.SaveIfDue(kNoon + 1min + 30s), std::nullopt);  // not yet due again
  EXPECT_EQ(statistics.SaveIfDue(kNoon + 2min), std::nullopt);        // failed again, quietly
  EXPECT_FALSE(fs::exists(folder));
  fs::create_directory(folder);
  // Once the folder exists, the next due save succeeds.
  EXPECT_EQ(statistics.SaveIfDue(kNoon + 3min), std::nullopt);
  EXPECT_TRUE(fs::exists(folder / kStatisticsFileName));
  fs::remove_all(folder);
  Check(statistics, kNoon + 3min);
  // After a success, a new failure is reported again.
  EXPECT_NE(statistics.SaveIfDue(kNoon + 4min), std::nullopt);
}

TEST_F(MailStatisticsTest, ChangedLogSettingFollowsTheNewFileFromItsEnd) {
  TMailStatistics statistics(StatisticsFile());
  statistics.Load(kNoon);
  statistics.Poll(Log().string(), kNoon);
  Check(statistics, kNoon);
  const fs::path other = fFolder.Path() / "other.log";
  Append(other, ResultLine(kNoon, false, "BAYES_00", "0.1", 10) + "\n");
  // The new path is followed from its end: the line already there is skipped, and the one appended
  // later is read.
  EXPECT_EQ(statistics.Poll(other.string(), kNoon + 5s).lines, 0u);
  Append(other, ResultLine(kNoon + 5s, false, "BAYES_00", "0.1", 10) + "\n");
  EXPECT_EQ(statistics.Poll(other.string(), kNoon + 10s).lines, 1u);
  // One message from each log.
  EXPECT_EQ(statistics.History().Totals().Checked(), 2u);
}

TEST_F(MailStatisticsTest, LinesTooLongToReadCountAsUnparsed) {
  // The 5000-byte line is over the 1000-byte limit, so it counts as one unparsed line and reading
  // resumes at the line after it.
  TMailStatistics statistics(StatisticsFile(), TFollowLimits{.maxLineBytes = 1000});
  statistics.Load(kNoon);
  statistics.Poll(Log().string(), kNoon);
  Append(Log(), std::string(5000, 'x') + "\n" + ResultLine(kNoon, true, "GTUBE", "0.1", 100) + "\n");
  statistics.Poll(Log().string(), kNoon);
  EXPECT_EQ(statistics.History().Totals().unparsedLines, 1u);
  EXPECT_EQ(statistics.History().Totals().spam, 1u);
}

}  // namespace
}  // namespace qelvar::statistics
