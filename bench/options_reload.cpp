// Reload of "Service.config" as the service writes it, against pugixml parsing the same file
// alone. The service reloads its two settings files at every 5-second tick; the goal is a
// Reload within 3x of the bare parse.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include <pugixml.hpp>

#include "messages/MessageManager.h"
#include "options/PathConfig.h"
#include "options/QelvarOptions.h"
#include "platform/Environment.h"

namespace {

using namespace qelvar;

// A Service.config written by the service itself into a folder of the benchmark's own.
class TServiceConfigFixture {
 public:
  TServiceConfigFixture() {
    std::random_device random;
    fFolder = std::filesystem::temp_directory_path() / ("qelvar-bench-" + std::to_string(random()));
    std::filesystem::create_directories(fFolder / "bin");
    setenv("QELVAR_COMMON_APPDATA", fFolder.c_str(), 1);
    ResetAppDataPath();
    platform::SetModuleOverride(platform::TModuleOverride{true, (fFolder / "bin" / "qelvar").string()});
    TMessageManager::Clear();
    fOptions = CreateServiceOptions();
    fOptions->WriteOptions();
    fFile = fOptions->GetXMLFileName();
  }
  ~TServiceConfigFixture() {
    fOptions->SetSaveOptionsBeforeDestroy(sbdNever);
    fOptions.reset();
    std::error_code error;
    std::filesystem::remove_all(fFolder, error);
  }
  TQelvarOptions& Options() { return *fOptions; }
  const std::string& File() const { return fFile; }

 private:
  std::filesystem::path fFolder;
  TOptionsPtr<TQelvarOptions> fOptions;
  std::string fFile;
};

TServiceConfigFixture& Fixture() {
  static TServiceConfigFixture fixture;
  return fixture;
}

void BM_BarePugixmlParse(benchmark::State& state) {
  const std::string& file = Fixture().File();
  for (auto _ : state) {
    pugi::xml_document document;
    benchmark::DoNotOptimize(document.load_file(file.c_str()));
  }
}
BENCHMARK(BM_BarePugixmlParse)->Unit(benchmark::kMicrosecond);

void BM_ServiceOptionsReload(benchmark::State& state) {
  TQelvarOptions& options = Fixture().Options();
  for (auto _ : state) {
    options.Reload();
    benchmark::DoNotOptimize(options.MaxLogFileSize);
  }
}
BENCHMARK(BM_ServiceOptionsReload)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
