// What the settings code tells the administrator: which file, which setting and value, which
// limit, and what was really done; to the handlers of the program and to the system log.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "OptionsTestSupport.h"
#include "support/Application.h"
#include "messages/EventLogMessageHandler.h"
#include "options/QelvarOptions.h"
#include "options/SettingsLog.h"
#include "options/XMLOptionsReaderWriter.h"

namespace qelvar {
namespace {

using testing::OptionsFixture;
using testing::ReadFile;
using testing::WriteFile;

class SettingsNoticesTest : public OptionsFixture {
 protected:
  // A settings file of the service's kind beside "Service.config" (the daemon's "SpamD.config"
  // goes through the same framework).
  std::string OtherConfig() const { return AppData() + "Other.config"; }
  TOptionsPtr<TQelvarOptions> OptionsOf(const std::string& pFile) {
    return TZelGlobalOptions::Create<TQelvarOptions>({sbdNever, true, pFile, 0, true});
  }
  // The captured notices of one level that contain pText.
  int Captured(TMessageLevel pLevel, const std::string& pText) const {
    int count = 0;
    for (const auto& entry : fMessages->Entries())
      count += entry.level == pLevel && entry.message.find(pText) != std::string::npos;
    return count;
  }
  // Keeps the application's title as the test found it.
  struct TTitle {
    std::string saved = TApplication::Title();
    ~TTitle() { TApplication::SetTitle(saved); }
  };
};

// Each problem is told, as a message of the program's handlers and (no system-log handler being
// registered here) straight in the system log, with the file, the setting, the value, the limit
// and what was done.
TEST_F(SettingsNoticesTest, EachProblemNamesFileSettingValueLimitAndWhatWasDone) {
  const std::string plainFile = fTemp.File("plain-file");
  WriteFile(plainFile, "not a folder");
  struct Case {
    std::string what;
    std::function<void()> action;
    TMessageLevel level;
    std::string notice;
  };
  const Case cases[] = {
      {"a value below its limit",
       [&] {
         WriteFile(ServiceConfig(), "<GlobalOptions><SpamdRestartIntervalInMinutes>2</SpamdRestartIntervalInMinutes></GlobalOptions>");
         CreateServiceOptions()->SetSaveOptionsBeforeDestroy(sbdNever);
       },
       mlWarning,
       fmt::format("The setting \"SpamdRestartIntervalInMinutes\" in \"{}\" is 2, below its lowest value 5; 5 is used "
                   "instead.",
                   ServiceConfig())},
      {"a value above its limit",
       [&] {
         WriteFile(ServiceConfig(), "<GlobalOptions><AvoidRestartOnAllOverCPUUsage>100</AvoidRestartOnAllOverCPUUsage></GlobalOptions>");
         CreateServiceOptions()->SetSaveOptionsBeforeDestroy(sbdNever);
       },
       mlWarning,
       fmt::format("The setting \"AvoidRestartOnAllOverCPUUsage\" in \"{}\" is 100, above its highest value 99; 99 is "
                   "used instead.",
                   ServiceConfig())},
      {"an emptied file",
       [&] {
         WriteFile(OtherConfig(), "");
         OptionsOf(OtherConfig())->WriteOptions();
       },
       mlWarning,
       fmt::format("The settings file \"{}\" was empty; it has been written with the settings in use.", OtherConfig())},
      {"a deleted file",
       [&] {
         std::filesystem::remove(OtherConfig());
         OptionsOf(OtherConfig())->WriteOptions();
       },
       mlInformation,
       fmt::format("The settings file \"{}\" did not exist; it has been written with the settings in use.", OtherConfig())},
      {"a failed save",
       [&] { OptionsOf(plainFile + "/SpamD.config")->WriteOptions(); },
       mlWarning,
       "The file has not been changed; the settings in use stay in force."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.action();
    EXPECT_EQ(Captured(c.level, c.notice), 1);
    EXPECT_TRUE(SystemLogContains(c.notice));
  }
}

// A file that could not be read is replaced by one with the values in use, which after a reload
// are those read before, not the defaults: the notice says so.
TEST_F(SettingsNoticesTest, AnUnreadableFileSetAsideIsReplacedByTheSettingsInUse) {
  WriteFile(OtherConfig(), "<GlobalOptions><ProxyURL>http://proxy.example:3128</ProxyURL></GlobalOptions>");
  auto options = OptionsOf(OtherConfig());
  WriteFile(OtherConfig(), "<GlobalOptions><ProxyURL>http://other.example:3128</ProxyURL>");  // cut short
  options->Reload();
  options->WriteOptions();
  EXPECT_NE(ReadFile(OtherConfig()).find("<ProxyURL>http://proxy.example:3128</ProxyURL>"), std::string::npos);
  EXPECT_EQ(Captured(mlWarning, fmt::format("The settings file \"{}\" could not be read (", OtherConfig())), 1);
  EXPECT_EQ(Captured(mlWarning, "and replaced by a file with the settings in use."), 1);
  EXPECT_EQ(Captured(mlWarning, "default"), 0);
}

// In the service, whose system-log handler is registered, a notice reaches the system log once,
// through that handler, under the service's title; without one it goes there directly, under the
// title once the program has one, else under the program's name.
TEST_F(SettingsNoticesTest, TheSystemLogGetsANoticeOnceUnderTheProgramsTitle) {
  if (platform::cWindows) GTEST_SKIP() << "the Windows event log cannot be read back here";
  TTitle title;
  WriteFile(ServiceConfig(), "<GlobalOptions><NumberOfLogsKept>0</NumberOfLogsKept></GlobalOptions>");
  const std::string notice = "The setting \"NumberOfLogsKept\"";
  const std::tuple<std::string, bool, std::string> cases[] = {
      {"Velmoor", true, " Velmoor["}, {"Velmoor", false, " Velmoor["}, {"", false, " " + TApplication::Name() + "["}};
  for (const auto& [programTitle, handler, identifier] : cases) {
    SCOPED_TRACE(programTitle + (handler ? " with a system-log handler" : ""));
    TApplication::SetTitle(programTitle);
    auto systemLog = std::make_shared<TEventLogMessageHandler>();
    systemLog->SetEventSourceName("");
    systemLog->SetMessageLevel(mlInformation);
    if (handler) TMessageManager::Enregister(systemLog);
    fSystemLogEntries.clear();
    CreateServiceOptions()->SetSaveOptionsBeforeDestroy(sbdNever);
    TMessageManager::Deregister(systemLog);
    int entries = 0;
    for (const std::string& entry : SystemLog())
      if (entry.find(notice) != std::string::npos) {
        ++entries;
        EXPECT_NE(entry.find(identifier), std::string::npos) << entry;
      }
    EXPECT_EQ(entries, 1);
  }
  EXPECT_EQ(Captured(mlWarning, notice), 3);
}

// Read at every supervision tick, a value that stays unreadable is told once, and told again
// when it breaks anew after having been right.
TEST_F(SettingsNoticesTest, AProblemThatLastsIsToldOncePerStretch) {
  const std::string bad = "<GlobalOptions><SaUpdateIntervalInDays>soon</SaUpdateIntervalInDays></GlobalOptions>";
  WriteFile(ServiceConfig(), bad);
  auto options = CreateServiceOptions();
  options->SetSaveOptionsBeforeDestroy(sbdNever);
  for (int tick = 0; tick < 3; ++tick) options->Reload();
  EXPECT_EQ(Captured(mlError, "Property name: SaUpdateIntervalInDays"), 1);
  WriteFile(ServiceConfig(), "<GlobalOptions><SaUpdateIntervalInDays>4</SaUpdateIntervalInDays></GlobalOptions>");
  options->Reload();
  WriteFile(ServiceConfig(), bad);
  options->Reload();
  options->Reload();
  EXPECT_EQ(Captured(mlError, "Property name: SaUpdateIntervalInDays"), 2);
  EXPECT_EQ(Captured(mlError, "'soon' is not a valid integer value"), 2);
  EXPECT_EQ(Captured(mlError, "The setting keeps the value it had."), 2);
}

// The value of a password setting appears in no notice.
TEST_F(SettingsNoticesTest, APasswordsValueIsNeverShown) {
  WriteFile(fTemp.File("Secret.config"), "<GlobalOptions><ProxyPassword>hunter2</ProxyPassword></GlobalOptions>");
  TXMLOptionsReaderWriter reader(fTemp.File("Secret.config"), "GlobalOptions", false, false, 0, true);
  std::int32_t number = 0;
  EXPECT_FALSE(reader.ReadInteger("ProxyPassword", number));
  const std::string repaired =
      SettingRepairNotice({"UserPassword", "hunter2", "hunter3", srrBelowLowest, "5"}, fTemp.File("Secret.config"));
  EXPECT_EQ(repaired.find("hunter"), std::string::npos) << repaired;
  EXPECT_EQ(Captured(mlError, "Property name: ProxyPassword"), 1);
  for (const auto& entry : fMessages->Entries()) EXPECT_EQ(entry.message.find("hunter2"), std::string::npos);
  for (const std::string& entry : SystemLog()) EXPECT_EQ(entry.find("hunter2"), std::string::npos);
  EXPECT_EQ(ShownSettingValue("ProxyURL", "http://proxy.example:3128"), "http://proxy.example:3128");
}

TEST(ShownProxy, HidesThePasswordOfTheUserPartAndNothingElse) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:secret@proxy.example:3128", "http://user:***@proxy.example:3128"},
      {"user:secret@proxy.example:3128", "user:***@proxy.example:3128"},
      {"http://user:se:cr@et@proxy.example:3128/", "http://user:***@proxy.example:3128/"},
      {"http://:secret@proxy.example", "http://:***@proxy.example"},
      {"http://user@proxy.example:3128", "http://user@proxy.example:3128"},
      {"http://proxy.example:3128", "http://proxy.example:3128"},
      {"proxy.example:3128", "proxy.example:3128"},
      {"", ""},
  };
  for (const auto& [proxy, shown] : cases) EXPECT_EQ(ShownProxy(proxy), shown) << proxy;
}

}  // namespace
}  // namespace qelvar
