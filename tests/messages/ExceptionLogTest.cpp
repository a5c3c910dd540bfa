#include <gtest/gtest.h>

#include <filesystem>

#include "MessagesTestSupport.h"
#include "common/Matches.h"
#include "common/TempDir.h"
#include "support/Application.h"
#include "messages/ExceptionLog.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/SystemLog.h"
#include "platform/ThisProcess.h"
#include "support/PathUtils.h"
#include "support/StringUtils.h"

namespace qelvar {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::ScopedEnvironment;
using testing::TempDir;

// How each system ends a process that failed: Linux with the signal, Windows with an exit code
// (abort's 3, or the structured exception's code); a fault is named as the system names it.
struct Ending {
  platform::TExitStatus status;
  std::string className;
  std::string message;
};
const platform::TExitStatus kAbort = platform::cWindows ? platform::TExitStatus{platform::TExitKind::ekExited, 3, 0}
                                                        : platform::TExitStatus{platform::TExitKind::ekSignaled, 0, 6};
const Ending kBadAddress =
    platform::cWindows
        ? Ending{{platform::TExitKind::ekExited, static_cast<int>(0xC0000005u), 0}, "EXCEPTION_ACCESS_VIOLATION", "Access violation"}
        : Ending{{platform::TExitKind::ekSignaled, 0, 11}, "SIGSEGV", "Segmentation fault"};

// A child of the test program that crashes on purpose (see main.cpp), with a system log and a
// machine-wide application-data folder of the test's own.
class CrashReportTest : public ::testing::Test {
 protected:
  CrashReportTest()
      : fReceiver(fDir.File("log")), fSocket("QELVAR_SYSLOG_SOCKET", fDir.File("log")),
        fAppData("QELVAR_COMMON_APPDATA", fDir.File("lib")) {}

  platform::TExitStatus Crash(const std::string& pMode, const std::string& pExecutable = {}) {
    platform::TSpawnRequest request;
    request.program = platform::ExecutablePath();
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
  // The process still ends as an abort.
  EXPECT_EQ(status.kind, kAbort.kind);
  EXPECT_EQ(status.code, kAbort.code);
  EXPECT_EQ(status.signal, kAbort.signal);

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
    EXPECT_EQ(status.kind, kBadAddress.status.kind);
    EXPECT_EQ(status.code, kBadAddress.status.code);
    EXPECT_EQ(status.signal, kBadAddress.status.signal);
    const auto entries = Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].find(" qelvar[") , std::string::npos) << entries[0];
    EXPECT_TRUE(entries[0].ends_with(
        "[EventID=0] Please accept our apologies, an error appeared.\r\nPlease check if a newer version of the software "
        "is available."))
        << entries[0];
    EXPECT_NE(entries[1].find("Exception Class : " + kBadAddress.className + "\r\nException Message : " +
                              kBadAddress.message + " at address 0x10\r\n"),
              std::string::npos)
        << entries[1];
    EXPECT_TRUE(HasStackLineOf(entries[1], "CrashByBadAddress")) << entries[1];
  }
  const std::string report = ReadFile(fDir.File("lib/ZEL Software/Qelvar/bugreport.zer"));
  std::size_t blocks = 0;
  for (std::size_t at = report.find("qelvar Error Log V"); at != std::string::npos; at = report.find("qelvar Error Log V", at + 1))
    ++blocks;
  EXPECT_EQ(blocks, 2u);  // appended, not replaced
  // No second folder in the program's own spelling (where file names know letter case).
  if (!platform::cFileNamesIgnoreCase) {
    EXPECT_FALSE(std::filesystem::exists(fDir.File("lib/ZEL Software/qelvar")));
  }
}

TEST(BugReportFile, ARelativePathGoesToTheProgramsFolderAnAbsoluteOneStays) {
  TempDir dir;
  ScopedEnvironment appData("QELVAR_COMMON_APPDATA", dir.File("lib"));
  TApplication::SetName("qelvar");
  const auto native = [](const std::string& pPath) { return std::filesystem::path(pPath).make_preferred().string(); };
  EXPECT_EQ(TExceptionLogUtils::BugReportFilePath(), native(dir.File("lib/ZEL Software/qelvar/bugreport.zer")));
  TExceptionLogUtils::SetBugReportFile("reports/crash.zer");
  EXPECT_EQ(TExceptionLogUtils::BugReportFilePath(), native(dir.File("lib/ZEL Software/qelvar/reports/crash.zer")));
  const std::string absolute = platform::cWindows ? "C:\\srv\\crash.zer" : "/srv/crash.zer";
  TExceptionLogUtils::SetBugReportFile(absolute);
  EXPECT_EQ(TExceptionLogUtils::BugReportFilePath(), absolute);
  TExceptionLogUtils::SetBugReportFile("bugreport.zer");
  TApplication::ResetName();
}

// The program's folder already there, in other letter case, below an application-data folder
// whose name has accents: it is found and used, not a second one beside it.
TEST(BugReportFile, IsFoundBelowAFolderWithAccents) {
  TempDir dir;
  const std::filesystem::path appData = dir.Path() / ToPath("Daten B\u00fcro \u00c4");
  const std::filesystem::path programFolder = appData / "ZEL Software" / "QELVAR";
  std::filesystem::create_directories(programFolder);
  ScopedEnvironment environment("QELVAR_COMMON_APPDATA", FromPath(appData));
  TApplication::SetName("qelvar");
  EXPECT_EQ(TExceptionLogUtils::BugReportFilePath(), FromPath((programFolder / "bugreport.zer").make_preferred()));
  TApplication::ResetName();
}

}  // namespace
}  // namespace qelvar
