// The qelvar executable run in the foreground as systemd runs it, with the stand-in daemon: the
// lock that keeps the service to one instance per machine, and what each signal does to it.
// Waits are real time with generous limits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Environment.h"
#include "platform/Process.h"
#include "service/ServiceTestSupport.h"
#include "system/Process.h"

namespace qelvar {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::ServiceFolder;
using testing::WaitUntil;
using namespace std::chrono_literals;

constexpr auto kLimit = 120s;

// `qelvar` with no switch, started from the installation's SpamAssassin folder; ended by force
// when a test leaves it running.
class Service {
 public:
  explicit Service(const ServiceFolder& pFolder, bool pCaptureErrors = false) {
    const fs::path program = pFolder.SpamAssassin() / "qelvar";
    if (!fs::exists(program)) fs::create_hard_link(testing::QelvarExecutable(), program);
    platform::TSpawnRequest request;
    request.program = program.string();
    request.workingDirectory = pFolder.Root().string();
    request.captureError = pCaptureErrors;
    if (platform::Spawn(request, fProcess) != 0) throw std::runtime_error("cannot start " + program.string());
  }
  ~Service() {
    if (!Ended(0ms)) {
      platform::Kill(fProcess.handle);
      Ended(10s);
    }
  }

  TProcessId Pid() const { return fProcess.handle.Pid(); }
  bool Ended(std::chrono::milliseconds pLimit) const {
    return platform::WaitForExit(fProcess.handle, static_cast<std::uint32_t>(pLimit.count())) ==
           platform::TWaitOutcome::woEnded;
  }
  platform::TExitStatus Status() const { return platform::QueryExitStatus(fProcess.handle); }
  // The error output, once the service has ended (a daemon it started may hold the pipe).
  std::string Errors() {
    platform::TDescriptor none;
    return platform::DrainOutput(none, fProcess.error, 5000).error;
  }
  void Signal(const std::string& pSignal) const {
    TProcess kill("/bin/kill", pSignal + " " + std::to_string(Pid()));
    kill.SetWait(true);
    kill.Start();
  }

 private:
  platform::TSpawnedProcess fProcess;
};

bool Exited(const platform::TExitStatus& pStatus, int pCode) {
  return pStatus.kind == platform::TExitKind::ekExited && pStatus.code == pCode;
}

std::string WithoutTrailingLineBreaks(std::string pText) {
  while (!pText.empty() && (pText.back() == '\n' || pText.back() == '\r')) pText.pop_back();
  return pText;
}

// A line of /proc/<pid>/status, such as "SigIgn:\t0000000000000000".
std::string StatusLine(TProcessId pPid, const std::string& pName) {
  std::ifstream status("/proc/" + std::to_string(pPid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(pName + ":")) return line;
  return "";
}

TEST(SingleInstance, ASecondServiceRefusesNamingTheFirstWhichRunsOnUntouched) {
  ServiceFolder folder;
  Service first(folder);
  ASSERT_TRUE(WaitUntil([&] { return folder.DaemonAnswers(500ms) || first.Ended(0ms); }, kLimit)) << folder.ServiceLog();
  const TProcessId daemon = TProcess::GetPID(ServiceFolder::kDaemonFile);

  // Another application-data folder changes nothing: every service ends every daemon.
  for (const fs::path& appData : {folder.AppDataBase(), folder.Root() / "other"}) {
    SCOPED_TRACE(appData.string());
    platform::SetEnvironmentVariable("QELVAR_COMMON_APPDATA", appData.string());
    Service second(folder, true);
    platform::SetEnvironmentVariable("QELVAR_COMMON_APPDATA", folder.AppDataBase().string());
    ASSERT_TRUE(second.Ended(60s));
    EXPECT_TRUE(Exited(second.Status(), 1));
    EXPECT_THAT(second.Errors(), HasSubstr("already running on this machine (process ID " + std::to_string(first.Pid()) + ")"));
  }
  EXPECT_FALSE(first.Ended(0ms));
  EXPECT_EQ(TProcess::GetPID(ServiceFolder::kDaemonFile), daemon);
  EXPECT_EQ(folder.DaemonStarts(), 1);
  EXPECT_TRUE(folder.DaemonAnswers());
}

TEST(SingleInstance, TheNextStartTakesOverFromAKilledService) {
  ServiceFolder folder;
  {
    Service killed(folder);
    ASSERT_TRUE(WaitUntil([&] { return folder.DaemonAnswers(500ms); }, kLimit)) << folder.ServiceLog();
    killed.Signal("-KILL");
    ASSERT_TRUE(killed.Ended(kLimit));
  }
  Service next(folder);
  ASSERT_TRUE(WaitUntil([&] { return folder.DaemonStarts() == 2 && folder.DaemonAnswers(500ms); }, kLimit))
      << folder.ServiceLog();
  next.Signal("-TERM");
  ASSERT_TRUE(next.Ended(kLimit));
  EXPECT_TRUE(Exited(next.Status(), 0));
}

// The signals whose default action would end the service, by the name or number kill takes
// (34 to 64: glibc's real-time signals).
const std::vector<std::string> kIgnoredSignals = {"-HUP", "-PIPE", "-USR1", "-USR2", "-ALRM", "-VTALRM", "-PROF",
                                                  "-POLL", "-PWR", "-STKFLT", "-XFSZ", "-34", "-50", "-64"};

TEST(Signals, OthersThanTheStopSignalsLeaveTheServiceAndItsDaemonRunningAndTheDaemonGetsTheDefaults) {
  ServiceFolder folder;
  Service service(folder);
  ASSERT_TRUE(WaitUntil([&] { return folder.DaemonAnswers(500ms); }, kLimit)) << folder.ServiceLog();
  for (const std::string& signal : kIgnoredSignals) service.Signal(signal);
  // Had one of them ended the service, the stop below would find it ended by that signal.
  EXPECT_TRUE(folder.DaemonAnswers());
  const TProcessId daemon = TProcess::GetPID(ServiceFolder::kDaemonFile);
  // Bits 31 and 32 are the C library's own signals 32 and 33: its posix_spawn leaves them
  // ignored in every child, and no program the service starts uses them.
  EXPECT_EQ(StatusLine(daemon, "SigIgn"), "SigIgn:\t0000000180000000");
  EXPECT_EQ(StatusLine(daemon, "SigBlk"), "SigBlk:\t0000000000000000");
  service.Signal("-TERM");
  ASSERT_TRUE(service.Ended(kLimit));
  const platform::TExitStatus status = service.Status();
  EXPECT_TRUE(Exited(status, 0)) << "signal " << status.signal;
  EXPECT_EQ(folder.DaemonStarts(), 1);
}

class StopSignal : public ::testing::TestWithParam<const char*> {};

TEST_P(StopSignal, StopsTheServiceCleanly) {
  ServiceFolder folder;
  Service service(folder);
  ASSERT_TRUE(WaitUntil([&] { return folder.DaemonAnswers(500ms); }, kLimit)) << folder.ServiceLog();
  service.Signal(GetParam());
  ASSERT_TRUE(service.Ended(kLimit));
  const platform::TExitStatus status = service.Status();
  EXPECT_TRUE(Exited(status, 0)) << "signal " << status.signal;
  EXPECT_THAT(WithoutTrailingLineBreaks(folder.ServiceLog()), EndsWith("| INFO | The service has been stopped."));
  EXPECT_FALSE(TProcess::IsRunning(ServiceFolder::kDaemonFile));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values("-TERM", "-INT", "-QUIT", "-XCPU"),
                         [](const auto& pInfo) { return std::string(pInfo.param).substr(1); });

}  // namespace
}  // namespace qelvar
