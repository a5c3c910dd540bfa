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
    EXPECT_FALSE(RunningInsideServiceExecutable()) << c.path;  // the override says so, whatever the name
  }
  SetModuleOverride(TModuleOverride{true, ""});
  EXPECT_TRUE(RunningInsideServiceExecutable());
  EXPECT_EQ(ModuleFileName(), ExecutablePath());  // an empty path keeps the real one
  SetModuleOverride(std::nullopt);
  EXPECT_FALSE(RunningInsideServiceExecutable());  // a test program is not the service
  EXPECT_EQ(ModuleFileName(), ExecutablePath());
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
