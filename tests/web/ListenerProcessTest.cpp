/*
 * Tests the launcher side of the web listener: TWebListenerProcess starting the real program,
 * feeding it snapshots, stopping it and reading how it ended. Exit codes such as wleStopped,
 * wleAddressInUse, wleUsage and wleRights tell the launcher why the listener ended.
 * WebListenerEndNotice turns an exit status into a sentence, and WebListenerRestartDelay turns a
 * count of failures into a wait. The rights tests read the listener's /proc status on Linux, or
 * its reported lines on Windows, and skip where they cannot run.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "WebTestSupport.h"
#include "common/TempDir.h"
#include "common/WaitUntil.h"
#include "platform/Process.h"
#include "platform/TcpClient.h"
#include "platform/ThisProcess.h"

namespace qelvar::web {
namespace {

using testing::HttpRequest;
using testing::TRunningListener;
using testing::WaitUntil;

constexpr std::int64_t kNow = 1'800'000'000;

TEST(WebListenerProcess, SendsTheNewestSnapshotAndEndsWhenItsInputCloses) {
  TRunningListener listener;
  // Published before the start, this snapshot is expected to be sent once the process runs.
  listener.Publish(testing::SampleSnapshot(kNow, 3));  // before the start: sent at the start
  ASSERT_TRUE(listener.Start()) << ::testing::PrintToString(listener.Lines());
  ASSERT_TRUE(listener.WaitForSnapshot(kNow));
  listener.Publish(testing::SampleSnapshot(kNow + 5, 6));
  ASSERT_TRUE(listener.WaitForSnapshot(kNow + 5));
  // The sample with 6 messages has lastHour.messages = min(6, 36) = 6.
  EXPECT_NE(HttpRequest(listener.Port(), "GET", "/status.json").body.find("\"last_hour\":{\"messages\":6,"), std::string::npos);
  // One the listener would refuse is not sent: the last one stays.
  TDashboardSnapshot huge = testing::SampleSnapshot(kNow + 10, 6);
  // A padding field of kMaxSnapshotBytes characters makes the encoded snapshot larger than the
  // limit, so Publish returns false.
  huge.status["padding"] = std::string(kMaxSnapshotBytes, 'x');
  EXPECT_FALSE(listener.Process().Publish(huge));
  // The listener still serves the snapshot generated at kNow + 5.
  EXPECT_TRUE(listener.WaitForSnapshot(kNow + 5));
  EXPECT_FALSE(listener.Process().Ended());
  // Stop ends the process with the normal exit code wleStopped, not with a signal.
  listener.Process().Stop();
  const auto ended = listener.Process().Ended();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind, platform::TExitKind::ekExited);
  EXPECT_EQ(ended->code, wleStopped);
}

TEST(WebListenerProcess, ADeadListenerIsTold) {
  TRunningListener listener;
  ASSERT_TRUE(listener.Start());
  // The process is killed by its pid, from outside TWebListenerProcess.
  platform::Kill(platform::OpenProcess(listener.Process().Pid()));
  ASSERT_TRUE(WaitUntil([&] { return listener.Process().Ended().has_value(); }));
  // Killed: by a signal on Linux, with the killed code on Windows.
  const platform::TExitStatus ended = *listener.Process().Ended();
  EXPECT_TRUE(ended.kind == platform::TExitKind::ekSignaled ||
              (ended.kind == platform::TExitKind::ekExited && ended.code == static_cast<int>(platform::cKilledExitCode)))
      << static_cast<int>(ended.kind) << " " << ended.code;
  // Publishing after the process has died must not throw or crash the test; there is nothing else
  // to check.
  listener.Publish(testing::SampleSnapshot(kNow, 3));  // into a broken pipe: nothing happens
}

TEST(WebListenerProcess, ATakenPortIsReportedByExitCodeAndLine) {
  // The holder keeps a loopback port bound for the whole test, so the listener cannot bind it.
  platform::TTcpListener holder = platform::TTcpListener::ListenLoopback();
  std::vector<std::string> lines;
  std::mutex lock;
  TWebListenerProcess reporting([&](const std::string& pLine) {
    std::lock_guard<std::mutex> guard(lock);
    lines.push_back(pLine);
  });
  // A result of 0 only means the program was launched; the failure shows up later in the exit
  // code.
  ASSERT_EQ(reporting.Start({QELVAR_WEB_PROGRAM, "127.0.0.1:" + std::to_string(holder.Port()), "127.0.0.1"}), 0);
  ASSERT_TRUE(WaitUntil([&] { return reporting.Ended().has_value(); }));
  EXPECT_EQ(reporting.Ended()->code, wleAddressInUse);
  const std::string address = "127.0.0.1:" + std::to_string(holder.Port());
  // The notice names the address it was given.
  EXPECT_NE(WebListenerEndNotice(*reporting.Ended(), address).find("cannot listen on " + address), std::string::npos);
  reporting.Stop();
  // The lines are read under the same lock the callback takes, because they are appended from the
  // process's reader.
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_NE(::testing::PrintToString(lines).find("is in use"), std::string::npos) << ::testing::PrintToString(lines);
}

TEST(WebListenerProcess, BadSettingsEndItAsAUsageError) {
  // Four refused settings: a name instead of an address, port 0, an allowed list that is not
  // addresses, and an empty list.
  const std::pair<std::string, std::string> cases[] = {
      {"localhost:9783", "127.0.0.1"}, {"127.0.0.1:0", "127.0.0.1"}, {"127.0.0.1:9783", "everyone"}, {"127.0.0.1:9783", ""}};
  for (const auto& [address, allowed] : cases) {
    SCOPED_TRACE(address + " / " + allowed);
    TWebListenerProcess process;
    // The program launches each time; the settings are refused inside it, which gives wleUsage.
    ASSERT_EQ(process.Start({QELVAR_WEB_PROGRAM, address, allowed}), 0);
    ASSERT_TRUE(WaitUntil([&] { return process.Ended().has_value(); }));
    EXPECT_EQ(process.Ended()->code, wleUsage);
  }
}

TEST(WebListenerProcess, EachEndHasItsNotice) {
  using platform::TExitKind;
  // The third value of each status is used only in the signaled case, where 11 is shown as "signal
  // 11".
  const std::pair<platform::TExitStatus, std::string> cases[] = {
      {{TExitKind::ekExited, wleAddressInUse, 0}, "another program uses that address"},
      {{TExitKind::ekExited, wleUsage, 0}, "refused its settings (WebListenAddress \"[::1]:1\""},
      {{TExitKind::ekExited, wleRights, 0}, "could not give up its rights"},
      {{TExitKind::ekExited, wleFailed, 0}, "ended unexpectedly (exit code 1)"},
      {{TExitKind::ekSignaled, 0, 11}, "ended unexpectedly (signal 11)"},
  };
  // The address "[::1]:1" passed here is quoted in the usage notice.
  for (const auto& [status, part] : cases) EXPECT_NE(WebListenerEndNotice(status, "[::1]:1").find(part), std::string::npos) << part;
}

TEST(WebListenerProcess, RestartsAreSpacedOutMoreAndMore) {
  // The delay doubles from 5 s: 5·2^(n−1), so 7 failures give 5·64 = 320 s. Eight would give 640 s
  // and are capped at 600, as are 1000.
  const std::pair<int, int> cases[] = {{1, 5}, {2, 10}, {3, 20}, {7, 320}, {8, 600}, {1000, 600}};
  for (const auto& [failures, seconds] : cases) EXPECT_EQ(WebListenerRestartDelay(failures).count(), seconds) << failures;
}

// The process that reads requests runs neither as root nor in root's groups: started by root, it
// ends up with the account's user and group and no supplementary groups.
TEST(WebListenerRights, GivesUpRootBeforeItListens) {
  // Runs only as root on Linux.
  if (platform::cWindows || !platform::RunningAsSuperuser()) GTEST_SKIP() << "needs root on Linux";
  TRunningListener listener;
  ASSERT_TRUE(listener.Start()) << ::testing::PrintToString(listener.Lines());
  // Each line of /proc/<pid>/status is a key followed by its values.
  const std::string status = testing::ReadFile("/proc/" + std::to_string(listener.Process().Pid()) + "/status");
  std::map<std::string, std::vector<std::string>> fields;
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string key, word;
    words >> key;
    while (words >> word) fields[key].push_back(word);
  }
  // Uid: and Gid: list four ids (real, effective, saved, filesystem); all four must differ from 0.
  ASSERT_EQ(fields["Uid:"].size(), 4u) << status;
  ASSERT_EQ(fields["Gid:"].size(), 4u) << status;
  for (const std::string& id : fields["Uid:"]) EXPECT_NE(id, "0") << status;
  for (const std::string& id : fields["Gid:"]) EXPECT_NE(id, "0") << status;
  // An empty Groups: line means the process has no supplementary groups.
  EXPECT_TRUE(fields["Groups:"].empty()) << status;
  // NoNewPrivs set to 1 means exec cannot grant the process privileges again.
  EXPECT_EQ(fields["NoNewPrivs:"], std::vector<std::string>{"1"}) << status;
  // Either account name in the line is accepted.
  EXPECT_TRUE(listener.SawLine("running as " + std::string(kWebAccount)) || listener.SawLine("running as nobody"));
}

// Windows cannot change the account without its password: the listener removes its privileges
// and lowers its integrity instead, and says so.
TEST(WebListenerRights, OnWindowsGivesUpItsPrivileges) {
  // Runs only on Windows.
  if (!platform::cWindows) GTEST_SKIP() << "Windows only";
  TRunningListener listener;
  ASSERT_TRUE(listener.Start()) << ::testing::PrintToString(listener.Lines());
  EXPECT_TRUE(listener.SawLine("running as its own account, without privileges, at low integrity"))
      << ::testing::PrintToString(listener.Lines());
}

TEST(WebListenerRights, RefusesAnAccountWithRootsRights) {
  if (platform::cWindows || !platform::RunningAsSuperuser()) GTEST_SKIP() << "needs root on Linux";
  // Asking for root as the account must make the start fail.
  TRunningListener listener("127.0.0.1", "root");
  EXPECT_FALSE(listener.Start());
  // After the failed start, the process ends with wleRights.
  ASSERT_TRUE(WaitUntil([&] { return listener.Process().Ended().has_value(); }));
  EXPECT_EQ(listener.Process().Ended()->code, wleRights);
  // The process may be seen ended before the reader of its error output has taken its last line.
  EXPECT_TRUE(WaitUntil([&] { return listener.SawLine("cannot give up its rights"); }))
      << ::testing::PrintToString(listener.Lines());
}

}  // namespace
}  // namespace qelvar::web
