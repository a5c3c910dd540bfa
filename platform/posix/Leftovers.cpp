// Finding and ending what a started program left running, by the mark in its environment.

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/Process.h"
#include "platform/posix/UniqueFd.h"

namespace qelvar::platform {
namespace {

int PidfdOpen(pid_t pPid) { return static_cast<int>(syscall(SYS_pidfd_open, pPid, 0u)); }
int PidfdSendSignal(int pFd, int pSignal) { return static_cast<int>(syscall(SYS_pidfd_send_signal, pFd, pSignal, nullptr, 0u)); }

// Rounds of asking and killing: what a leftover starts while it is being ended is found by the
// next round.
constexpr int kRounds = 3;
// How long the end of killed leftovers is waited for, at most.
constexpr int kKilledEndMs = 1000;
constexpr int kPollStepMs = 50;

struct TMarked {
  pid_t pid = 0;
  TUniqueFd handle;  // a pidfd: it stays bound to this process
};

// Whether the process's environment (as it was when it started its program) holds the entry.
bool CarriesMark(pid_t pPid, std::string_view pEntry) {
  std::string environment;
  try {
    environment = ReadWholeFile("/proc/" + std::to_string(pPid) + "/environ");
  } catch (const EFileOperationError&) {
    return false;  // ended, or not ours to read
  }
  for (std::size_t start = 0; start < environment.size();) {
    std::size_t end = environment.find('\0', start);
    if (end == std::string::npos) end = environment.size();
    if (std::string_view(environment).substr(start, end - start) == pEntry) return true;
    start = end + 1;
  }
  return false;
}

// The running processes that carry the entry, the calling process and those in pSkipped
// excepted. Each is checked again once its handle is open: a process ID may have been given to
// another process between the listing and the open, but the handle cannot change its process.
std::vector<TMarked> OpenMarked(std::string_view pEntry, const std::set<pid_t>& pSkipped) {
  std::vector<TMarked> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  const pid_t self = getpid();
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long number = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || number <= 0 || number == self) continue;
    const auto pid = static_cast<pid_t>(number);
    if (pSkipped.contains(pid) || !CarriesMark(pid, pEntry)) continue;
    TUniqueFd handle(PidfdOpen(pid));
    if (handle.Valid() && CarriesMark(pid, pEntry)) found.push_back({pid, std::move(handle)});
  }
  closedir(proc);
  return found;
}

// Waits up to pLimitMs until every process has ended; returns those that still run.
std::vector<TMarked> WaitForEnds(std::vector<TMarked> pProcesses, int pLimitMs) {
  for (int waited = 0; !pProcesses.empty() && waited < pLimitMs; waited += kPollStepMs) {
    std::vector<pollfd> entries;
    for (const TMarked& process : pProcesses) entries.push_back({process.handle.Get(), POLLIN, 0});
    if (poll(entries.data(), entries.size(), kPollStepMs) <= 0) continue;
    std::vector<TMarked> running;
    for (std::size_t i = 0; i < pProcesses.size(); ++i)
      if ((entries[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) running.push_back(std::move(pProcesses[i]));
    pProcesses = std::move(running);
  }
  return pProcesses;
}

}  // namespace

int EndLeftovers(const TProcessHandle& /*pHandle*/, const std::string& pMark, std::uint32_t pGraceMs) {
  if (pMark.empty()) return 0;
  const std::string entry = std::string(kLeftoverMarkVariable) + "=" + pMark;
  const int grace = pGraceMs > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(pGraceMs);
  // One that outlives its kill (held in the kernel) is not asked again in the next round.
  std::set<pid_t> handled;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<TMarked> marked = OpenMarked(entry, handled);
    if (marked.empty()) break;
    for (const TMarked& process : marked) {
      handled.insert(process.pid);
      PidfdSendSignal(process.handle.Get(), SIGTERM);
    }
    std::vector<TMarked> left = WaitForEnds(std::move(marked), grace);
    for (const TMarked& process : left) PidfdSendSignal(process.handle.Get(), SIGKILL);
    WaitForEnds(std::move(left), kKilledEndMs);
  }
  return static_cast<int>(handled.size());
}

}  // namespace qelvar::platform
