#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/CapturingHandler.h"
#include "common/TempDir.h"
#include "messages/MessageManager.h"
#include "options/PathConfig.h"
#include "platform/Environment.h"
#include "platform/SystemLog.h"

namespace qelvar::testing {

// A test's own world for the settings code: the application-data folder inside a temporary
// folder, a fake executable "qelvar" there (so the program counts as the service), no command
// line switches, and every message captured.
class OptionsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QELVAR_COMMON_APPDATA", fTemp.File("lib").c_str(), 1);
    fSystemLog = std::make_unique<platform::TDatagramReceiver>(fTemp.File("syslog.sock"));
    setenv("QELVAR_SYSLOG_SOCKET", fSystemLog->Path().c_str(), 1);
    ResetAppDataPath();
    TSpamAssassinPathConfig::ResetShared();
    SetCreateMissingAppDataFolders(true);
    std::filesystem::create_directories(fTemp.Path() / "bin");
    std::filesystem::create_directories(AppData());
    SetInsideService(true);
    platform::SetCommandLineArguments(std::vector<std::string>{});
    TMessageManager::Clear();
    TMessageManager::Enregister(fMessages);
  }
  void TearDown() override {
    TMessageManager::Clear();
    platform::SetModuleOverride(std::nullopt);
    platform::SetCommandLineArguments(std::nullopt);
    ResetAppDataPath();
    TSpamAssassinPathConfig::ResetShared();
    unsetenv("QELVAR_COMMON_APPDATA");
    unsetenv("QELVAR_SYSLOG_SOCKET");
  }

  void SetInsideService(bool pInside) {
    platform::SetModuleOverride(platform::TModuleOverride{pInside, BinFolder() + "qelvar"});
  }
  std::string BinFolder() const { return (fTemp.Path() / "bin").string() + "/"; }
  std::string AppData() const { return fTemp.File("lib") + "/ZEL Software/Qelvar/"; }
  std::string ServiceConfig() const { return AppData() + "Service.config"; }

  // Every system-log entry received so far (each receive waits at most briefly).
  const std::vector<std::string>& SystemLog() {
    while (auto entry = fSystemLog->Receive(std::chrono::milliseconds(fSystemLogEntries.empty() ? 200 : 50)))
      fSystemLogEntries.push_back(*entry);
    return fSystemLogEntries;
  }
  bool SystemLogContains(const std::string& pText) {
    for (const auto& entry : SystemLog())
      if (entry.find(pText) != std::string::npos) return true;
    return false;
  }

  TempDir fTemp;
  std::unique_ptr<platform::TDatagramReceiver> fSystemLog;
  std::vector<std::string> fSystemLogEntries;
  std::shared_ptr<CapturingHandler> fMessages = std::make_shared<CapturingHandler>(mlDebug);
};

}  // namespace qelvar::testing
