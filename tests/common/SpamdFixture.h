#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/TempDir.h"
#include "platform/AtomicFile.h"
#include "platform/Process.h"

namespace qelvar::testing {

// The machine's spamd processes are shared by every test program running on it, in this
// checkout or another: a test that ends every spamd of the machine (as the service does) holds
// the lock exclusively; a test that runs a daemon of its own holds it shared for as long as
// its daemon lives. Taking it waits for the other kind to finish.
platform::TFileLock LockMachineDaemons(platform::TFileLock::TMode pMode);

// True when a daemon on 127.0.0.1:pPort answers a PING within pTimeout.
bool AnswersPing(int pPort, std::chrono::milliseconds pTimeout);

// One real SpamAssassin daemon for a test: its own free port on 127.0.0.1, its own
// temporary folder (site configuration, home and Bayes files, log, pid file), the rules of
// /usr/share/spamassassin, learning allowed (--allow-tell), local tests only (-L, so no
// network is used). Stopped (and its folder removed) when the object goes.
//
//   SpamdFixture spamd;
//   spamd.Start();                       // throws with the daemon's log when it fails
//   client("127.0.0.1", spamd.Port(), 5000) ...
//
// Waits here are real time (never the injected clock), each with a bound, so a test that
// installs a FakeClock can still start and stop the daemon.
class SpamdFixture {
 public:
  static constexpr const char* kSpamdPath = "/usr/sbin/spamd";
  static constexpr const char* kRulesFolder = "/usr/share/spamassassin";

  // What the test does with the daemon's log. A test that counts what the daemon logged needs
  // the log to hold its own requests alone: its own daemon's does; where the test script's
  // daemon serves every test (Windows), the fixture then holds the machine's daemons for itself
  // (LockMachineDaemons, exclusively), so that no other test's requests reach the log meanwhile.
  enum class TLogUse { luReadOnly, luCountsItsRequests };

  explicit SpamdFixture(TLogUse pLogUse = TLogUse::luReadOnly);
  ~SpamdFixture();
  SpamdFixture(const SpamdFixture&) = delete;
  SpamdFixture& operator=(const SpamdFixture&) = delete;

  // True when the daemon and its rules are installed. Under Windows the Linux daemon cannot be
  // started (Wine gives no handle on a Linux program): there the test script starts one and
  // names its port in QELVAR_TEST_SPAMD_PORT, and Start and Stop only use that daemon.
  static bool Installed();
  // The port of the daemon the test script started; 0 when there is none.
  static int ExternalPort();
  // The log of the daemon the test script started, as this system names it
  // (QELVAR_TEST_SPAMD_LOG); empty when it is not known.
  static std::filesystem::path ExternalLogFile();

  // Starts the daemon with the standard arguments (Arguments()) followed by `pExtraArgs`,
  // and waits until it answers a PING and has written its own pid file (so that the answer is
  // its own, not another daemon's on a port taken meanwhile), at most `pTimeout`. Tries
  // another port when the chosen one was taken. Throws std::runtime_error with the tail of the
  // daemon's log when it ends or stays silent.
  void Start(const std::vector<std::string>& pExtraArgs = {},
             std::chrono::milliseconds pTimeout = std::chrono::seconds(180));
  // Interrupts the daemon (it ends its children and removes its pid file), waits up to
  // 15 s, then kills it. No-op when not started.
  void Stop();

  // True when the daemon answers a PING within `pTimeout`.
  bool Answers(std::chrono::milliseconds pTimeout = std::chrono::seconds(2)) const;
  bool Running() const;

  int Port() const { return fPort; }
  const char* Host() const { return "127.0.0.1"; }
  platform::TProcessId Pid() const { return fProcess.handle.Pid(); }
  // The arguments Start passes before the extra ones (for tests that start spamd themselves).
  std::vector<std::string> Arguments() const;

  const std::filesystem::path& Folder() const { return fFolder.Path(); }
  std::filesystem::path HomeFolder() const { return Folder() / "home"; }
  std::filesystem::path SiteConfigFolder() const { return Folder() / "site"; }
  // The test script's daemon's log when that daemon is used (ExternalLogFile).
  std::filesystem::path LogFile() const;
  std::filesystem::path PidFile() const { return Folder() / "spamd.pid"; }
  std::string LogText() const;

 private:
  void PrepareFolder();
  void StopDraining();
  // True when the daemon started here is the one listening on the port.
  bool OwnDaemonListens() const;

  platform::TFileLock fMachineLock;
  TempDir fFolder;
  int fPort = 0;
  platform::TSpawnedProcess fProcess;
  // spamd also writes its log to its standard streams; they are read and dropped here so
  // that test output stays readable and spamd never blocks on a full pipe.
  std::thread fDrain;
  std::atomic<bool> fStopDraining{false};
};

}  // namespace qelvar::testing
