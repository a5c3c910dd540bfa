#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/SpamdFixture.h"
#include "common/TempDir.h"
#include "common/WaitUntil.h"
#include "service/FakePrograms.h"
#include "platform/System.h"
#include "service/MachineProbes.h"
#include "service/QelvarControl.h"

namespace qelvar::testing {

// A service installation of its own in a temporary folder, as the layout script makes it:
//
//   <root>/sa/        the SpamAssassin folder and module folder: spamd, sa-update,
//                     UpdateChannels.txt (and path.config once the service has run)
//   <root>/app/ZEL Software/Qelvar/   the application-data folder with "sa-rules",
//                     "sa-config", "Service.config" and "SpamD.config" (a free port)
//   <root>/home/      the service account's home folder
//
// With dFake, spamd and sa-update are copies of the stand-in (tests/standin, FakePrograms.h);
// with dReal they are the distribution's, and the folders are filled by scripts/layout.
// While the object lives, the process-wide folders, the module and the syslog socket point
// into it and the program counts as the service executable; the machine's spamd processes
// are this test's (LockMachineDaemons, exclusive).
class ServiceFolder {
 public:
  enum TDaemon { dFake, dReal };
  explicit ServiceFolder(TDaemon pDaemon = dFake);
  ~ServiceFolder();
  ServiceFolder(const ServiceFolder&) = delete;
  ServiceFolder& operator=(const ServiceFolder&) = delete;

  std::filesystem::path Root() const { return fRoot.Path(); }
  std::filesystem::path SpamAssassin() const { return Root() / "sa"; }
  std::filesystem::path AppDataBase() const { return Root() / "app"; }
  std::filesystem::path AppData() const { return AppDataBase() / "ZEL Software" / "Qelvar"; }
  std::filesystem::path Home() const { return Root() / "home"; }
  std::filesystem::path ProfileFolder() const { return Home() / ".spamassassin"; }
  std::filesystem::path SyslogSocket() const { return Root() / "syslog"; }
  // The daemon and the update tool in the SpamAssassin folder ("spamd", "spamd.exe").
  std::filesystem::path Daemon() const { return SpamAssassin() / kDaemonFile; }
  std::filesystem::path UpdateTool() const { return SpamAssassin() / kUpdateToolFile; }
  // The names the system lists them under.
  static inline const std::string kDaemonFile = std::string("spamd") + platform::cExecutableSuffix;
  static inline const std::string kUpdateToolFile = std::string("sa-update") + platform::cExecutableSuffix;
  int Port() const { return fPort; }

  // Replaces "Service.config" / "SpamD.config" with these elements (name → text); every
  // other setting keeps its default. The service folder's own values (folders, port, no rules
  // updates unless given) are added when not named.
  void WriteServiceConfig(std::map<std::string, std::string> pValues = {});
  void WriteSpamdConfig(std::map<std::string, std::string> pValues = {});

  void SetDaemonMode(const std::string& pMode);
  void SetUpdateMode(const std::string& pMode);
  int DaemonStarts() const;
  int UpdateRuns() const;
  std::string ServiceLog() const;

  // True when a daemon answers PING on the folder's port within pTimeout.
  bool DaemonAnswers(std::chrono::milliseconds pTimeout = std::chrono::seconds(2)) const;
  // Real time until the daemon process that the control has just started is ready (listening,
  // decided to stay silent, or ended), bounded. For the clock hook of the 2 s start pause.
  void WaitForDaemonStart(TQelvarControl& pControl) const;
  // The same for a daemon object (none: nothing to wait for).
  void WaitForDaemonStart(const TSpamD* pDaemon) const;

 private:
  platform::TFileLock fMachineLock = LockMachineDaemons(platform::TFileLock::flmExclusive);
  TempDir fRoot;
  TDaemon fDaemon;
  int fPort = 0;
};

// The machine as a test wants it, in front of the real probes (which it forwards the rest to):
// the internet is there when `internet` says so, and the processor is busy when `cpuBusy` says
// so, or measured by the real probes when a test asks for it (MeasureCpuWith). A test derives
// from it to make a process refuse to end, say.
class FakeProbes : public IMachineProbes {
 public:
  explicit FakeProbes(platform::IClock& pClock) : fClock(pClock), fReal(std::make_unique<TMachineProbes>(pClock)) {}

  bool internet = false;
  bool cpuBusy = false;
  int cpuChecks = 0;
  // Runs at every internet test, before its answer.
  std::function<void()> onInternetCheck;
  // The real busy check from here on, its machine's figure read from pCounters (which must
  // outlive the probes).
  void MeasureCpuWith(ICpuCounters& pCounters) { fReal = std::make_unique<TMachineProbes>(fClock, pCounters); fMeasure = true; }

  bool CpuBusyAfterPause(int pDaemonUsage, const TBusyLimits& pLimits) override {
    ++cpuChecks;
    return fMeasure ? fReal->CpuBusyAfterPause(pDaemonUsage, pLimits) : cpuBusy;
  }
  int ClientsWaitingOnPort(int pPort) override { return fReal->ClientsWaitingOnPort(pPort); }
  TInternetCheck ResolveInternetNames(const std::function<bool()>&) override {
    if (onInternetCheck) onInternetCheck();
    return internet ? TInternetCheck::icReachable : TInternetCheck::icUnreachable;
  }
  std::string PingBayesStore(const TRedisServer& pServer, const std::string& pPassword) override {
    return fReal->PingBayesStore(pServer, pPassword);
  }
  std::uint32_t TerminateProcess(TProcessId pPid) override { return fReal->TerminateProcess(pPid); }

 private:
  platform::IClock& fClock;
  std::unique_ptr<TMachineProbes> fReal;
  bool fMeasure = false;
};

// The controller on the test's clock and FakeProbes, running (as after a successful start) so
// that a test can drive it one tick at a time.
class TestControl : public TQelvarControl {
 public:
  explicit TestControl(platform::IClock& pClock) : TestControl(pClock, std::make_unique<FakeProbes>(pClock)) {}
  TestControl(platform::IClock& pClock, std::unique_ptr<FakeProbes> pProbes) : TestControl(pClock, std::move(pProbes), *pProbes) {}
  ~TestControl() override;

  // The start and stop events, as the host calls them.
  bool Start();
  void Stop();

  // The probes the controller owns.
  FakeProbes& probes;

 private:
  TestControl(platform::IClock& pClock, std::unique_ptr<FakeProbes>&& pProbes, FakeProbes& pView)
      : TQelvarControl(std::move(pProbes), pClock), probes(pView) {
    SetStatus(csRunning);
  }
};

// How a program run by a test ended, and what it wrote.
struct TRun {
  int exitCode = -1;  // -1: it did not start, or ended by a signal
  std::string output;
  std::string errors;
};
// Runs pProgram with pArguments in the test's environment and waits up to pLimit for its end,
// collecting both outputs.
TRun RunProgram(const std::string& pProgram, std::vector<std::string> pArguments,
                std::chrono::milliseconds pLimit = std::chrono::seconds(120));

// The path of the built qelvar executable.
std::string QelvarExecutable();
// Where the service executable would be in pFolder ("qelvar", "Qelvar.exe").
std::string QelvarExecutableIn(const std::filesystem::path& pFolder);
// The repository's scripts folder.
std::string ScriptsFolder();

}  // namespace qelvar::testing
