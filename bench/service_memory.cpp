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
#include "FullWeek.h"
#include "platform/Environment.h"
#include "platform/ProcStat.h"
#include "platform/Process.h"
#include "platform/TcpClient.h"
#include "statistics/DaemonLogParser.h"
#include "statistics/StatisticsFile.h"
#include "support/DateTime.h"
#include "system/Process.h"

namespace {

using qelvar::bench::EndEveryDaemon;
using qelvar::bench::WriteFullWeek;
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
    // The listener this service started: one of its descendants, not any of that name.
    const TProcessId listener = TProcess::GetPID(std::string("qelvar-web"));
    const std::vector<TProcessId> descendants = platform::ListDescendants(service.Pid());
    const bool ours = std::find(descendants.begin(), descendants.end(), listener) != descendants.end();
    *pListenerMiB = ours ? static_cast<double>(platform::ResidentSetBytes(listener)) / kMiB : 0;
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
