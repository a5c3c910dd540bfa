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
#include "options/QelvarOptions.h"
#include "platform/Environment.h"
#include "platform/SystemLog.h"
#include "platform/System.h"

namespace qelvar::testing {

// The path written with the system's delimiter ("/" stays "/" on Linux, becomes "\\" on Windows).
inline std::string Delimited(std::string pPath) {
  for (char& c : pPath)
    if (c == '/') c = platform::cPathDelimiter;
  return pPath;
}

// A test's own world for the settings code: the application-data folder inside a temporary
// folder, a fake executable "qelvar" there (so the program counts as the service), no command
// line switches, and every message captured.
class OptionsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetEnvironmentVariable("QELVAR_COMMON_APPDATA", fTemp.File("lib"));
    if (!platform::cWindows) {
      fSystemLog = std::make_unique<platform::TDatagramReceiver>(fTemp.File("syslog.sock"));
      platform::SetEnvironmentVariable("QELVAR_SYSLOG_SOCKET", fSystemLog->Path());
    }
    ResetAppDataPath();
    TSpamAssassinPathConfig::ResetShared();
    SetCreateMissingAppDataFolders(true);
    std::filesystem::create_directories(fTemp.Path() / "bin");
    std::filesystem::create_directories(AppData());
    SetInsideService(true);
    TMessageManager::Clear();
    TMessageManager::Enregister(fMessages);
  }
  void TearDown() override {
    TMessageManager::Clear();
    platform::SetModuleOverride(std::nullopt);
    ResetAppDataPath();
    TSpamAssassinPathConfig::ResetShared();
    platform::SetEnvironmentVariable("QELVAR_COMMON_APPDATA", std::nullopt);
    platform::SetEnvironmentVariable("QELVAR_SYSLOG_SOCKET", std::nullopt);
  }

  void SetInsideService(bool pInside) {
    platform::SetModuleOverride(
        platform::TModuleOverride{pInside, BinFolder() + std::string(kServiceExecutableName) + platform::cExecutableSuffix});
  }
  std::string BinFolder() const { return fTemp.File("bin") + platform::cPathDelimiter; }
  std::string AppData() const {
    return fTemp.File("lib") + Delimited(platform::cPathDelimiter + std::string("ZEL Software/Qelvar/"));
  }
  std::string ServiceConfig() const { return AppData() + "Service.config"; }

  // Every system-log entry received so far (each receive waits at most briefly).
  const std::vector<std::string>& SystemLog() {
    while (fSystemLog != nullptr) {
      auto entry = fSystemLog->Receive(std::chrono::milliseconds(fSystemLogEntries.empty() ? 200 : 50));
      if (!entry) break;
      fSystemLogEntries.push_back(*entry);
    }
    return fSystemLogEntries;
  }
  // Whether an entry holds the text. The Windows event log takes entries but cannot be read back
  // under Wine: there the answer is always yes, and the Linux run of the same logic reads them.
  bool SystemLogContains(const std::string& pText) {
    if (fSystemLog == nullptr) return true;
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
