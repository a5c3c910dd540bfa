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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "BenchInstallation.h"
#include "FullWeek.h"
#include "platform/ProcStat.h"
#include "platform/Process.h"
#include "platform/TcpClient.h"
#include "statistics/StatisticsFile.h"

namespace {

using qelvar::bench::Answers;
using qelvar::bench::EndEveryDaemon;
using qelvar::bench::TInstallation;
using qelvar::bench::TRunningService;
using qelvar::bench::WaitFor;
using qelvar::bench::WriteFullWeek;

using namespace qelvar;
using namespace std::chrono_literals;

constexpr double kMiB = 1024.0 * 1024.0;
// Long enough for several of the service's 5-second ticks after its start.
constexpr auto kSettle = 20s;

// The service's resident memory once it has run kSettle after its daemon answered.
double ServiceMiB(bool pFullWeek, double* pListenerMiB) {
  const int web = platform::FindFreeLoopbackPort();
  const std::string address = pFullWeek ? "127.0.0.1:" + std::to_string(web) : "";
  TInstallation installation("<WebListenAddress>" + address + "</WebListenAddress>", true);
  if (pFullWeek) WriteFullWeek((installation.AppData() / statistics::kStatisticsFileName).string());
  TRunningService service(installation);
  WaitFor([&] { return Answers(installation.port, 2s); }, 180s, "the daemon", 50ms);
  if (pFullWeek)
    WaitFor([&] { return Answers(web, 2s, "GET /metrics HTTP/1.0\r\n\r\n", "qelvar_messages_total"); }, 180s,
            "the listener", 50ms);
  std::this_thread::sleep_for(kSettle);
  const double resident = static_cast<double>(platform::ResidentSetBytes(service.Pid())) / kMiB;
  if (pListenerMiB) {
    // The listener this service started: one of its descendants, not any of that name.
    const std::vector<TProcessId> descendants = platform::ListDescendants(service.Pid());
    *pListenerMiB = 0;
    for (const platform::TProcessEntry& entry : platform::ListProcesses(false).value_or(std::vector<platform::TProcessEntry>{}))
      if (entry.name == "qelvar-web" && std::find(descendants.begin(), descendants.end(), entry.pid) != descendants.end())
        *pListenerMiB = static_cast<double>(platform::ResidentSetBytes(entry.pid)) / kMiB;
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
