#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <vector>

#include "OptionsTestSupport.h"
#include "options/ConfigCheck.h"
#include "platform/Process.h"
#include "platform/System.h"
#include "platform/ThisProcess.h"

namespace qelvar {
namespace {

using testing::OptionsFixture;
using testing::ReadFile;
using testing::WriteFile;

class ConfigCheckTest : public OptionsFixture {
 protected:
  struct TResult {
    int exitCode;
    std::string out;
  };
  TResult Run() {
    std::ostringstream out, err;
    const int code = RunConfigCheck(out, err);
    SetCreateMissingAppDataFolders(true);
    return {code, out.str()};
  }
};

TEST_F(ConfigCheckTest, MissingOrSoundFileHasNoProblem) {
  EXPECT_EQ(Run().exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(ServiceConfig()));
  WriteFile(ServiceConfig(), "<GlobalOptions><MaxLogFileSize>20</MaxLogFileSize><Unknown>x</Unknown></GlobalOptions>");
  const TResult result = Run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "");
}

TEST_F(ConfigCheckTest, EachProblemIsOneLineAndNothingIsWritten) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> lines;
  };
  const std::string f = ServiceConfig();
  const Case cases[] = {
      {"not well-formed", "<GlobalOptions>\n<A></B>", {f + ": not well-formed XML: Start-end tags mismatch at line 2, column 6"}},
      {"empty", "", {f + ": not well-formed XML: No document element found at line 1, column 1"}},
      {"unconvertible",
       "<GlobalOptions><MaxLogFileSize>big</MaxLogFileSize><AutoUpdateRules>yes</AutoUpdateRules></GlobalOptions>",
       {f + ": element \"AutoUpdateRules\": the text \"yes\" cannot be converted ('yes' is not a valid boolean value)",
        f + ": element \"MaxLogFileSize\": the text \"big\" cannot be converted ('big' is not a valid integer value)"}},
      {"repaired at start",
       "<GlobalOptions><SpamdRestartIntervalInMinutes>2</SpamdRestartIntervalInMinutes>"
       "<AvoidRestartOnAllOverCPUUsage>100</AvoidRestartOnAllOverCPUUsage></GlobalOptions>",
       {f + ": element \"AvoidRestartOnAllOverCPUUsage\": the value \"100\" would be changed to \"99\" at start",
        f + ": element \"SpamdRestartIntervalInMinutes\": the value \"2\" would be changed to \"5\" at start"}},
      {"a byte that is not UTF-8 (where a password may be)",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<GlobalOptions>\n  <ProxyURL>http://u:p\xFCss@proxy:3128</ProxyURL>\n"
       "</GlobalOptions>\n",
       {f + ": not read (the service keeps its settings in use and never writes it): the byte 0xFC is not UTF-8 at line "
            "3, column 23; save it as UTF-8, or name its encoding in its first line"}},
      {"control characters in a value",
       "<GlobalOptions><SpamAssassinPath>/x&#27;]0;owned&#7;\t/</SpamAssassinPath></GlobalOptions>",
       {f + ": element \"SpamAssassinPath\": the value \"/x\\x1b]0;owned\\x07\\x09/\" would be changed to \"" + BinFolder() +
        "\" at start"}},
      {"folders repaired at start",
       "<GlobalOptions><SpamAssassinPath>/nonexistent/</SpamAssassinPath>"
       "<SaUpdateParameters>--updatedir=/x</SaUpdateParameters></GlobalOptions>",
       {f + ": element \"SpamAssassinPath\": the value \"/nonexistent/\" would be changed to \"" + BinFolder() + "\" at start",
        f + ": element \"SaUpdateParameters\": the value \"--updatedir=/x\" would be changed to \"--verbose "
            "--channelfile=UpdateChannels.txt --updatedir=\"" + AppData() + "sa-rules\"\" at start"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(ServiceConfig(), c.content);
    const TResult result = Run();
    EXPECT_EQ(result.exitCode, 1);
    std::string expected;
    for (const auto& line : c.lines) expected += line + "\n";
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(ReadFile(ServiceConfig()), c.content);
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(AppData())) files += entry.is_regular_file();
    EXPECT_EQ(files, 1);  // nothing kept aside, no backup, no temporary file
  }
}

TEST_F(ConfigCheckTest, AMissingFolderIsSaidAndNotCreated) {
  std::filesystem::remove_all(fTemp.File("lib"));
  ResetAppDataPath();
  const TResult result = Run();
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, AppData() + ": the application-data folder does not exist (the service creates it, with "
                                    "default settings, when it starts)\n");
  EXPECT_FALSE(std::filesystem::exists(fTemp.File("lib")));
}

TEST_F(ConfigCheckTest, WhatIsNoSettingsFileIsOneLineAtOnce) {
  const std::string f = ServiceConfig();
  // Makes the case's thing in the file's place; false where this system cannot make it: Windows
  // gives the right to make links to few accounts, and this Windows build's library makes none.
  const auto link = [&](const std::string& pTarget) {
    std::error_code refused;
    std::filesystem::create_symlink(pTarget, f, refused);
    return !refused;
  };
  struct Case {
    const char* name;
    std::function<bool()> make;
    std::string line;
  };
  std::vector<Case> cases = {
      {"dangling link", [&] { return link(AppData() + "gone.config"); },
       f + ": is a symbolic link to \"" + AppData() + "gone.config\", which does not exist"},
      {"larger than any settings file",
       [&] {
         WriteFile(f, "<GlobalOptions/>");
         std::filesystem::resize_file(f, kMaxSettingsFileBytes + 1);
         return true;
       },
       f + ": cannot be opened: larger than 16777216 bytes"},
  };
  if (!platform::cWindows) {
    cases.push_back({"named pipe", [&] { return std::system(("mkfifo '" + f + "'").c_str()) == 0; },
                     f + ": cannot be opened: not a regular file but a named pipe"});
    cases.push_back({"link to an endless device", [&] { return link("/dev/zero"); },
                     f + ": cannot be opened: not a regular file but a character device"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(f);
    if (!c.make()) {
      ASSERT_TRUE(platform::cWindows) << "could not be made";
      continue;
    }
    const auto type = std::filesystem::symlink_status(f).type();
    const TResult result = Run();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, c.line + "\n");
    EXPECT_EQ(std::filesystem::symlink_status(f).type(), type);  // nothing written, nothing replaced
    int others = 0;
    for (const auto& entry : std::filesystem::directory_iterator(AppData())) others += entry.path() != f;
    EXPECT_EQ(others, 0);
  }
}

// The executable itself, as an administrator runs it.
TEST_F(ConfigCheckTest, ExecutableReportsThroughItsExitStatus) {
  const auto program = std::filesystem::path(platform::ExecutablePath()).parent_path().parent_path() /
                       (std::string(kServiceExecutableName) + platform::cExecutableSuffix);
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "qelvar is not built beside the tests";
  // The fixture's QELVAR_COMMON_APPDATA reaches the program through the environment.
  const auto run = [&](const std::string& arguments, std::string& output) {
    platform::TSpawnRequest request{program.string(), platform::SplitArguments(arguments)};
    request.captureOutput = true;
    request.captureError = true;
    platform::TSpawnedProcess child;
    if (platform::Spawn(request, child) != 0) return -1;
    output = platform::DrainOutput(child.output, child.error, 120000).output;
    platform::WaitForExit(child.handle, 120000);
    return platform::QueryExitStatus(child.handle).code;
  };
  std::string output;
  EXPECT_EQ(run("--help", output), 0);
  EXPECT_NE(output.find("--check-config"), std::string::npos);
  EXPECT_NE(output.find("Exit status 0"), std::string::npos);
  // An unknown option is a usage error, also beside a known one.
  for (const char* arguments : {"--bogus", "--bogus --check-config", "--check-config --bogus", "stray"})
    EXPECT_EQ(run(arguments, output), 64) << arguments;
  EXPECT_EQ(run("--check-config", output), 0);
  // The start-up trace, asked for on the command line, is written.
  const std::string name(kServiceExecutableName);
  const auto trace = std::filesystem::path(fTemp.File("lib")) / "ZEL Software" / name / (name + "-V1.0.0.0-DebugLog.txt");
  EXPECT_EQ(run("-DEBUGLOG --check-config", output), 0);
  EXPECT_NE(ReadFile(trace.string()).find("Command line: " + program.string() + " -DEBUGLOG --check-config"), std::string::npos)
      << ReadFile(trace.string());
  WriteFile(ServiceConfig(), "<GlobalOptions><NumberOfLogsKept>0</NumberOfLogsKept></GlobalOptions>");
  EXPECT_EQ(run("--check-config", output), 1);
  EXPECT_NE(output.find("\"NumberOfLogsKept\": the value \"0\" would be changed to \"1\""), std::string::npos) << output;
}

}  // namespace
}  // namespace qelvar
