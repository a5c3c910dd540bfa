// The daily rotation of the daemon's log before a daemon start: how many backups stay, and when
// the log is left alone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <vector>

#include "platform/Process.h"
#include "service/ControlFixture.h"

namespace qelvar {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFileAndFolder;
using namespace std::chrono_literals;

class DaemonLogRotation : public testing::ControlTest {
 protected:
  fs::path Logs() const { return folder.AppData() / "sa-logs"; }
  fs::path Live() const { return Logs() / "SpamD.log"; }
  fs::path Backup(int pIndex) const { return Logs() / ("SpamD.bak" + std::to_string(pIndex) + ".log"); }

  // The live log ("live") and backups whose text names their number ("backup 3").
  void WriteLogs(const std::vector<int>& pBackups) {
    WriteFileAndFolder(Live(), "live");
    for (int index : pBackups) WriteFileAndFolder(Backup(index), "backup " + std::to_string(index));
  }
  // The live log's backups in the log folder: name → text.
  std::map<std::string, std::string> Backups() const {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::directory_iterator(Logs()))
      if (entry.path().filename().string().starts_with("SpamD.bak"))
        found[entry.path().filename().string()] = ReadFile(entry.path());
    return found;
  }
  static std::string Name(int pIndex) { return "SpamD.bak" + std::to_string(pIndex) + ".log"; }
};

struct RotationCase {
  const char* name;
  int kept;
  std::vector<int> before;
  std::map<int, std::string> after;  // backup number → text
};

const RotationCase kRotations[] = {
    {"Ten", 10, {0, 1, 2, 3, 4, 5, 6, 7, 8},
     {{0, "live"}, {1, "backup 0"}, {2, "backup 1"}, {3, "backup 2"}, {4, "backup 3"}, {5, "backup 4"},
      {6, "backup 5"}, {7, "backup 6"}, {8, "backup 7"}}},
    {"Two", 2, {0, 1}, {{0, "live"}, {1, "backup 1"}}},
    {"One", 1, {}, {{0, "live"}}},
    {"OneWithABackup", 1, {0}, {{0, "backup 0"}}},
};

void PrintTo(const RotationCase& pCase, std::ostream* pOut) { *pOut << pCase.name; }

class RotationKeeps : public DaemonLogRotation, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(RotationKeeps, TheNumberOfLogsKeptAndDeletesTheLiveLog) {
  const RotationCase& c = GetParam();
  folder.WriteServiceConfig({{"NumberOfLogsKept", std::to_string(c.kept)}});
  WriteLogs(c.before);
  // A second name for the live log, beside the log folder: the rotation renames the log into its
  // backup, so that a log of gigabytes needs no space for a copy.
  const fs::path witness = folder.Root() / "witness";
  fs::create_hard_link(Live(), witness);
  control->RotateDaemonLog();
  std::map<std::string, std::string> expected;
  for (const auto& [index, text] : c.after) expected[Name(index)] = text;
  EXPECT_EQ(Backups(), expected);
  EXPECT_FALSE(fs::exists(Live()));
  if (c.after.at(0) == "live") {
    EXPECT_TRUE(fs::equivalent(Backup(0), witness)) << "a copy, not the log itself";
  }
}

INSTANTIATE_TEST_SUITE_P(Logs, RotationKeeps, ::testing::ValuesIn(kRotations),
                         [](const auto& pInfo) { return std::string(pInfo.param.name); });

TEST_F(DaemonLogRotation, ALogWhoseBackupCannotBeWrittenIsKept) {
  // Backup 0 is taken by a folder that cannot be replaced: the copy cannot be made, as on a full
  // disk, and deleting the live log would lose the day.
  folder.WriteServiceConfig({{"NumberOfLogsKept", "2"}});
  WriteLogs({});
  WriteFileAndFolder(Backup(0) / "in the way", "x");
  control->RotateDaemonLog();
  EXPECT_EQ(ReadFile(Live()), "live");
  EXPECT_THAT(Messages(mlWarning), ::testing::HasSubstr("could not be backed up, so it is kept"));
}

// A daemon log of 2 GB (sparse, as a log whose file system keeps no zeros) on a file system of
// 4 MB: renamed, its backup needs no room. A link to the log must be copied instead, which the
// disk cannot hold: the log is kept, and the half-made copy does not keep the disk full. The
// service runs in a mount namespace of its own where the log folder is that small file system;
// what it holds afterwards is listed into a file outside it.
struct HugeLogCase {
  const char* name;
  bool linked;  // the log's name is a link to the file
  const char* backup;  // what the listing shows for backup 0 ("" for none)
  bool warned;
};

void PrintTo(const HugeLogCase& pCase, std::ostream* pOut) { *pOut << pCase.name; }

class HugeLog : public DaemonLogRotation, public ::testing::WithParamInterface<HugeLogCase> {};

constexpr int kNoSmallFileSystem = 77;
constexpr const char* kSmallLogFolderScript = R"script(
logs="$1"; linked="$2"; listing="$3"; program="$4"
mount -t tmpfs -o size=4m qelvar-small-logs "$logs" || exit 77
if [ "$linked" = yes ]; then
  truncate -s 2G "$logs/SpamD.real.log"; ln -s SpamD.real.log "$logs/SpamD.log"
else
  truncate -s 2G "$logs/SpamD.log"
fi
"$program" & service=$!
trap 'kill -INT $service' INT
wait $service; wait $service
for name in SpamD.bak0.log SpamD.log; do
  [ -e "$logs/$name" ] && echo "$name $(stat -c %s "$logs/$name")"
done > "$listing"
exit 0
)script";

TEST_P(HugeLog, RotatesByARenameAndNeverLeavesAHalfMadeCopy) {
  const HugeLogCase& c = GetParam();
  if (platform::cWindows || !fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "no mount namespaces";
  fs::create_directories(Logs());
  const fs::path program = folder.SpamAssassin() / "qelvar";
  fs::create_hard_link(testing::QelvarExecutable(), program);
  const fs::path listing = folder.Root() / "listing";
  platform::TSpawnRequest request;
  request.program = "/usr/bin/unshare";
  request.arguments = {"--mount", "--propagation", "private", "/bin/sh", "-c", kSmallLogFolderScript, "sh",
                       Logs().string(), c.linked ? "yes" : "no", listing.string(), program.string()};
  platform::TSpawnedProcess service;
  ASSERT_EQ(platform::Spawn(request, service), 0);
  const auto ended = [&] { return platform::WaitForExit(service.handle, 0) == platform::TWaitOutcome::woEnded; };
  ASSERT_TRUE(testing::WaitUntil([&] { return ended() || folder.DaemonAnswers(500ms); }, 120s));
  if (ended() && platform::QueryExitStatus(service.handle).code == kNoSmallFileSystem) GTEST_SKIP() << "no tmpfs mount here";
  platform::SendInterrupt(service.handle);
  ASSERT_EQ(platform::WaitForExit(service.handle, 120000), platform::TWaitOutcome::woEnded);
  const std::string files = ReadFile(listing);
  if (*c.backup == '\0') {
    EXPECT_THAT(files, Not(::testing::HasSubstr("SpamD.bak0.log"))) << "a half-made copy";
  } else {
    EXPECT_THAT(files, ::testing::HasSubstr(std::string("SpamD.bak0.log ") + c.backup + "\n"));
  }
  EXPECT_EQ(folder.ServiceLog().find("could not be backed up, so it is kept") != std::string::npos, c.warned)
      << folder.ServiceLog();
}

const HugeLogCase kHugeLogCases[] = {
    {"Renamed", false, "2147483648", false},
    {"LinkedAndTooLargeToCopy", true, "", true},
};
INSTANTIATE_TEST_SUITE_P(OnASmallFileSystem, HugeLog, ::testing::ValuesIn(kHugeLogCases),
                         [](const auto& pInfo) { return std::string(pInfo.param.name); });

TEST_F(DaemonLogRotation, IsSkippedWhenSwitchedOffOrWhenTodaysLogHasBegun) {
  WriteLogs({});
  folder.WriteServiceConfig({{"UseSeparateLogFiles", "False"}});
  control->RotateDaemonLog();
  EXPECT_EQ(ReadFile(Live()), "live");

  control->Options().UseSeparateLogFiles = true;
  control->Options().LastSpamdStart = TDateTime::Now();
  control->RotateDaemonLog();
  EXPECT_EQ(ReadFile(Live()), "live");
  EXPECT_TRUE(Backups().empty());

  control->Options().LastSpamdStart = TDateTime(TDateTime::Now().Value - 1);  // yesterday
  control->RotateDaemonLog();
  EXPECT_FALSE(fs::exists(Live()));
  EXPECT_EQ(ReadFile(Backup(0)), "live");
}

TEST_F(DaemonLogRotation, TheLogSettingQuotedOrAsABareNameMeansTheFileInTheLogFolder) {
  const std::string forms[] = {'"' + Live().string() + '"', "SpamD.log", "\"SpamD.log\""};
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    folder.WriteSpamdConfig({{"SysLog", form}});
    control->Stop();  // a fresh daemon object reads the setting
    control->Options().LastDaemonLogRotation = TDateTime();  // each form is a day's first rotation
    fs::remove_all(Logs());
    WriteLogs({});
    control->RotateDaemonLog();
    EXPECT_FALSE(fs::exists(Live()));
    EXPECT_EQ(ReadFile(Backup(0)), "live");
  }
}

TEST_F(DaemonLogRotation, TheFirstDaemonStartOfTheDayRotatesAndARestartThatDayDoesNot) {
  WriteLogs({});
  control->DoWork();
  ASSERT_TRUE(folder.DaemonAnswers());
  EXPECT_EQ(ReadFile(Backup(0)), "live");

  WriteFileAndFolder(Live(), "later today");
  control->RestartSpamd();
  ASSERT_TRUE(folder.DaemonAnswers());
  EXPECT_EQ(ReadFile(Live()), "later today");
  EXPECT_EQ(ReadFile(Backup(0)), "live");
}

TEST_F(DaemonLogRotation, FailedStartsRotateOnlyOnceADayEvenAcrossARestartOfTheService) {
  folder.SetDaemonMode("crash");
  WriteLogs({0, 1});
  control->Options().LastSpamdStart = TDateTime(TDateTime::Now().Value - 1);  // yesterday
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_THROW(control->StartSpamd(), ESpamdException);
    WriteFileAndFolder(Live(), "attempt " + std::to_string(attempt));
  }
  const std::map<std::string, std::string> rotatedOnce = {
      {Name(0), "live"}, {Name(1), "backup 0"}, {Name(2), "backup 1"}};
  EXPECT_EQ(Backups(), rotatedOnce);

  // The service is started again the same day, still without a successful daemon start.
  control->Stop();
  control = std::make_unique<testing::TestControl>(clock);
  EXPECT_THROW(control->StartSpamd(), ESpamdException);
  EXPECT_EQ(Backups(), rotatedOnce);
  EXPECT_EQ(ReadFile(Live()), "attempt 2");
}

}  // namespace
}  // namespace qelvar
