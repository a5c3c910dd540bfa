// What the mail statistics cost: a daemon log written as the daemon writes it at 100 messages
// per second, read at the service's 5-second ticks through the statistics' own follower, parser
// and history (TMailStatistics::Poll), and the memory and file of a full week's history.
//
//   BM_FollowDaemonLog   processor time of the reading only (the writing is paused), as lines
//                        per processor-second, processor time per line and the share of one
//                        core that following a log of 100 messages per second takes (goal < 1 %)
//   BM_IdleTick          a tick on which the daemon wrote nothing
//   BM_FullWeek          resident memory a full week of minutes adds to the process, the bytes
//                        of the statistics file and the time to encode and decode it (the
//                        service saves at most once a minute)
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "FullWeek.h"
#include "platform/Process.h"
#include "statistics/MailStatistics.h"
#include "support/DateTime.h"

namespace {

using namespace qelvar;
using namespace qelvar::statistics;
using namespace std::chrono_literals;

constexpr int kMessagesPerSecond = 100;
constexpr auto kTick = 5s;
// A learning request now and then, as a mail system that learns from its users' verdicts sends.
constexpr int kMessagesPerLearningRequest = 50;

double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

using qelvar::bench::Stamp;

// Writes what the daemon logs for its messages: per message the connection, the worker's
// change of account, the check and its two result lines, and the parent's child states.
class TDaemonLogWriter {
 public:
  TDaemonLogWriter() {
    for (int i = 0; i < 60; ++i) fHamRules.push_back(fmt::format("HAM_RULE_{:02}", i));
    for (int i = 0; i < 200; ++i) fSpamRules.push_back(fmt::format("SPAM_RULE_{:03}", i));
  }

  // The lines of pMessages messages checked in the second that starts at pSecond.
  std::string Second(TTimePoint pSecond, int pMessages, std::uint64_t& pLines) {
    const std::string stamp = Stamp(pSecond);
    std::string text;
    for (int i = 0; i < pMessages; ++i, ++fMessage) {
      const int pid = 100 + static_cast<int>(fMessage % 5);
      const bool spam = fRandom() % 10 < 3;
      const int size = 2000 + static_cast<int>(fRandom() % 60000);
      const int tenths = 1 + static_cast<int>(fRandom() % 30);
      const auto& pool = spam ? fSpamRules : fHamRules;
      std::string rules;
      for (int r = 0, count = spam ? 12 : 6; r < count; ++r) rules += (r ? "," : "") + pool[fRandom() % pool.size()];
      const std::string line = fmt::format("{} [{}] info: ", stamp, pid);
      text += fmt::format("{}spamd: connection from localhost [127.0.0.1]:{} to port 783, fd 5\n", line, 30000 + i);
      text += fmt::format("{}spamd: setuid to root succeeded\n", line);
      text += fmt::format("{} [{}] warn: spamd: still running as root: user not specified with -u, not found, or set to "
                          "root, falling back to nobody\n",
                          stamp, pid);
      text += fmt::format("{}spamd: checking message <{}@mail.example.org> for root:65534\n", line, fMessage);
      text += fmt::format("{} [99] info: prefork: child states: BIIBI\n", stamp);
      text += fmt::format("{}spamd: {} ({:.1f}/5.0) for root:65534 in {}.{} seconds, {} bytes.\n", line,
                          spam ? "identified spam" : "clean message", spam ? 9.5 : -1.2, tenths / 10, tenths % 10, size);
      text += fmt::format("{}spamd: result: {} {:2} - {} scantime={}.{},size={},user=root,uid=65534,required_score=5.0,"
                          "rhost=localhost,raddr=127.0.0.1,rport={},mid=<{}@mail.example.org>,bayes=0.000412,autolearn=no "
                          "autolearn_force=no\n",
                          line, spam ? 'Y' : '.', spam ? 9 : -1, rules, tenths / 10, tenths % 10, size, 30000 + i, fMessage);
      pLines += 7;
      if (fMessage % kMessagesPerLearningRequest == 0) {
        text += fmt::format("{}spamd: connection from localhost [127.0.0.1]:{} to port 783, fd 5\n", line, 40000 + i);
        text += fmt::format("{}spamd: Tell: Setting local for root:65534 in 0.1 seconds, {} bytes\n", line, size);
        pLines += 2;
      }
    }
    return text;
  }

 private:
  std::mt19937 fRandom{42};
  std::uint64_t fMessage = 0;
  std::vector<std::string> fHamRules;
  std::vector<std::string> fSpamRules;
};

struct TFolder {
  TFolder() {
    std::random_device random;
    path = std::filesystem::temp_directory_path() / ("qelvar-bench-" + std::to_string(random()));
    std::filesystem::create_directories(path);
  }
  ~TFolder() {
    std::error_code error;
    std::filesystem::remove_all(path, error);
  }
  std::filesystem::path path;
};

// A week of minutes, each with the ten leading spam and ham rules of its own: what a busy
// server keeps. Registered first, so that no memory freed by another benchmark hides what the
// history takes.
void BM_FullWeek(benchmark::State& state) {
  for (auto _ : state) {
    const double before = static_cast<double>(platform::OwnResidentSetBytes());
    const TTimePoint end = std::chrono::sys_days(std::chrono::year(2026) / 6 / 15) + 12h;
    TMailHistory history;
    TDaemonLogParser parser;
    TDaemonLogWriter writer;
    std::uint64_t lines = 0;
    for (TTimePoint minute = end - kHistoryLength + 1min; minute <= end; minute += 1min) {
      const std::string text = writer.Second(minute, 30, lines);
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t lineEnd = text.find('\n', at);
        history.Add(parser.Parse(std::string_view(text).substr(at, lineEnd - at)), minute);
        at = lineEnd + 1;
      }
    }
    const double full = static_cast<double>(platform::OwnResidentSetBytes());

    const double encodeStart = CpuSeconds();
    const std::string bytes = history.Encode();
    const double encoded = CpuSeconds();
    const double saving = static_cast<double>(platform::OwnResidentSetBytes());
    const TMailHistory decoded = TMailHistory::Decode(bytes, end);
    const double decodedAt = CpuSeconds();
    benchmark::DoNotOptimize(decoded.Totals());

    state.counters["history_MiB"] = (full - before) / 1048576.0;
    state.counters["records_MiB"] = static_cast<double>(TMailHistory::FullHistoryBytes()) / 1048576.0;
    state.counters["while_saving_MiB"] = (saving - before) / 1048576.0;
    state.counters["file_KiB"] = static_cast<double>(bytes.size()) / 1024.0;
    state.counters["encode_ms"] = (encoded - encodeStart) * 1000.0;
    state.counters["decode_ms"] = (decodedAt - encoded) * 1000.0;
  }
}
BENCHMARK(BM_FullWeek)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_FollowDaemonLog(benchmark::State& state) {
  TFolder folder;
  const std::filesystem::path log = folder.path / "SpamD.log";
  std::ofstream(log, std::ios::binary).flush();
  TMailStatistics statistics((folder.path / kStatisticsFileName).string());
  TTimePoint now = std::chrono::sys_days(std::chrono::year(2026) / 6 / 15) + 12h;
  statistics.Load(now);
  statistics.Poll(log.string(), now);
  TDaemonLogWriter writer;
  std::uint64_t written = 0;
  std::uint64_t read = 0;
  double cpu = 0;
  std::int64_t ticks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      // A day's log of 100 messages a second takes 7 GB: here the file is rotated every 100
      // ticks instead of daily, which the follower has to notice as well.
      if (ticks % 100 == 99) std::filesystem::rename(log, folder.path / "SpamD.bak0.log");
      std::ofstream out(log, std::ios::binary | std::ios::app);
      for (auto second = 0s; second < kTick; ++second) out << writer.Second(now + second, kMessagesPerSecond, written);
    }
    now += kTick;
    ++ticks;
    state.ResumeTiming();
    const double before = CpuSeconds();
    read += statistics.Poll(log.string(), now).lines;
    cpu += CpuSeconds() - before;
  }
  if (read != written) state.SkipWithError(fmt::format("{} lines written, {} read", written, read).c_str());
  const double logSeconds = static_cast<double>(ticks) * static_cast<double>(kTick.count());
  state.counters["lines_per_cpu_s"] = static_cast<double>(read) / cpu;
  state.counters["cpu_ns_per_line"] = cpu * 1e9 / static_cast<double>(read);
  state.counters["lines_per_message"] = static_cast<double>(read) / (logSeconds * kMessagesPerSecond);
  state.counters["core_pct_at_100_msg_s"] = cpu / logSeconds * 100.0;
}
BENCHMARK(BM_FollowDaemonLog)->Unit(benchmark::kMillisecond)->Iterations(1000);

void BM_IdleTick(benchmark::State& state) {
  TFolder folder;
  const std::filesystem::path log = folder.path / "SpamD.log";
  TDaemonLogWriter writer;
  std::uint64_t lines = 0;
  const TTimePoint now = std::chrono::sys_days(std::chrono::year(2026) / 6 / 15) + 12h;
  std::ofstream(log, std::ios::binary) << writer.Second(now, kMessagesPerSecond, lines);
  TMailStatistics statistics((folder.path / kStatisticsFileName).string());
  statistics.Poll(log.string(), now);
  for (auto _ : state) benchmark::DoNotOptimize(statistics.Poll(log.string(), now));
}
BENCHMARK(BM_IdleTick)->Unit(benchmark::kMicrosecond);


}  // namespace

BENCHMARK_MAIN();
