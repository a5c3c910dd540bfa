#pragma once

// What the benches that run the built service share: an installation of their own in a
// temporary folder, and the service running in the foreground from it.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/Environment.h"
#include "platform/Process.h"
#include "platform/TcpClient.h"
#include "system/Process.h"

namespace qelvar::bench {

inline const std::string kPing = "PING SPAMC/1.5\r\n\r\n";

// Whether the server on the loopback port pPort answers pRequest with a reply holding pExpected,
// each step given at most pWait.
inline bool Answers(int pPort, std::chrono::milliseconds pWait, const std::string& pRequest = kPing,
                    const std::string& pExpected = "PONG") {
  try {
    auto connection = platform::TTcpConnection::Connect("127.0.0.1", pPort, pWait);
    connection.SendAll(pRequest, pWait);
    return connection.ReadUntilClosed(pWait, 1 << 20).find(pExpected) != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

// Waits until pCondition holds, asking every pPoll; throws naming pWhat after pLimit.
inline void WaitFor(const std::function<bool()>& pCondition, std::chrono::duration<double> pLimit, const char* pWhat,
                    std::chrono::milliseconds pPoll = std::chrono::milliseconds(5)) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(pLimit);
  while (!pCondition()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(std::string("timed out waiting for ") + pWhat);
    std::this_thread::sleep_for(pPoll);
  }
}

// Ends every daemon this PID namespace can see (run the benches in one of their own).
inline void EndEveryDaemon() {
  for (int i = 0; i < 20 && TProcess::IsRunning(std::string("spamd")); ++i) TProcess::Terminate(std::string("spamd"));
}

// An installation like the one scripts/run makes, in a temporary folder, with a port of its own.
// pSettings: further elements of "Service.config"; pWithListener: the web listener is installed
// beside the service.
class TInstallation {
 public:
  explicit TInstallation(const std::string& pSettings = "", bool pWithListener = false) {
    namespace fs = std::filesystem;
    fRoot = fs::temp_directory_path() / ("qelvar-bench-" + std::to_string(std::random_device()()));
    fs::create_directories(fRoot);
    fs::permissions(fRoot, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    TProcess layout(QELVAR_SOURCE_DIR "/scripts/layout", "");
    layout.SetArgumentList(std::vector<std::string>{SpamAssassin().string(), AppData().string()});
    layout.SetWait(true);
    if (!layout.Start() || layout.GetExitCode() != 0) throw std::runtime_error("scripts/layout failed");
    fs::create_hard_link(QELVAR_BINARY_DIR "/qelvar", SpamAssassin() / "qelvar");
    if (pWithListener) fs::create_hard_link(QELVAR_BINARY_DIR "/qelvar-web", SpamAssassin() / "qelvar-web");
    fs::create_directories(Home() / ".spamassassin");
    port = platform::FindFreeLoopbackPort();
    WriteConfig("Service.config", "TQelvarOptions",
                "<SpamAssassinPath>" + SpamAssassin().string() + "/</SpamAssassinPath><UserProfilePath>" +
                    (Home() / ".spamassassin").string() + "</UserProfilePath><AutoUpdateRules>False</AutoUpdateRules>" +
                    pSettings);
    WriteConfig("SpamD.config", "TSpamdOptions", "<ListenPort>" + std::to_string(port) + "</ListenPort>");
    platform::SetEnvironmentVariable("QELVAR_COMMON_APPDATA", (fRoot / "app").string());
    platform::SetEnvironmentVariable("QELVAR_SYSLOG_SOCKET", (fRoot / "syslog").string());
  }
  ~TInstallation() {
    EndEveryDaemon();
    std::error_code error;
    std::filesystem::remove_all(fRoot, error);
  }
  TInstallation(const TInstallation&) = delete;
  TInstallation& operator=(const TInstallation&) = delete;

  std::filesystem::path SpamAssassin() const { return fRoot / "sa"; }
  std::filesystem::path AppData() const { return fRoot / "app" / "ZEL Software" / "Qelvar"; }
  std::filesystem::path Home() const { return fRoot / "home"; }
  int port = 0;

 private:
  void WriteConfig(const std::string& pName, const std::string& pType, const std::string& pElements) {
    std::ofstream(AppData() / pName) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<GlobalOptions Version=\"2\" Type=\""
                                     << pType << "\">" << pElements << "</GlobalOptions>\n";
  }
  std::filesystem::path fRoot;
};

// The built executable of an installation in the foreground, as systemd runs it; ended with
// SIGTERM (killed after 60 s) when the object goes.
class TRunningService {
 public:
  explicit TRunningService(const TInstallation& pInstallation) {
    platform::TSpawnRequest request;
    request.program = (pInstallation.SpamAssassin() / "qelvar").string();
    request.captureOutput = true;  // the daemon's chatter; read by nobody, the pipe is large enough
    request.captureError = true;
    if (platform::Spawn(request, fProcess) != 0) throw std::runtime_error("cannot start qelvar");
    fDrain = std::thread([this] {
      while (!fStop && (fProcess.output.Valid() || fProcess.error.Valid()))
        if (platform::DrainOutput(fProcess.output, fProcess.error, 200).complete) break;
    });
  }
  ~TRunningService() {
    TProcess kill("/bin/kill", "-TERM " + std::to_string(fProcess.handle.Pid()));
    kill.SetWait(true);
    kill.Start();
    if (platform::WaitForExit(fProcess.handle, 60000) != platform::TWaitOutcome::woEnded) platform::Kill(fProcess.handle);
    platform::QueryExitStatus(fProcess.handle);
    fStop = true;
    fDrain.join();
  }
  TRunningService(const TRunningService&) = delete;
  TRunningService& operator=(const TRunningService&) = delete;
  TProcessId Pid() const { return fProcess.handle.Pid(); }

 private:
  platform::TSpawnedProcess fProcess;
  std::atomic<bool> fStop{false};
  std::thread fDrain;
};

}  // namespace qelvar::bench
