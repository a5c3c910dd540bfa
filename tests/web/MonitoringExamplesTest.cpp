/*
 * Checks the example monitoring files against the listener. Every qelvar_ metric name found in the
 * Grafana dashboard's queries must appear in RenderMetrics's text. promtool, where it is
 * installed, must also accept the Prometheus scrape configuration.
 */
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "ToolRunner.h"
#include "WebTestSupport.h"
#include "common/Matches.h"
#include "common/TempDir.h"
#include "web/MetricsText.h"

namespace qelvar::web {
namespace {

const std::string kExamples = std::string(QELVAR_SOURCE_DIR) + "/packaging/examples/";

// Every query of the example dashboard.
std::vector<std::string> DashboardQueries() {
  // Queries come from each panel target's expr and each templating variable's query; at() throws
  // when a key is missing, which fails the test.
  const auto dashboard = nlohmann::json::parse(testing::ReadFile(kExamples + "grafana-qelvar.json"));
  std::vector<std::string> queries;
  for (const auto& panel : dashboard.at("panels"))
    for (const auto& target : panel.at("targets")) queries.push_back(target.at("expr").get<std::string>());
  for (const auto& variable : dashboard.at("templating").at("list")) queries.push_back(variable.at("query").get<std::string>());
  return queries;
}

TEST(MonitoringExamples, TheDashboardAsksOnlyForMetricsTheListenerHas) {
  const TDashboardSnapshot snapshot = testing::SampleSnapshot(1'800'000'000, 10);
  const std::string metrics = RenderMetrics(&snapshot);
  std::set<std::string> names;
  for (const std::string& query : DashboardQueries())
    for (const std::string& name : testing::AllMatches("qelvar_[a-z0-9_]+", query)) names.insert(name);
  // At least 10 names, so a dashboard that yields few queries cannot pass trivially.
  EXPECT_GE(names.size(), 10u);
  // Matching after "\n" means the name must start a sample line, e.g. a query's
  // qelvar_scan_duration_seconds_bucket matches its bucket lines.
  for (const std::string& metric : names) EXPECT_NE(metrics.find("\n" + metric), std::string::npos) << metric;
}

TEST(MonitoringExamples, PrometheusReadsTheScrapeJob) {
  const std::string promtool = platform::FindInSearchPath("promtool");
  if (promtool.empty()) GTEST_SKIP() << "promtool is not installed (Debian's prometheus package)";
  const testing::TToolRun run = testing::RunTool(promtool, {"check", "config", kExamples + "prometheus-qelvar.yml"});
  EXPECT_EQ(run.status.code, 0) << run.output << run.error;
}

}  // namespace
}  // namespace qelvar::web
