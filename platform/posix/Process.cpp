#include "platform/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "platform/ProcStat.h"
#include "platform/posix/EnvironmentLock.h"
#include "platform/posix/PosixError.h"
#include "platform/posix/UniqueFd.h"

extern char** environ;

namespace qelvar::platform {

namespace {

// Called through syscall(): the C library's header for these lacks C linkage for C++.
int PidfdOpen(pid_t pPid) { return static_cast<int>(syscall(SYS_pidfd_open, pPid, 0u)); }
int PidfdSendSignal(int pFd, int pSignal) { return static_cast<int>(syscall(SYS_pidfd_send_signal, pFd, pSignal, nullptr, 0u)); }

// Exit statuses of our children that were reaped through one handle, so that another
// handle on the same child (or a query after the reaping) still learns how it ended.
// Bounded: the oldest entries go first.
class TReapedChildren {
 public:
  void Remember(TProcessId pPid, const TExitStatus& pStatus) {
    std::lock_guard lock(fLock);
    if (fStatuses.erase(pPid) > 0) std::erase(fOrder, pPid);
    // The oldest goes first: once process IDs wrap around, the lowest ID may be the newest.
    while (fStatuses.size() >= cCapacity && !fOrder.empty()) {
      fStatuses.erase(fOrder.front());
      fOrder.pop_front();
    }
    fStatuses[pPid] = pStatus;
    fOrder.push_back(pPid);
  }
  std::optional<TExitStatus> Find(TProcessId pPid) {
    std::lock_guard lock(fLock);
    auto found = fStatuses.find(pPid);
    if (found == fStatuses.end()) return std::nullopt;
    return found->second;
  }
  void Forget(TProcessId pPid) {
    std::lock_guard lock(fLock);
    if (fStatuses.erase(pPid) > 0) std::erase(fOrder, pPid);
  }

 private:
  static constexpr std::size_t cCapacity = 256;
  std::mutex fLock;
  std::map<TProcessId, TExitStatus> fStatuses;
  std::deque<TProcessId> fOrder;  // the keys of fStatuses, oldest first
};

TReapedChildren& ReapedChildren() {
  static TReapedChildren children;
  return children;
}

// Held while a child is collected, and while KillGroup relies on a child not being collected.
std::mutex& ReapingLock() {
  static std::mutex lock;
  return lock;
}

// Polls one descriptor for readability; the pidfd of a process becomes readable when it ends.
// Returns 1 ready, 0 time-out, -1 error (errno set).
int PollReadable(int pFd, int pTimeoutMs) {
  pollfd entry{pFd, POLLIN, 0};
  for (;;) {
    int result = poll(&entry, 1, pTimeoutMs);
    if (result >= 0) return result > 0 ? ((entry.revents & POLLNVAL) != 0 ? -1 : 1) : 0;
    if (errno != EINTR) return -1;
  }
}

// Reads a small file of /proc; empty when it cannot be read (the process has ended).
std::string ReadSmallFile(const char* pPath) {
  try {
    return ReadWholeFile(pPath);
  } catch (const EFileOperationError&) {
    return {};
  }
}

bool IsExecutableFile(const std::string& pPath) {
  struct stat info {};
  return stat(pPath.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(pPath.c_str(), X_OK) == 0;
}

class TSpawnActions {
 public:
  TSpawnActions() { fError = posix_spawn_file_actions_init(&fActions); }
  ~TSpawnActions() { posix_spawn_file_actions_destroy(&fActions); }
  TSpawnActions(const TSpawnActions&) = delete;
  TSpawnActions& operator=(const TSpawnActions&) = delete;
  posix_spawn_file_actions_t* Get() { return &fActions; }
  // Keeps the first failure; later calls are skipped once one has failed.
  void Check(int pResult) {
    if (fError == 0) fError = pResult;
  }
  int Error() const { return fError; }

 private:
  posix_spawn_file_actions_t fActions{};
  int fError = 0;
};

class TSpawnAttributes {
 public:
  TSpawnAttributes() { fError = posix_spawnattr_init(&fAttributes); }
  ~TSpawnAttributes() { posix_spawnattr_destroy(&fAttributes); }
  TSpawnAttributes(const TSpawnAttributes&) = delete;
  TSpawnAttributes& operator=(const TSpawnAttributes&) = delete;
  posix_spawnattr_t* Get() { return &fAttributes; }
  int Error() const { return fError; }

 private:
  posix_spawnattr_t fAttributes{};
  int fError = 0;
};

struct TPipe {
  TUniqueFd read;
  TUniqueFd write;
};

// A mark no other start of any process shares: this process, a count of its starts and the
// moment (a process ID of an earlier service may come again).
std::string NewLeftoverMark() {
  static std::atomic<unsigned> counter{0};
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1)) + "." +
         std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
}

int MakePipe(TPipe& pPipe) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  pPipe.read.Reset(fds[0]);
  pPipe.write.Reset(fds[1]);
  return 0;
}

}  // namespace

TProcessHandle OpenProcess(TProcessId pPid) {
  if (pPid == cNoProcess || pPid == 0 || pPid > 0x7FFFFFFFu) return {};
  TUniqueFd pidfd(PidfdOpen(static_cast<pid_t>(pPid)));
  if (!pidfd.Valid()) return {};
  return TProcessHandle(ToDescriptor(std::move(pidfd)), pPid);
}

TProcessHandle DuplicateProcessHandle(const TProcessHandle& pHandle) {
  if (!pHandle.Valid()) return {};
  const int copy = ::fcntl(static_cast<int>(pHandle.Descriptor().Native()), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return {};
  return TProcessHandle(TDescriptor(copy), pHandle.Pid());
}

TWaitOutcome WaitForExit(const TProcessHandle& pHandle, std::uint32_t pTimeoutMs) {
  if (!pHandle.Valid()) return TWaitOutcome::woError;
  int timeout = pTimeoutMs == cInfinite ? -1 : static_cast<int>(std::min<std::uint32_t>(pTimeoutMs, 0x7FFFFFFF));
  int result = PollReadable(Fd(pHandle.Descriptor()), timeout);
  if (result < 0) return TWaitOutcome::woError;
  return result > 0 ? TWaitOutcome::woEnded : TWaitOutcome::woTimeout;
}

TExitStatus QueryExitStatus(const TProcessHandle& pHandle) {
  if (!pHandle.Valid()) throw PosixError("exit status of an invalid process handle", EBADF);
  // Collecting a child and remembering how it ended happen as one step: another handle on the
  // same child, asked at the same moment, would otherwise find it collected but not yet
  // remembered and report it as gone. Nothing here blocks (WNOHANG, a poll without waiting).
  std::lock_guard lock(ReapingLock());
  siginfo_t info{};
  for (;;) {
    if (waitid(P_PIDFD, static_cast<id_t>(Fd(pHandle.Descriptor())), &info, WEXITED | WNOHANG) == 0) break;
    if (errno == EINTR) continue;
    if (errno != ECHILD) throw PosixError("waitid", errno);
    // Not our child, or a child already reaped through another handle.
    int ready = PollReadable(Fd(pHandle.Descriptor()), 0);
    if (ready < 0) throw PosixError("poll on process handle", errno);
    if (ready == 0) return {};
    if (auto reaped = ReapedChildren().Find(pHandle.Pid())) return *reaped;
    return {TExitKind::ekGone, 0, 0};
  }
  if (info.si_pid == 0) return {};  // our child, still running
  TExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status = {TExitKind::ekExited, info.si_status, 0};
  } else {
    status = {TExitKind::ekSignaled, 0, info.si_status};
  }
  ReapedChildren().Remember(pHandle.Pid(), status);
  return status;
}

namespace {

int Signal(const TProcessHandle& pHandle, int pSignal) {
  if (!pHandle.Valid()) return EBADF;
  return PidfdSendSignal(Fd(pHandle.Descriptor()), pSignal) == 0 ? 0 : errno;
}

}  // namespace

std::string SignalName(int pSignal) {
  const char* name = ::sigabbrev_np(pSignal);
  return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(pSignal);
}

bool IsEndRequestSignal(int pSignal) {
  return pSignal == SIGKILL || pSignal == SIGTERM || pSignal == SIGINT || pSignal == SIGHUP;
}

int SendInterrupt(const TProcessHandle& pHandle) { return Signal(pHandle, SIGINT); }

int Kill(const TProcessHandle& pHandle) { return Signal(pHandle, SIGKILL); }

int KillGroup(const TProcessHandle& pHandle) {
  if (!pHandle.Valid()) return EBADF;
  // A child that has not been collected (running, or ended and waiting for us) keeps its ID,
  // and with it the ID of the group it heads: no other process can be given either meanwhile.
  // Nothing collects it while the group is looked up and signalled.
  std::lock_guard lock(ReapingLock());
  const pid_t pid = static_cast<pid_t>(pHandle.Pid());
  const id_t pidfd = static_cast<id_t>(Fd(pHandle.Descriptor()));
  siginfo_t info{};
  int result;
  while ((result = waitid(P_PIDFD, pidfd, &info, WEXITED | WNOHANG | WNOWAIT)) != 0 && errno == EINTR) {
  }
  if (result == 0 && getpgid(pid) == pid && kill(-pid, SIGKILL) == 0) return 0;
  return Signal(pHandle, SIGKILL);
}

std::vector<TProcessHandle> OpenGroupMembers(const TProcessHandle& pHandle) {
  std::vector<TProcessHandle> members;
  if (!pHandle.Valid()) return members;
  // Nothing collects the child while its group is looked up (see KillGroup).
  std::lock_guard lock(ReapingLock());
  const pid_t pid = static_cast<pid_t>(pHandle.Pid());
  siginfo_t info{};
  int result;
  while ((result = waitid(P_PIDFD, static_cast<id_t>(Fd(pHandle.Descriptor())), &info, WEXITED | WNOHANG | WNOWAIT)) != 0 &&
         errno == EINTR) {
  }
  if (result != 0 || getpgid(pid) != pid) return members;
  for (TProcessId member : ListProcessGroup(pHandle.Pid()))
    if (member != pHandle.Pid())
      if (TProcessHandle handle = OpenProcess(member); handle.Valid()) members.push_back(std::move(handle));
  // An ID may have passed to another process between the listing and the opening.
  const std::vector<TProcessId> confirmed = ListProcessGroup(pHandle.Pid());
  std::erase_if(members, [&](const TProcessHandle& pMember) {
    return std::find(confirmed.begin(), confirmed.end(), pMember.Pid()) == confirmed.end();
  });
  return members;
}

int Spawn(const TSpawnRequest& pRequest, TSpawnedProcess& pResult) {
  TPipe input, output, error;
  if (pRequest.redirectInput)
    if (int result = MakePipe(input)) return result;
  if (pRequest.captureOutput)
    if (int result = MakePipe(output)) return result;
  if (pRequest.captureError)
    if (int result = MakePipe(error)) return result;

  TSpawnActions actions;
  if (pRequest.redirectInput)
    actions.Check(posix_spawn_file_actions_adddup2(actions.Get(), input.read.Get(), STDIN_FILENO));
  else
    actions.Check(posix_spawn_file_actions_addopen(actions.Get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  if (pRequest.captureOutput)
    actions.Check(posix_spawn_file_actions_adddup2(actions.Get(), output.write.Get(), STDOUT_FILENO));
  if (pRequest.captureError)
    actions.Check(posix_spawn_file_actions_adddup2(actions.Get(), error.write.Get(), STDERR_FILENO));
  // Descriptors that some library opened without close-on-exec must not leak either.
  actions.Check(posix_spawn_file_actions_addclosefrom_np(actions.Get(), STDERR_FILENO + 1));
  if (!pRequest.workingDirectory.empty())
    actions.Check(posix_spawn_file_actions_addchdir_np(actions.Get(), pRequest.workingDirectory.c_str()));
  if (actions.Error() != 0) return actions.Error();

  // The service may block or ignore signals for itself; its children start with the defaults,
  // so that the daemon still ends on an interrupt.
  TSpawnAttributes attributes;
  if (attributes.Error() != 0) return attributes.Error();
  sigset_t noSignals, allSignals;
  sigemptyset(&noSignals);
  sigfillset(&allSignals);
  sigdelset(&allSignals, SIGKILL);
  sigdelset(&allSignals, SIGSTOP);
  posix_spawnattr_setsigmask(attributes.Get(), &noSignals);
  posix_spawnattr_setsigdefault(attributes.Get(), &allSignals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A session of its own rather than only a group: no terminal is its controlling terminal, so
  // neither a terminal's Ctrl+C nor its hang-up, nor its job control, ever reaches the child.
  if (pRequest.ownGroup) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(attributes.Get(), flags);

  // The mark that EndLeftovers finds the program's descendants by, in an environment of its own.
  std::string mark;
  if (pRequest.ownGroup && pRequest.markDescendants) mark = NewLeftoverMark();
  const std::string markEntry = std::string(kLeftoverMarkVariable) + "=" + mark;

  std::vector<std::string> arguments;
  arguments.reserve(pRequest.arguments.size() + 1);
  arguments.push_back(pRequest.program);
  arguments.insert(arguments.end(), pRequest.arguments.begin(), pRequest.arguments.end());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // posix_spawn never falls back to a shell and reports a failed exec as its result
  // (the child side ends with _exit(127)).
  pid_t pid = 0;
  int result;
  {
    std::lock_guard environmentLock(EnvironmentLock());
    std::vector<char*> environment;
    if (!mark.empty()) {
      // A mark inherited from whoever started this process is replaced, not repeated.
      const std::string prefix = std::string(kLeftoverMarkVariable) + "=";
      for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) environment.push_back(*entry);
      environment.push_back(const_cast<char*>(markEntry.c_str()));
      environment.push_back(nullptr);
    }
    result = posix_spawn(&pid, pRequest.program.c_str(), actions.Get(), attributes.Get(), argv.data(),
                         mark.empty() ? environ : environment.data());
  }
  if (result != 0) return result;

  TUniqueFd pidfd(PidfdOpen(pid));
  if (!pidfd.Valid()) {
    // Without a handle the child could be neither watched nor reaped: end it now.
    int openError = errno;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return openError;
  }
  ReapedChildren().Forget(static_cast<TProcessId>(pid));
  pResult.handle = TProcessHandle(ToDescriptor(std::move(pidfd)), static_cast<TProcessId>(pid));
  pResult.input = ToDescriptor(std::move(input.write));
  pResult.output = ToDescriptor(std::move(output.read));
  pResult.error = ToDescriptor(std::move(error.read));
  pResult.mark = mark;
  return 0;
}

TCapturedOutput DrainOutput(TDescriptor& pOutput, TDescriptor& pError, std::uint32_t pTimeLimitMs,
                            const std::function<bool()>& pCancel) {
  TCapturedOutput captured;
  const std::uint64_t start = Clock().TickCount();
  std::uint64_t waited = 0;  // a stalled clock must not make the limit endless
  char buffer[4096];
  for (;;) {
    pollfd entries[2];
    std::string* targets[2];
    TDescriptor* sources[2];
    nfds_t count = 0;
    for (auto [source, target] : {std::pair{&pOutput, &captured.output}, std::pair{&pError, &captured.error}}) {
      if (!source->Valid()) continue;
      entries[count] = {Fd(*source), POLLIN, 0};
      targets[count] = target;
      sources[count] = source;
      ++count;
    }
    if (count == 0) return captured;
    if (pCancel && pCancel()) {
      captured.complete = false;
      captured.cancelled = true;
      return captured;
    }

    int slice = pCancel ? 100 : -1;
    if (pTimeLimitMs != cInfinite) {
      std::uint64_t elapsed = std::max(Clock().TickCount() - start, waited);
      if (elapsed >= pTimeLimitMs) {
        captured.complete = false;
        return captured;
      }
      slice = static_cast<int>(std::min<std::uint64_t>(pTimeLimitMs - elapsed, 100));
    }
    int ready = poll(entries, count, slice);
    if (ready < 0) {
      if (errno == EINTR) continue;
      captured.complete = false;
      return captured;
    }
    if (ready == 0) {
      waited += static_cast<std::uint64_t>(slice);
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (entries[i].revents == 0) continue;
      ssize_t got = read(entries[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        targets[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        sources[i]->Reset();
      }
    }
  }
}

namespace {

// The PID namespace a process of /proc belongs to, as the kernel names it ("pid:[4026531836]");
// empty when it cannot be read: the process has ended, or the caller may not look into it.
std::string PidNamespace(const std::string& pProcessFolder) {
  const std::string path = pProcessFolder + "/ns/pid";
  char target[64];
  const ssize_t length = readlink(path.c_str(), target, sizeof target);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

std::optional<std::vector<TProcessEntry>> ListProcesses(bool pWithPaths, TProcessScope pScope) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  // The processes of a container (a PID namespace below ours) are shown in our /proc too, and
  // so are those of the machine when our /proc is the machine's: only our own namespace's are
  // ours. A kernel without namespaces has only one.
  const std::string ownNamespace = pScope == TProcessScope::psOwn ? PidNamespace("/proc/self") : std::string();
  std::vector<TProcessEntry> entries;
  char path[64];
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid == 0 || pid > 0x7FFFFFFFul) continue;
    if (!ownNamespace.empty() && PidNamespace("/proc/" + std::to_string(pid)) != ownNamespace) continue;
    // "pid (name) state ...": the name may hold blanks and parentheses, so it ends at the
    // last ")". One read gives the name and whether the process still runs.
    std::snprintf(path, sizeof path, "/proc/%lu/stat", pid);
    const std::string stat = ReadSmallFile(path);
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= stat.size())
      continue;  // ended meanwhile
    // A zombie has ended: it only waits to be collected by its parent, and must not hide a
    // live process of the same name. "X" is the moment of its collection.
    const char state = stat[close + 2];
    if (state == 'Z' || state == 'X') continue;
    TProcessEntry process{static_cast<TProcessId>(pid), stat.substr(open + 1, close - open - 1), {}};
    if (pWithPaths) {
      std::snprintf(path, sizeof path, "/proc/%lu/exe", pid);
      char target[4096];
      ssize_t length = readlink(path, target, sizeof target);
      if (length > 0) process.path.assign(target, static_cast<std::size_t>(length));
    }
    entries.push_back(std::move(process));
  }
  closedir(proc);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return entries;
}

namespace {

std::uint64_t ResidentSetFrom(const char* pStatusPath) {
  std::string status = ReadSmallFile(pStatusPath);
  auto position = status.find("\nVmRSS:");
  if (position == std::string::npos) return 0;  // kernel threads and zombies have none
  return std::strtoull(status.c_str() + position + 7, nullptr, 10) * 1024u;
}

}  // namespace

std::uint64_t ResidentSetBytes(TProcessId pPid) {
  if (pPid == cNoProcess || pPid == 0) return 0;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/status", pPid);
  return ResidentSetFrom(path);
}

std::uint64_t OwnResidentSetBytes() { return ResidentSetFrom("/proc/self/status"); }

int NoSuchProcessError() { return ESRCH; }
int BadHandleError() { return EBADF; }
int WaitFailedError() { return EIO; }

std::string FindInSearchPath(const std::string& pName) {
  const char* searchPath = std::getenv("PATH");
  if (searchPath == nullptr || pName.empty()) return {};
  std::string_view rest(searchPath);
  for (;;) {
    auto separator = rest.find(':');
    std::string folder(rest.substr(0, separator));
    if (!folder.empty()) {  // an empty entry would mean the current folder: never searched by a service
      std::string candidate = folder.back() == '/' ? folder + pName : folder + "/" + pName;
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (separator == std::string_view::npos) return {};
    rest.remove_prefix(separator + 1);
  }
}

}  // namespace qelvar::platform
