// What the service's statistics cost in memory: the built service, with the real daemon from an
// installation of its own (scripts/layout), run once with no history and its web listener off
// (the supervision alone) and once with a full week of minutes in its statistics file and the
// listener on, each read after several ticks; goal < 16 MiB resident for the service.
//
//   BM_ServiceMemory   service_idle_MiB        the service alone, nothing counted, no listener
//                      service_full_week_MiB   the service holding a full week's history and
//                                              making a snapshot at every tick
//                      listener_MiB            the listener process (a process of its own)
//
// Run as root or as an account that may run spamd; needs spamd and sa-update installed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "BenchInstallation.h"
#include "platform/Environment.h"
#include "platform/Process.h"
#include "platform/TcpClient.h"
#include "statistics/DaemonLogParser.h"
#include "statistics/StatisticsFile.h"
#include "support/DateTime.h"
#include "system/Process.h"

namespace {

using qelvar::bench::EndEveryDaemon;
using qelvar::bench::TInstallation;
using qelvar::bench::TRunningService;

namespace fs = std::filesystem;
using namespace qelvar;
using namespace std::chrono_literals;

constexpr double kMiB = 1024.0 * 1024.0;
// Long enough for several of the service's 5-second ticks after its start.
constexpr auto kSettle = 20s;

bool Answers(int pPort, const std::string& pRequest, const std::string& pExpected) {
  try {
    auto connection = platform::TTcpConnection::Connect("127.0.0.1", pPort, 500ms);
    connection.SendAll(pRequest, 500ms);
    return connection.ReadUntilClosed(2s, 1 << 20).find(pExpected) != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

void WaitFor(const std::function<bool()>& pCondition, const char* pWhat) {
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  while (!pCondition()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(std::string("timed out waiting for ") + pWhat);
    std::this_thread::sleep_for(50ms);
  }
}

// A ctime stamp as the daemon writes it, in local time.
std::string Stamp(statistics::TTimePoint pTime) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const TDateTime::TFields local = TDateTime::FromTimePoint(pTime).Decode();
  const std::chrono::weekday day{std::chrono::sys_days(std::chrono::year(local.Year) / local.Month / local.Day)};
  return fmt::format("{} {} {:2} {:02}:{:02}:{:02} {}", kDays[day.c_encoding()], kMonths[local.Month - 1], local.Day,
                     local.Hour, local.Minute, local.Second, local.Year);
}

// A week of minutes up to now, each with 20 messages (a third spam) and rules from a wide set,
// so that every minute keeps its full list of leading rules.
void WriteFullWeek(const std::string& pFile) {
  std::mt19937 random(7);
  statistics::TMailHistory history;
  statistics::TDaemonLogParser parser;
  const auto now = std::chrono::system_clock::now();
  for (auto minute = now - statistics::kHistoryLength + 1min; minute <= now; minute += 1min) {
    for (int i = 0; i < 20; ++i) {
      const bool spam = i % 3 == 0;
      std::string rules;
      for (int r = 0; r < 8; ++r)
        rules += fmt::format("{}{}_{:03}", r ? "," : "", spam ? "SPAM_RULE" : "HAM_RULE", random() % (spam ? 200 : 60));
      const std::string line = fmt::format(
          "{} [812] info: spamd: result: {} {:2} - {} scantime={}.{},size={},user=mail,uid=8,required_score=5.0,"
          "rhost=localhost,raddr=127.0.0.1,rport=39070,mid=<m{}@example.com>,autolearn=no autolearn_force=no",
          Stamp(minute), spam ? 'Y' : '.', spam ? 12 : 0, rules, random() % 4, random() % 10, 1000 + random() % 50000, i);
      history.Add(parser.Parse(line), minute);
    }
  }
  statistics::SaveStatistics(pFile, history);
}

const std::string kPing = "PING SPAMC/1.5\r\n\r\n";

// The service's resident memory once it has run kSettle after its daemon answered.
double ServiceMiB(bool pFullWeek, double* pListenerMiB) {
  const int web = platform::FindFreeLoopbackPort();
  const std::string address = pFullWeek ? "127.0.0.1:" + std::to_string(web) : "";
  TInstallation installation("<WebListenAddress>" + address + "</WebListenAddress>", true);
  if (pFullWeek) WriteFullWeek((installation.AppData() / statistics::kStatisticsFileName).string());
  TRunningService service(installation);
  WaitFor([&] { return Answers(installation.port, kPing, "PONG"); }, "the daemon");
  if (pFullWeek)
    WaitFor([&] { return Answers(web, "GET /metrics HTTP/1.0\r\n\r\n", "qelvar_messages_total"); }, "the listener");
  std::this_thread::sleep_for(kSettle);
  const double resident = static_cast<double>(platform::ResidentSetBytes(service.Pid())) / kMiB;
  if (pListenerMiB) {
    const TProcessId listener = TProcess::GetPID(std::string("qelvar-web"));
    *pListenerMiB = listener == cNoProcess ? 0 : static_cast<double>(platform::ResidentSetBytes(listener)) / kMiB;
  }
  return resident;
}

void BM_ServiceMemory(benchmark::State& state) {
  for (auto _ : state) {
    EndEveryDaemon();
    const double idle = ServiceMiB(false, nullptr);
    double listener = 0;
    const double full = ServiceMiB(true, &listener);
    state.counters["service_idle_MiB"] = idle;
    state.counters["service_full_week_MiB"] = full;
    state.counters["listener_MiB"] = listener;
    std::printf("service resident: %.1f MiB idle, %.1f MiB with a full week and the listener on (goal < 16 MiB); "
                "listener %.1f MiB\n",
                idle, full, listener);
  }
}
BENCHMARK(BM_ServiceMemory)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
