#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "platform/FileSystem.h"
#include "platform/System.h"
#include "support/PathUtils.h"

namespace qelvar {
namespace {

struct CombineCase {
  std::string base;
  std::string relative;
  std::string expected;
};

TEST(PathCombine, JoinsResolvesAndReplaces) {
  const std::vector<CombineCase> windowsCases = {
      {"C:\\Data", "sa-logs", "C:\\Data\\sa-logs"},
      {"C:\\Data\\", "\\sa-logs", "C:\\Data\\sa-logs"},  // one leading "\" of the relative part is dropped
      {"C:\\Data", "D:\\x", "D:\\x"},                     // a fully qualified relative part replaces the base
      {"C:\\Data\\sub", "..\\x", "C:\\Data\\x"},
      {"C:\\Data\\sub", ".\\x\\.\\y", "C:\\Data\\sub\\x\\y"},
      {"C:\\Data", "..\\..\\..", "C:\\"},                   // ".." never climbs above the drive
      {"\\\\srv\\share\\Data", "..\\..\\x", "\\\\srv\\share\\x"},  // nor above a network share
      {"C:\\Data", "/sa-logs/x", "C:\\Data\\sa-logs\\x"},  // "/" is a delimiter too
      {"C:\\Data", "", "C:\\Data"},
      {"", "sa-logs", "sa-logs"},
      {"Data", "sa-logs", "Data\\sa-logs"},            // relative base: plain text join, no resolution
      {"Data\\", ".\\sa-logs", "Data\\sa-logs"},
      {"Data", "C:\\abs", "C:\\abs"},
  };
  const std::vector<CombineCase> linuxCases = {
      {"/data", "sa-logs", "/data/sa-logs"},
      {"/data/", "/sa-logs", "/data/sa-logs"},        // one leading "/" of the relative part is dropped
      {"/data", "//srv/x", "/srv/x"},                 // a fully qualified relative part replaces the base
      {"/data/sub", "../x", "/data/x"},
      {"/data/sub", "./x/./y", "/data/sub/x/y"},
      {"/data", "../../..", "/"},                     // ".." never climbs above the root
      {"/data", "", "/data"},
      {"", "sa-logs", "sa-logs"},
      {"data", "sa-logs", "data/sa-logs"},            // relative base: plain text join, no resolution
      {"data/", "./sa-logs", "data/sa-logs"},
      {"data", "/abs", "/abs"},
      {"data", "", "data"},
  };
  for (const auto& c : platform::cWindows ? windowsCases : linuxCases) {
    EXPECT_EQ(TPath::Combine(c.base, c.relative), c.expected) << c.base << " + " << c.relative;
  }
}

TEST(PathCombine, ErrorsNameTheProblem) {
  try {
    TPath::Combine("", "");
    FAIL() << "no error";
  } catch (const EInvalidPathException& error) {
    EXPECT_STREQ(error.what(), "Both parameters (BasePath and RelativePath) are empty.");
  }
  try {
    TPath::Combine(std::vector<std::string>{});
    FAIL() << "no error";
  } catch (const EArgumentException& error) {
    EXPECT_STREQ(error.what(), "Array must not be empty.");
  }
  std::vector<std::string> parts = {platform::cWindows ? "C:\\ProgramData" : "/var/lib", "ZEL Software", "Qelvar",
                                    "Service.config"};
  EXPECT_EQ(TPath::Combine(parts), platform::cWindows ? "C:\\ProgramData\\ZEL Software\\Qelvar\\Service.config"
                                                      : "/var/lib/ZEL Software/Qelvar/Service.config");
}

TEST(PathCombine, LongPathsAreJoinedAsText) {
  const std::string delimiter(1, platform::cPathDelimiter);
  std::string base = (platform::cWindows ? "C:\\" : "/") + std::string(5000, 'a');
  EXPECT_EQ(TPath::Combine(base, "." + delimiter + "x"), base + delimiter + "x");
}

TEST(PathMakeCanonic, AbsoluteDotsResolvedLinksKept) {
  testing::TempDir dir;
  const auto real = std::filesystem::canonical(dir.Path());
  std::filesystem::create_directory(real / "real");
  std::vector<std::pair<std::string, std::string>> cases = {
      {(real / "not" / ".." / "yet").string(), (real / "yet").string()},
      {(real / "." / "spamd").string(), (real / "spamd").string()},
  };
  const std::vector<std::pair<std::string, std::string>> systemCases =
      platform::cWindows ? std::vector<std::pair<std::string, std::string>>{
                               {"C:\\Data\\sub\\..\\x\\.\\y", "C:\\Data\\x\\y"},
                               {"C:/Data/./x", "C:\\Data\\x"},  // "/" is a delimiter too, and becomes "\\"
                               {"C:\\..\\x\\.\\y\\..", "C:\\x\\"},  // ".." never climbs above the drive
                               {"\\\\srv\\share\\Data\\..\\..\\x", "\\\\srv\\share\\x"},  // nor above a share
                               // Rooted without a drive: the current folder's drive.
                               {"\\x\\..\\y", std::filesystem::current_path().root_name().string() + "\\y"},
                           }
                         : std::vector<std::pair<std::string, std::string>>{{"/../x/./y/..", "/x/"}};
  cases.insert(cases.end(), systemCases.begin(), systemCases.end());

  // A link to the daemon keeps its own folder: the daemon runs and logs beside the link.
  // Windows gives the right to make links to few accounts, and this Windows build's library makes
  // none: those cases need a system that makes them.
  std::error_code refused;
  std::filesystem::create_directory_symlink(real / "real", real / "link", refused);
  if (!refused) {
    std::ofstream(real / "real" / "spamd") << "#!/bin/sh\n";
    std::filesystem::create_symlink(real / "real" / "spamd", real / "spamd");
    cases.push_back({(real / "spamd").string(), (real / "spamd").string()});
    cases.push_back({(real / "link" / "not" / ".." / "yet").string(), (real / "link" / "yet").string()});
    cases.push_back({(real / "link" / "." / "spamd").string(), (real / "link" / "spamd").string()});
  }
  for (const auto& [path, expected] : cases) EXPECT_EQ(TPath::MakeCanonic(path), expected) << path;

  // A short (8.3) name is written in full, down to the part that does not exist yet.
  std::filesystem::create_directory(real / "Long Folder Name");
  const std::string longForm = (real / "Long Folder Name").string();
  const std::string shortForm = platform::ShortPathName(longForm);
  if (shortForm != longForm) {
    EXPECT_EQ(TPath::MakeCanonic(shortForm), longForm);
    EXPECT_EQ(TPath::MakeCanonic(shortForm + "\\not\\..\\yet\\file.cf"), longForm + "\\yet\\file.cf");
  } else {
    EXPECT_FALSE(platform::cWindows) << "no short name for " << longForm;
  }

  // A relative path is taken against the current folder as the system has it: through a link
  // into the folder it leads to.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(real / (refused ? "real" : "link"));
  EXPECT_EQ(TPath::MakeCanonic("a/./b/../c"), (real / "real" / "a" / "c").string());
  std::filesystem::current_path(previous);
}

}  // namespace
}  // namespace qelvar
