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

std::string Encode(const std::string& pText) {
  std::string encoded;
  for (char c : pText) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') encoded += c;
    else encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return encoded;
}

// The values of an instant query's series, by the value of pLabel; empty while there are none.
std::map<std::string, std::string> Query(int pPort, const std::string& pQuery, const std::string& pLabel) {
  const auto answer = HttpRequest(pPort, "GET", "/api/v1/query?query=" + Encode(pQuery));
  std::map<std::string, std::string> values;
  if (answer.status != 200) return values;
  const auto json = nlohmann::json::parse(answer.body, nullptr, false);
  if (json.is_discarded() || json.value("status", "") != "success") return values;
  for (const auto& series : json["data"]["result"])
    values[series["metric"].value(pLabel, "")] = series["value"][1].get<std::string>();
  return values;
}

// A real Prometheus server scrapes the real listener and its query API returns the series.
TEST(PrometheusScrape, ThePrometheusServerReadsTheSeries) {
  const std::string prometheus = platform::FindInSearchPath("prometheus");
  if (prometheus.empty()) GTEST_SKIP() << "prometheus is not installed (Debian's prometheus package)";
  testing::TRunningListener listener;
  ASSERT_TRUE(listener.Start()) << ::testing::PrintToString(listener.Lines());
  const TDashboardSnapshot snapshot = testing::SampleSnapshot(1'800'000'000, 36);
  listener.Publish(snapshot);
  ASSERT_TRUE(listener.WaitForSnapshot(snapshot.generated));

  testing::TempDir temp;
  const int port = platform::FindFreeLoopbackPort();
  testing::WriteFile(temp.File("prometheus.yml"), fmt::format(R"(global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: qelvar
    static_configs:
      - targets: ['127.0.0.1:{}']
)",
                                                             listener.Port()));
  platform::TSpawnRequest request;
  request.program = prometheus;
  request.arguments = {"--config.file=" + temp.File("prometheus.yml"), "--storage.tsdb.path=" + temp.File("data"),
                       "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"};
  request.captureOutput = request.captureError = true;
  request.ownGroup = true;
  platform::TSpawnedProcess server;
  ASSERT_EQ(platform::Spawn(request, server), 0);
  // Its output is read on the side so that it never blocks on a full pipe.
  std::thread drain([&] { platform::DrainOutput(server.output, server.error, platform::cInfinite); });

  EXPECT_TRUE(testing::WaitUntil([&] { return Query(port, "up{job=\"qelvar\"}", "job") == std::map<std::string, std::string>{{"qelvar", "1"}}; },
                                 std::chrono::seconds(180)));
  EXPECT_EQ(Query(port, "qelvar_messages_total", "verdict"), (std::map<std::string, std::string>{{"ham", "24"}, {"spam", "12"}}));
  EXPECT_EQ(Query(port, "qelvar_daemon_starts_total{cause=\"schedule\"}", "cause"),
            (std::map<std::string, std::string>{{"schedule", "1"}}));
  EXPECT_EQ(Query(port, "qelvar_scan_duration_seconds_count", ""), (std::map<std::string, std::string>{{"", "36"}}));
  // The buckets make a histogram Prometheus can take quantiles of: a third of the scans took up to
  // 0.5 s, another third up to 1 s.
  const auto median = Query(port, "histogram_quantile(0.5, qelvar_scan_duration_seconds_bucket)", "");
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
      const auto answer = HttpRequest(port, "GET", "/api/v1/query?query=" + Encode(query));
      EXPECT_EQ(answer.status, 200) << answer.body;
      EXPECT_NE(answer.body.find("\"status\":\"success\""), std::string::npos) << answer.body;
    }
  }

  platform::KillGroup(server.handle);
  platform::WaitForExit(server.handle, platform::cInfinite);
  platform::QueryExitStatus(server.handle);
  drain.join();
}

}  // namespace
}  // namespace qelvar::web
