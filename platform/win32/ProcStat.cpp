#include "platform/ProcStat.h"

// Before the other Windows headers, which rely on its types.
#include "platform/win32/Win32.h"

#include <tlhelp32.h>

#include <unordered_set>
#include <vector>


namespace qelvar::platform {
namespace {

bool SameName(std::wstring_view pListed, std::wstring_view pAsked) {
  return pListed.size() == pAsked.size() &&
         ::CompareStringOrdinal(pListed.data(), static_cast<int>(pListed.size()), pAsked.data(),
                                static_cast<int>(pAsked.size()), TRUE) == CSTR_EQUAL;
}

struct TProcessTimes {
  std::int64_t created = 0;
  std::int64_t cpu = 0;
};

bool ReadTimes(TProcessId pPid, TProcessTimes& pTimes) {
  const TUniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pPid));
  FILETIME created{}, ended{}, kernel{}, user{};
  if (!process.Valid() || ::GetProcessTimes(process.Get(), &created, &ended, &kernel, &user) == 0) return false;
  pTimes = {From100ns(created), From100ns(kernel) + From100ns(user)};
  return true;
}

struct TListed {
  TProcessId pid;
  TProcessId parent;
  bool nameMatches;
};

// Every process of a snapshot; `pName` empty matches none. False when no snapshot can be taken.
bool ListAll(std::string_view pName, std::vector<TListed>& pListed) {
  const TUniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.Valid()) return false;
  const std::wstring name = Wide(pName);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.Get(), &entry); more; more = ::Process32NextW(snapshot.Get(), &entry))
    pListed.push_back({entry.th32ProcessID, entry.th32ParentProcessID, !name.empty() && SameName(entry.szExeFile, name)});
  return true;
}

struct TTreeMember {
  TProcessId pid;
  TProcessTimes times;
};

// `pRoot` and the processes below it, parents first; empty when `pRoot` cannot be read.
std::vector<TTreeMember> TreeOf(const std::vector<TListed>& pListed, TProcessId pRoot) {
  TProcessTimes rootTimes;
  if (pRoot == 0 || !ReadTimes(pRoot, rootTimes)) return {};
  // Windows keeps the parent's ID in each entry even after the parent has gone and the ID has
  // been given to another process: a child must be younger than the parent it names.
  std::vector<TTreeMember> tree{{pRoot, rootTimes}};
  for (std::size_t index = 0; index < tree.size(); ++index)
    for (const auto& process : pListed) {
      TProcessTimes times;
      if (process.parent != tree[index].pid || process.pid == tree[index].pid || !ReadTimes(process.pid, times) ||
          times.created < tree[index].times.created)
        continue;
      tree.push_back({process.pid, times});
    }
  return tree;
}

std::optional<TProcessCpuSample> SampleOf(const std::vector<TListed>& pListed, TProcessId pRoot, std::int64_t pStamp) {
  const std::vector<TTreeMember> tree = TreeOf(pListed, pRoot);
  if (tree.empty()) return std::nullopt;
  std::int64_t cpu = 0;
  for (const auto& member : tree) cpu += member.times.cpu;
  return TProcessCpuSample{pRoot, cpu, pStamp};
}

}  // namespace

std::optional<TProcessCpuSample> ReadProcessTreeCpuTime(std::string_view pName) {
  std::vector<TListed> listed;
  if (!ListAll(pName, listed)) return std::nullopt;
  const std::int64_t stamp = Monotonic100ns();
  std::unordered_set<TProcessId> named;
  for (const auto& process : listed)
    if (process.nameMatches) named.insert(process.pid);
  TProcessId root = cNoProcess;
  for (const auto& process : listed)
    if (process.nameMatches && process.pid != 0 && !named.contains(process.parent) &&
        (root == cNoProcess || process.pid < root))
      root = process.pid;
  if (root == cNoProcess) return std::nullopt;
  return SampleOf(listed, root, stamp);
}

std::optional<TProcessCpuSample> ReadProcessTreeCpuTime(TProcessId pRoot) {
  std::vector<TListed> listed;
  if (!ListAll({}, listed)) return std::nullopt;
  const std::int64_t stamp = Monotonic100ns();
  for (const auto& process : listed)
    if (process.pid == pRoot) return SampleOf(listed, pRoot, stamp);
  return std::nullopt;
}

std::vector<TProcessId> ListDescendants(TProcessId pRoot) {
  std::vector<TListed> listed;
  if (!ListAll({}, listed)) return {};
  std::vector<TProcessId> descendants;
  for (const auto& member : TreeOf(listed, pRoot))
    if (member.pid != pRoot) descendants.push_back(member.pid);
  return descendants;
}

std::vector<TProcessId> ListProcessGroup(TProcessId /*pGroup*/) { return {}; }

TProcessTreeStates ReadProcessTreeStates(TProcessId pRoot) {
  // No process of Windows is stopped as a whole: every running one counts as not stopped.
  TProcessTreeStates states;
  const TProcessHandle root = platform::OpenProcess(pRoot);
  if (HasEnded(root)) return states;
  states.processes = 1 + static_cast<int>(ListDescendants(pRoot).size());
  return states;
}

std::string ProcessAccount(TProcessId /*pPid*/) { return {}; }

std::optional<TSystemTimes> ReadSystemTimes() {
  FILETIME idle{}, kernel{}, user{};
  if (::GetSystemTimes(&idle, &kernel, &user) == 0) return std::nullopt;
  return TSystemTimes{From100ns(idle), Monotonic100ns()};
}

unsigned LogicalProcessors() {
  const DWORD count = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return count > 0 ? count : 1u;
}

}  // namespace qelvar::platform
