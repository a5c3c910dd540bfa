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

#include <fmt/format.h>

#include "platform/Clock.h"
#include "service/ServiceStatistics.h"
#include "statistics/StatisticsFile.h"
#include "support/DateTime.h"

namespace {

namespace fs = std::filesystem;
using namespace qelvar;
using namespace std::chrono_literals;

std::string Stamp(statistics::TTimePoint pTime) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const TDateTime::TFields local = TDateTime::FromTimePoint(pTime).Decode();
  const std::chrono::weekday day{std::chrono::sys_days(std::chrono::year(local.Year) / local.Month / local.Day)};
  return fmt::format("{} {} {:2} {:02}:{:02}:{:02} {}", kDays[day.c_encoding()], kMonths[local.Month - 1], local.Day,
                     local.Hour, local.Minute, local.Second, local.Year);
}

void BM_SnapshotOfAFullWeek(benchmark::State& state) {
  const fs::path folder = fs::temp_directory_path() / ("qelvar-bench-snapshot-" + std::to_string(std::random_device()()));
  fs::create_directories(folder);
  {
    std::mt19937 random(7);
    statistics::TMailHistory history;
    statistics::TDaemonLogParser parser;
    const auto now = std::chrono::system_clock::now();
    for (auto minute = now - statistics::kHistoryLength + 1min; minute <= now; minute += 1min)
      for (int i = 0; i < 20; ++i) {
        const bool spam = i % 3 == 0;
        std::string rules;
        for (int r = 0; r < 8; ++r)
          rules += fmt::format("{}{}_{:03}", r ? "," : "", spam ? "SPAM_RULE" : "HAM_RULE", random() % (spam ? 200 : 60));
        history.Add(parser.Parse(fmt::format("{} [812] info: spamd: result: {} {:2} - {} scantime={}.{},size=3000,"
                                             "user=mail,uid=8,required_score=5.0,rhost=localhost,raddr=127.0.0.1,"
                                             "rport=1,mid=<m@x>,autolearn=no autolearn_force=no",
                                             Stamp(minute), spam ? 'Y' : '.', spam ? 12 : 0, rules, random() % 4,
                                             random() % 10)),
                    minute);
      }
    statistics::SaveStatistics((folder / statistics::kStatisticsFileName).string(), history);
  }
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
