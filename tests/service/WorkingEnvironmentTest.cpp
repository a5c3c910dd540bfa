// SpamAssassin's working folders as the service prepares them before the daemon's first start:
// the Bayes path in "local.cf", the Bayes backups, configuration files of the old layout, the
// profile folder, the user preferences and "path.config".

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <system_error>
#include <vector>

#include "options/PathConfig.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/SystemLog.h"
#include "platform/System.h"
#include "platform/SystemError.h"
#include "platform/ThisProcess.h"
#include "service/ControlFixture.h"
#include "service/WorkingEnvironment.h"

namespace qelvar {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::ReadFile;
using testing::WriteFileAndFolder;
using namespace std::chrono_literals;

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

// The account the daemon's workers run under when the service has root's rights.
constexpr const char* kWorkers = "debian-spamd";

bool CanGiveFilesAway() { return !platform::cWindows && platform::RunningAsSuperuser() && platform::AccountExists(kWorkers); }

std::string OwnerAndMode(const fs::path& pPath) {
  const auto ownership = platform::FileOwnership(pPath.string());
  if (!ownership) return "missing";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(ownership->mode));
  return ownership->owner + ":" + ownership->group + " " + mode;
}

TEST(DaemonWorkerAccount, IsTheDaemonsOwnAccountWithRootsRightsElseNobodyAndWithoutThemNone) {
  if (platform::cWindows) GTEST_SKIP() << "the daemon's workers keep its account on Windows";
  if (!platform::AccountExists(kWorkers)) GTEST_SKIP() << "SpamAssassin's package has not made its account";
  const struct {
    bool superuser;
    std::string preferred;
    std::string expected;
  } cases[] = {{false, kWorkers, ""}, {true, kWorkers, kWorkers}, {true, "qelvar-no-such-account", "nobody"}};
  for (const auto& c : cases)
    EXPECT_EQ(ChooseDaemonWorkerAccount(c.superuser, c.preferred), c.expected) << c.preferred;
}

TEST_F(WorkingEnvironment, TheBayesFolderAndWhatOtherAccountsLeftInItBelongToTheWorkersAlone) {
  if (!CanGiveFilesAway()) GTEST_SKIP() << "needs root and the account " << kWorkers;
  const fs::path bayes = folder.AppData() / "sa-bayes";
  const fs::path outside = folder.Root() / "outside.txt";
  WriteFileAndFolder(outside, "not the daemon's");
  // What an older version left: the folder and a database of "nobody", a file root wrote, the
  // service's backups.
  WriteFileAndFolder(bayes / "bayes_toks", "toks");
  WriteFileAndFolder(bayes / "bayes_seen", "seen");
  ASSERT_EQ(platform::GiveFolderToAccount(bayes.string(), "nobody"), 0);
  fs::permissions(bayes, fs::perms::group_read | fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(bayes / "bayes_seen", fs::perms::others_read, fs::perm_options::add);
  WriteFileAndFolder(bayes / "bayes_journal", "journal");
  WriteFileAndFolder(BayesBackup() / "bayes_toks", "backup");
  fs::create_symlink(outside, bayes / "bayes.mutex");
  ASSERT_EQ(OwnerAndMode(bayes / "bayes_toks"), "nobody:nogroup 0600");

  control->SetBayesPath();

  const std::string workers = std::string(kWorkers) + ":" + kWorkers;
  const struct {
    fs::path path;
    std::string expected;
  } cases[] = {
      {bayes, workers + " 0700"},
      {bayes / "bayes_toks", workers + " 0600"},
      {bayes / "bayes_seen", workers + " 0600"},
      {bayes / "bayes_journal", workers + " 0600"},
      {BayesBackup(), "root:root 0755"},  // the service's backups stay its own
      {bayes / "bayes.mutex", "root:root 0777"},  // a link is neither changed
      {outside, "root:root 0644"},                // nor followed
  };
  for (const auto& c : cases) EXPECT_EQ(OwnerAndMode(c.path), c.expected) << c.path;
  EXPECT_THAT(Messages(mlWarning), Not(HasSubstr("could not")));
}

TEST_F(WorkingEnvironment, LocalCfIsReadableByTheWorkersAndNobodyElseAndStaysSoWhenRewritten) {
  if (!CanGiveFilesAway()) GTEST_SKIP() << "needs root and the account " << kWorkers;
  const std::string expected = std::string("root:") + kWorkers + " 0640";
  WriteFileAndFolder(LocalCf(), "required_score 5\n");
  control->SetBayesPath();  // appends the Bayes path
  EXPECT_EQ(OwnerAndMode(LocalCf()), expected);
  EXPECT_THAT(ReadFile(LocalCf()), HasSubstr("bayes_path "));
  fs::permissions(LocalCf(), fs::perms::others_read, fs::perm_options::add);
  control->SetBayesPath();  // unchanged text: the rights are put right all the same
  EXPECT_EQ(OwnerAndMode(LocalCf()), expected);

  // A link in its place is not followed: its target keeps its rights, and the administrator
  // hears of it.
  const fs::path target = folder.Root() / "elsewhere.cf";
  WriteFileAndFolder(target, "x");
  fs::remove(LocalCf());
  fs::create_symlink(target, LocalCf());
  ShareWithDaemonWorkers(LocalCf().string());
  EXPECT_EQ(OwnerAndMode(target), "root:root 0644");
  EXPECT_THAT(Messages(mlWarning), HasSubstr("could not be limited to its owner and the daemon's workers"));
}

TEST_F(WorkingEnvironment, TheDaemonIsToldTheWorkersAccount) {
  if (!CanGiveFilesAway()) GTEST_SKIP() << "needs root and the account " << kWorkers;
  EXPECT_THAT(control->GetSpamd().Options().ToArguments(), ::testing::Contains(std::string("--username=") + kWorkers));
}

// A "local.cf" that cannot be written (here its folder does not allow it) while it lacks the
// service's Bayes path: the daemon starts, the error says where it learns meanwhile, and the
// first daemon start that can write the file does, and says so. Told once until then.
TEST_F(WorkingEnvironment, AnUnwritableLocalCfSaysWhereTheDaemonLearnsAndIsWrittenAtTheNextStartThatCan) {
  WriteFileAndFolder(LocalCf(), "required_score 5\n");
  const std::string store = (folder.AppData() / "sa-bayes" / "bayes").string();
  std::optional<testing::TImmutable> locked(std::in_place, ConfigFolder().string());
  if (!locked->Active()) GTEST_SKIP() << "chattr +i is not available here";
  ASSERT_TRUE(control->Start());
  EXPECT_TRUE(folder.DaemonAnswers());
  EXPECT_THAT(Messages(mlError), HasSubstr("\"" + LocalCf().string() + "\" could not be written: "));
  EXPECT_THAT(Messages(mlError), HasSubstr("Until it can be, the SpamAssassin daemon learns into the default Bayes store"));
  EXPECT_THAT(Messages(mlError), HasSubstr("instead of \"" + store + "\"; the service writes the file at the next daemon "
                                           "start that can."));
  control->RestartSpamd();
  EXPECT_EQ(testing::CountOf(Messages(mlError), "could not be written"), 1);

  locked.reset();
  control->RestartSpamd();
  EXPECT_EQ(ReadFile(LocalCf()), "required_score 5\nbayes_path " + store + "\n");
  EXPECT_THAT(Messages(mlInformation),
              HasSubstr("\"local.cf\" has been written: the SpamAssassin daemon learns into \"" + store + "\" from now on."));
  EXPECT_EQ(testing::CountOf(Messages(mlError), "could not be written"), 1);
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

// Files in subfolders of the old configuration folder (sa-update's keyring, say) reach the same
// places below the configuration folder and its backup, and the old folder goes.
TEST_F(WorkingEnvironment, OldConfigurationFilesInSubfoldersMoveToo) {
  WriteFileAndFolder(OldConfigFolder() / "local.cf", "# migrated\n");
  WriteFileAndFolder(OldConfigFolder() / "sa-update-keys" / "pubring.kbx", "keys");
  WriteFileAndFolder(OldConfigFolder() / "sa-update-keys" / "private-keys-v1.d" / "none", "");
  ASSERT_TRUE(control->Start());
  EXPECT_EQ(ReadFile(ConfigFolder() / "sa-update-keys" / "pubring.kbx"), "keys");
  EXPECT_TRUE(fs::exists(ConfigFolder() / "sa-update-keys" / "private-keys-v1.d" / "none"));
  EXPECT_EQ(ReadFile(ConfigFolder() / "backup" / "sa-update-keys" / "pubring.kbx"), "keys");
  EXPECT_FALSE(fs::exists(folder.SpamAssassin() / "etc"));
  EXPECT_EQ(Messages(mlError), "");
}

// What cannot reach a new place (here a file beside "spamassassin", which is not migrated) keeps
// the old folder; that is told once, not at every start, and told again when it changes.
TEST_F(WorkingEnvironment, AKeptOldFolderIsToldOnceAcrossStartsUntilWhatIsLeftChanges) {
  const fs::path etc = folder.SpamAssassin() / "etc";
  WriteFileAndFolder(etc / "other" / "notes.txt", "mine");
  const std::string kept = "The folder \"" + etc.string() + "\" was kept";
  for (int start = 0; start < 2; ++start) {
    ASSERT_TRUE(control->Start());
    control->Stop();
  }
  EXPECT_EQ(testing::CountOf(Messages(mlError), kept), 1) << Messages(mlError);
  EXPECT_EQ(ReadFile(etc / "other" / "notes.txt"), "mine");
  EXPECT_THAT(ReadFile(etc / kKeptFolderNoteName), HasSubstr((etc / "other" / "notes.txt").string()));

  WriteFileAndFolder(etc / "other" / "more.txt", "also mine");
  ASSERT_TRUE(control->Start());
  control->Stop();
  EXPECT_EQ(testing::CountOf(Messages(mlError), kept), 2);
  // Once the administrator has taken the files away, the folder goes, the note with it.
  fs::remove_all(etc / "other");
  ASSERT_TRUE(control->Start());
  EXPECT_FALSE(fs::exists(etc));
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

TEST_F(WorkingEnvironment, ProfileFilesMoveToTheNewFolderAndTheOldFolderGoesOnlyOnceItIsEmptied) {
  const fs::path old = folder.Root() / "old" / ".spamassassin";
  WriteFileAndFolder(old / "bayes_toks", "old toks");
  WriteFileAndFolder(old / "user_prefs", "old prefs");
  WriteFileAndFolder(folder.ProfileFolder() / "user_prefs", "new prefs");
  TQelvarControl::MoveProfileFiles(old.string(), folder.ProfileFolder().string());
  EXPECT_EQ(ReadFile(folder.ProfileFolder() / "bayes_toks"), "old toks");
  EXPECT_EQ(ReadFile(folder.ProfileFolder() / "user_prefs"), "new prefs");
  // What could not move stays where it was, and the error says so.
  EXPECT_EQ(ReadFile(old / "user_prefs"), "old prefs");
  EXPECT_FALSE(fs::exists(old / "bayes_toks"));
  EXPECT_THAT(Messages(mlError), HasSubstr("The folder \"" + old.string() + "\" was kept: these files in it did not "
                                           "reach their new place:\r\n" + (old / "user_prefs").string() + "\n"));

  fs::remove(folder.ProfileFolder() / "user_prefs");
  TQelvarControl::MoveProfileFiles(old.string(), folder.ProfileFolder().string());
  EXPECT_EQ(ReadFile(folder.ProfileFolder() / "user_prefs"), "old prefs");
  EXPECT_FALSE(fs::exists(old));
}

TEST_F(WorkingEnvironment, ProfileSubfoldersMoveWholeOrIntoTheNewFoldersOwn) {
  const fs::path old = folder.Root() / "old" / ".spamassassin";
  WriteFileAndFolder(old / "sa-update-keys" / "pubring.kbx", "keys");
  WriteFileAndFolder(old / "both" / "old.txt", "old");
  WriteFileAndFolder(folder.ProfileFolder() / "both" / "new.txt", "new");
  TQelvarControl::MoveProfileFiles(old.string(), folder.ProfileFolder().string());
  EXPECT_EQ(ReadFile(folder.ProfileFolder() / "sa-update-keys" / "pubring.kbx"), "keys");
  EXPECT_EQ(ReadFile(folder.ProfileFolder() / "both" / "old.txt"), "old");
  EXPECT_EQ(ReadFile(folder.ProfileFolder() / "both" / "new.txt"), "new");
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(Messages(mlError), "");
}

TEST_F(WorkingEnvironment, AnOldConfigurationFolderStaysWhenAFileOfItCouldNotBeCopied) {
  WriteFileAndFolder(OldConfigFolder() / "local.cf", "# migrated\n");
  WriteFileAndFolder(OldConfigFolder() / "v310.pre", "loadplugin X\n");
  fs::create_directories(ConfigFolder() / "v310.pre");  // a folder where the copy should go
  ASSERT_TRUE(control->Start());
  EXPECT_EQ(ReadFile(OldConfigFolder() / "v310.pre"), "loadplugin X\n");
  EXPECT_FALSE(fs::exists(OldConfigFolder() / "local.cf"));  // copied and backed up
  EXPECT_THAT(Messages(mlError), HasSubstr("The folder \"" + (folder.SpamAssassin() / "etc").string() +
                                           "\" was kept: these files in it did not reach their new place:\r\n" +
                                           (OldConfigFolder() / "v310.pre").string() + "\n"));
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

// A start on a full disk: the service executable runs in a mount namespace of its own, where
// the application-data folder is a small tmpfs holding what the folder held and filled to the
// last byte. Outside the namespace nothing changes; the namespace ends with the service.
struct FullDiskCase {
  const char* name;
  bool settled;                      // a start before has put every file in place
  std::vector<std::string> unwritten;  // files the report names
  std::vector<std::string> untouched;  // files that needed no write and are not named
};

void PrintTo(const FullDiskCase& pCase, std::ostream* pOut) { *pOut << pCase.name; }

class FullDisk : public WorkingEnvironment, public ::testing::WithParamInterface<FullDiskCase> {};

constexpr int kNoPrivateMount = 77;
constexpr const char* kFullDiskScript = R"(
app="$1"; saved="$2"; program="$3"
cp -a "$app" "$saved" || exit 1
mount -t tmpfs -o size=4m qelvar-full-disk "$app" || exit 77
cp -a "$saved/." "$app/" || exit 1
dd if=/dev/zero of="$app/filler" bs=4k 2>/dev/null
exec "$program"
)";

TEST_P(FullDisk, StillBringsTheDaemonUpAndReportsWhatItCouldNotWrite) {
  const FullDiskCase& c = GetParam();
  if (platform::cWindows || !fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "no mount namespaces";
  ASSERT_TRUE(control->Start());
  control->Stop();
  if (!c.settled) WriteFileAndFolder(LocalCf(), "# site settings\n");
  const fs::path program = folder.SpamAssassin() / "qelvar";
  fs::create_hard_link(testing::QelvarExecutable(), program);
  platform::TDatagramReceiver systemLog(folder.SyslogSocket().string());

  platform::TSpawnRequest request;
  request.program = "/usr/bin/unshare";
  request.arguments = {"--mount", "--propagation", "private", "/bin/sh", "-c", kFullDiskScript, "sh",
                       folder.AppDataBase().string(), (folder.Root() / "app-before").string(), program.string()};
  platform::TSpawnedProcess service;
  ASSERT_EQ(platform::Spawn(request, service), 0);
  const auto ended = [&] { return platform::WaitForExit(service.handle, 0) == platform::TWaitOutcome::woEnded; };
  ASSERT_TRUE(testing::WaitUntil([&] { return ended() || folder.DaemonAnswers(500ms); }, 120s));
  if (ended() && platform::QueryExitStatus(service.handle).code == kNoPrivateMount) GTEST_SKIP() << "no tmpfs mount here";
  EXPECT_TRUE(folder.DaemonAnswers());
  // The daemon answers the test a moment before the service has finished its start (and tried
  // its writes); a stop before that would give the start up.
  std::string reports;
  const auto allReported = [&] {
    while (auto entry = systemLog.Receive(50ms)) reports += *entry + "\n";
    return std::all_of(c.unwritten.begin(), c.unwritten.end(), [&](const std::string& pName) {
      return reports.find((folder.AppData() / pName).string()) != std::string::npos;
    });
  };
  EXPECT_TRUE(testing::WaitUntil(allReported, 60s)) << reports;
  platform::SendInterrupt(service.handle);
  ASSERT_EQ(platform::WaitForExit(service.handle, 120000), platform::TWaitOutcome::woEnded);
  EXPECT_EQ(platform::QueryExitStatus(service.handle).code, 0);

  while (auto entry = systemLog.Receive(200ms)) reports += *entry + "\n";
  for (const std::string& name : c.untouched)
    EXPECT_THAT(reports, Not(HasSubstr((folder.AppData() / name).string()))) << name;
}

const FullDiskCase kFullDiskCases[] = {
    // Only the record of the day's daemon start has anywhere to go.
    {"Settled", true, {"Service.config"}, {"SpamD.config", "sa-config/local.cf"}},
    {"BayesPathMissing", false, {"sa-config/local.cf"}, {"SpamD.config"}},
};
INSTANTIATE_TEST_SUITE_P(Start, FullDisk, ::testing::ValuesIn(kFullDiskCases),
                         [](const auto& pInfo) { return std::string(pInfo.param.name); });

}  // namespace
}  // namespace qelvar
