// SpamAssassin's working folders as the service prepares them before the daemon's first start:
// the Bayes path in "local.cf", the Bayes backups, configuration files of the old layout, the
// profile folder, the user preferences and "path.config".

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <system_error>

#include "options/PathConfig.h"
#include "platform/FileSystem.h"
#include "platform/System.h"
#include "platform/SystemError.h"
#include "service/ControlFixture.h"

namespace qelvar {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ReadFile;
using testing::WriteFileAndFolder;

class WorkingEnvironment : public testing::ControlTest {
 protected:
  fs::path ConfigFolder() const { return folder.AppData() / "sa-config"; }
  fs::path LocalCf() const { return ConfigFolder() / "local.cf"; }
  fs::path BayesBackup() const { return folder.AppData() / "sa-bayes" / "backup"; }
  fs::path OldConfigFolder() const { return folder.SpamAssassin() / "etc" / "spamassassin"; }
};

// "{bayes}" stands for the line that points SpamAssassin at the service's Bayes database.
struct BayesPathCase {
  const char* name;
  std::string before;
  std::string after;
};

const BayesPathCase kBayesPathCases[] = {
    {"placeholder", "required_score 5\n#\tbayes_path <path>\nuse_razor2 0\n", "required_score 5\n{bayes}\nuse_razor2 0\n"},
    {"none", "required_score 5\n", "required_score 5\n{bayes}\n"},
    {"empty file", "", "{bayes}\n"},
    {"no final line break", "required_score 5", "required_score 5\n{bayes}\n"},
    {"placeholder with a blank", "# bayes_path <path>\n", "# bayes_path <path>\n"},
    {"set by the administrator", "bayes_path /srv/bayes/bayes\n", "bayes_path /srv/bayes/bayes\n"},
    {"CR LF", "a\r\n#\tbayes_path <path>\r\nb\r\n", "a\r\n{bayes}\r\nb\r\n"},
    {"byte-order mark", "\xEF\xBB\xBF#\tbayes_path <path>\r\n", "\xEF\xBB\xBF{bayes}\r\n"},
    {"byte-order mark, none", "\xEF\xBB\xBFrequired_score 5\n", "\xEF\xBB\xBFrequired_score 5\n{bayes}\n"},
};

TEST_F(WorkingEnvironment, TheBayesPathReplacesThePlaceholderOrIsAppendedOnceKeepingTheFilesForm) {
  const std::string bayes = "bayes_path " + (folder.AppData() / "sa-bayes" / "bayes").string();
  for (const BayesPathCase& c : kBayesPathCases) {
    SCOPED_TRACE(c.name);
    std::string after = c.after;
    if (const auto at = after.find("{bayes}"); at != std::string::npos) after.replace(at, 7, bayes);
    WriteFileAndFolder(LocalCf(), c.before);
    control->SetBayesPath();
    EXPECT_EQ(ReadFile(LocalCf()), after);
    control->SetBayesPath();  // the next start
    EXPECT_EQ(ReadFile(LocalCf()), after);
  }
  EXPECT_TRUE(fs::is_directory(folder.AppData() / "sa-bayes"));
}

TEST_F(WorkingEnvironment, AMissingLocalCfEndsTheStart) {
  fs::remove(LocalCf());
  EXPECT_FALSE(control->Start());
  EXPECT_THAT(Messages(mlError), HasSubstr("An error occurred during service startup."));
  EXPECT_EQ(folder.DaemonStarts(), 0);
}

TEST_F(WorkingEnvironment, OldBayesFilesAreMovedToTheBackupUnlessItHoldsThemAlready) {
  WriteFileAndFolder(folder.ProfileFolder() / "bayes_toks", "new toks");
  WriteFileAndFolder(folder.ProfileFolder() / "bayes_seen", "new seen");
  WriteFileAndFolder(BayesBackup() / "bayes_toks", "old toks");
  control->BackupBayesFiles();
  EXPECT_EQ(ReadFile(folder.ProfileFolder() / "bayes_toks"), "new toks");  // stays
  EXPECT_EQ(ReadFile(BayesBackup() / "bayes_toks"), "old toks");
  EXPECT_FALSE(fs::exists(folder.ProfileFolder() / "bayes_seen"));
  EXPECT_EQ(ReadFile(BayesBackup() / "bayes_seen"), "new seen");
}

TEST_F(WorkingEnvironment, TheStartMovesOldConfigurationFilesAndRemovesTheEmptiedFolder) {
  WriteFileAndFolder(OldConfigFolder() / "local.cf", "# migrated\n");
  WriteFileAndFolder(OldConfigFolder() / "v310.pre", "loadplugin Mail::SpamAssassin::Plugin::Check\n");
  ASSERT_TRUE(control->Start());
  EXPECT_THAT(ReadFile(LocalCf()), StartsWith("# migrated\nbayes_path "));  // replaced, then the Bayes path
  EXPECT_EQ(ReadFile(ConfigFolder() / "v310.pre"), "loadplugin Mail::SpamAssassin::Plugin::Check\n");
  EXPECT_EQ(ReadFile(ConfigFolder() / "backup" / "local.cf"), "# migrated\n");
  EXPECT_EQ(ReadFile(ConfigFolder() / "backup" / "v310.pre"), "loadplugin Mail::SpamAssassin::Plugin::Check\n");
  EXPECT_FALSE(fs::exists(folder.SpamAssassin() / "etc"));
}

TEST_F(WorkingEnvironment, AnOldConfigurationFolderWithFilesOfItsOwnIsKept) {
  WriteFileAndFolder(OldConfigFolder() / "local.cf", "# migrated\n");
  WriteFileAndFolder(folder.SpamAssassin() / "etc" / "README", "kept\n");
  ASSERT_TRUE(control->Start());
  EXPECT_EQ(ReadFile(folder.SpamAssassin() / "etc" / "README"), "kept\n");
  EXPECT_FALSE(fs::exists(OldConfigFolder() / "local.cf"));
}

TEST_F(WorkingEnvironment, AFileTheBackupHoldsAlreadyIsReportedAndTheOthersStillMigrate) {
  WriteFileAndFolder(OldConfigFolder() / "local.cf", "# migrated\n");
  WriteFileAndFolder(OldConfigFolder() / "v310.pre", "loadplugin X\n");
  WriteFileAndFolder(ConfigFolder() / "backup" / "local.cf", "# backed up before\n");
  // The system's own words for a file that is there already, as a move onto one gets them.
  const int refused = platform::MoveFileNoReplace((OldConfigFolder() / "v310.pre").string(), LocalCf().string());
  ASSERT_NE(refused, 0);
  const std::string exists = std::error_code(refused, platform::SystemErrorCategory()).message();
  control->MigrateConfigFiles(OldConfigFolder().string(), ConfigFolder().string());
  EXPECT_THAT(Messages(mlError), HasSubstr(exists + ". File: " + (OldConfigFolder() / "local.cf").string() +
                                           " Source: " + OldConfigFolder().string() + ", Target: " +
                                           ConfigFolder().string()));
  EXPECT_EQ(ReadFile(ConfigFolder() / "backup" / "local.cf"), "# backed up before\n");
  EXPECT_EQ(ReadFile(LocalCf()), "# migrated\n");  // the copy was made before the move failed
  EXPECT_EQ(ReadFile(ConfigFolder() / "backup" / "v310.pre"), "loadplugin X\n");
  EXPECT_FALSE(fs::exists(OldConfigFolder() / "v310.pre"));
}

// The stored profile folder, relative to the installation's root ("" for none), and what is
// found there.
struct ProfileCase {
  const char* name;
  const char* stored;
  enum { kNothing, kFolder, kFile } found;
  bool kept;  // the stored folder stays the profile folder
};

void PrintTo(const ProfileCase& pCase, std::ostream* pOut) { *pOut << pCase.name; }

class ProfileFolder : public WorkingEnvironment, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(ProfileFolder, IsTheStoredOneWhileItExistsElseTheHomeFoldersSpamAssassinFolder) {
  const ProfileCase& c = GetParam();
  const fs::path stored = *c.stored ? folder.Root() / c.stored : fs::path();
  if (c.found == ProfileCase::kFolder) fs::create_directories(stored);
  if (c.found == ProfileCase::kFile) WriteFileAndFolder(stored, "not a folder\n");
  fs::remove_all(folder.ProfileFolder());
  folder.WriteServiceConfig({{"UserProfilePath", stored.string()}});

  control->PrepareUserProfile();
  const fs::path expected = c.kept ? stored : folder.ProfileFolder();
  EXPECT_EQ(control->Options().UserProfilePath, expected.string());
  EXPECT_TRUE(fs::is_directory(expected));
  EXPECT_THAT(ReadFile(folder.AppData() / "Service.config"),
              HasSubstr("<UserProfilePath>" + expected.string() + "</UserProfilePath>"));
  EXPECT_THAT(All(), HasSubstr("UserProfilePath: " + expected.string()));
  if (c.found == ProfileCase::kFile) {
    EXPECT_EQ(ReadFile(stored), "not a folder\n");
  }
}

const ProfileCase kProfileCases[] = {
    {"Existing", "custom/.spamassassin", ProfileCase::kFolder, true},
    {"Gone", "gone/.spamassassin", ProfileCase::kNothing, false},
    {"None", "", ProfileCase::kNothing, false},
    {"AFile", "notes.txt", ProfileCase::kFile, false},
};
INSTANTIATE_TEST_SUITE_P(Stored, ProfileFolder, ::testing::ValuesIn(kProfileCases),
                         [](const auto& pInfo) { return std::string(pInfo.param.name); });

TEST_F(WorkingEnvironment, ProfileFilesMoveToTheNewFolderWhichKeepsItsOwnAndTheOldFolderGoes) {
  const fs::path old = folder.Root() / "old" / ".spamassassin";
  WriteFileAndFolder(old / "bayes_toks", "old toks");
  WriteFileAndFolder(old / "user_prefs", "old prefs");
  WriteFileAndFolder(folder.ProfileFolder() / "user_prefs", "new prefs");
  TQelvarControl::MoveProfileFiles(old.string(), folder.ProfileFolder().string());
  EXPECT_EQ(ReadFile(folder.ProfileFolder() / "bayes_toks"), "old toks");
  EXPECT_EQ(ReadFile(folder.ProfileFolder() / "user_prefs"), "new prefs");
  EXPECT_FALSE(fs::exists(old));
}

TEST_F(WorkingEnvironment, TheStartGivesTheDaemonTheUserPreferencesTemplate) {
  ASSERT_FALSE(fs::exists(folder.ProfileFolder() / "user_prefs"));
  ASSERT_TRUE(control->Start());
  EXPECT_EQ(ReadFile(folder.ProfileFolder() / "user_prefs"), "# user preferences\n");
  control->Stop();

  // Once there, it is the administrator's: later starts leave it as it is.
  WriteFileAndFolder(folder.ProfileFolder() / "user_prefs", "# changed since\n");
  ASSERT_TRUE(control->Start());
  EXPECT_EQ(ReadFile(folder.ProfileFolder() / "user_prefs"), "# changed since\n");
  EXPECT_EQ(Messages(mlError), "");
}

TEST_F(WorkingEnvironment, AMissingUserPreferencesTemplateIsReportedAndTheStartGoesOn) {
  const fs::path rulesTemplate = folder.AppData() / "sa-rules" / "user_prefs.template";
  fs::remove(rulesTemplate);
  ASSERT_TRUE(control->Start());
  EXPECT_THAT(Messages(mlError),
              HasSubstr("user_prefs import failed: File \"" + rulesTemplate.string() + "\" is missing.\n"));
  EXPECT_FALSE(fs::exists(folder.ProfileFolder() / "user_prefs"));
  EXPECT_TRUE(folder.DaemonAnswers());
}

TEST_F(WorkingEnvironment, PathConfigIsWrittenWhenMissingAndAnExistingOneIsLeftAlone) {
  const fs::path file = folder.SpamAssassin() / "path.config";
  control->EnsurePathConfig();
  TSpamAssassinPathConfig written;
  written.Load(file.string());
  EXPECT_EQ(written.DefRulesDir(), (folder.AppData() / "sa-rules").string());
  EXPECT_EQ(written.LocalStateDir(), (folder.AppData() / "sa-rules").string());
  EXPECT_EQ(written.LocalRulesDir(), (folder.AppData() / "sa-config").string());

  WriteFileAndFolder(file, "DEF_RULES_DIR=/srv/rules\r\n");
  control->EnsurePathConfig();
  EXPECT_EQ(ReadFile(file), "DEF_RULES_DIR=/srv/rules\r\n");
}

}  // namespace
}  // namespace qelvar
