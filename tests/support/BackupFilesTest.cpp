/*
 * Tests how numbered backups of a file are named and rotated. BackupFileName puts ".bak<index>"
 * before the extension of the last path component, or appends it when there is none.
 * RotateBackupFiles shifts older backups up, copies the live file into backup 0 and leaves the
 * live file in place. MoveToNewestBackup instead turns the live file itself into backup 0 and
 * reports which outcome it took. Each test works in a fresh TempDir, writes the live file and its
 * backups, runs one call, then reads backups 0 to 9 back as a map from index to content.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <vector>

#include "common/TempDir.h"
#include "support/BackupFiles.h"
#include "platform/System.h"

namespace qelvar {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Only the extension of the file name counts; a dot in a folder name is left alone, so "a.b\Log"
// only gains ".bak0" at its end.
TEST(BackupFiles, Names) {
  using Cases = std::vector<std::pair<std::string, std::string>>;
  const Cases windowsCases = {
      {"C:\\ProgramData\\ZEL Software\\Qelvar\\Service.log", "C:\\ProgramData\\ZEL Software\\Qelvar\\Service.bak0.log"},
      {"C:\\x\\Log", "C:\\x\\Log.bak0"},
      {"C:\\x\\Service.config", "C:\\x\\Service.bak0.config"},
      {"C:\\x\\a.b\\spamd.old.log", "C:\\x\\a.b\\spamd.old.bak0.log"},  // the folder's dot is no extension
      {"C:\\x\\a.b\\Log", "C:\\x\\a.b\\Log.bak0"},
      {"C:/x/a.b/Log", "C:/x/a.b/Log.bak0"},  // "/" is a delimiter too
      {"rel.txt", "rel.bak0.txt"},
  };
  const Cases linuxCases = {
      {"/x/Service.log", "/x/Service.bak0.log"},
      {"/x/Log", "/x/Log.bak0"},
      {"/x/Service.config", "/x/Service.bak0.config"},
      {"/x/a.b/spamd.old.log", "/x/a.b/spamd.old.bak0.log"},  // the folder's dot is no extension
      {"/x/a.b/Log", "/x/a.b/Log.bak0"},
      {"rel.txt", "rel.bak0.txt"},
  };
  // Only one table runs, chosen by platform::cWindows, because the drive-letter and backslash
  // paths belong to Windows alone.
  for (const auto& [file, backup] : platform::cWindows ? windowsCases : linuxCases)
    EXPECT_EQ(BackupFileName(file, 0), backup) << file;
  // The index is written in decimal with no padding, so index 12 gives ".bak12" where index 0
  // gives ".bak0".
  EXPECT_EQ(BackupFileName("rel.txt", 12), "rel.bak12.txt");
}

// Backups are given by index and content; the file itself holds "live".
using Backups = std::map<int, std::string>;

// Builds a live file holding "live" plus the given backups, rotates with the given count and
// returns the backups that remain. A rotation must return 0 and must not touch the live file.
Backups Rotate(int count, const Backups& before, const char* fileName = "Service.log") {
  TempDir dir;
  const std::string file = dir.File(fileName);
  WriteFile(file, "live");
  for (const auto& [index, content] : before) WriteFile(BackupFileName(file, index), content);
  EXPECT_EQ(RotateBackupFiles(file, count), 0);
  EXPECT_EQ(ReadFile(file), "live") << "the file stays in place";
  Backups after;
  // Only indices 0 to 9 are read back, so every case must keep its backups below 10.
  for (int index = 0; index < 10; ++index)
    if (std::filesystem::exists(BackupFileName(file, index))) after[index] = ReadFile(BackupFileName(file, index));
  return after;
}

// Worked case: with count 3 and backups {0,1}, 1 moves to 2, 0 moves to 1, and the live file is
// copied into 0. With {0,1,2}, b2 sits in the last slot the count allows (count-1) and is dropped.
// Shifting stops at a gap: with count 4 and {0,2}, only 0 moves and b2 stays. A count of 0 or
// below deletes nothing and leaves an existing backup 0 alone, but fills an empty slot 0. With
// count 2 and only {1}, slot 1 is the last and is deleted, and the live file fills 0.
TEST(BackupFiles, RotationCases) {
  struct Case {
    int count;
    Backups before, after;
  };
  const Case cases[] = {
      {3, {{0, "b0"}, {1, "b1"}}, {{0, "live"}, {1, "b0"}, {2, "b1"}}},
      {3, {{0, "b0"}, {1, "b1"}, {2, "b2"}}, {{0, "live"}, {1, "b0"}, {2, "b1"}}},
      {3, {{0, "b0"}, {2, "b2"}}, {{0, "live"}, {1, "b0"}}},  // gap at 1: 2 is deleted, 0 moves up
      {4, {{0, "b0"}, {2, "b2"}}, {{0, "live"}, {1, "b0"}, {2, "b2"}}},  // above the gap untouched
      {1, {{0, "b0"}}, {{0, "live"}}},
      {1, {}, {{0, "live"}}},
      {0, {{0, "b0"}, {1, "b1"}}, {{0, "b0"}, {1, "b1"}}},  // nothing deleted, backup 0 kept
      {0, {}, {{0, "live"}}},
      {-2, {{3, "b3"}}, {{0, "live"}, {3, "b3"}}},
      {2, {{1, "b1"}}, {{0, "live"}}},  // no backup 0: the oldest goes, nothing to move
  };
  for (const auto& c : cases) EXPECT_EQ(Rotate(c.count, c.before), c.after) << "count " << c.count;
}

// The file becomes backup 0 itself, by a rename: the same file, not a copy (a witness link to it
// finds it under its new name), and nothing is left in its place.
TEST(BackupFiles, MoveRenamesTheFileIntoTheNewestBackup) {
  // outcome is the TBackupMove value that MoveToNewestBackup must return for the case.
  struct Case {
    int count;
    Backups before, after;
    TBackupMove outcome;
  };
  const Case cases[] = {
      {3, {{0, "b0"}, {1, "b1"}}, {{0, "live"}, {1, "b0"}, {2, "b1"}}, TBackupMove::bmRenamed},
      {1, {{0, "b0"}}, {{0, "live"}}, TBackupMove::bmRenamed},
      {0, {}, {{0, "live"}}, TBackupMove::bmRenamed},
      {0, {{0, "b0"}}, {{0, "b0"}}, TBackupMove::bmKept},  // one log kept: its backup stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    TempDir dir;
    const std::string file = dir.File("SpamD.log");
    WriteFile(file, "live");
    // The hard link is made before the move. It still names the same file as backup 0 afterwards,
    // which shows that the file was renamed and not copied.
    std::filesystem::create_hard_link(file, dir.File("witness"));
    for (const auto& [index, content] : c.before) WriteFile(BackupFileName(file, index), content);
    EXPECT_EQ(MoveToNewestBackup(file, c.count), c.outcome);
    Backups after;
    for (int index = 0; index < 10; ++index)
      if (std::filesystem::exists(BackupFileName(file, index))) after[index] = ReadFile(BackupFileName(file, index));
    EXPECT_EQ(after, c.after);
    const bool renamed = c.outcome == TBackupMove::bmRenamed;
    // The live name exists afterwards exactly when the file was not renamed. With bmKept, the
    // count of 0 keeps the old backup 0 and the file stays where it was.
    EXPECT_EQ(std::filesystem::exists(file), !renamed);
    if (renamed) {
      EXPECT_TRUE(std::filesystem::equivalent(BackupFileName(file, 0), dir.File("witness")));
    }
  }
}

// The missing-file check runs before the skip, so it runs on every platform. A symbolic link is
// not renamed: its target's content is copied into a regular backup file and the link stays.
TEST(BackupFiles, MoveCopiesWhatALinkLeadsToAndLeavesAMissingFileAlone) {
  TempDir dir;
  EXPECT_EQ(MoveToNewestBackup(dir.File("gone.log"), 3), TBackupMove::bmMissing);
  if (platform::cWindows) GTEST_SKIP() << "symbolic links need a privilege on Windows";
  WriteFile(dir.File("target.log"), "live");
  std::filesystem::create_symlink(dir.File("target.log"), dir.File("linked.log"));
  EXPECT_EQ(MoveToNewestBackup(dir.File("linked.log"), 3), TBackupMove::bmCopied);
  EXPECT_FALSE(std::filesystem::is_symlink(dir.File("linked.bak0.log")));
  EXPECT_EQ(ReadFile(dir.File("linked.bak0.log")), "live");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("linked.log")));
}

// A name with no extension gets ".bakN" appended. A missing live file makes RotateBackupFiles
// return 2 and leaves the existing backup untouched.
TEST(BackupFiles, NameWithoutExtensionAndMissingFile) {
  EXPECT_EQ(Rotate(2, {{0, "b0"}}, "Log"), (Backups{{0, "live"}, {1, "b0"}}));
  TempDir dir;
  WriteFile(dir.File("gone.bak0.log"), "b0");
  EXPECT_EQ(RotateBackupFiles(dir.File("gone.log"), 3), 2);
  EXPECT_EQ(ReadFile(dir.File("gone.bak0.log")), "b0");
}

}  // namespace
}  // namespace qelvar
