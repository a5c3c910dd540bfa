/*
 * Measures the real machine for the supervision: processor usage through the counters and clock
 * handed in, the TCP table for clients waiting on a port, the internet name test, the Bayes
 * store's PING and the ending of a process. Most operations hand the work to a platform or service
 * function with fixed arguments.
 */
#include "service/MachineProbes.h"

#include <iterator>

#include "platform/Network.h"
#include "service/BayesStore.h"
#include "service/Messages.h"
#include "system/Process.h"

namespace qelvar {
using namespace service;

namespace {

// Two public names: one of them resolving shows that the machine reaches the internet's
// name service, which the daemon's network tests need.
constexpr const char* kInternetHosts[] = {"www.debian.org", "spamassassin.apache.org"};
constexpr std::chrono::milliseconds kBusyCheckPause{50};

}  // namespace

TMachineProbes::TMachineProbes(platform::IClock& pClock, ICpuCounters& pCounters)
    : fClock(pClock), fMachineUsage(pCounters, pClock) {}

bool TMachineProbes::CpuBusyAfterPause(int pDaemonUsage, const TBusyLimits& pLimits) {
  // The pause runs on the clock handed in, not on the system's.
  fClock.Sleep(kBusyCheckPause);
  const int machine = fMachineUsage.Percent();
  Debug("Checking CPU usage: all over CPU: %d; spamdCPU: %d", TParams{machine, pDaemonUsage});
  return CpuBusy(machine, pDaemonUsage, pLimits);
}

int TMachineProbes::ClientsWaitingOnPort(int pPort) {
  const auto connections = platform::ReadTcpConnections();
  // An unreadable connection table yields 0, the same as no client waiting.
  if (!connections) return 0;
  int waiting = 0;
  for (const auto& connection : *connections)
    if (connection.state == platform::cTcpStateCloseWait && connection.localPort == pPort) ++waiting;
  return waiting;
}

TInternetCheck TMachineProbes::ResolveInternetNames(const std::function<bool()>& pCancelled) {
  // Both public names are looked up at once; the check is reachable as soon as one resolves.
  return CheckInternetNames({std::begin(kInternetHosts), std::end(kInternetHosts)}, kInternetCheckLimit, pCancelled);
}

std::string TMachineProbes::PingBayesStore(const TRedisServer& pServer, const std::string& pPassword) {
  return PingRedis(pServer, pPassword);
}

std::uint32_t TMachineProbes::TerminateProcess(platform::TProcessId pPid) { return TProcess::Terminate(pPid); }

}  // namespace qelvar
