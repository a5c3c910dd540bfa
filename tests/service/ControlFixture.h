#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/CapturingHandler.h"
#include "common/FakeClock.h"
#include "messages/MessageManager.h"
#include "service/ServiceTestSupport.h"

namespace qelvar::testing {

// One controller over a fake installation of its own, every message captured, and the
// program's clock replaced: the 2 s pause after a daemon start waits in real time only until
// the fake daemon is ready. The control is created after the folder (it takes its log path
// from it) and stopped at the end, so that no daemon or update tool outlives the test.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control = std::make_unique<TestControl>(clock);
    TMessageManager::Enregister(messages);
  }
  void TearDown() override {
    if (control) control->Stop();
    control.reset();
    // The controller's log handlers (the system log's among them, with this test's socket) stay
    // registered with the process-wide message manager: the next test starts without them.
    TMessageManager::Clear();
  }

  // The captured messages of one level, or of every level, each followed by "\n".
  std::string Messages(TMessageLevel pLevel) const {
    std::string text;
    for (const auto& entry : messages->Entries())
      if (entry.level == pLevel) text += entry.message + "\n";
    return text;
  }
  std::string All() const {
    std::string text;
    for (const auto& entry : messages->Entries()) text += entry.message + "\n";
    return text;
  }

  ServiceFolder folder;
  std::shared_ptr<CapturingHandler> messages = std::make_shared<CapturingHandler>(mlDebug);
  std::unique_ptr<TestControl> control;
  // Runs at each pause of the program's clock, after the daemon's start has been waited for:
  // for what a test wants to happen during a pause (a stop request, say).
  std::function<void(std::chrono::milliseconds)> onPause;
  FakeClock clock{[this](std::chrono::milliseconds pPause) {
    using namespace std::chrono_literals;
    if (pPause == 2000ms && control) folder.WaitForDaemonStart(*control);
    if (onPause) onPause(pPause);
    if (pPause >= 500ms) std::this_thread::sleep_for(2ms);  // lets real processes move on
  }};
};

// Writes a file, creating its folder first.
inline void WriteFileAndFolder(const std::filesystem::path& pFile, const std::string& pBytes) {
  std::filesystem::create_directories(pFile.parent_path());
  WriteFile(pFile, pBytes);
}

// How often pPart occurs in pText.
inline int CountOf(const std::string& pText, const std::string& pPart) {
  int count = 0;
  for (auto at = pText.find(pPart); at != std::string::npos; at = pText.find(pPart, at + pPart.size())) ++count;
  return count;
}

}  // namespace qelvar::testing
