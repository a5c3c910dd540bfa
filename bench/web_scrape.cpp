// One scrape of /metrics from the web listener with a full snapshot (a week of history, every
// counter, the scan-time histogram, the most frequent rules), in microseconds per scrape:
//   BM_ScrapeMetrics   connect, send the request, read the answer to its end, against the real
//                      listener program (qelvar-web) started as the service starts it;
//   BM_ScrapePage      the same for the status page's data (/data.json), which the page fetches;
//   BM_RenderMetrics   the text alone, as the listener makes it once per snapshot.
// The target for a scrape is under 2 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/TcpClient.h"
#include "web/MetricsText.h"
#include "web/WebListenerProcess.h"

namespace {

using namespace qelvar;
using namespace qelvar::web;
using std::chrono::milliseconds;

TDashboardSnapshot FullSnapshot() {
  const std::int64_t now = 1'800'000'000;
  TDashboardSnapshot s;
  s.generated = now;
  s.serviceSince = now - 7 * 86400;
  s.status = {{"status", "ok"}, {"exit_code", 0}, {"problems", nlohmann::ordered_json::array()}, {"service_running", true},
              {"phase", "running"}, {"service_pid", 4242}, {"daemon_pid", 4343}, {"daemon_answers", true}};
  for (const char* cause : kStartCauses) s.supervision.daemonStarts[cause] = 17;
  for (const char* kind : kFailedStartKinds) s.supervision.failedStarts[kind] = 2;
  for (const char* result : kRulesUpdateResults) s.supervision.rulesUpdates[result] = 3;
  s.supervision.redisReachable = true;
  s.mail = {6'000'000, 2'000'000, 4'000'000, 40'000'000'000, 1000, 12};
  s.scanTimes.boundsSeconds = {0, 0.1, 0.2, 0.3, 0.5, 0.7, 1, 1.5, 2, 3, 5, 7, 10, 15, 20, 30, 60, 120, 300};
  s.scanTimes.counts.assign(s.scanTimes.boundsSeconds.size() + 1, 300'000);
  s.scanTimes.sumSeconds = 4'000'000.5;
  s.lastHour = {36'000, 0.33, 1.5, 1};
  const std::pair<const char*, std::int64_t> ranges[] = {{"1h", 60}, {"24h", 300}, {"7d", 3600}};
  for (const auto& [range, step] : ranges) {
    TSeries& series = s.series[range];
    series.bucketSeconds = step;
    const std::int64_t count = std::string(range) == "1h" ? 60 : std::string(range) == "24h" ? 288 : 168;
    for (std::int64_t i = count; i > 0; --i)
      series.points.push_back({now - i * step, static_cast<std::uint64_t>(i * 3), static_cast<std::uint64_t>(i * 7), 0.4, 2.5});
  }
  for (int i = 0; i < 168; ++i) s.restarts.push_back({now - 7 * 86400 + i * 3600, "schedule"});
  for (int i = 0; i < 20; ++i) {
    s.topSpamRules.push_back({"SPAM_RULE_" + std::to_string(i), static_cast<std::uint64_t>(100000 - i)});
    s.topHamRules.push_back({"HAM_RULE_" + std::to_string(i), static_cast<std::uint64_t>(90000 - i)});
  }
  return s;
}

// The real listener, fed the full snapshot, for the whole run.
class TListener {
 public:
  TListener() {
    fPort = platform::FindFreeLoopbackPort();
    fProcess.Start({QELVAR_WEB_PROGRAM, "127.0.0.1:" + std::to_string(fPort), "127.0.0.1"});
    fProcess.Publish(FullSnapshot());
    // Ready when it answers with the snapshot's metrics.
    for (int i = 0; i < 600 && Get("/metrics").find("qelvar_messages_total") == std::string::npos; ++i)
      std::this_thread::sleep_for(milliseconds(100));
  }
  std::string Get(const std::string& pPath) const {
    try {
      auto connection = platform::TTcpConnection::Connect("127.0.0.1", fPort, milliseconds(2000));
      connection.SendAll("GET " + pPath + " HTTP/1.1\r\nHost: localhost\r\n\r\n", milliseconds(2000));
      return connection.ReadUntilClosed(milliseconds(5000), 16 << 20);
    } catch (const platform::ETcpError&) {
      return {};
    }
  }

 private:
  int fPort = 0;
  TWebListenerProcess fProcess;
};

TListener& Listener() {
  static TListener listener;
  return listener;
}

void Scrape(benchmark::State& pState, const char* pPath) {
  TListener& listener = Listener();
  std::size_t bytes = 0;
  for (auto _ : pState) {
    const std::string answer = listener.Get(pPath);
    if (!answer.starts_with("HTTP/1.1 200")) {
      pState.SkipWithError("the listener did not answer");
      break;
    }
    bytes = answer.size();
  }
  pState.counters["bytes"] = static_cast<double>(bytes);
}

void BM_ScrapeMetrics(benchmark::State& pState) { Scrape(pState, "/metrics"); }
BENCHMARK(BM_ScrapeMetrics)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ScrapePage(benchmark::State& pState) { Scrape(pState, "/data.json"); }
BENCHMARK(BM_ScrapePage)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RenderMetrics(benchmark::State& pState) {
  const TDashboardSnapshot snapshot = FullSnapshot();
  for (auto _ : pState) benchmark::DoNotOptimize(RenderMetrics(&snapshot));
}
BENCHMARK(BM_RenderMetrics)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
