#include <gtest/gtest.h>

#include <filesystem>

#include "common/TempDir.h"
#include "platform/System.h"

namespace qelvar {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

// The clean-up gives rights back to what the test made, and to nothing a link names: a link in
// a test's folder may point at a device or a file of the machine.
TEST(TestTempDir, CleanUpRestoresRightsOfItsOwnEntriesAndNeverFollowsALink) {
  if (platform::cWindows) GTEST_SKIP() << "links and modes are Linux's here";
  TempDir outside;
  const fs::path file = outside.Path() / "file";
  const fs::path folder = outside.Path() / "folder";
  WriteFile(file, "someone else's");
  fs::create_directory(folder);
  fs::permissions(file, fs::perms(0400));
  fs::permissions(folder, fs::perms(0500));
  fs::path removed;
  {
    TempDir dir;
    removed = dir.Path();
    fs::create_symlink(file, dir.Path() / "to-file");
    fs::create_directory_symlink(folder, dir.Path() / "to-folder");
    fs::create_directory(dir.Path() / "locked");
    WriteFile(dir.Path() / "locked" / "inner", "x");
    fs::permissions(dir.Path() / "locked", fs::perms(0500));
  }
  EXPECT_FALSE(fs::exists(removed));
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0400));
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0500));
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace qelvar
