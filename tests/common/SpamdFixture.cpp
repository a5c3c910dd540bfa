/*
 * Runs a spamd for one test, or uses the test script's daemon when QELVAR_TEST_SPAMD_PORT names
 * one. Start spawns spamd on a free loopback port, drains its output on a thread, and polls until
 * the daemon answers a PING and its pid file names the spawned process. Stop interrupts or kills
 * it, joins the drain thread and clears the process record; the destructor calls Stop.
 */
#include "common/SpamdFixture.h"

#include <charconv>
#include <stdexcept>
#include <thread>

#include "platform/Environment.h"
#include "platform/System.h"
#include "platform/TcpClient.h"

namespace qelvar::testing {
namespace fs = std::filesystem;
namespace {

// A 5000-byte log becomes "..." and its last 3000 bytes; a shorter one is kept whole.
std::string Tail(const std::string& pText, std::size_t pBytes = 3000) {
  return pText.size() <= pBytes ? pText : "..." + pText.substr(pText.size() - pBytes);
}

// An invalid or unqueryable handle counts as ended, so no loop waits on a process it cannot
// observe.
bool Ended(const platform::TProcessHandle& pHandle) {
  if (!pHandle.Valid()) return true;
  try {
    return platform::QueryExitStatus(pHandle).kind != platform::TExitKind::ekRunning;
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace

platform::TFileLock LockMachineDaemons(platform::TFileLock::TMode pMode) {
  // Computed once; every test program on the machine names the same file.
  static const std::string path =
      platform::cWindows ? (fs::temp_directory_path() / "qelvar-tests-spamd.lock").string() : "/tmp/qelvar-tests-spamd.lock";
  return platform::TFileLock(path, pMode);
}

int SpamdFixture::ExternalPort() {
  int port = 0;
  const auto text = platform::GetEnvironmentVariable("QELVAR_TEST_SPAMD_PORT");
  // 0 when the variable is unset or does not start with digits; text after a leading number is
  // ignored.
  return text && std::from_chars(text->data(), text->data() + text->size(), port).ec == std::errc() ? port : 0;
}

fs::path SpamdFixture::ExternalLogFile() {
  const auto text = platform::GetEnvironmentVariable("QELVAR_TEST_SPAMD_LOG");
  return text ? fs::path(*text) : fs::path();
}

// Exclusive only for a log-counting test on the script's shared daemon; a daemon of the fixture's
// own has a log that is its alone.
SpamdFixture::SpamdFixture(TLogUse pLogUse)
    : fMachineLock(LockMachineDaemons(pLogUse == TLogUse::luCountsItsRequests && ExternalPort() != 0
                                          ? platform::TFileLock::flmExclusive
                                          : platform::TFileLock::flmShared)) {
  // The script's daemon has its own files, so the folder is prepared only for a daemon started
  // here.
  if (ExternalPort() == 0) PrepareFolder();
}

SpamdFixture::~SpamdFixture() {
  try {
    Stop();
  } catch (...) {
    // A destructor must not throw; Stop already tried its best.
  }
}

bool SpamdFixture::Installed() {
  if (platform::cWindows) return ExternalPort() != 0;
  std::error_code error;
  // The error_code overloads turn a missing path into false instead of an exception.
  return fs::exists(kSpamdPath, error) && fs::exists(fs::path(kRulesFolder) / "10_default_prefs.cf", error);
}

void SpamdFixture::PrepareFolder() {
  // spamd started as root runs as "nobody": it must reach the folder and write its home.
  fs::permissions(Folder(), fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
  fs::create_directories(HomeFolder());
  fs::permissions(HomeFolder(), fs::perms::all);
  fs::create_directories(SiteConfigFolder());
  // The plugin loaders (.pre files) come from the system; everything else is ours.
  std::error_code error;
  // A missing /etc/spamassassin copies nothing.
  for (const auto& entry : fs::directory_iterator("/etc/spamassassin", error))
    if (entry.path().extension() == ".pre") fs::copy_file(entry.path(), SiteConfigFolder() / entry.path().filename());
  WriteFile(SiteConfigFolder() / "local.cf",
            "bayes_path " + (HomeFolder() / "bayes").string() +
                "\nbayes_file_mode 0666\nuse_bayes 1\nbayes_auto_learn 0\n");
}

std::vector<std::string> SpamdFixture::Arguments() const {
  return {"--allow-tell",
          "--local",
          "--nouser-config",
          "--listen=127.0.0.1:" + std::to_string(fPort),
          "--configpath=" + std::string(kRulesFolder),
          "--siteconfigpath=" + SiteConfigFolder().string(),
          "--helper-home-dir=" + HomeFolder().string(),
          "--syslog=" + LogFile().string(),
          "--pidfile=" + PidFile().string(),
          "--min-children=1",
          "--max-children=3"};
}

void SpamdFixture::Start(const std::vector<std::string>& pExtraArgs, std::chrono::milliseconds pTimeout) {
  if (ExternalPort() != 0) {
    fPort = ExternalPort();
    if (!Answers(pTimeout)) throw std::runtime_error("the daemon on port " + std::to_string(fPort) + " does not answer");
    return;
  }
  if (fProcess.handle.Valid() && !Ended(fProcess.handle)) throw std::logic_error("spamd is already running");
  // The port is free when chosen but could be taken before spamd binds it; try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    fPort = platform::FindFreeLoopbackPort();
    platform::TSpawnRequest request;
    request.program = kSpamdPath;
    request.arguments = Arguments();
    request.arguments.insert(request.arguments.end(), pExtraArgs.begin(), pExtraArgs.end());
    request.workingDirectory = Folder().string();
    request.captureOutput = true;
    request.captureError = true;
    fProcess = {};
    if (const int error = platform::Spawn(request, fProcess); error != 0)
      throw std::runtime_error("cannot start " + std::string(kSpamdPath) + ": error " + std::to_string(error));
    fStopDraining = false;
    // Stop joins this thread before a retry assigns fDrain again; assigning to a joinable
    // std::thread calls std::terminate.
    fDrain = std::thread([this] {
      // The flag is seen only between DrainOutput calls, so StopDraining waits for the current
      // call to return.
      while (!fStopDraining && (fProcess.output.Valid() || fProcess.error.Valid())) {
        if (platform::DrainOutput(fProcess.output, fProcess.error, 200).complete) break;
      }
    });

    const auto deadline = std::chrono::steady_clock::now() + pTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // A PING answer alone could come from another daemon on the port; the pid file must also
      // name this process.
      if (Answers(std::chrono::milliseconds(1000)) && OwnDaemonListens()) return;
      if (Ended(fProcess.handle)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const std::string log = LogText();
    // Only a daemon that ended after a failed bind counts as a lost port race; any other failure
    // throws with the log's tail.
    const bool portTaken = Ended(fProcess.handle) && log.find("Address already in use") != std::string::npos;
    Stop();
    // After three lost races the loop ends with the no-free-port error.
    if (!portTaken)
      throw std::runtime_error("spamd did not answer on port " + std::to_string(fPort) + "; its log:\n" + Tail(log));
  }
  throw std::runtime_error("spamd found no free port");
}

void SpamdFixture::Stop() {
  if (!fProcess.handle.Valid()) return;
  if (!Ended(fProcess.handle)) {
    platform::SendInterrupt(fProcess.handle);
    // The interrupt gets 15 s; a kill then gets 5 s more, and its outcome is not checked.
    if (platform::WaitForExit(fProcess.handle, 15000) != platform::TWaitOutcome::woEnded) {
      platform::Kill(fProcess.handle);
      platform::WaitForExit(fProcess.handle, 5000);
    }
  }
  Ended(fProcess.handle);  // reaps the child
  StopDraining();
  fProcess = {};
}

void SpamdFixture::StopDraining() {
  fStopDraining = true;
  if (fDrain.joinable()) fDrain.join();
}

bool SpamdFixture::OwnDaemonListens() const {
  // spamd writes its pid file only once it has bound its port. Until then an answer on the port
  // may come from another test's daemon that took the port between its choice and our bind
  // (ours then retries the bind for seconds before it gives up).
  if (Ended(fProcess.handle)) return false;
  std::string pid = ReadFile(PidFile());
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r')) pid.pop_back();
  return pid == std::to_string(fProcess.handle.Pid());
}

bool SpamdFixture::Running() const { return fProcess.handle.Valid() && !Ended(fProcess.handle); }

bool SpamdFixture::Answers(std::chrono::milliseconds pTimeout) const { return fPort != 0 && AnswersPing(fPort, pTimeout); }

bool AnswersPing(int pPort, std::chrono::milliseconds pTimeout) {
  try {
    auto connection = platform::TTcpConnection::Connect("127.0.0.1", pPort, pTimeout);
    // Shutting the sending side ends the request; the reply is read until the daemon closes, at
    // most 4096 bytes, and any error counts as no answer.
    connection.SendAll("PING SPAMC/1.3\r\nContent-Length: 0\r\n\r\n", pTimeout);
    connection.ShutdownSend();
    return connection.ReadUntilClosed(pTimeout, 4096).find("PONG") != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

// For the script's daemon this may be empty, and LogText then returns empty.
fs::path SpamdFixture::LogFile() const { return ExternalPort() != 0 ? ExternalLogFile() : Folder() / "spamd.log"; }

std::string SpamdFixture::LogText() const { return ReadFile(LogFile()); }

}  // namespace qelvar::testing
