#include <gtest/gtest.h>

#include <filesystem>

#include "MessagesTestSupport.h"
#include "common/Matches.h"
#include "common/TempDir.h"
#include "messages/Application.h"
#include "messages/ExceptionLog.h"
#include "platform/Process.h"
#include "platform/SystemLog.h"
#include "support/StringUtils.h"

namespace qelvar {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::ScopedEnvironment;
using testing::TempDir;

// A child of the test program that crashes on purpose (see main.cpp), with a system log and a
// machine-wide application-data folder of the test's own.
class CrashReportTest : public ::testing::Test {
 protected:
  CrashReportTest()
      : fReceiver(fDir.File("log")), fSocket("QELVAR_SYSLOG_SOCKET", fDir.File("log")),
        fAppData("QELVAR_COMMON_APPDATA", fDir.File("lib")) {}

  platform::TExitStatus Crash(const std::string& pMode, const std::string& pExecutable = {}) {
    platform::TSpawnRequest request;
    request.program = std::filesystem::read_symlink("/proc/self/exe").string();
    request.arguments = {"--helper=" + pMode};
    if (!pExecutable.empty()) request.arguments.push_back(pExecutable);
    request.captureError = true;
    platform::TSpawnedProcess child;
    EXPECT_EQ(platform::Spawn(request, child), 0);
    platform::TDescriptor none;
    platform::DrainOutput(none, child.error, 120000);
    EXPECT_EQ(platform::WaitForExit(child.handle, 120000), platform::TWaitOutcome::woEnded);
    return platform::QueryExitStatus(child.handle);
  }
  // The texts of the entries that arrived, each after "[EventID=n] ", with their headers.
  std::vector<std::string> Entries() {
    std::vector<std::string> entries;
    while (auto datagram = fReceiver.Receive(entries.empty() ? 5000ms : 500ms)) entries.push_back(*datagram);
    return entries;
  }
  static bool HasStackLineOf(const std::string& pText, const std::string& pFunction) {
    // "<address>  <line> <module> <unit> <function> +<line in the function>"
    const std::string line = "(?:^|\\r\\n)\\d+  \\d+ \\S+ \\S* [^\\r\\n]*" + pFunction + "[^\\r\\n]* \\+\\d+\\r\\n";
    return !RegexGroup(line, pText, 0).empty();
  }

  TempDir fDir;
  platform::TDatagramReceiver fReceiver;
  ScopedEnvironment fSocket;
  ScopedEnvironment fAppData;
};

TEST_F(CrashReportTest, AnUncaughtExceptionIsReportedToTheSystemLogAndTheBugReport) {
  const platform::TExitStatus status = Crash("terminate");
  EXPECT_EQ(status.kind, platform::TExitKind::ekSignaled);
  EXPECT_EQ(status.signal, 6);  // the process still ends as an abort

  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);  // a fresh executable: no apology
  const std::string& entry = entries[0];
  EXPECT_TRUE(entry.starts_with("<27>")) << entry;  // daemon, error
  EXPECT_NE(entry.find(" qelvar_messages_tests["), std::string::npos) << entry;  // the application name
  EXPECT_NE(entry.find("[EventID=0] Exception Class : qelvar::EZelException\r\nException Message : nobody catches this\r\n"),
            std::string::npos)
      << entry;
  EXPECT_TRUE(HasStackLineOf(entry, "CrashByUncaughtException")) << entry;

  const std::string report = ReadFile(fDir.File("lib/ZEL Software/qelvar_messages_tests/bugreport.zer"));
  EXPECT_TRUE(report.starts_with("qelvar_messages_tests Error Log V")) << report;
  EXPECT_NE(report.find("Bitness            : 64 Bit Edition\r\n"), std::string::npos) << report;
  EXPECT_NE(report.find(".NET Version (4.x) : .NET 4.x not found!\r\n"), std::string::npos);
  EXPECT_FALSE(RegexGroup("CrashedThreadID    : \\$[0-9A-F]{4,}\\r\\n", report, 0).empty());
  EXPECT_NE(report.find("user name          : \r\n"), std::string::npos);
  EXPECT_NE(report.find(entry.substr(entry.find("Exception Class"))), std::string::npos);
}

TEST_F(CrashReportTest, AFatalSignalOfAnOldExecutableBringsTheApologyFirst) {
  // An executable last changed two years ago, named like the service; its folder exists already,
  // spelled as the service spells it.
  const std::string executable = fDir.File("qelvar");
  testing::WriteFile(executable, "");
  std::filesystem::last_write_time(executable, std::filesystem::file_time_type::clock::now() - std::chrono::days(730));
  std::filesystem::create_directories(fDir.File("lib/ZEL Software/Qelvar"));

  for (int crash = 1; crash <= 2; ++crash) {
    const platform::TExitStatus status = Crash("segv", executable);
    EXPECT_EQ(status.kind, platform::TExitKind::ekSignaled);
    EXPECT_EQ(status.signal, 11);
    const auto entries = Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].find(" qelvar[") , std::string::npos) << entries[0];
    EXPECT_TRUE(entries[0].ends_with(
        "[EventID=0] Please accept our apologies, an error appeared.\r\nPlease check if a newer version of the software "
        "is available."))
        << entries[0];
    EXPECT_NE(entries[1].find("Exception Class : SIGSEGV\r\nException Message : Segmentation fault at address 0x10\r\n"),
              std::string::npos)
        << entries[1];
    EXPECT_TRUE(HasStackLineOf(entries[1], "CrashByBadAddress")) << entries[1];
  }
  const std::string report = ReadFile(fDir.File("lib/ZEL Software/Qelvar/bugreport.zer"));
  std::size_t blocks = 0;
  for (std::size_t at = report.find("qelvar Error Log V"); at != std::string::npos; at = report.find("qelvar Error Log V", at + 1))
    ++blocks;
  EXPECT_EQ(blocks, 2u);  // appended, not replaced
  EXPECT_FALSE(std::filesystem::exists(fDir.File("lib/ZEL Software/qelvar")));
}

TEST(BugReportFile, ARelativePathGoesToTheProgramsFolderAnAbsoluteOneStays) {
  TempDir dir;
  ScopedEnvironment appData("QELVAR_COMMON_APPDATA", dir.File("lib"));
  TApplication::SetName("qelvar");
  EXPECT_EQ(TExceptionLogUtils::BugReportFilePath(), dir.File("lib/ZEL Software/qelvar/bugreport.zer"));
  TExceptionLogUtils::SetBugReportFile("reports/crash.zer");
  EXPECT_EQ(TExceptionLogUtils::BugReportFilePath(), dir.File("lib/ZEL Software/qelvar/reports/crash.zer"));
  TExceptionLogUtils::SetBugReportFile("/srv/crash.zer");
  EXPECT_EQ(TExceptionLogUtils::BugReportFilePath(), "/srv/crash.zer");
  TExceptionLogUtils::SetBugReportFile("bugreport.zer");
  TApplication::ResetName();
}

}  // namespace
}  // namespace qelvar
