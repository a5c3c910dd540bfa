#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "OptionsTestSupport.h"
#include "options/QelvarOptions.h"
#include "options/XMLOptionsReaderWriter.h"

namespace qelvar {
namespace {

using testing::OptionsFixture;
using testing::ReadFile;
using testing::WriteFile;

// The first bytes of executables of several machine types: enough for the machine-type test.
std::string ElfHeader(std::uint16_t pMachine, bool p64 = true) {
  std::string header(64, '\0');
  header.replace(0, 4, "\x7F" "ELF");
  header[4] = p64 ? 2 : 1;  // class
  header[5] = 1;            // little endian
  header[6] = 1;
  header[16] = 2;  // executable
  header[18] = static_cast<char>(pMachine & 0xFF);
  header[19] = static_cast<char>(pMachine >> 8);
  return header;
}

std::string PeImage(std::uint16_t pMachine) {
  std::string image(0x100, '\0');
  image.replace(0, 2, "MZ");
  image[0x3C] = static_cast<char>(0x80);
  image.replace(0x80, 4, std::string("PE\0\0", 4));
  image[0x84] = static_cast<char>(pMachine & 0xFF);
  image[0x85] = static_cast<char>(pMachine >> 8);
  return image;
}

class QelvarOptionsTest : public OptionsFixture {
 protected:
  void PutSpamd(const std::string& pContent) { WriteFile(BinFolder() + kSpamdFile, pContent); }
  // The daemon's file name here ("spamd", "spamd.exe").
  static inline const std::string kSpamdFile = std::string(kSpamdExecutableName) + std::string(kExecutableSuffix);
  pugi::xml_document ParseServiceConfig() {
    pugi::xml_document document;
    EXPECT_TRUE(document.load_file(ServiceConfig().c_str())) << ReadFile(ServiceConfig());
    return document;
  }
  std::string DefaultUpdateParameters() const {
    return "--verbose --channelfile=UpdateChannels.txt --updatedir=\"" + AppData() + "sa-rules\"";
  }
};

TEST_F(QelvarOptionsTest, FirstStartWritesTheServiceConfigOfTheWorkedExample) {
  PutSpamd(ElfHeader(3, false));  // a 32-bit daemon
  {
    auto options = CreateServiceOptions();
    EXPECT_TRUE(options->WriteOptionsIfIntended());
  }
  const std::string text = ReadFile(ServiceConfig());
  EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")) << text;
  auto document = ParseServiceConfig();
  auto root = document.document_element();
  EXPECT_STREQ(root.name(), "GlobalOptions");
  std::vector<std::pair<std::string, std::string>> attributes;
  for (auto attribute : root.attributes()) attributes.emplace_back(attribute.name(), attribute.value());
  const TVersion program = ProgramFileVersion();
  const std::string appVersion =
      xmlvalue::FromFloat(std::stod(fmt::format("{}.{}{}", program.fMajor, program.fMinor, program.fRevision)));
  EXPECT_EQ(attributes, (std::vector<std::pair<std::string, std::string>>{
                            {"Version", "2"}, {"AppVersion", appVersion}, {"Type", "TQelvarOptions"}}));

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"IgnorePingCheckResult", "False"},
      {"UserProfilePath", ""},
      {"IsSpamdx64", "False"},
      {"LastSpamdStart", "0"},
      {"LastDaemonLogRotation", "0"},
      {"DebugMode", "False"},
      {"UseSeparateLogFiles", "True"},
      {"AvoidRestartOnSpamDCPUUsage", "1"},
      {"AvoidRestartOnAllOverCPUUsage", "80"},
      {"SaUpdateIntervalInDays", "3"},
      {"SaUpdateParameters", DefaultUpdateParameters()},
      {"SpamdRestartIntervalInMinutes", "60"},
      {"AutoUpdateRules", "True"},
      {"ProxyURL", ""},
      {"NumberOfLogsKept", "10"},
      {"SpamAssassinPath", BinFolder()},
      {"UseCustomCmdLine", "False"},
      {"CustomCmdLine", ""},
      {"MaxLogFileSize", "50"},
      {"HangDetectionWindowInSeconds", "60"},
      {"BayesRedisServer", ""},
      {"BayesRedisDatabase", "0"},
      {"BayesRedisPassword", ""},
      {"WebListenAddress", "127.0.0.1:9783"},
      {"WebAllowedIPs", "127.0.0.1,::1"},
      {"Tag", "0"},
  };
  std::vector<std::pair<std::string, std::string>> actual;
  for (auto child : root.children()) {
    EXPECT_EQ(child.type(), pugi::node_element);
    actual.emplace_back(child.name(), child.child_value());
  }
  EXPECT_EQ(actual, expected);
}

TEST_F(QelvarOptionsTest, HandEditsAreReadAndSavedBack) {
  { auto options = CreateServiceOptions(); }
  std::string text = ReadFile(ServiceConfig());
  const auto replace = [&](const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  replace("<AutoUpdateRules>True</AutoUpdateRules>", "<!-- off for now -->\n  <autoupdaterules>false</autoupdaterules>");
  replace("<ProxyURL />", "<ProxyURL>http://proxy:3128</ProxyURL>");
  WriteFile(ServiceConfig(), text);

  auto options = CreateServiceOptions();
  EXPECT_FALSE(options->AutoUpdateRules);
  EXPECT_EQ(options->ProxyURL, "http://proxy:3128");
  options->LastSpamdStart = TDateTime(46000.5);
  options->WriteOptions();
  const std::string saved = ReadFile(ServiceConfig());
  EXPECT_NE(saved.find("<!-- off for now -->\n  <autoupdaterules>False</autoupdaterules>"), std::string::npos) << saved;
  EXPECT_NE(saved.find("<LastSpamdStart>46000.5</LastSpamdStart>"), std::string::npos);
}

TEST_F(QelvarOptionsTest, StartRepairClampsButReloadTakesValuesAsTheyStand) {
  const std::vector<std::tuple<std::string, std::string, std::int32_t TQelvarOptions::*, std::int32_t>> cases = {
      {"AvoidRestartOnSpamDCPUUsage", "0", &TQelvarOptions::AvoidRestartOnSpamDCPUUsage, 1},
      {"AvoidRestartOnSpamDCPUUsage", "100", &TQelvarOptions::AvoidRestartOnSpamDCPUUsage, 99},
      {"AvoidRestartOnAllOverCPUUsage", "0", &TQelvarOptions::AvoidRestartOnAllOverCPUUsage, 1},
      {"AvoidRestartOnAllOverCPUUsage", "100", &TQelvarOptions::AvoidRestartOnAllOverCPUUsage, 99},
      {"SaUpdateIntervalInDays", "0", &TQelvarOptions::SaUpdateIntervalInDays, 1},
      {"SpamdRestartIntervalInMinutes", "2", &TQelvarOptions::SpamdRestartIntervalInMinutes, 5},
      {"NumberOfLogsKept", "0", &TQelvarOptions::NumberOfLogsKept, 1},
      {"MaxLogFileSize", "9", &TQelvarOptions::MaxLogFileSize, 10},
      {"MaxLogFileSize", "10", &TQelvarOptions::MaxLogFileSize, 10},
      {"HangDetectionWindowInSeconds", "5", &TQelvarOptions::HangDetectionWindowInSeconds, 15},
      {"HangDetectionWindowInSeconds", "7200", &TQelvarOptions::HangDetectionWindowInSeconds, 3600},
  };
  for (const auto& [element, text, field, repaired] : cases) {
    SCOPED_TRACE(element + "=" + text);
    const std::string file = fmt::format("<GlobalOptions><{0}>{1}</{0}></GlobalOptions>", element, text);
    WriteFile(ServiceConfig(), file);
    auto options = CreateServiceOptions();
    EXPECT_EQ((*options).*field, repaired);
    WriteFile(ServiceConfig(), file);
    options->Reload();
    EXPECT_EQ((*options).*field, std::stoi(text));
    options->SetSaveOptionsBeforeDestroy(sbdNever);
  }
}

TEST_F(QelvarOptionsTest, WebListenerSettingsThatCannotBeUsedAreReplacedByTheDefaultAndTold) {
  struct TCase {
    std::string element;
    std::string text;
    std::string used;
  };
  const TCase cases[] = {
      {"WebListenAddress", "", ""},  // off
      {"WebListenAddress", "0.0.0.0:8080", "0.0.0.0:8080"},
      {"WebListenAddress", "[::1]:9783", "[::1]:9783"},
      {"WebListenAddress", "::1", "::1"},
      {"WebListenAddress", "localhost:9783", "127.0.0.1:9783"},  // a name is never resolved
      {"WebListenAddress", "127.0.0.1:99999", "127.0.0.1:9783"},
      {"WebListenAddress", "127.0.0.1 --evil", "127.0.0.1:9783"},
      {"WebAllowedIPs", "10.0.0.0/8, 2001:db8::/32", "10.0.0.0/8, 2001:db8::/32"},
      {"WebAllowedIPs", "", "127.0.0.1,::1"},
      {"WebAllowedIPs", "10.0.0.0/33", "127.0.0.1,::1"},
      {"WebAllowedIPs", "127.0.0.1,,::1", "127.0.0.1,::1"},
      {"WebAllowedIPs", "*", "127.0.0.1,::1"},
  };
  for (const auto& [element, text, used] : cases) {
    SCOPED_TRACE(element + "=" + text);
    TMessageManager::Clear();
    fMessages = std::make_shared<testing::CapturingHandler>(mlDebug);
    TMessageManager::Enregister(fMessages);
    WriteFile(ServiceConfig(), fmt::format("<GlobalOptions><{0}>{1}</{0}></GlobalOptions>", element, text));
    auto options = CreateServiceOptions();
    options->SetSaveOptionsBeforeDestroy(sbdNever);
    EXPECT_EQ(element == "WebListenAddress" ? options->WebListenAddress : options->WebAllowedIPs, used);
    EXPECT_EQ(fMessages->Contains("\"" + element + "\""), used != text);
  }
}

TEST_F(QelvarOptionsTest, OtherProgramsNeitherRepairNorSave) {
  SetInsideService(false);
  WriteFile(ServiceConfig(), "<GlobalOptions><SpamdRestartIntervalInMinutes>2</SpamdRestartIntervalInMinutes></GlobalOptions>");
  {
    auto options = CreateServiceOptions();
    EXPECT_EQ(options->SpamdRestartIntervalInMinutes, 2);
    EXPECT_EQ(options->GetServicePath(), "");
    EXPECT_EQ(options->GetSpamAssassinPath(), "");
    EXPECT_EQ(options->GetAppDataPath(), AppData());
  }
  EXPECT_EQ(ReadFile(ServiceConfig()),
            "<GlobalOptions><SpamdRestartIntervalInMinutes>2</SpamdRestartIntervalInMinutes></GlobalOptions>");
}

TEST_F(QelvarOptionsTest, UpdateParametersWithoutAQuotedFolderAreReplacedWholesale) {
  const std::pair<std::string, bool> cases[] = {
      {"--nogpg", false},
      {"--updatedir=/srv/rules", false},
      {"--updatedir=\"\"", false},
      {"--updatedir=\"   \"", false},
      {"--nogpg --UPDATEDIR=\"/srv/rules\"", true},
      {"--updatedir=\"/srv/my rules\" --verbose", true},
  };
  for (const auto& [parameters, kept] : cases) {
    SCOPED_TRACE(parameters);
    auto options = CreateServiceOptions();
    options->SetSaveOptionsBeforeDestroy(sbdNever);
    options->SetSaUpdateParameters(parameters);
    EXPECT_EQ(options->GetSaUpdateParameters(), kept ? parameters : DefaultUpdateParameters());
    EXPECT_EQ(options->StoredSaUpdateParameters(), kept ? parameters : DefaultUpdateParameters());
  }
}

TEST_F(QelvarOptionsTest, SpamAssassinPathFallsBackToTheServiceFolder) {
  std::filesystem::create_directories(fTemp.Path() / "sa");
  WriteFile(fTemp.File("sa/" + kSpamdFile), ElfHeader(62));
  auto options = CreateServiceOptions();
  options->SetSaveOptionsBeforeDestroy(sbdNever);
  options->SetSpamAssassinPath(fTemp.File("sa") + platform::cPathDelimiter);
  EXPECT_EQ(options->GetSpamAssassinPath(), fTemp.File("sa") + platform::cPathDelimiter);
  EXPECT_TRUE(options->GetIsSpamdx64());
  std::filesystem::remove(fTemp.File("sa/" + kSpamdFile));
  EXPECT_EQ(options->GetSpamAssassinPath(), BinFolder());
  EXPECT_FALSE(options->GetIsSpamdx64());  // no daemon in the service folder either
}

TEST_F(QelvarOptionsTest, IsSpamdx64IsAlwaysTheTestsResultAndInMemoryValuesNeverReachTheFile) {
  PutSpamd(ElfHeader(62));
  WriteFile(ServiceConfig(), "<GlobalOptions><IsSpamdx64>False</IsSpamdx64></GlobalOptions>");
  {
    auto options = CreateServiceOptions();
    options->RunAsUser = "mailuser";
    options->UserPassword = "s3cret-pass";
  }
  const std::string saved = ReadFile(ServiceConfig());
  EXPECT_NE(saved.find("<IsSpamdx64>True</IsSpamdx64>"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("mailuser"), std::string::npos);
  EXPECT_EQ(saved.find("s3cret-pass"), std::string::npos);
  EXPECT_EQ(saved.find("RunAsUser"), std::string::npos);
  EXPECT_EQ(saved.find("UserPassword"), std::string::npos);
}

TEST_F(QelvarOptionsTest, MachineTypeOfExecutables) {
  const std::string x64 = fTemp.File("x64");
  WriteFile(x64, ElfHeader(62));
  struct Case {
    const char* name;
    std::string content;
    bool x64;
    bool message;
  };
  const Case cases[] = {
      {"elf x86-64", ElfHeader(62), true, false},
      {"elf i386", ElfHeader(3, false), false, false},
      {"elf aarch64", ElfHeader(183), false, true},
      {"pe x64", PeImage(0x8664), true, false},
      {"pe x86", PeImage(0x014C), false, false},
      {"pe arm64", PeImage(0xAA64), false, true},
      {"pe cut short", PeImage(0x8664).substr(0, 0x82), false, true},
      {"script on x64", "#!" + x64 + " -T -w\nprint 1;\n", true, false},
      {"script with blank", "#! " + x64 + "\n", true, false},
      {"script on missing", "#!/nonexistent/perl\n", false, true},
      {"script on itself", "#!" + fTemp.File("probe") + "\n", false, true},
      {"relative interpreter", "#!perl\n", false, true},
      {"empty", "", false, true},
      {"text", "hello", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(fTemp.File("probe"), c.content);
    fMessages = std::make_shared<testing::CapturingHandler>(mlDebug);
    TMessageManager::Clear();
    TMessageManager::Enregister(fMessages);
    EXPECT_EQ(IsX64Executable(fTemp.File("probe")), c.x64);
    EXPECT_EQ(fMessages->Contains(fmt::format("Unable to determine if \"{}\" is a x64 file.", fTemp.File("probe"))),
              c.message);
  }
}

TEST_F(QelvarOptionsTest, RealSpamdIsAsWideAsItsPerl) {
  if (!std::filesystem::exists("/usr/sbin/spamd")) GTEST_SKIP() << "spamd is not installed";
  EXPECT_EQ(IsX64Executable("/usr/sbin/spamd"), IsX64Executable("/usr/bin/perl"));
  EXPECT_FALSE(fMessages->Contains("Unable to determine"));
}

}  // namespace
}  // namespace qelvar
