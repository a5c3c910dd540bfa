// The password given at installation is overwritten where other processes read the command line
// (argv on Linux, the system's copy of the command line on Windows) as soon as the program runs.

#include <gtest/gtest.h>

#include "PasswordHidingChild.h"
#include "platform/Process.h"
#include "platform/ThisProcess.h"
#include "support/StringUtils.h"

namespace qelvar {
namespace {

TEST(HiddenPassword, EveryPassValueIsStarredAndTheOtherArgumentsStayAsTheyAre) {
  struct TCase {
    std::string argument;
    bool hidden;
  };
  // Blanks and quotes in a value must not let a part of it escape the overwriting (on Windows
  // the command line quotes them).
  const std::vector<TCase> cases = {{"/pass=Secret-1", true},       {"/PASS=a b \"c\" \\\"d", true},
                                    {"/Pass=tail\\", true},         {"/user=.\\mail", false},
                                    {"x/pass=kept", false},         {"/pass=", false},
                                    {"-pass=Secret-2", true},       {"-PASS=\"c\" d", true},
                                    {"after \"quoted\" part", false}};
  platform::TSpawnRequest request;
  request.program = platform::ExecutablePath();
  request.arguments = {testing::kPasswordHidingChild};
  for (const TCase& c : cases) request.arguments.push_back(c.argument);
  request.captureOutput = true;
  platform::TSpawnedProcess child;
  ASSERT_EQ(platform::Spawn(request, child), 0);
  const platform::TCapturedOutput captured = platform::DrainOutput(child.output, child.error, 60000);
  ASSERT_EQ(platform::WaitForExit(child.handle, 60000), platform::TWaitOutcome::woEnded);
  const platform::TExitStatus status = platform::QueryExitStatus(child.handle);
  EXPECT_EQ(status.kind, platform::TExitKind::ekExited);
  EXPECT_EQ(status.code, 0);
  const TStringList listed = SplitLines(captured.output);
  ASSERT_EQ(listed.size(), cases.size() + 1) << "the arguments no longer split as before";
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const std::string& seen = listed[index + 1];
    if (!cases[index].hidden) {
      EXPECT_EQ(seen, cases[index].argument);
      continue;
    }
    EXPECT_EQ(seen.substr(0, 6), cases[index].argument.substr(0, 6));  // the switch as given
    EXPECT_GT(seen.size(), 6u) << seen;
    EXPECT_EQ(seen.find_first_not_of('*', 6), std::string::npos) << seen;
  }
}

}  // namespace
}  // namespace qelvar
