#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Process.h"

namespace qelvar::platform {

// Processor time of a process together with every process below it, in 100-ns units.
// A daemon that works in forked children is measured as a whole: the children's time,
// including what the parent already reaped, belongs to it.
struct TProcessCpuSample {
  TProcessId pid = cNoProcess;  // the process found by name
  std::int64_t cpuTime100ns = 0;
  std::int64_t timeStamp100ns = 0;  // monotonic time of the reading
};

// Reads the sample for the topmost running process (zombies not counted) whose bare name
// equals `pName` without regard to case: one whose parent has another name, so that a program's
// children of the same name count under it whatever IDs the system handed out (the lowest ID
// among several such); std::nullopt when there is none. One pass over the process list.
std::optional<TProcessCpuSample> ReadProcessTreeCpuTime(std::string_view pName);
// The same for the process `pRoot` itself: found by its ID, so that a daemon that renamed
// itself is still measured, and no other process of the same name is taken for it;
// std::nullopt when it is not running (a zombie has ended). One pass over the process list.
std::optional<TProcessCpuSample> ReadProcessTreeCpuTime(TProcessId pRoot);

// The processes below `pRoot`: its children, their children and so on, without `pRoot`
// itself, parents before their children. Empty when there are none or the list cannot be read.
// On Linux a process whose parent has ended is no longer below it: a caller that means to end
// a whole tree lists it before it ends the top.
std::vector<TProcessId> ListDescendants(TProcessId pRoot);

// The running processes of the process group `pGroup` (Linux: whose group ID is `pGroup`),
// ascending. Children that outlived the process that heads the group are found here when they
// are no longer below it. Empty when there are none or the list cannot be read, and always on
// Windows, where a process's group is its job object (KillGroup ends it whole).
std::vector<TProcessId> ListProcessGroup(TProcessId pGroup);

// How the processes of a tree stand: `pRoot` and every process below it that is running, and how
// many of those are stopped (by a stop signal or a debugger: they run no code until they are
// continued). Linux: the states T and t of /proc. Windows has no such state for a process: there
// every process counts as not stopped. Both 0 when `pRoot` is not running.
struct TProcessTreeStates {
  int processes = 0;
  int stopped = 0;
};
TProcessTreeStates ReadProcessTreeStates(TProcessId pRoot);

// The name of the account a process runs under (its effective user; the number where the
// system knows no name). Empty when the process is gone, and on Windows.
std::string ProcessAccount(TProcessId pPid);

// Accumulated idle time of all processors together and a monotonic time stamp, both in
// 100-ns units; std::nullopt when the counters cannot be read.
struct TSystemTimes {
  std::int64_t idle100ns = 0;
  std::int64_t time100ns = 0;
};
std::optional<TSystemTimes> ReadSystemTimes();

// Number of processors online; at least 1.
unsigned LogicalProcessors();

}  // namespace qelvar::platform
