#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "ToolRunner.h"
#include "WebTestSupport.h"
#include "common/TempDir.h"
#include "common/WaitUntil.h"
#include "platform/TcpClient.h"

namespace qelvar::web {
namespace {

using testing::HttpRequest;

// A real Prometheus server scrapes the real listener and its query API returns the series.
TEST(PrometheusScrape, ThePrometheusServerReadsTheSeries) {
  const std::string prometheus = platform::FindInSearchPath("prometheus");
  if (prometheus.empty()) GTEST_SKIP() << "prometheus is not installed (Debian's prometheus package)";
  testing::TRunningListener listener;
  ASSERT_TRUE(listener.Start()) << ::testing::PrintToString(listener.Lines());
  const TDashboardSnapshot snapshot = testing::SampleSnapshot(1'800'000'000, 36);
  listener.Publish(snapshot);
  ASSERT_TRUE(listener.WaitForSnapshot(snapshot.generated));

  const testing::TPrometheusServer server(prometheus, listener.Port());
  ASSERT_TRUE(server.Started());

  EXPECT_TRUE(testing::WaitUntil([&] { return server.Query("up{job=\"qelvar\"}", "job") == std::map<std::string, std::string>{{"qelvar", "1"}}; },
                                 std::chrono::seconds(180)));
  EXPECT_EQ(server.Query("qelvar_messages_total", "verdict"), (std::map<std::string, std::string>{{"ham", "24"}, {"spam", "12"}}));
  EXPECT_EQ(server.Query("qelvar_daemon_starts_total{cause=\"schedule\"}", "cause"),
            (std::map<std::string, std::string>{{"schedule", "1"}}));
  EXPECT_EQ(server.Query("qelvar_scan_duration_seconds_count", ""), (std::map<std::string, std::string>{{"", "36"}}));
  // The buckets make a histogram Prometheus can take quantiles of: a third of the scans took up to
  // 0.5 s, another third up to 1 s.
  const auto median = server.Query("histogram_quantile(0.5, qelvar_scan_duration_seconds_bucket)", "");
  ASSERT_EQ(median.size(), 1u);
  EXPECT_GT(std::stod(median.begin()->second), 0.5);
  EXPECT_LE(std::stod(median.begin()->second), 1.0);

  // Every query of the example dashboard is one Prometheus runs, and finds data for.
  const auto dashboard = nlohmann::json::parse(testing::ReadFile(std::string(QELVAR_SOURCE_DIR) + "/packaging/examples/grafana-qelvar.json"));
  for (const auto& panel : dashboard.at("panels")) {
    for (const auto& target : panel.at("targets")) {
      std::string query = target.at("expr").get<std::string>();
      for (std::size_t at = query.find("$instance"); at != std::string::npos; at = query.find("$instance", at))
        query.replace(at, std::string_view("$instance").size(), ".*");
      SCOPED_TRACE(query);
      const auto answer = server.Ask(query);
      EXPECT_EQ(answer.status, 200) << answer.body;
      EXPECT_NE(answer.body.find("\"status\":\"success\""), std::string::npos) << answer.body;
    }
  }
}

}  // namespace
}  // namespace qelvar::web
