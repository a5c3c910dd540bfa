// What the service's snapshot for the web listener costs at each 5-second tick, with a full week
// of minutes in its statistics: the figures gathered (TServiceStatistics::Snapshot: the last
// hour, the plots of an hour, a day and a week, the rules of the day) and made into the JSON
// line the listener is sent.
//
//   BM_SnapshotOfAFullWeek   time per tick, and the share of one core at one tick per 5 s
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "FullWeek.h"
#include "platform/Clock.h"
#include "service/ServiceStatistics.h"
#include "statistics/StatisticsFile.h"

namespace {

namespace fs = std::filesystem;
using namespace qelvar;
using namespace std::chrono_literals;

void BM_SnapshotOfAFullWeek(benchmark::State& state) {
  const fs::path folder = fs::temp_directory_path() / ("qelvar-bench-snapshot-" + std::to_string(std::random_device()()));
  fs::create_directories(folder);
  bench::WriteFullWeek((folder / statistics::kStatisticsFileName).string());
  TServiceStatistics statistics(platform::Clock());
  statistics.Start(folder.string());
  TSupervisionCounts counts;
  counts.daemonStarts = {{"first_start", 1}, {"schedule", 160}};
  for (int i = 0; i < 168; ++i) counts.starts.emplace_back(1'800'000'000 - i * 3600, "schedule");
  TSupervisionView view;
  view.counts = &counts;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string line = web::SnapshotToJson(statistics.Snapshot(view));
    bytes = line.size();
    benchmark::DoNotOptimize(line.data());
  }
  state.counters["snapshot_bytes"] = static_cast<double>(bytes);
  // One tick every 5 s: the time per tick divided by 5 s, in percent (an inverted rate divides
  // the time by the value: time / (iterations / 20) = time per tick * 100 / 5 s).
  state.counters["core_share_percent"] = benchmark::Counter(static_cast<double>(state.iterations()) / 20.0,
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  statistics.Stop();
  std::error_code error;
  fs::remove_all(folder, error);
}
BENCHMARK(BM_SnapshotOfAFullWeek)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
