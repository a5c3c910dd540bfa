#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "ToolRunner.h"
#include "WebTestSupport.h"
#include "common/Matches.h"
#include "common/TempDir.h"
#include "platform/Process.h"

namespace qelvar::web {
namespace {

// Headless Chromium, as a person's browser but without a screen, in a profile folder of its own.
std::vector<std::string> ChromiumArguments(const testing::TempDir& pProfile) {
  return {"--headless",
          "--no-sandbox",
          "--disable-gpu",
          "--disable-quic",
          "--no-first-run",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
          "--user-data-dir=" + pProfile.File("profile"),
          // Time enough for the page's script to fetch the data and draw, on a busy machine.
          "--virtual-time-budget=15000"};
}

// The values of attribute pName of the elements that match pElementPattern in pDom.
std::vector<std::int64_t> AttributeValues(const std::string& pDom, const std::string& pElementPattern, const std::string& pName) {
  std::vector<std::int64_t> values;
  for (const std::string& element : testing::AllMatches(pElementPattern + "[^>]*>", pDom)) {
    const std::string value = RegexGroup(pName + "=\"([0-9]+)\"", element, 1);
    if (!value.empty()) values.push_back(std::stoll(value));
  }
  return values;
}

std::int64_t Sum(const std::vector<std::int64_t>& pValues) {
  std::int64_t sum = 0;
  for (std::int64_t value : pValues) sum += value;
  return sum;
}

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fChromium = platform::FindInSearchPath("chromium");
    if (fChromium.empty()) GTEST_SKIP() << "chromium is not installed";
    ASSERT_TRUE(fListener.Start()) << ::testing::PrintToString(fListener.Lines());
    // Now, so that the page's last 24 hours hold every message of the snapshot.
    fSnapshot = testing::SampleSnapshot(std::time(nullptr), 36);
    fListener.Publish(fSnapshot);
    ASSERT_TRUE(fListener.WaitForSnapshot(fSnapshot.generated));
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(fListener.Port()) + "/"; }

  std::string fChromium;
  testing::TRunningListener fListener;
  TDashboardSnapshot fSnapshot;
};

// What the page drew from the snapshot: a stacked bar per five minutes with the snapshot's counts,
// the scan-time lines through every point, the restarts on the time axis, the totals and the rules.
TEST_F(BrowserTest, ThePageDrawsTheSnapshot) {
  testing::TempDir profile;
  std::vector<std::string> arguments = ChromiumArguments(profile);
  arguments.insert(arguments.end(), {"--dump-dom", Url()});
  const testing::TToolRun run = testing::RunTool(fChromium, arguments);
  ASSERT_TRUE(run.started);
  const std::string& dom = run.output;
  ASSERT_NE(dom.find("data-loaded=\"" + std::to_string(fSnapshot.generated) + "\""), std::string::npos)
      << "the page did not load its data\n" << run.error.substr(0, 3000) << dom.substr(0, 3000);

  const TSeries& day = fSnapshot.series.at("24h");
  std::int64_t spam = 0, ham = 0;
  for (const TSeriesPoint& point : day.points) {
    spam += static_cast<std::int64_t>(point.spam);
    ham += static_cast<std::int64_t>(point.ham);
  }
  const auto bucketTimes = AttributeValues(dom, "<g class=\"bucket\"", "data-time");
  EXPECT_EQ(bucketTimes.size(), day.points.size());
  EXPECT_EQ(Sum(AttributeValues(dom, "<g class=\"bucket\"", "data-spam")), spam);
  EXPECT_EQ(Sum(AttributeValues(dom, "<g class=\"bucket\"", "data-ham")), ham);
  EXPECT_EQ(spam + ham, 36);
  // Both scan-time lines pass through every bucket that has messages.
  EXPECT_EQ(AttributeValues(dom, "<polyline class=\"p50\"", "data-count"), std::vector<std::int64_t>{static_cast<std::int64_t>(day.points.size())});
  EXPECT_EQ(AttributeValues(dom, "<polyline class=\"p95\"", "data-count"), std::vector<std::int64_t>{static_cast<std::int64_t>(day.points.size())});
  // Two daemon starts, marked on both plots.
  EXPECT_EQ(AttributeValues(dom, "<line class=\"restart\"", "data-time").size(), 4u);

  EXPECT_NE(dom.find("data-field=\"total-messages\">36<"), std::string::npos);
  EXPECT_NE(dom.find("data-field=\"total-spam\">12<"), std::string::npos);
  EXPECT_NE(dom.find("data-field=\"hour-messages\">36<"), std::string::npos);
  EXPECT_NE(dom.find("data-field=\"hour-spam-share\">33 %<"), std::string::npos);
  EXPECT_NE(dom.find("<td>BAYES_99</td><td>9</td>"), std::string::npos);
  EXPECT_NE(dom.find("<td>DKIM_VALID</td><td>11</td>"), std::string::npos);
  // A rule name from the log is shown as text, never made into an element.
  EXPECT_NE(dom.find("<td>&lt;img src=x onerror=alert(1)&gt;</td>"), std::string::npos);
  EXPECT_EQ(dom.find("<img"), std::string::npos);
  EXPECT_NE(dom.find("WARNING"), std::string::npos);
}

// A picture of the page for a person to look at (build folder), wide and on a phone in dark mode.
TEST_F(BrowserTest, ScreenshotsOfThePage) {
  const std::pair<std::string, std::vector<std::string>> shots[] = {
      {"web-status-page.png", {"--window-size=1280,1700"}},
      {"web-status-page-phone-dark.png", {"--window-size=400,2200", "--force-dark-mode", "--blink-settings=preferredColorScheme=0"}},
  };
  for (const auto& [name, extra] : shots) {
    testing::TempDir profile;
    std::vector<std::string> arguments = ChromiumArguments(profile);
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const std::string file = std::string(QELVAR_BINARY_DIR) + "/" + name;
    std::filesystem::remove(file);
    arguments.insert(arguments.end(), {"--hide-scrollbars", "--screenshot=" + file, Url()});
    const testing::TToolRun run = testing::RunTool(fChromium, arguments);
    ASSERT_TRUE(run.started);
    EXPECT_TRUE(std::filesystem::exists(file)) << run.error.substr(0, 3000);
  }
}

}  // namespace
}  // namespace qelvar::web
