// The stand-in for SpamAssassin's programs in the service's tests. Copied into a test's
// SpamAssassin folder under the name "spamd" or "sa-update" ("spamd.exe", "sa-update.exe" on
// Windows; "fakespamd" in the daemon object's tests), it plays a small daemon or a rules update tool, for the failures the real programs
// cannot be made to show on demand and for Windows, where a service cannot supervise the Linux
// daemon. What it does is read from a file beside it, written by the test (FakePrograms.h).

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/TempDir.h"
#include "platform/Process.h"
#include "platform/TcpClient.h"
#include "platform/ThisProcess.h"
#include "service/FakePrograms.h"
#include "support/StringUtils.h"

namespace qelvar::testing {
namespace fs = std::filesystem;
namespace {

// Line pLine (counted from 1) of the file, or its last line when it has fewer.
std::string ReadMode(const fs::path& pFile, std::size_t pLine = 1) {
  std::ifstream file(pFile);
  std::string mode, line;
  for (std::size_t number = 1; number <= pLine && std::getline(file, line); ++number) mode = line;
  return mode;
}

std::size_t CountLines(const fs::path& pFile) {
  std::ifstream file(pFile);
  std::size_t count = 0;
  for (std::string line; std::getline(file, line);) ++count;
  return count;
}

// "\n" in a mode's text stands for a line break.
std::string Unescape(std::string pText) {
  for (std::size_t at = pText.find("\\n"); at != std::string::npos; at = pText.find("\\n", at + 1)) pText.replace(at, 2, "\n");
  return pText;
}

std::atomic<bool> gInterrupted{false};
extern "C" void NoteInterrupt(int) { gInterrupted = true; }

// Runs without listening until it is ended, or interrupted when that ends it; bounded, so that a
// test that fails to end it leaves nothing behind for long.
int Stay(bool pEndAtInterrupt) {
  for (int step = 0; step < 600 * 20; ++step) {
    if (pEndAtInterrupt && gInterrupted) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

std::string OptionValue(const std::vector<std::string>& pArguments, const std::string& pShort, const std::string& pLong) {
  for (std::size_t i = 0; i < pArguments.size(); ++i) {
    if (pArguments[i] == pShort && i + 1 < pArguments.size()) return pArguments[i + 1];
    if (pArguments[i].rfind(pLong + "=", 0) == 0) return pArguments[i].substr(pLong.size() + 1);
  }
  return {};
}

bool HasRules(const std::string& pFolder) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(pFolder, error))
    if (entry.path().extension() == ".cf") return true;
  return false;
}

// A daemon whose every worker is busy: while pFlag exists and does not say "idle", burns
// processor time on a thread of its own, in short slices so that it stops soon after the file has
// gone. Ends with the process.
void BurnWhile(const fs::path& pFlag) {
  std::thread([pFlag] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    while (std::chrono::steady_clock::now() < end) {
      std::error_code error;
      if (!fs::exists(pFlag, error) || ReadMode(pFlag) == "idle") {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      const auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      volatile std::uint64_t work = 0;
      while (std::chrono::steady_clock::now() < slice) work = work + 1;
    }
  }).detach();
}

// Waits (bounded) until pFlag is gone: a busy daemon's answers wait for a free worker.
void WaitWhile(const fs::path& pFlag) {
  std::error_code error;
  for (int step = 0; step < 600 * 50 && fs::exists(pFlag, error); ++step)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Holds its port, answers nothing and outlives interrupts: every connection is reset at once.
int Deaf(int pPort, const fs::path& pReadyFile) {
  std::signal(SIGINT, SIG_IGN);
  platform::TTcpListener listener = platform::TTcpListener::ListenLoopback(pPort);
  WriteFile(pReadyFile, "deaf");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  while (std::chrono::steady_clock::now() < end) {
    try {
      listener.Accept(std::chrono::seconds(1)).Abort();
    } catch (const std::exception&) {
      // No client in that second.
    }
  }
  return 0;
}

// Answers PING and CHECK like the daemon; a request that starts with "HOLD" is never answered
// and its connection never closed, so it stays in CLOSE_WAIT on the daemon's side. With a busy
// flag (mode "busy"), answers wait while the flag exists.
int ServeForever(int pPort, const fs::path& pReadyFile, const fs::path& pBusyFlag = {}) {
  platform::TTcpListener listener = platform::TTcpListener::ListenLoopback(pPort);
  WriteFile(pReadyFile, "listening");
  std::vector<platform::TTcpConnection> held;
  for (;;) {
    platform::TTcpConnection connection;
    try {
      connection = listener.Accept(std::chrono::seconds(3600));
      const std::string request = connection.ReadUntilClosed(std::chrono::seconds(5), 1 << 20);
      if (!pBusyFlag.empty()) WaitWhile(pBusyFlag);
      if (request.rfind("HOLD", 0) == 0) {
        held.push_back(std::move(connection));
      } else if (request.rfind("PING", 0) == 0) {
        connection.SendAll("SPAMD/1.5 0 PONG\r\n", std::chrono::seconds(5));
      } else {
        connection.SendAll("SPAMD/1.1 0 EX_OK\r\nSpam: False ; 0.0 / 5.0\r\n\r\n", std::chrono::seconds(5));
      }
    } catch (const std::exception&) {
      // A client that went away: serve the next one.
    }
  }
}

int FakeDaemon(const std::vector<std::string>& pArguments, const fs::path& pFolder) {
  const fs::path ready = pFolder / (std::string(kFakeSpamdReadyPrefix) + std::to_string(platform::CurrentProcessId()));
  // Every start is counted, so that a test sees how many attempts were made.
  std::ofstream(pFolder / kFakeSpamdStartsFile, std::ios::app) << "start\n";
  const std::string mode = ReadMode(pFolder / kFakeSpamdModeFile, CountLines(pFolder / kFakeSpamdStartsFile));
  if (mode.rfind("exit ", 0) == 0) {
    const int code = std::atoi(mode.c_str() + 5);
    const auto text = mode.find(' ', 5);
    if (text != std::string::npos) (code == 0 ? std::cout : std::cerr) << Unescape(mode.substr(text + 1)) << "\n";
    return code;
  }
  if (mode.rfind("abort", 0) == 0) {
    if (mode.size() > 6) std::cerr << Unescape(mode.substr(6)) << std::endl;
    std::abort();
  }
  if (mode.rfind("stay", 0) == 0) {
    if (mode.size() > 5) std::cerr << Unescape(mode.substr(5)) << std::endl;
    return Stay(false);
  }
  if (mode == "interruptible" || mode == "stubborn") {
    std::signal(SIGINT, mode == "stubborn" ? SIG_IGN : NoteInterrupt);
    WriteFile(ready, mode);  // an interrupt from now on meets the mode's own handling
    return Stay(true);
  }
  if (mode == "record") {
    std::ofstream arguments(pFolder / kFakeSpamdArgumentsFile, std::ios::binary);
    for (const std::string& argument : pArguments) arguments << "[" << argument << "]\n";
    std::ofstream(pFolder / kFakeSpamdFolderFile, std::ios::binary) << fs::current_path().string();
    return 0;
  }
  if (mode == "usage") {
    std::cerr << "Unknown option: bogus\nUsage: spamd [options]\n";
    return 64;
  }
  if (mode == "crash") {
    std::cerr << "spamd: something broke on start\n";
    return 2;
  }
  if (mode == "norules" && !HasRules(OptionValue(pArguments, "-C", "--configpath"))) {
    std::cerr << "spamd: no rules were found! Do you need to run 'sa-update'?\n";
    return 1;
  }
  if (mode == "silent") {
    WriteFile(ready, "silent");
    std::this_thread::sleep_for(std::chrono::seconds(600));
    return 0;
  }
  const std::string port = OptionValue(pArguments, "-p", "--port");
  const int portNumber = port.empty() ? 783 : std::atoi(port.c_str());
  if (mode == "deaf") return Deaf(portNumber, ready);
  if (mode == "parent") {
    // A daemon with a child in its group that outlives it, as forked workers may.
    platform::TSpawnRequest request;
    request.program = "/bin/sleep";
    request.arguments = {"600"};
    // Not on the test's output: a test runner waits for that to close.
    request.captureOutput = true;
    request.captureError = true;
    platform::TSpawnedProcess child;
    if (platform::Spawn(request, child) == 0)
      WriteFile(pFolder / kFakeSpamdChildFile, std::to_string(child.handle.Pid()));
    return ServeForever(portNumber, ready);
  }
  if (mode == "busy") {
    const fs::path flag = pFolder / (std::string(kFakeSpamdBusyPrefix) + std::to_string(platform::CurrentProcessId()));
    BurnWhile(flag);
    return ServeForever(portNumber, ready, flag);
  }
  return ServeForever(portNumber, ready);
}

// The update tool: "exit N [text]" prints the text (on standard output for 0 and 1, else on
// standard error) and ends with N; "install" puts a rules file into --updatedir and ends
// with 0; "hang" never ends.
int FakeUpdateTool(const std::vector<std::string>& pArguments, const fs::path& pFolder) {
  const std::string mode = ReadMode(pFolder / kFakeUpdateModeFile);
  std::ofstream(pFolder / kFakeUpdateRunsFile, std::ios::app) << "run\n";
  if (mode == "hang") {
    std::this_thread::sleep_for(std::chrono::seconds(600));
    return 0;
  }
  if (mode.rfind("install", 0) == 0) {
    const std::string folder = OptionValue(pArguments, "", "--updatedir");
    fs::create_directories(folder);
    WriteFile(fs::path(folder) / "50_installed.cf",
              "body QELVAR_INSTALLED_RULE /qelvar-installed-marker/\nscore QELVAR_INSTALLED_RULE 0.5\n");
    std::cout << "installed rules into " << folder << " (100% fresh)\n";
    return 0;
  }
  if (mode.rfind("exit ", 0) == 0) {
    const int code = std::atoi(mode.c_str() + 5);
    const auto text = mode.find(' ', 5);
    const std::string message = text == std::string::npos ? std::string() : mode.substr(text + 1);
    (code <= 1 ? std::cout : std::cerr) << message << "\n";
    return code;
  }
  std::cerr << "fake sa-update: no mode\n";
  return 70;
}

}  // namespace
}  // namespace qelvar::testing

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  // The name it was started under: "spamd" or "spamd.exe", in the letter case of the copy.
  const fs::path self(argv[0]);
  const std::string name = qelvar::LowerCase(self.stem().string());
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  // "fakespamd" for tests that run beside the service's tests, which end every spamd there is.
  if (name == "spamd" || name == "fakespamd") return qelvar::testing::FakeDaemon(arguments, self.parent_path());
  if (name == "sa-update") return qelvar::testing::FakeUpdateTool(arguments, self.parent_path());
  std::cerr << "qelvar_standin: started as \"" << self.filename().string()
            << "\"; copy me as spamd, fakespamd or sa-update\n";
  return 70;
}
