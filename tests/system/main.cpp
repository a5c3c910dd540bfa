#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "Helper.h"
#include "platform/Process.h"
#include "platform/ThisProcess.h"
#include "system/Process.h"

namespace qelvar::testing {

std::string HelperPath() { return platform::ExecutablePath(); }

std::string HelperArguments(const std::string& mode) { return "--helper=" + mode; }

namespace {

int RunHelper(const std::string& mode, int argc, char** argv) {
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) std::cout << '[' << argv[i] << "]\n";
    return 0;
  }
  if (mode == "exit") return argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "sleep" || mode == "hang-output") {
    // Bounded, so that a test that fails to end it leaves nothing behind for long.
    std::this_thread::sleep_for(std::chrono::seconds(120));
    return 0;
  }
  if (mode == "flood") {
    std::size_t size = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
    std::string line(99, 'e');
    line += '\n';
    for (std::size_t written = 0; written < size; written += line.size()) std::cerr << line;
    std::cerr.flush();
    line.assign(99, 'o');
    line += '\n';
    for (std::size_t written = 0; written < size; written += line.size()) std::cout << line;
    return 0;
  }
  if (mode == "pwd") {
    std::cout << std::filesystem::current_path().string() << "\n";
    return 0;
  }
  if (mode == "stdin") {
    std::size_t count = 0;
    for (int c; (c = std::getchar()) != EOF;) ++count;
    std::cout << count << "\n";
    return 0;
  }
  if (mode == "fds") {
    std::error_code error;  // Linux only: Windows has no such list (its children inherit only what is named)
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error))
      std::cout << entry.path().filename().string() << "\n";
    return 0;
  }
  if (mode == "spin") {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
    }
    return 0;
  }
  if (mode == "spawn-sleeper" && argc > 2) {
    // A sleeping child that keeps this one's output open, its process ID in the named file
    // (written whole before the name appears), then sleeps itself.
    qelvar::TProcess sleeper(argv[0], "--helper=sleep");
    sleeper.Start();
    const std::string file = argv[2];
    std::ofstream(file + ".part") << sleeper.ProcessID() << "\n";
    std::filesystem::rename(file + ".part", file);
    std::this_thread::sleep_for(std::chrono::seconds(120));
    return 0;
  }
  if (mode == "session") {
    // Linux: the process group and session this helper runs in (fields 5 and 6 of its stat).
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string state, parent, group, session;
    fields >> state >> parent >> group >> session;
    std::cout << group << " " << session << "\n";
    return 0;
  }
  if (mode == "spawn-detached" && argc > 2) {
    // A sleeping child in a session of its own whose output leads nowhere, as a program that
    // makes itself a daemon (a key agent, say); its process ID in the named file (written whole
    // before the name appears). Then this helper ends, or with a third argument sleeps.
    platform::TSpawnRequest request;
    request.program = argv[0];
    request.arguments = {"--helper=sleep"};
    request.captureOutput = true;
    request.captureError = true;
    request.ownGroup = true;
    platform::TSpawnedProcess detached;
    if (platform::Spawn(request, detached) != 0) return 3;
    const std::string file = argv[2];
    std::ofstream(file + ".part") << detached.handle.Pid() << "\n";
    std::filesystem::rename(file + ".part", file);
    if (argc > 3) std::this_thread::sleep_for(std::chrono::seconds(120));
    return 0;
  }
  if (mode == "spawn-spinner") {
    qelvar::TProcess spinner(argv[0], "--helper=spin");
    spinner.Start();
    std::this_thread::sleep_for(std::chrono::seconds(20));
    return 0;
  }
  std::cerr << "unknown helper mode " << mode << "\n";
  return 2;
}

}  // namespace
}  // namespace qelvar::testing

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]).rfind("--helper=", 0) == 0)
    return qelvar::testing::RunHelper(std::string(argv[1]).substr(9), argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
