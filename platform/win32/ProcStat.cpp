#include "platform/ProcStat.h"

// Before the other Windows headers, which rely on its types.
#include "platform/win32/Win32.h"

#include <tlhelp32.h>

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

}  // namespace

std::optional<TProcessCpuSample> ReadProcessTreeCpuTime(std::string_view pName) {
  const TUniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.Valid()) return std::nullopt;
  const std::wstring name = Wide(pName);
  std::vector<TListed> listed;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.Get(), &entry); more; more = ::Process32NextW(snapshot.Get(), &entry))
    listed.push_back({entry.th32ProcessID, entry.th32ParentProcessID, SameName(entry.szExeFile, name)});
  const std::int64_t stamp = Monotonic100ns();

  TProcessId root = cNoProcess;
  for (const auto& process : listed)
    if (process.nameMatches && process.pid != 0 && (root == cNoProcess || process.pid < root)) root = process.pid;
  TProcessTimes rootTimes;
  if (root == cNoProcess || !ReadTimes(root, rootTimes)) return std::nullopt;

  // Windows keeps the parent's ID in each entry even after the parent has gone and the ID has
  // been given to another process: a child must be younger than the parent it names.
  std::vector<std::pair<TProcessId, std::int64_t>> tree{{root, rootTimes.created}};
  std::int64_t cpu = rootTimes.cpu;
  for (std::size_t index = 0; index < tree.size(); ++index)
    for (const auto& process : listed) {
      TProcessTimes times;
      if (process.parent != tree[index].first || process.pid == tree[index].first || !ReadTimes(process.pid, times) ||
          times.created < tree[index].second)
        continue;
      tree.emplace_back(process.pid, times.created);
      cpu += times.cpu;
    }
  return TProcessCpuSample{root, cpu, stamp};
}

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
