#include <gtest/gtest.h>

#include <filesystem>

#include "OptionsTestSupport.h"
#include "options/PathConfig.h"
#include "platform/AtomicFile.h"
#include "platform/System.h"

namespace qelvar {
namespace {

using testing::OptionsFixture;
using testing::ReadFile;
using testing::WriteFile;

class PathConfigTest : public OptionsFixture {};

TEST_F(PathConfigTest, LinesThatDoNotFitAreSkipped) {
  struct Case {
    std::string line;
    std::string def, local, state;
  };
  const Case cases[] = {
      {"DEF_RULES_DIR=C:\\rules", "C:\\rules", "", ""},
      {"DEF_RULES_DIR=/var/lib/sa/rules", "/var/lib/sa/rules", "", ""},
      {"DEF_RULES_DIR=c:\\rules", "", "", ""},  // lower-case drive letter
      {"DEF_RULES_DIR=C:\\rules:old", "", "", ""},
      {"DEF_RULES_DIR=/a*b", "", "", ""},
      {"DEF_RULES_DIR=", "", "", ""},
      {" DEF_RULES_DIR=/x", "", "", ""},
      {"LOCAL_RULES_DIR=\\\\server\\share\\conf", "", "\\\\server\\share\\conf", ""},
      {"LOCAL_STATE_DIR=/state  ", "", "", "/state  "},
      {"X=C:\\DEF_RULES_DIR\\y", "C:\\DEF_RULES_DIR\\y", "", ""},
      {"LOCAL_STATE_DIR=C:\\LOCAL_RULES_DIR", "", "C:\\LOCAL_RULES_DIR", ""},
      {"FOO=C:\\x", "", "", ""},
      {"# DEF_RULES_DIR=/commented", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    WriteFile(fTemp.File("path.config"), c.line + "\r\n");
    TSpamAssassinPathConfig config;
    config.Load(fTemp.File("path.config"));
    EXPECT_EQ(config.DefRulesDir(), c.def);
    EXPECT_EQ(config.LocalRulesDir(), c.local);
    EXPECT_EQ(config.LocalStateDir(), c.state);
  }
}

TEST_F(PathConfigTest, LastLineWinsAndMissingNamesKeepTheirValues) {
  WriteFile(fTemp.File("path.config"), "DEF_RULES_DIR=/one\nDEF_RULES_DIR=/two\n");
  TSpamAssassinPathConfig config;
  config.SetLocalRulesDir("/kept");
  config.Load(fTemp.File("path.config"));
  EXPECT_EQ(config.DefRulesDir(), "/two");
  EXPECT_EQ(config.LocalRulesDir(), "/kept");
}

TEST_F(PathConfigTest, ByteOrderMarksSelectTheEncoding) {
  const std::string utf16le = std::string("\xFF\xFE", 2) + std::string("D\0E\0F\0_\0R\0U\0L\0E\0S\0_\0D\0I\0R\0=\0/\0\xE4\0\r\0\n\0", 36);
  const std::pair<std::string, std::string> cases[] = {
      {"\xEF\xBB\xBF" "DEF_RULES_DIR=/r\xC3\xA4\r\n", "/r\xC3\xA4"},
      {utf16le, "/\xC3\xA4"},
  };
  for (const auto& [bytes, expected] : cases) {
    WriteFile(fTemp.File("path.config"), bytes);
    TSpamAssassinPathConfig config;
    config.Load(fTemp.File("path.config"));
    EXPECT_EQ(config.DefRulesDir(), expected);
  }
}

TEST_F(PathConfigTest, PreparedFileReplacesTheOldOneWithThreeLines) {
  WriteFile(fTemp.File("path.config"), "old content");
  TSpamAssassinPathConfig config(fTemp.File("path.config"), "/a/sa-rules", "/a/sa-config", "/a/sa-rules");
  EXPECT_FALSE(std::filesystem::exists(fTemp.File("path.config")));  // deleted at once
  config.Save();
  EXPECT_EQ(ReadFile(fTemp.File("path.config")),
            "DEF_RULES_DIR=/a/sa-rules\r\nLOCAL_RULES_DIR=/a/sa-config\r\nLOCAL_STATE_DIR=/a/sa-rules\r\n");
  TSpamAssassinPathConfig reread;
  reread.Load(fTemp.File("path.config"));
  EXPECT_EQ(reread.LocalRulesDir(), "/a/sa-config");
}

TEST_F(PathConfigTest, LoadOfAMissingFileRaises) {
  TSpamAssassinPathConfig config;
  EXPECT_THROW(config.Load(fTemp.File("missing.config")), platform::EFileOperationError);
}

TEST_F(PathConfigTest, FoldersComeFromPathConfigBesideTheProgramOrFallBack) {
  EXPECT_EQ(TSpamAssassinPathConfig::GetSpamAssassinRulesDirPath(), AppData() + "sa-rules");
  EXPECT_EQ(TSpamAssassinPathConfig::GetSpamAssassinConfigDirPath(), AppData() + "sa-config");
  EXPECT_TRUE(fMessages->Contains("Failed to load SpamAssassinPathConfig from " + BinFolder() +
                                  "path.config. (using default directory) ERROR: "));

  // Without a DEF_RULES_DIR line the rules folder is empty, and each call tries the file again.
  WriteFile(BinFolder() + "path.config", "LOCAL_RULES_DIR=/etc/sa\r\n");
  EXPECT_EQ(TSpamAssassinPathConfig::GetSpamAssassinRulesDirPath(), "");
  EXPECT_EQ(TSpamAssassinPathConfig::GetSpamAssassinConfigDirPath(), "/etc/sa");

  WriteFile(BinFolder() + "path.config", "DEF_RULES_DIR=/srv/rules\r\n");
  EXPECT_EQ(TSpamAssassinPathConfig::GetSpamAssassinRulesDirPath(), "/srv/rules");
  // A folder once known stays in use for the rest of the run.
  WriteFile(BinFolder() + "path.config", "DEF_RULES_DIR=/srv/changed\r\nLOCAL_RULES_DIR=/etc/changed\r\n");
  EXPECT_EQ(TSpamAssassinPathConfig::GetSpamAssassinRulesDirPath(), "/srv/rules");
  EXPECT_EQ(TSpamAssassinPathConfig::GetSpamAssassinConfigDirPath(), "/etc/sa");
}

TEST_F(PathConfigTest, AppDataPathHonoursTheEnvironmentAndIsKept) {
  ResetAppDataPath();
  std::filesystem::remove_all(fTemp.File("lib"));
  EXPECT_EQ(GetAppDataPath(), AppData());
  EXPECT_TRUE(std::filesystem::is_directory(AppData()));
  platform::SetEnvironmentVariable("QELVAR_COMMON_APPDATA", fTemp.File("other"));
  EXPECT_EQ(GetAppDataPath(), AppData());  // worked out once per run

  ResetAppDataPath();
  platform::SetEnvironmentVariable("QELVAR_COMMON_APPDATA", std::nullopt);
  SetCreateMissingAppDataFolders(false);  // never create anything in the system's folder from a test
  EXPECT_EQ(GetAppDataPath(), platform::cWindows ? "C:\\ProgramData\\ZEL Software\\Qelvar\\" : "/var/lib/ZEL Software/Qelvar/");
  SetCreateMissingAppDataFolders(true);
}

}  // namespace
}  // namespace qelvar
