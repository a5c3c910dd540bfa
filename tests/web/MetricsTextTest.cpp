/*
 * Checks the Prometheus text that RenderMetrics makes from a dashboard snapshot. The histogram and
 * the counters are checked line by line, the no-snapshot case word for word, and the whole text by
 * promtool's checker where that program is installed. HasLine matches whole lines only, so a
 * prefix of a longer line does not count.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ToolRunner.h"
#include "WebTestSupport.h"
#include "common/TempDir.h"
#include "platform/Process.h"
#include "web/MetricsText.h"

namespace qelvar::web {
namespace {

bool HasLine(const std::string& pText, const std::string& pLine) {
  // The added "\n" lets the first line match; the last line matches only if the text ends with a
  // newline.
  return ("\n" + pText).find("\n" + pLine + "\n") != std::string::npos;
}

TEST(MetricsText, ScanTimesAreACumulativeHistogram) {
  TDashboardSnapshot snapshot = testing::SampleSnapshot(1'800'000'000, 0);
  // Bounds 0.1, 0.5 and 2 have counts 3, 0 and 4, plus 1 above the last bound. Added up, the
  // buckets are 3, 3, 7, and +Inf = 8, which is also the count; the sum 9.25 is taken as given.
  snapshot.scanTimes = {{0.1, 0.5, 2}, {3, 0, 4, 1}, 9.25};
  const std::string text = RenderMetrics(&snapshot);
  for (const char* line : {"# TYPE qelvar_scan_duration_seconds histogram", "qelvar_scan_duration_seconds_bucket{le=\"0.1\"} 3",
                           "qelvar_scan_duration_seconds_bucket{le=\"0.5\"} 3", "qelvar_scan_duration_seconds_bucket{le=\"2\"} 7",
                           "qelvar_scan_duration_seconds_bucket{le=\"+Inf\"} 8", "qelvar_scan_duration_seconds_sum 9.25",
                           "qelvar_scan_duration_seconds_count 8"})
    EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
}

TEST(MetricsText, CountersOfEveryKnownCauseAndOfFurtherOnes) {
  TDashboardSnapshot snapshot = testing::SampleSnapshot(1'800'000'000, 6);
  // A cause that is not among the known ones still gets its own line, while known causes with no
  // starts (hung, stopped) show 0.
  snapshot.supervision.daemonStarts["operator_asked"] = 2;
  const std::string text = RenderMetrics(&snapshot);
  // With 6 messages, spam is i = 0 and 3, so 2 spam and 4 ham; the stray and no_rules counts come
  // from SampleSnapshot.
  for (const char* line : {"qelvar_daemon_starts_total{cause=\"hung\"} 0", "qelvar_daemon_starts_total{cause=\"schedule\"} 1",
                           "qelvar_daemon_starts_total{cause=\"operator_asked\"} 2",
                           "qelvar_daemon_starts_total{cause=\"stopped\"} 0", "qelvar_stray_daemons_ended_total 3",
                           "qelvar_daemon_failed_starts_total{kind=\"no_rules\"} 1",
                           "qelvar_rules_updates_total{result=\"tool_missing\"} 0", "qelvar_messages_total{verdict=\"spam\"} 2",
                           "qelvar_messages_total{verdict=\"ham\"} 4", "qelvar_bayes_store_up 1", "qelvar_status_code 1"})
    EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
  // With the Redis state unknown, the gauge is left out rather than written as 0.
  snapshot.supervision.redisReachable.reset();
  EXPECT_EQ(RenderMetrics(&snapshot).find("qelvar_bayes_store_up"), std::string::npos);
}

TEST(MetricsText, WithoutSnapshotOnlySaysSo) {
  EXPECT_EQ(RenderMetrics(nullptr),
            "# HELP qelvar_snapshot_available Whether the web listener has received the service's state (1) or not yet (0).\n"
            "# TYPE qelvar_snapshot_available gauge\nqelvar_snapshot_available 0\n");
}

// Prometheus' own linter finds nothing to complain about, in a full snapshot and in an empty one.
TEST(MetricsText, PromtoolFindsNothingToComplainAbout) {
  const std::string promtool = platform::FindInSearchPath("promtool");
  if (promtool.empty()) GTEST_SKIP() << "promtool is not installed (Debian's prometheus package)";
  testing::TempDir temp;
  TDashboardSnapshot full = testing::SampleSnapshot(1'800'000'000, 60);
  full.supervision.failedStarts["a_new_kind"] = 3;
  const TDashboardSnapshot empty;
  // Three inputs: a full snapshot, a default-constructed one, and nullptr, which renders only the
  // availability gauge.
  const TDashboardSnapshot* const snapshots[] = {&full, &empty, nullptr};
  for (const TDashboardSnapshot* snapshot : snapshots) {
    const std::string file = temp.File("metrics.txt");
    testing::WriteFile(file, RenderMetrics(snapshot));
    // The shell passes the file on standard input to "promtool check metrics"; $0 and $1 are the
    // promtool path and the file.
    const testing::TToolRun run = testing::RunTool("/bin/sh", {"-c", "\"$0\" check metrics < \"$1\"", promtool, file});
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.status.code, 0) << run.output << run.error;
    // Any output at all, a warning included, fails the check.
    EXPECT_EQ(run.output + run.error, "") << testing::ReadFile(file);
  }
}

}  // namespace
}  // namespace qelvar::web
