#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "DaemonLog.h"
#include "common/TempDir.h"
#include "statistics/LogFollower.h"

namespace qelvar::statistics {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Append;

class LogFollowerTest : public ::testing::Test {
 protected:
  fs::path Log() const { return fFolder.Path() / "SpamD.log"; }

  // The lines one poll hands over.
  std::vector<std::string> Poll(TLogFollower& pFollower) {
    std::vector<std::string> lines;
    fLast = pFollower.Poll([&](std::string_view pLine) { lines.emplace_back(pLine); });
    EXPECT_EQ(fLast.lines, lines.size());
    EXPECT_FALSE(fLast.error) << *fLast.error;
    return lines;
  }

  qelvar::testing::TempDir fFolder;
  TFollowResult fLast;
};

TEST_F(LogFollowerTest, StartsAtTheEndOfTheFileThatIsThere) {
  Append(Log(), "old 1\nold 2\nthe daemon is in the middle of a li");
  TLogFollower follower(Log().string());
  EXPECT_THAT(Poll(follower), IsEmpty());
  Append(Log(), "ne\nnew 1\nnew 2\n");
  EXPECT_THAT(Poll(follower), ElementsAre("new 1", "new 2"));
  EXPECT_THAT(Poll(follower), IsEmpty());
}

TEST_F(LogFollowerTest, FileThatAppearsLaterIsReadFromItsStart) {
  TLogFollower follower(Log().string());
  EXPECT_THAT(Poll(follower), IsEmpty());
  Append(Log(), "first\n");
  EXPECT_THAT(Poll(follower), ElementsAre("first"));
}

TEST_F(LogFollowerTest, LineIsHandedOverOnceItsBreakHasArrived) {
  TLogFollower follower(Log().string(), TLogFollower::TStart::sAtStart);
  Append(Log(), "one\ntw");
  EXPECT_THAT(Poll(follower), ElementsAre("one"));
  Append(Log(), "o");
  EXPECT_THAT(Poll(follower), IsEmpty());
  Append(Log(), "\r\n\nthree\n");
  EXPECT_THAT(Poll(follower), ElementsAre("two\r", "", "three"));
}

// What the service's daily rotation does (copy to a backup, delete, the daemon starts a new
// file), what a rename does, and what an administrator's tools do to the file.
TEST_F(LogFollowerTest, ReadsAFileThatTookTheNamesPlaceFromItsStart) {
  struct TCase {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<TCase> cases = {
      {"copied away and deleted",
       [](const fs::path& pLog) {
         fs::copy_file(pLog, pLog.parent_path() / "SpamD.bak0.log");
         fs::remove(pLog);
         Append(pLog, "fresh 1\nfresh 2\n");
       }},
      {"renamed away", [](const fs::path& pLog) {
         fs::rename(pLog, pLog.parent_path() / "SpamD.bak0.log");
         Append(pLog, "fresh 1\nfresh 2\n");
       }},
      {"emptied", [](const fs::path& pLog) {
         fs::resize_file(pLog, 0);
         Append(pLog, "fresh 1\nfresh 2\n");
       }},
      {"rewritten in place, longer than before", [](const fs::path& pLog) {
         std::ofstream(pLog, std::ios::binary | std::ios::trunc) << "fresh 1\nfresh 2\n" << std::string(200, 'x') << "\n";
       }},
  };
  for (const auto& change : cases) {
    SCOPED_TRACE(change.name);
    fs::remove_all(fFolder.Path() / "SpamD.bak0.log");
    fs::remove_all(Log());
    Append(Log(), "before\n");
    TLogFollower follower(Log().string(), TLogFollower::TStart::sAtStart);
    EXPECT_THAT(Poll(follower), ElementsAre("before"));
    Append(Log(), "late, partial");
    EXPECT_THAT(Poll(follower), IsEmpty());
    change.change(Log());
    const auto lines = Poll(follower);
    EXPECT_TRUE(fLast.restarted);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "fresh 1");
    EXPECT_EQ(lines[1], "fresh 2");
    Append(Log(), "after\n");
    EXPECT_THAT(Poll(follower), ElementsAre("after"));
    EXPECT_FALSE(fLast.restarted);
  }
}

// The service's daily rotation copies the log to its newest backup and deletes it; the daemon
// then starts a new one. What the daemon wrote between the last poll and the rotation is read
// from the backup when the follower knows where it is, and only when the backup holds it.
TEST_F(LogFollowerTest, ReadsTheLastLinesOfARotatedFileFromItsBackup) {
  const fs::path backup = fFolder.Path() / "SpamD.bak0.log";
  struct TCase {
    const char* name;
    std::string rotatedTo;
    bool backupIsOlder;
    std::vector<std::string> expected;
  };
  const std::vector<TCase> cases = {
      {"backup known", backup.string(), false, {"two", "three", "fresh"}},
      {"backup known, but an older one kept", backup.string(), true, {"fresh"}},
      {"backup unknown", "", false, {"fresh"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    fs::remove_all(backup);
    fs::remove_all(Log());
    Append(Log(), "one\n");
    TLogFollower follower(Log().string(), TLogFollower::TStart::sAtStart, {}, test.rotatedTo);
    EXPECT_THAT(Poll(follower), ElementsAre("one"));
    Append(Log(), "two\nthree\nfou");
    if (test.backupIsOlder) Append(backup, "an older day\n");
    // As the rotation does it: an older backup is kept. (Asked first: a copy onto a file that is
    // there fails whatever its options with some systems' standard libraries.)
    if (!fs::exists(backup)) fs::copy_file(Log(), backup);
    fs::remove(Log());
    Append(Log(), "fresh\n");
    EXPECT_EQ(Poll(follower), test.expected);
    EXPECT_TRUE(fLast.restarted);
  }
}

TEST_F(LogFollowerTest, FileThatGoesAndComesBackGoesOnWhereItWas) {
  Append(Log(), "one\n");
  TLogFollower follower(Log().string(), TLogFollower::TStart::sAtStart);
  EXPECT_THAT(Poll(follower), ElementsAre("one"));
  const fs::path away = fFolder.Path() / "elsewhere.log";
  fs::rename(Log(), away);
  EXPECT_THAT(Poll(follower), IsEmpty());
  Append(away, "two\n");
  fs::rename(away, Log());
  EXPECT_THAT(Poll(follower), ElementsAre("two"));
  EXPECT_FALSE(fLast.restarted);
}

TEST_F(LogFollowerTest, LongLinesAreSkippedAndCounted) {
  TFollowLimits limits;
  limits.maxLineBytes = 100;
  limits.readBytes = 64;
  TLogFollower follower(Log().string(), TLogFollower::TStart::sAtStart, limits);
  // One long line within one read, one across reads, one longer than the carry across polls,
  // and one of exactly the limit.
  Append(Log(), "a\n" + std::string(101, 'x') + "\nb\n" + std::string(150, 'y') + "\nc\n" + std::string(80, 'z'));
  EXPECT_THAT(Poll(follower), ElementsAre("a", "b", "c"));
  EXPECT_EQ(fLast.longLinesSkipped, 2u);
  Append(Log(), std::string(80, 'z') + "\n" + std::string(100, 'w') + "\nd\n");
  EXPECT_THAT(Poll(follower), ElementsAre(std::string(100, 'w'), "d"));
  EXPECT_EQ(fLast.longLinesSkipped, 1u);
}

TEST_F(LogFollowerTest, LargeFileIsReadOverSeveralPolls) {
  TFollowLimits limits;
  limits.maxBytesPerPoll = 1000;
  limits.readBytes = 128;
  TLogFollower follower(Log().string(), TLogFollower::TStart::sAtStart, limits);
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "line " + std::to_string(i) + "\n";
  Append(Log(), text);
  std::vector<std::string> lines;
  int polls = 0;
  do {
    const auto some = Poll(follower);
    EXPECT_LE(fLast.bytesRead, limits.maxBytesPerPoll);
    lines.insert(lines.end(), some.begin(), some.end());
    ASSERT_LT(++polls, 100);
  } while (fLast.more);
  ASSERT_EQ(lines.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(lines[static_cast<std::size_t>(i)], "line " + std::to_string(i));
}

TEST_F(LogFollowerTest, SomethingOtherThanAFileIsNeverRead) {
  fs::create_directory(Log());
  TLogFollower follower(Log().string(), TLogFollower::TStart::sAtStart);
  EXPECT_THAT(Poll(follower), IsEmpty());
}

}  // namespace
}  // namespace qelvar::statistics
