#include "service/ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "options/PathConfig.h"
#include "options/QelvarOptions.h"
#include "platform/Environment.h"
#include "platform/ServiceHost.h"
#include "platform/TcpClient.h"
#include "platform/ThisProcess.h"
#include "system/Process.h"
#include "service/WorkingEnvironment.h"

namespace qelvar::testing {
namespace fs = std::filesystem;
namespace {

std::string ConfigFile(const std::string& pType, const std::map<std::string, std::string>& pValues) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<GlobalOptions Version=\"2\" AppVersion=\"1\" Type=\"" +
                     pType + "\">\n";
  for (const auto& [name, value] : pValues) text += "  <" + name + ">" + value + "</" + name + ">\n";
  return text + "</GlobalOptions>\n";
}

int CountLines(const fs::path& pFile) {
  std::ifstream file(pFile);
  int count = 0;
  for (std::string line; std::getline(file, line);) ++count;
  return count;
}

void Run(const std::string& pProgram, std::vector<std::string> pArguments) {
  TProcess process(pProgram, "");
  process.SetArgumentList(std::move(pArguments));
  process.SetWait(true);
  if (!process.Start() || process.GetExitCode() != 0) throw std::runtime_error(pProgram + " failed");
}

}  // namespace

std::string QelvarExecutable() {
  return (fs::path(QELVAR_BINARY_DIR) / (std::string(kServiceExecutableName) + platform::cExecutableSuffix)).string();
}
std::string QelvarExecutableIn(const fs::path& pFolder) {
  return (pFolder / (std::string(kServiceExecutableName) + platform::cExecutableSuffix)).string();
}
std::string ScriptsFolder() { return QELVAR_SOURCE_DIR "/scripts"; }

namespace {

// Ends every process of that name on the machine (the exclusive lock makes every spamd ours): a
// daemon left behind by a test that failed half-way must not be taken for this test's.
void EndEvery(const std::string& pName) {
  for (int i = 0; i < 20 && TProcess::IsRunning(pName); ++i) TProcess::Terminate(pName);
}

}  // namespace

ServiceFolder::ServiceFolder(TDaemon pDaemon) : fDaemon(pDaemon) {
  EndEvery(kDaemonFile);
  // spamd started as root reads its rules as "nobody": every folder on the way must be open.
  fs::permissions(Root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(SpamAssassin());
  fs::create_directories(AppData());
  fs::create_directories(ProfileFolder());
  if (pDaemon == dReal) {
    Run(ScriptsFolder() + "/layout", {SpamAssassin().string(), AppData().string()});
  } else {
    // Copies, not links: Windows names a process after the file it was loaded from, and Wine
    // takes every link of a file for the first one.
    fs::copy_file(QELVAR_STANDIN, Daemon());
    fs::copy_file(QELVAR_STANDIN, UpdateTool());
    WriteFile(SpamAssassin() / "UpdateChannels.txt", "updates.example.org\n");
    fs::create_directories(AppData() / "sa-config");
    fs::create_directories(AppData() / "sa-rules");
    WriteFile(AppData() / "sa-config" / "local.cf", "# site settings\n");
    WriteFile(AppData() / "sa-rules" / "10_rules.cf", "required_score 5.0\n");
    WriteFile(AppData() / "sa-rules" / "user_prefs.template", "# user preferences\n");
    SetDaemonMode("answer");
    SetUpdateMode("exit 1");
  }
  fPort = platform::FindFreeLoopbackPort();
  WriteServiceConfig();
  WriteSpamdConfig();

  platform::SetEnvironmentVariable("QELVAR_COMMON_APPDATA", AppDataBase().string());
  platform::SetEnvironmentVariable("QELVAR_SYSLOG_SOCKET", SyslogSocket().string());
  // The service executables a test runs take the one-instance lock of this folder, not the
  // machine's.
  platform::SetEnvironmentVariable("QELVAR_INSTANCE_LOCK", (Root() / "instance.lock").string());
  ResetAppDataPath();
  TSpamAssassinPathConfig::ResetShared();
  ResetUserProfilePath();
  platform::ClearServiceStopRequest();
  platform::SetModuleOverride(platform::TModuleOverride{true, QelvarExecutableIn(SpamAssassin())});
  platform::SetHomeFolderOverride(Home().string());
}

ServiceFolder::~ServiceFolder() {
  // Whatever a failed test left running of ours goes with the folder: a daemon, or an update
  // tool told to hang (by its path: the machine's own update tool is not ours).
  EndEvery(kDaemonFile);
  EndEvery(UpdateTool().string());
  platform::SetModuleOverride(std::nullopt);
  platform::SetHomeFolderOverride(std::nullopt);
  platform::SetEnvironmentVariable("QELVAR_COMMON_APPDATA", "");
  platform::SetEnvironmentVariable("QELVAR_SYSLOG_SOCKET", "");
  platform::SetEnvironmentVariable("QELVAR_INSTANCE_LOCK", "");
  ResetAppDataPath();
  TSpamAssassinPathConfig::ResetShared();
  ResetUserProfilePath();
  platform::ClearServiceStopRequest();
}

void ServiceFolder::WriteServiceConfig(std::map<std::string, std::string> pValues) {
  pValues.try_emplace("SpamAssassinPath", SpamAssassin().string() + platform::cPathDelimiter);
  pValues.try_emplace("UserProfilePath", ProfileFolder().string());
  pValues.try_emplace("AutoUpdateRules", "False");
  // The web listener only for the tests that ask for it (with a port of their own).
  pValues.try_emplace("WebListenAddress", "");
  WriteFile(AppData() / "Service.config", ConfigFile("TQelvarOptions", pValues));
}

void ServiceFolder::WriteSpamdConfig(std::map<std::string, std::string> pValues) {
  pValues.try_emplace("ListenPort", std::to_string(fPort));
  WriteFile(AppData() / "SpamD.config", ConfigFile("TSpamdOptions", pValues));
}

void ServiceFolder::SetDaemonMode(const std::string& pMode) { WriteFile(SpamAssassin() / kFakeSpamdModeFile, pMode + "\n"); }
void ServiceFolder::SetUpdateMode(const std::string& pMode) { WriteFile(SpamAssassin() / kFakeUpdateModeFile, pMode + "\n"); }
int ServiceFolder::DaemonStarts() const { return CountLines(SpamAssassin() / kFakeSpamdStartsFile); }
int ServiceFolder::UpdateRuns() const { return CountLines(SpamAssassin() / kFakeUpdateRunsFile); }
std::string ServiceFolder::ServiceLog() const { return ReadFile(AppData() / "Service.log"); }

bool ServiceFolder::DaemonAnswers(std::chrono::milliseconds pTimeout) const { return AnswersPing(fPort, pTimeout); }

void ServiceFolder::WaitForDaemonStart(TQelvarControl& pControl) const {
  WaitForDaemonStart(pControl.HasSpamd() ? &pControl.GetSpamd() : nullptr);
}

void ServiceFolder::WaitForDaemonStart(const TSpamD* pDaemon) const {
  if (!pDaemon) return;
  const TProcess& process = pDaemon->Process();
  const TProcessId pid = process.ProcessID();
  // Beside the daemon's executable, wherever the settings put it.
  const fs::path ready =
      fs::path(pDaemon->Path()).parent_path() / (std::string(kFakeSpamdReadyPrefix) + std::to_string(pid));
  WaitUntil(
      [&] {
        return fs::exists(ready) || !process.Handle().Valid() ||
               platform::WaitForExit(process.Handle(), 0) == platform::TWaitOutcome::woEnded ||
               (fDaemon == dReal && DaemonAnswers(std::chrono::milliseconds(500)));
      },
      std::chrono::seconds(120));
}

TestControl::~TestControl() { WaitForRulesUpdates(); }

bool TestControl::Start() {
  bool started = false;
  ServiceStart(started);
  return started;
}

void TestControl::Stop() {
  bool stopped = true;
  ServiceStop(stopped);
}

TRun RunProgram(const std::string& pProgram, std::vector<std::string> pArguments, std::chrono::milliseconds pLimit) {
  platform::TSpawnRequest request;
  request.program = pProgram;
  request.arguments = std::move(pArguments);
  request.captureOutput = true;
  request.captureError = true;
  platform::TSpawnedProcess child;
  TRun run;
  if (platform::Spawn(request, child) != 0) {
    ADD_FAILURE() << "could not start " << pProgram;
    return run;
  }
  const auto limit = static_cast<std::uint32_t>(pLimit.count());
  const platform::TCapturedOutput captured = platform::DrainOutput(child.output, child.error, limit);
  platform::WaitForExit(child.handle, limit);
  const platform::TExitStatus status = platform::QueryExitStatus(child.handle);
  run.exitCode = status.kind == platform::TExitKind::ekExited ? status.code : -1;
  run.output = captured.output;
  run.errors = captured.error;
  return run;
}

}  // namespace qelvar::testing
