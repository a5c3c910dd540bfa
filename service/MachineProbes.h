#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "options/BayesStoreSettings.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "service/NetworkChecks.h"
#include "system/CpuUsage.h"
#include "system/WorkerThreadPool.h"

// What the controller's parts measure of the machine or ask of the network, behind one small
// interface that the controller is handed where it is made: the real one in the service, a fake
// (or a wrapper around the real one) in tests that need a busy processor, a network that is
// there or not, a process that refuses to end.
namespace qelvar {

// The processor usage (whole percent) from which a due restart is put off: of the whole machine,
// and of the daemon alone (the settings AvoidRestartOnAllOverCPUUsage, AvoidRestartOnSpamDCPUUsage).
struct TBusyLimits {
  int machine = 80;
  int daemon = 1;
};
// Whether either figure reaches its limit.
inline bool CpuBusy(int pMachineUsage, int pDaemonUsage, const TBusyLimits& pLimits) {
  return pMachineUsage >= pLimits.machine || pDaemonUsage >= pLimits.daemon;
}

// The controller owns its probes. Every operation may be called from any thread, without the
// controller's guard; none keeps the caller waiting longer than it says.
class IMachineProbes {
 public:
  virtual ~IMachineProbes() = default;

  // Pauses 50 ms first (on the clock the probes were given), then reads the whole machine's
  // processor usage and tells whether it or the daemon (pDaemonUsage: its usage over the last
  // tick) is busy (CpuBusy); writes both figures at debug level. Raises when the machine's
  // figure cannot be had.
  virtual bool CpuBusyAfterPause(int pDaemonUsage, const TBusyLimits& pLimits) = 0;
  // How many TCP connections on local port pPort are in CLOSE_WAIT: clients that have sent their
  // whole request (and half-closed) and wait for the answer. 0 when the system's table of
  // connections cannot be read; raises on an unexpected failure.
  virtual int ClientsWaitingOnPort(int pPort) = 0;
  // Looks the internet test's public names up (CheckInternetNames), within kInternetCheckLimit,
  // given up as soon as pCancelled holds.
  virtual TInternetCheck ResolveInternetNames(const std::function<bool()>& pCancelled) = 0;
  // The PING of the shared Bayes store (PingRedis): empty when it answered, else why not.
  virtual std::string PingBayesStore(const TRedisServer& pServer, const std::string& pPassword) = 0;
  // Ends the process and waits for its end: 0, or the system's error code (TProcess::Terminate).
  virtual std::uint32_t TerminateProcess(platform::TProcessId pPid) = 0;
};

// The machine itself: the processor counters and the clock are handed in (the system's by
// default) and must outlive the object.
class TMachineProbes : public IMachineProbes {
 public:
  explicit TMachineProbes(platform::IClock& pClock, ICpuCounters& pCounters = SystemCpuCounters());

  bool CpuBusyAfterPause(int pDaemonUsage, const TBusyLimits& pLimits) override;
  int ClientsWaitingOnPort(int pPort) override;
  TInternetCheck ResolveInternetNames(const std::function<bool()>& pCancelled) override;
  std::string PingBayesStore(const TRedisServer& pServer, const std::string& pPassword) override;
  std::uint32_t TerminateProcess(platform::TProcessId pPid) override;

 private:
  platform::IClock& fClock;
  TSystemCpuUsage fMachineUsage;
};

}  // namespace qelvar
