// How fast the service brings the daemon back, what a tick costs and what the idle service
// keeps in memory, side by side with the bare daemon's own start-to-PONG time, against the
// real spamd of the distribution in an installation of its own (a temporary folder and port):
//
//   1. kill -9 of the daemon until its successor answers PING (the built qelvar executable);
//   2. the time the daemon does not answer during a scheduled restart (the controller's
//      restart, driven in this process);
//   3. processor time of one tick with a healthy daemon;
//   4. resident memory of the service after an hour (and four hours) of ticks, and of the
//      built executable while idle;
//   5. a daemon that stops (SIGSTOP on its parent and its children: it lives, but answers
//      nothing and does no work) until its successor answers PING (the built executable).
//
// Prints one table; needs root (the daemon is started as the service starts it). It ends every
// spamd of the machine.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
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
#include "messages/MessageManager.h"
#include "options/PathConfig.h"
#include "platform/Environment.h"
#include "platform/ProcStat.h"
#include "platform/Process.h"
#include "platform/TcpClient.h"
#include "service/QelvarControl.h"
#include "system/Process.h"

namespace {

using qelvar::bench::EndEveryDaemon;
using qelvar::bench::TInstallation;
using qelvar::bench::TRunningService;
using qelvar::bench::WaitFor;

// Short waits: a daemon that does not answer at once counts as dark.
bool Answers(int pPort) { return qelvar::bench::Answers(pPort, std::chrono::milliseconds(500)); }

namespace fs = std::filesystem;
using namespace qelvar;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int kSamples = 5;
// Each takes over a minute: the service waits that long before it calls a silent daemon hung.
constexpr int kHangSamples = 3;

std::string ReadFile(const fs::path& pPath) {
  std::ifstream file(pPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The daemon's arguments as the service started it, from /proc.
std::vector<std::string> ArgumentsOf(TProcessId pPid) {
  const std::string all = ReadFile("/proc/" + std::to_string(pPid) + "/cmdline");
  std::vector<std::string> arguments;
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  // "/usr/bin/perl -T -w /usr/sbin/spamd <options>": the options only.
  while (!arguments.empty() && arguments.front().find("spamd") == std::string::npos) arguments.erase(arguments.begin());
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

struct TStats {
  double min = 0, median = 0, max = 0;
};
TStats Summarise(std::vector<double> pValues) {
  std::sort(pValues.begin(), pValues.end());
  return {pValues.front(), pValues[pValues.size() / 2], pValues.back()};
}

// A machine without a connection: the daemon runs with local tests only.
class TOfflineProbes : public TMachineProbes {
 public:
  TOfflineProbes() : TMachineProbes(platform::Clock()) {}
  TInternetCheck ResolveInternetNames(const std::function<bool()>&) override { return TInternetCheck::icUnreachable; }
};

class TBenchControl : public TQelvarControl {
 public:
  TBenchControl() : TQelvarControl(std::make_unique<TOfflineProbes>(), platform::Clock()) { SetStatus(csRunning); }
};

double ResidentMiB(TProcessId pPid) { return static_cast<double>(platform::ResidentSetBytes(pPid)) / 1048576.0; }

void Signal(const std::string& pSignal, TProcessId pPid) {
  TProcess kill("/bin/kill", pSignal + " " + std::to_string(pPid));
  kill.SetWait(true);
  kill.Start();
}

}  // namespace

int main() {
  try {
    EndEveryDaemon();
    TInstallation installation;
    const int port = installation.port;

    // 1. The built service: kill -9 until the successor answers.
    std::vector<double> recoveries;
    std::vector<std::string> daemonArguments;
    std::vector<double> hangRecoveries;
    double idleServiceMiB = 0;
    // Each sample from a service of its own: a daemon that ends or hangs soon after its start
    // begins the service's back-off (10 s, doubling) for the next one, which is not measured here.
    const auto firstDaemon = [&] {
      WaitFor([&] { return Answers(port); }, Seconds(180), "the service's first daemon");
      std::this_thread::sleep_for(std::chrono::seconds(3));  // its start has finished
      return TProcess::GetPID("spamd");
    };
    for (int i = 0; i < kSamples; ++i) {
      TRunningService service(installation);
      const TProcessId old = firstDaemon();
      if (daemonArguments.empty()) daemonArguments = ArgumentsOf(old);
      platform::TProcessHandle handle = platform::OpenProcess(old);
      const auto killed = Clock::now();
      platform::Kill(handle);
      WaitFor([&] { return TProcess::GetPID("spamd") != old && TProcess::GetPID("spamd") != cNoProcess && Answers(port); },
              Seconds(180), "the successor");
      recoveries.push_back(Seconds(Clock::now() - killed).count());
      std::this_thread::sleep_for(std::chrono::seconds(3));  // the start procedure ends
      idleServiceMiB = ResidentMiB(service.Pid());
    }

    // 5. The daemon stops as a whole; the service must notice it by its silence.
    for (int i = 0; i < kHangSamples; ++i) {
      TRunningService service(installation);
      const TProcessId old = firstDaemon();
      const auto hung = Clock::now();
      // The parent first: stopped, it starts no child after its children were listed, and a
      // child it started meanwhile would go on answering.
      Signal("-STOP", old);
      std::vector<TProcessId> stopped = platform::ListDescendants(old);
      for (TProcessId pid : stopped) Signal("-STOP", pid);
      stopped.insert(stopped.begin(), old);
      WaitFor([&] { return TProcess::GetPID("spamd") != old && TProcess::GetPID("spamd") != cNoProcess && Answers(port); },
              Seconds(300), "the successor of a stopped daemon");
      hangRecoveries.push_back(Seconds(Clock::now() - hung).count());
      for (TProcessId pid : stopped)
        if (TProcess::IsRunning(pid)) Signal("-KILL", pid);  // the service should have ended them all
    }
    EndEveryDaemon();

    // 0. The bare daemon with the same options: start to PONG.
    std::vector<double> bare;
    for (int i = 0; i < kSamples; ++i) {
      platform::TSpawnRequest request;
      request.program = "/usr/sbin/spamd";
      request.arguments = daemonArguments;
      request.captureOutput = true;
      request.captureError = true;
      platform::TSpawnedProcess daemon;
      const auto started = Clock::now();
      if (platform::Spawn(request, daemon) != 0) throw std::runtime_error("cannot start spamd");
      std::atomic<bool> stop{false};
      std::thread drain([&] {
        while (!stop && (daemon.output.Valid() || daemon.error.Valid()))
          if (platform::DrainOutput(daemon.output, daemon.error, 100).complete) break;
      });
      WaitFor([&] { return Answers(port); }, Seconds(180), "the bare daemon");
      bare.push_back(Seconds(Clock::now() - started).count());
      platform::SendInterrupt(daemon.handle);
      platform::WaitForExit(daemon.handle, 30000);
      platform::QueryExitStatus(daemon.handle);
      stop = true;
      drain.join();
      EndEveryDaemon();
    }

    // 2. to 4. The controller in this process, as the service runs it.
    platform::SetModuleOverride(platform::TModuleOverride{true, (installation.SpamAssassin() / "qelvar").string()});
    platform::SetHomeFolderOverride(installation.Home().string());
    std::vector<double> gaps;
    double tickMicroseconds = 0;
    double rssStart = 0, rssHour = 0, rssFourHours = 0;
    {
      TBenchControl control;
      control.DoWork();
      WaitFor([&] { return Answers(port); }, Seconds(180), "the controller's daemon");
      for (int i = 0; i < kSamples; ++i) {
        std::atomic<bool> stop{false};
        double longest = 0;
        std::thread probe([&] {
          auto lastAnswer = Clock::now();
          while (!stop) {
            if (Answers(port)) {
              longest = std::max(longest, Seconds(Clock::now() - lastAnswer).count());
              lastAnswer = Clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        control.RestartSpamd();
        WaitFor([&] { return Answers(port); }, Seconds(180), "the restarted daemon");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
        probe.join();
        gaps.push_back(longest);
      }

      for (int i = 0; i < 20; ++i) control.DoWork();  // warm-up
      constexpr int kTicks = 500;
      const std::clock_t before = std::clock();
      for (int i = 0; i < kTicks; ++i) control.DoWork();
      tickMicroseconds = static_cast<double>(std::clock() - before) * 1e6 / CLOCKS_PER_SEC / kTicks;

      rssStart = static_cast<double>(platform::OwnResidentSetBytes()) / 1048576.0;
      for (int i = 0; i < 720; ++i) control.DoWork();  // an hour of 5 s ticks
      rssHour = static_cast<double>(platform::OwnResidentSetBytes()) / 1048576.0;
      for (int i = 0; i < 3 * 720; ++i) control.DoWork();
      rssFourHours = static_cast<double>(platform::OwnResidentSetBytes()) / 1048576.0;
      control.StopSpamd();
    }

    const TStats b = Summarise(bare), r = Summarise(recoveries), g = Summarise(gaps);
    std::printf("%s", fmt::format("{:<58} {:>8} {:>8} {:>8}\n", "measure (seconds unless noted)", "min", "median", "max").c_str());
    auto row = [](const std::string& pName, const TStats& pStats) {
      std::printf("%s", fmt::format("{:<58} {:>8.3f} {:>8.3f} {:>8.3f}\n", pName, pStats.min, pStats.median, pStats.max).c_str());
    };
    row("bare spamd: start to PONG", b);
    row("1. kill -9 to the successor's PONG", r);
    row("2. no answer during a scheduled restart", g);
    std::printf("%s", fmt::format("{:<58} {:>8.3f}   goal < start-to-PONG + 0.5 = {:.3f}\n",
                                  "   1. median minus bare median", r.median - b.median, b.median + 0.5).c_str());
    std::printf("%s", fmt::format("{:<58} {:>8.3f}   goal < start-to-PONG + 0.5 = {:.3f}\n",
                                  "   2. median minus bare median", g.median - b.median, b.median + 0.5).c_str());
    std::printf("%s", fmt::format("{:<58} {:>8.1f}   goal < 1000 us\n", "3. processor time per tick, healthy daemon (us)",
                                  tickMicroseconds).c_str());
    std::printf("%s", fmt::format("{:<58} {:>8.2f}\n", "4. resident memory after warm-up (MiB, in process)", rssStart).c_str());
    std::printf("%s", fmt::format("{:<58} {:>8.2f}\n", "   after an hour of ticks (MiB)", rssHour).c_str());
    std::printf("%s", fmt::format("{:<58} {:>8.2f}\n", "   after four hours of ticks (MiB)", rssFourHours).c_str());
    std::printf("%s", fmt::format("{:<58} {:>8.2f}   goal < 8 MiB\n", "   the built qelvar, idle after a restart of its daemon (MiB)",
                                  idleServiceMiB).c_str());
    const TStats h = Summarise(hangRecoveries);
    row("5. daemon stopped (SIGSTOP) to the successor's PONG", h);
    std::printf("%s", fmt::format("{:<58} {:>8.3f}   goal < 90\n", "   5. max", h.max).c_str());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "service_recovery: %s\n", error.what());
    EndEveryDaemon();
    return 1;
  }
}
