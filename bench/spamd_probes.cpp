// The three probes the supervision cycle makes every 5 seconds for the life of the service:
// is the daemon alive (by process ID), the daemon's processor figure and its memory figure.
// Google Benchmark's "CPU" column is the figure that matters: microseconds of processor time
// per probe. (The liveness test also waits about 5 ms of wall time by design.)
//
// The daemon is played by a sleeping child named "qlvbenchd", so that the name lookup walks
// the same /proc as on a server; the cost grows with the number of processes on the machine.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>

#include "system/CpuUsage.h"
#include "system/Process.h"
#include "system/WorkerThreadPool.h"

namespace {

using namespace qelvar;

class TStandInDaemon {
 public:
  TStandInDaemon() {
    fFolder = std::filesystem::temp_directory_path() / ("qelvar-bench-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(fFolder);
    const auto program = fFolder / "qlvbenchd";
    std::filesystem::copy_file("/bin/sleep", program, std::filesystem::copy_options::overwrite_existing);
    fProcess = std::make_unique<TProcess>(program.string(), "600");
    fProcess->Start();
  }
  ~TStandInDaemon() {
    fProcess->Terminate();
    std::error_code error;
    std::filesystem::remove_all(fFolder, error);
  }
  TProcessId Pid() const { return fProcess->ProcessID(); }

 private:
  std::filesystem::path fFolder;
  std::unique_ptr<TProcess> fProcess;
};

TStandInDaemon& Daemon() {
  static TStandInDaemon daemon;
  return daemon;
}

void BM_IsRunningByProcessId(benchmark::State& state) {
  const TProcessId pid = Daemon().Pid();
  for (auto _ : state) benchmark::DoNotOptimize(TProcess::IsRunning(pid));
}
BENCHMARK(BM_IsRunningByProcessId)->Unit(benchmark::kMicrosecond);

void BM_DaemonCpuFigure(benchmark::State& state) {
  Daemon();
  TCpuUsage meter;
  meter.GetCpuUsage("qlvbenchd");  // the first figure's 101 ms pause is not part of a probe
  for (auto _ : state) benchmark::DoNotOptimize(meter.GetCpuUsage("qlvbenchd"));
}
BENCHMARK(BM_DaemonCpuFigure)->Unit(benchmark::kMicrosecond);

void BM_DaemonMemoryFigure(benchmark::State& state) {
  const TProcessId pid = Daemon().Pid();
  for (auto _ : state) {
    TProcessHandle handle = TProcess::GetHandle(pid);
    benchmark::DoNotOptimize(TProcess::GetMemoryUsage(handle) / 1048576);
  }
}
BENCHMARK(BM_DaemonMemoryFigure)->Unit(benchmark::kMicrosecond);

void BM_SystemCpuFigureMeasured(benchmark::State& state) {
  auto& counters = SystemCpuCounters();
  for (auto _ : state) benchmark::DoNotOptimize(counters.ReadSystem());
}
BENCHMARK(BM_SystemCpuFigureMeasured)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
