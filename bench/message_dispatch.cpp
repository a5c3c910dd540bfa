// Dispatch of one information line through the message manager to the file handler of
// "Service.log", against the floor: the same bytes appended with one plain open-write-close.
// Prints the ratio of the two (goal: within 1.5x).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "messages/FileMessageHandler.h"
#include "messages/MessageManager.h"

namespace {

using namespace qelvar;

const char* cMessage = "SpamAssassin daemon (spamd.exe) restart successful.";

std::filesystem::path BenchFolder() {
  auto folder = std::filesystem::temp_directory_path() / "qelvar-bench-message-dispatch";
  std::filesystem::create_directories(folder);
  return folder;
}

void DispatchToServiceLog(benchmark::State& state) {
  const auto path = BenchFolder() / "Service.log";
  std::filesystem::remove(path);
  auto handler = std::make_shared<TFileMessageHandler>();
  handler->SetMessageFormat("%DATE% %TIME% | %MESSAGELEVEL% | %MESSAGE%");
  handler->SetAppend(fmhmAppend);
  handler->SetMaxBakFileCount(1);
  handler->SetFilePath(path.string());
  handler->SetMessageLevel(mlInformation);
  TMessageManager::Clear();
  TMessageManager::Enregister(handler);
  for (auto _ : state) TCommonMessageManager::WriteInformation(cMessage);
  TMessageManager::Clear();
  std::filesystem::remove(path);
}

void PlainOpenWriteClose(benchmark::State& state) {
  const auto path = BenchFolder() / "Plain.log";
  std::filesystem::remove(path);
  const std::string line = std::string("2016-05-03 14:22:10 | INFO | ") + cMessage + "\r\n";
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr) {
      state.SkipWithError("cannot open the file");
      break;
    }
    std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
  }
  std::filesystem::remove(path);
}

// Several short rounds each, so that load from other processes spreads over both.
BENCHMARK(DispatchToServiceLog)->Repetitions(5);
BENCHMARK(PlainOpenWriteClose)->Repetitions(5);

// Shows the usual table and keeps each benchmark's time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      auto& sums = fRuns[run.run_name.function_name];
      sums.real += run.GetAdjustedRealTime();
      sums.cpu += run.GetAdjustedCPUTime();
      ++sums.count;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Mean real and processor time per iteration over the repetitions.
  std::pair<double, double> Mean(const std::string& name) const {
    auto found = fRuns.find(name);
    if (found == fRuns.end() || found->second.count == 0) return {0.0, 0.0};
    return {found->second.real / found->second.count, found->second.cpu / found->second.count};
  }

 private:
  struct Sums {
    double real = 0, cpu = 0;
    int count = 0;
  };
  std::map<std::string, Sums> fRuns;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto [dispatchReal, dispatchCpu] = reporter.Mean("DispatchToServiceLog");
  const auto [floorReal, floorCpu] = reporter.Mean("PlainOpenWriteClose");
  if (floorReal > 0 && floorCpu > 0) {
    // Wall time is the figure that counts; on a busy machine the processor time is the steadier one.
    const double ratio = dispatchReal / floorReal;
    std::printf("dispatch/floor ratio: %.2f wall time, %.2f processor time (goal: within 1.50) %s\n", ratio,
                dispatchCpu / floorCpu, ratio <= 1.5 ? "OK" : "ABOVE GOAL");
  }
  std::error_code error;
  std::filesystem::remove_all(BenchFolder(), error);
  return 0;
}
