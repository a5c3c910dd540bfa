#include "platform/ProcStat.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/posix/UniqueFd.h"

namespace qelvar::platform {
namespace {

// Reads a file of /proc into `pBuffer`; the length read, 0 when it cannot be read.
std::size_t ReadInto(const char* pPath, char* pBuffer, std::size_t pSize) {
  const TUniqueFd file(open(pPath, O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) return 0;
  std::size_t total = 0;
  while (total + 1 < pSize) {
    ssize_t count = read(file.Get(), pBuffer + total, pSize - 1 - total);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    total += static_cast<std::size_t>(count);
  }
  pBuffer[total] = '\0';
  return total;
}

std::int64_t TicksTo100ns(unsigned long long pTicks) {
  static const long ticksPerSecond = std::max(1L, sysconf(_SC_CLK_TCK));
  return static_cast<std::int64_t>(pTicks) * (10'000'000 / ticksPerSecond);
}

std::int64_t Monotonic100ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 10'000'000 + now.tv_nsec / 100;
}

// The state letter of /proc/PID/stat ("R", "S", "T", "Z", ...); 0 when the process has gone.
char ReadState(TProcessId pPid) {
  char path[64];
  char buffer[1024];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pPid);
  if (ReadInto(path, buffer, sizeof buffer) == 0) return 0;
  const char* close = std::strrchr(buffer, ')');  // the name may hold blanks and parentheses
  return close != nullptr && close[1] == ' ' ? close[2] : 0;
}

struct TStatLine {
  TProcessId pid;
  TProcessId parent;
  unsigned long long ticks;  // own user + system time and that of reaped children
  bool ended;                // a zombie: its time is counted under its parent
  bool nameMatches;
};

// The /proc/PID/stat line of one process; `pName` empty matches none. std::nullopt when the
// process has gone or its line cannot be read.
std::optional<TStatLine> ReadStatLine(unsigned long pPid, std::string_view pName) {
  char path[64];
  char buffer[1024];
  std::snprintf(path, sizeof path, "/proc/%lu/stat", pPid);
  if (ReadInto(path, buffer, sizeof buffer) == 0) return std::nullopt;
  // "pid (name) state ppid ... utime stime cutime cstime": the name may hold blanks and
  // parentheses, so it ends at the last ")".
  char* open = std::strchr(buffer, '(');
  char* close = std::strrchr(buffer, ')');
  if (open == nullptr || close == nullptr || close < open) return std::nullopt;
  std::string_view name(open + 1, static_cast<std::size_t>(close - open - 1));
  char state = 0;
  unsigned long parent = 0;
  unsigned long long utime = 0, stime = 0;
  long long cutime = 0, cstime = 0;
  if (std::sscanf(close + 1, " %c %lu %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %lld %lld", &state, &parent,
                  &utime, &stime, &cutime, &cstime) != 6)
    return std::nullopt;
  // A zombie of that name has ended; it must not stand in for a live process of the name.
  const bool ended = state == 'Z' || state == 'X';
  const bool matches = !ended && !pName.empty() && name.size() == pName.size() &&
                       strncasecmp(name.data(), pName.data(), name.size()) == 0;
  return TStatLine{static_cast<TProcessId>(pPid), static_cast<TProcessId>(parent),
                   utime + stime + static_cast<unsigned long long>(std::max(0LL, cutime) + std::max(0LL, cstime)),
                   ended, matches};
}

// One line per process of /proc/PID/stat, in the order of /proc; `pName` empty matches none.
// False when /proc cannot be read.
bool ReadStatLines(std::string_view pName, std::vector<TStatLine>& pLines) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  pLines.reserve(256);
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid == 0) continue;
    if (auto line = ReadStatLine(pid, pName)) pLines.push_back(*line);
  }
  closedir(proc);
  return true;
}

// Whether the kernel lists a thread's children in /proc (/proc/PID/task/TID/children).
bool KernelListsChildren() {
  static const bool lists = access("/proc/thread-self/children", F_OK) == 0;
  return lists;
}

// Appends the children of every thread of `pPid` to `pChildren` (none when it has gone).
void ReadChildren(TProcessId pPid, std::vector<TProcessId>& pChildren) {
  char path[320];  // room for any name a folder entry can have
  std::snprintf(path, sizeof path, "/proc/%u/task", pPid);
  DIR* tasks = opendir(path);
  if (tasks == nullptr) return;
  char buffer[4096];
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::snprintf(path, sizeof path, "/proc/%u/task/%s/children", pPid, entry->d_name);
    ReadInto(path, buffer, sizeof buffer);  // a thread that ended meanwhile reads as empty
    char* cursor = buffer;
    for (char* end = nullptr;; cursor = end) {
      const unsigned long child = std::strtoul(cursor, &end, 10);
      if (end == cursor) break;
      pChildren.push_back(static_cast<TProcessId>(child));
    }
  }
  closedir(tasks);
}

// `pRoot` and the processes below it, parents first. A few passes over a short list beat
// building a map.
std::vector<const TStatLine*> TreeOf(const std::vector<TStatLine>& pLines, const TStatLine& pRoot) {
  std::vector<const TStatLine*> tree{&pRoot};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (const auto& line : pLines)
      if (line.parent == tree[i]->pid && line.pid != tree[i]->pid) tree.push_back(&line);
  return tree;
}

TProcessCpuSample SampleOf(const std::vector<TStatLine>& pLines, const TStatLine& pRoot, std::int64_t pStamp) {
  unsigned long long ticks = 0;
  for (const TStatLine* line : TreeOf(pLines, pRoot)) ticks += line->ticks;
  return TProcessCpuSample{pRoot.pid, TicksTo100ns(ticks), pStamp};
}

}  // namespace

std::optional<TProcessCpuSample> ReadProcessTreeCpuTime(std::string_view pName) {
  std::vector<TStatLine> lines;
  if (!ReadStatLines(pName, lines)) return std::nullopt;
  const std::int64_t stamp = Monotonic100ns();
  std::unordered_set<TProcessId> named;
  for (const auto& line : lines)
    if (line.nameMatches) named.insert(line.pid);
  const TStatLine* root = nullptr;
  for (const auto& line : lines)
    if (line.nameMatches && !named.contains(line.parent) && (root == nullptr || line.pid < root->pid)) root = &line;
  if (root == nullptr) return std::nullopt;
  return SampleOf(lines, *root, stamp);
}

std::optional<TProcessCpuSample> ReadProcessTreeCpuTime(TProcessId pRoot) {
  // The daemon is measured at every supervision tick: following its children costs a few
  // files, where a scan of /proc reads one per process of the machine.
  if (KernelListsChildren()) {
    const auto root = ReadStatLine(pRoot, {});
    if (!root || root->ended) return std::nullopt;
    const std::int64_t stamp = Monotonic100ns();
    unsigned long long ticks = root->ticks;
    std::vector<TProcessId> pending;
    ReadChildren(pRoot, pending);
    while (!pending.empty()) {
      const TProcessId pid = pending.back();
      pending.pop_back();
      // One that ended meanwhile has its time in its parent's count of reaped children.
      if (const auto line = ReadStatLine(pid, {})) ticks += line->ticks;
      ReadChildren(pid, pending);
    }
    return TProcessCpuSample{pRoot, TicksTo100ns(ticks), stamp};
  }
  std::vector<TStatLine> lines;
  if (!ReadStatLines({}, lines)) return std::nullopt;
  const std::int64_t stamp = Monotonic100ns();
  for (const auto& line : lines)
    if (line.pid == pRoot) return line.ended ? std::nullopt : std::optional(SampleOf(lines, line, stamp));
  return std::nullopt;
}

std::vector<TProcessId> ListProcessGroup(TProcessId pGroup) {
  std::vector<TProcessId> members;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return members;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid == 0) continue;
    char path[64];
    char buffer[1024];
    std::snprintf(path, sizeof path, "/proc/%lu/stat", pid);
    if (ReadInto(path, buffer, sizeof buffer) == 0) continue;
    const char* close = std::strrchr(buffer, ')');  // the name may hold blanks and parentheses
    char state = 0;
    unsigned long parent = 0, group = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %lu %lu", &state, &parent, &group) != 3) continue;
    if (group == pGroup && state != 'Z' && state != 'X') members.push_back(static_cast<TProcessId>(pid));
  }
  closedir(proc);
  std::sort(members.begin(), members.end());
  return members;
}

TProcessTreeStates ReadProcessTreeStates(TProcessId pRoot) {
  TProcessTreeStates states;
  std::vector<TProcessId> pending{pRoot};
  while (!pending.empty()) {
    const TProcessId pid = pending.back();
    pending.pop_back();
    const char state = ReadState(pid);
    if (state == 0 || state == 'Z' || state == 'X') continue;  // gone, or ended: its children are not ours to count
    ++states.processes;
    if (state == 'T' || state == 't') ++states.stopped;
    if (KernelListsChildren()) {
      ReadChildren(pid, pending);
    } else {
      for (TProcessId child : ListDescendants(pid)) {
        const char childState = ReadState(child);
        if (childState == 0 || childState == 'Z' || childState == 'X') continue;
        ++states.processes;
        if (childState == 'T' || childState == 't') ++states.stopped;
      }
    }
  }
  return states;
}

std::string ProcessAccount(TProcessId pPid) {
  // The owner of /proc/PID is no guide: a process that changed its account is not dumpable,
  // and its folder then belongs to root. "Uid:" lists the real, effective, saved and file user.
  char status[8192];
  const std::string path = "/proc/" + std::to_string(pPid) + "/status";
  if (ReadInto(path.c_str(), status, sizeof status) == 0) return {};
  const char* line = std::strstr(status, "\nUid:");
  unsigned long real = 0, effective = 0;
  if (line == nullptr || std::sscanf(line, "\nUid: %lu %lu", &real, &effective) != 2) return {};
  passwd entry{};
  passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (::getpwuid_r(static_cast<uid_t>(effective), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    return found->pw_name;
  return std::to_string(effective);
}

std::vector<TProcessId> ListDescendants(TProcessId pRoot) {
  std::vector<TStatLine> lines;
  if (!ReadStatLines({}, lines)) return {};
  const TStatLine root{pRoot, cNoProcess, 0, false, false};
  std::vector<TProcessId> descendants;
  for (const TStatLine* line : TreeOf(lines, root))
    if (line->pid != pRoot) descendants.push_back(line->pid);
  return descendants;
}

std::optional<TSystemTimes> ReadSystemTimes() {
  char buffer[512];
  if (ReadInto("/proc/stat", buffer, sizeof buffer) == 0) return std::nullopt;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0;
  if (std::sscanf(buffer, "cpu %llu %llu %llu %llu %llu", &user, &nice, &system, &idle, &iowait) != 5)
    return std::nullopt;
  return TSystemTimes{TicksTo100ns(idle + iowait), Monotonic100ns()};
}

unsigned LogicalProcessors() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<unsigned>(count) : 1u;
}

}  // namespace qelvar::platform
