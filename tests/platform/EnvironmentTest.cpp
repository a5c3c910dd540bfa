#include "platform/Environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/System.h"
#include "platform/ThisProcess.h"

namespace qelvar::platform {
namespace {

TEST(Environment, TheModuleOverrideReplacesPathAndFolderAndItsEndBringsThemBack) {
  struct Case {
    std::string path, folder;
  };
  const std::vector<Case> cases = cWindows ? std::vector<Case>{{"C:\\Program Files\\Qelvar\\Qelvar.exe", "C:\\Program Files\\Qelvar\\"},
                                                              {"C:/Qelvar/Qelvar.exe", "C:/Qelvar/"},
                                                              {"Qelvar.exe", ""}}
                                         : std::vector<Case>{{"/usr/lib/qelvar/qelvar", "/usr/lib/qelvar/"},
                                                              {"/opt/odd\\name/qelvar", "/opt/odd\\name/"},
                                                              {"qelvar", ""}};
  for (const Case& c : cases) {
    SetModuleOverride(TModuleOverride{false, c.path});
    EXPECT_EQ(ModuleFileName(), c.path);
    EXPECT_EQ(ModuleFolder(), c.folder) << c.path;
    EXPECT_FALSE(RunningAsExecutable("qelvar")) << c.path;  // the override says so, whatever the name
  }
  SetModuleOverride(TModuleOverride{true, ""});
  EXPECT_TRUE(RunningAsExecutable("anything"));
  EXPECT_EQ(ModuleFileName(), ExecutablePath());  // an empty path keeps the real one
  SetModuleOverride(std::nullopt);
  EXPECT_EQ(ModuleFileName(), ExecutablePath());
}

// Without the override the executable's own file name decides, in any case, the suffix of the
// system added; a name that only starts or ends the same does not.
TEST(Environment, RunningAsExecutableComparesTheWholeFileNameInAnyCase) {
  SetModuleOverride(std::nullopt);
  std::string name = ExecutablePath().substr(ModuleFolder().size());
  ASSERT_FALSE(name.empty());
  if (cWindows) name.resize(name.size() - std::string(cExecutableSuffix).size());
  std::string upper = name;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  EXPECT_TRUE(RunningAsExecutable(name));
  EXPECT_TRUE(RunningAsExecutable(upper));
  EXPECT_FALSE(RunningAsExecutable(name.substr(1)));
  EXPECT_FALSE(RunningAsExecutable(name.substr(0, name.size() - 1)));
  EXPECT_FALSE(RunningAsExecutable(name + "x"));
  EXPECT_FALSE(RunningAsExecutable(""));
  EXPECT_FALSE(RunningAsExecutable("qelvar"));  // a test program is not the service
}

TEST(Environment, TheHomeFolderOverrideHoldsUntilItIsEnded) {
  const std::string real = HomeFolder();
  SetHomeFolderOverride("/tmp/elsewhere");
  EXPECT_EQ(HomeFolder(), "/tmp/elsewhere");
  SetHomeFolderOverride(std::nullopt);
  EXPECT_EQ(HomeFolder(), real);
}

}  // namespace
}  // namespace qelvar::platform
