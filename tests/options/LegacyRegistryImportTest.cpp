/*
 * Tests how values left under the old registry keys are carried into the service options and then
 * removed. MemoryRegistry serves as the registry and FakeDaemonOptions records what the import
 * tells the daemon's options. Import creates fresh service options, runs
 * ImportLegacyRegistrySettings and keeps a snapshot of the fields the tests check. The cases cover
 * which values are taken over or deleted, which key wins, the 32-bit view, unconvertible and
 * non-text values, the daemon log path, the command-line backup and the run outside the service.
 */
#include <gtest/gtest.h>

#include "OptionsTestSupport.h"
#include "common/MemoryRegistry.h"
#include "options/LegacyRegistryImport.h"

namespace qelvar {
namespace {

using testing::MemoryRegistry;
using testing::OptionsFixture;
using testing::ReadFile;
using Root = platform::TRegistryRoot;
using View = platform::TRegistryView;

// The main key; its values win over those under the Wow6432Node key below.
const std::string cKey = "SOFTWARE\\ZEL Software\\qelvar";
const std::string cWowKey = "SOFTWARE\\Wow6432Node\\ZEL Software\\qelvar";

// The daemon's options as the import sees them, recording what it was told.
struct FakeDaemonOptions final : ILegacyDaemonOptions {
  void ParseCommandLine(std::string_view pCommandLine) override { parsed.emplace_back(pCommandLine); }
  std::string& SysLog() override { return sysLog; }
  bool WriteOptionsIfIntended() override {
    ++writes;
    return true;
  }
  std::vector<std::string> parsed;
  std::string sysLog;
  int writes = 0;
};

class LegacyImportTest : public OptionsFixture {
 protected:
  // Each call replaces fImported, so a test that imports twice checks only the latest result.
  void Import() {
    auto options = CreateServiceOptions();
    ImportLegacyRegistrySettings(*options, fDaemon);
    fImported = std::make_unique<Snapshot>(Snapshot{options->AutoUpdateRules, options->UseSeparateLogFiles,
                                                    options->ProxyURL, options->SpamdRestartIntervalInMinutes,
                                                    options->CustomCmdLine});
  }
  struct Snapshot {
    bool autoUpdateRules;
    bool useSeparateLogFiles;
    std::string proxyURL;
    std::int32_t restartInterval;
    std::string customCmdLine;
  };
  std::string Backup() const { return ReadFile(AppData() + "SpamdParameters.backup"); }

  MemoryRegistry fRegistry;
  FakeDaemonOptions fDaemon;
  std::unique_ptr<Snapshot> fImported;
};

// These cover values that are taken over and values that are only deleted. Once every value is
// gone, no legacy key is left.
TEST_F(LegacyImportTest, EveryValueIsTakenOverOrDeletedAndTheEmptyKeysGo) {
  const std::vector<std::pair<std::string, std::string>> values = {
      {"AutoUpdateRules", "False"}, {"AvoidRestartOnAllOverCPUUsage", "70"}, {"AvoidRestartOnSpamDCPUUsage", "3"},
      {"DeleteLogOnServiceStart", "0"}, {"NumberOfLogsKept", "4"}, {"ProxyURL", "http://proxy:3128"},
      {"SaUpdateIntervalInDays", "7"}, {"SaUpdateParameters", "--updatedir=\"/srv/rules\""},
      {"SpamdRestartIntervalInMinutes", "1"}, {"DebugMode", "TRUE"}, {"SpamdParameters", "-p 7830 -m 3"},
      {"AutoRestartService", "1"}, {"LastRulesUpdate", "x"}, {"ServicePath", "C:\\x"}, {"UserProfilePathReal", "y"},
      {"UserProfilePath", "y"}, {"AppVersion", "1"}, {"ClassName", "T"}, {"Tag", "0"}, {"Version", "2"}};
  for (const auto& [name, text] : values) fRegistry.Put(cKey, name, text);
  ASSERT_TRUE(TLegacyRegistryImport::LegacyKeysExist());

  auto options = CreateServiceOptions();
  ImportLegacyRegistrySettings(*options, fDaemon);

  EXPECT_FALSE(options->AutoUpdateRules);
  EXPECT_EQ(options->AvoidRestartOnAllOverCPUUsage, 70);
  EXPECT_EQ(options->AvoidRestartOnSpamDCPUUsage, 3);
  // DeleteLogOnServiceStart "0" is expected to leave UseSeparateLogFiles false.
  EXPECT_FALSE(options->UseSeparateLogFiles);
  EXPECT_EQ(options->NumberOfLogsKept, 4);
  EXPECT_EQ(options->ProxyURL, "http://proxy:3128");
  EXPECT_EQ(options->SaUpdateIntervalInDays, 7);
  EXPECT_EQ(options->StoredSaUpdateParameters(), "--updatedir=\"/srv/rules\"");
  EXPECT_EQ(options->SpamdRestartIntervalInMinutes, 1);  // imported as it stands; the next start repairs it
  EXPECT_TRUE(options->DebugMode);
  EXPECT_EQ(options->CustomCmdLine, "-p 7830 -m 3");
  // The old daemon parameters are passed to the daemon options exactly once and then saved through
  // WriteOptionsIfIntended.
  EXPECT_EQ(fDaemon.parsed, std::vector<std::string>{"-p 7830 -m 3"});
  EXPECT_EQ(fDaemon.writes, 1);
  // The backup starts with the UTF-8 byte order mark, followed by the command line.
  EXPECT_EQ(Backup(), "\xEF\xBB\xBF-p 7830 -m 3");
  // The service options are saved to Service.config with the imported values.
  EXPECT_NE(ReadFile(ServiceConfig()).find("<SpamdRestartIntervalInMinutes>1<"), std::string::npos);
  EXPECT_FALSE(TLegacyRegistryImport::LegacyKeysExist());
}

TEST_F(LegacyImportTest, TheFirstKeyWinsAndBothKeysLoseTheValue) {
  fRegistry.Put(cKey, "NumberOfLogsKept", "4");
  fRegistry.Put(cWowKey, "NumberOfLogsKept", "9");
  fRegistry.Put(cWowKey, "SaUpdateIntervalInDays", "6");  // only under the old 32-bit key
  Import();
  // A fresh instance reads Service.config, which proves the import was saved.
  auto options = CreateServiceOptions();
  EXPECT_EQ(options->NumberOfLogsKept, 4);
  // A value found only under the Wow6432Node key is still taken over.
  EXPECT_EQ(options->SaUpdateIntervalInDays, 6);
  EXPECT_FALSE(fRegistry.Get(cKey, "NumberOfLogsKept"));
  EXPECT_FALSE(fRegistry.Get(cWowKey, "NumberOfLogsKept"));
  EXPECT_FALSE(fRegistry.Get(cWowKey, "SaUpdateIntervalInDays"));
  EXPECT_FALSE(TLegacyRegistryImport::LegacyKeysExist());
}

TEST_F(LegacyImportTest, TheThirtyTwoBitViewReachesTheOldKeyOfA32BitInstallation) {
  // A 32-bit version wrote "SOFTWARE\ZEL Software\qelvar" in its own view.
  fRegistry.WriteString(Root::rrLocalMachine, View::rv32, cKey, "AutoUpdateRules", "false");
  ASSERT_TRUE(TLegacyRegistryImport::LegacyKeysExist());
  Import();
  EXPECT_FALSE(fImported->autoUpdateRules);
  EXPECT_FALSE(TLegacyRegistryImport::LegacyKeysExist());
}

TEST_F(LegacyImportTest, AnUnconvertibleValueIsReportedAtEveryStartAndKeepsItsKey) {
  // Holds a value that cannot be converted, an empty value and a valid one.
  fRegistry.Put(cKey, "AutoUpdateRules", "yes");
  fRegistry.Put(cKey, "ProxyURL", "");
  fRegistry.Put(cKey, "DeleteLogOnServiceStart", "False");
  for (int start = 1; start <= 2; ++start) {
    Import();
    EXPECT_TRUE(fImported->autoUpdateRules);
    int reports = 0;
    for (const auto& entry : fMessages->Entries())
      if (entry.level == mlError &&
          entry.message == "Error while importing registry setting \"AutoUpdateRules\": 'yes' is not a valid boolean value")
        ++reports;
    // Messages accumulate across both imports, so the count equals the number of imports: one
    // report for each start.
    EXPECT_EQ(reports, start);
  }
  EXPECT_FALSE(fImported->useSeparateLogFiles);
  EXPECT_EQ(fImported->proxyURL, "");
  // The unconvertible value keeps its registry entry, so the key still exists.
  EXPECT_EQ(fRegistry.Get(cKey, "AutoUpdateRules"), "yes");
  EXPECT_FALSE(fRegistry.Get(cKey, "ProxyURL"));  // empty: deleted, not taken over
  EXPECT_TRUE(TLegacyRegistryImport::LegacyKeysExist());
}

TEST_F(LegacyImportTest, TheOldDaemonLogNameMovesToTheLogFolder) {
  const std::string moved = (std::filesystem::path(AppData()) / "sa-logs" / "SpamD.log").string();
  // Only the bare old name, with or without quotes, moves into the sa-logs folder. An absolute
  // path, another letter case or an empty value stays unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"spamdLog.txt", moved}, {"\"spamdLog.txt\"", moved}, {"/var/log/spamdLog.txt", "/var/log/spamdLog.txt"},
      {"SpamdLog.txt", "SpamdLog.txt"}, {"", ""}};
  for (const auto& [before, after] : cases) {
    // A value is put under the key before each import, so that every import has a legacy key to
    // work on.
    fRegistry.Put(cKey, "Tag", "0");
    fDaemon.sysLog = before;
    Import();
    EXPECT_EQ(fDaemon.sysLog, after) << before;
  }
  EXPECT_TRUE(std::filesystem::is_directory(AppData() + "sa-logs"));
}

TEST_F(LegacyImportTest, EachImportedCommandLineIsAppendedToTheBackup) {
  fRegistry.Put(cKey, "SpamdParameters", "-m 5");
  Import();
  fRegistry.Put(cKey, "SpamdParameters", "--max-spare=2");
  Import();
  // The byte order mark is written once, and later command lines are appended directly, with no
  // separator.
  EXPECT_EQ(Backup(), "\xEF\xBB\xBF-m 5--max-spare=2");
  EXPECT_EQ(fDaemon.parsed, (std::vector<std::string>{"-m 5", "--max-spare=2"}));
}

TEST_F(LegacyImportTest, OutsideTheServiceNothingIsSaved) {
  SetInsideService(false);
  fRegistry.Put(cKey, "NumberOfLogsKept", "4");
  Import();
  // Outside the service the daemon options are never asked to write, and Service.config is not
  // created.
  EXPECT_EQ(fDaemon.writes, 0);
  EXPECT_FALSE(std::filesystem::exists(ServiceConfig()));
}

TEST_F(LegacyImportTest, AValueThatIsNotTextStopsTheImport) {
  fRegistry.Put(cKey, "NumberOfLogsKept", "4");
  // Writes a number rather than text, which makes the import throw.
  fRegistry.WriteNumber(Root::rrLocalMachine, View::rv64, cKey, "SaUpdateIntervalInDays");
  fRegistry.Put(cKey, "SpamdParameters", "-m 5");
  auto options = CreateServiceOptions();
  EXPECT_THROW(ImportLegacyRegistrySettings(*options, fDaemon), platform::ERegistryError);
  // NumberOfLogsKept is expected to hold 4 after the import throws. SpamdParameters is not parsed
  // and keeps its registry value.
  EXPECT_EQ(options->NumberOfLogsKept, 4);
  EXPECT_TRUE(fDaemon.parsed.empty());
  EXPECT_EQ(fRegistry.Get(cKey, "SpamdParameters"), "-m 5");
}

TEST_F(LegacyImportTest, LinuxHasNoOldKeys) {
  // The system's own registry, not the test's.
  platform::SetRegistry(nullptr);
  EXPECT_FALSE(TLegacyRegistryImport::LegacyKeysExist());
  EXPECT_EQ(TLegacyRegistryImport::ReadLegacyValue("AutoUpdateRules"), "");
  platform::SetRegistry(&fRegistry);
}

}  // namespace
}  // namespace qelvar
