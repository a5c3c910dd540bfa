#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Descriptor.h"
#include "platform/System.h"
#include "platform/SystemError.h"

namespace qelvar::platform {

// A process ID; cNoProcess (all bits set) means "no process".
using TProcessId = std::uint32_t;
inline constexpr TProcessId cNoProcess = 0xFFFFFFFFu;

// Infinite time-out for the waits below.
inline constexpr std::uint32_t cInfinite = 0xFFFFFFFFu;

// A handle on one process that stays bound to that process even after its ID is reused
// (a pidfd on Linux). Invalid when default-constructed or when opening failed.
//
// A process started with a group of its own (TSpawnRequest::ownGroup) also carries what names
// that group where the system needs a handle for it: the job object on Windows. Linux needs
// none: the group bears the ID of the process that heads it.
class TProcessHandle {
 public:
  TProcessHandle() = default;
  TProcessHandle(TDescriptor pDescriptor, TProcessId pPid, TDescriptor pGroup = {})
      : fDescriptor(std::move(pDescriptor)), fGroup(std::move(pGroup)), fPid(pPid) {}

  bool Valid() const { return fDescriptor.Valid(); }
  TProcessId Pid() const { return Valid() ? fPid : cNoProcess; }
  const TDescriptor& Descriptor() const { return fDescriptor; }
  // The job object of the process's own group (Windows); invalid otherwise.
  const TDescriptor& Group() const { return fGroup; }
  void Reset() {
    fDescriptor.Reset();
    fGroup.Reset();
    fPid = cNoProcess;
  }

 private:
  TDescriptor fDescriptor;
  TDescriptor fGroup;
  TProcessId fPid = cNoProcess;
};

// How a process stands or ended. A signal is kept apart from an exit code.
enum class TExitKind {
  ekRunning,   // still alive
  ekExited,    // ended by itself with `code`
  ekSignaled,  // ended by signal `signal`
  ekGone,      // ended, but it was not our child, so how it ended is not known
};

struct TExitStatus {
  TExitKind kind = TExitKind::ekRunning;
  int code = 0;
  int signal = 0;
};

// Opens a handle on the running process `pPid`; invalid when there is none or access is
// refused. A zombie can still be opened; it counts as ended.
TProcessHandle OpenProcess(TProcessId pPid);

// A second handle on the same process (and its group, when it has one), owned by the caller;
// invalid when pHandle is invalid or the system refuses.
TProcessHandle DuplicateProcessHandle(const TProcessHandle& pHandle);

enum class TWaitOutcome { woEnded, woTimeout, woError };

// Waits up to `pTimeoutMs` (cInfinite: no limit) for the process to end. Does not reap.
TWaitOutcome WaitForExit(const TProcessHandle& pHandle, std::uint32_t pTimeoutMs);
// Whether the process has ended, asked without waiting: an invalid handle, or one the wait
// fails on, counts as ended. Does not reap.
inline bool HasEnded(const TProcessHandle& pHandle) {
  return !pHandle.Valid() || WaitForExit(pHandle, 0) != TWaitOutcome::woTimeout;
}

// How the process stands now. Our own children are reaped here, once they have ended, and
// their status is remembered so that every handle on the same child gets the same answer.
// Raises ESystemError when the query itself fails (for example an invalid handle).
TExitStatus QueryExitStatus(const TProcessHandle& pHandle);

// The short name of a signal that ended a process ("SIGKILL"); "signal N" where the system knows
// no name (and on Windows, where no process ends by a signal).
std::string SignalName(int pSignal);
// Whether the signal is one that asks a process to end (a kill, a termination or hang-up
// request, an interrupt), sent from outside, as opposed to one that a program's own fault raises
// (a crash, an abort). False on Windows.
bool IsEndRequestSignal(int pSignal);

// Signals: 0 when delivered, else the operating system's error code (for example the process
// is gone).
// The interrupt of an interactive Ctrl+C. Linux: SIGINT to the process. Windows: a Ctrl+C to
// the processes of its console, sent by a short-lived copy of the running program so that the
// caller never joins that console: the caller keeps its own console, and the event never
// reaches the caller's console handler, however late it is delivered. Waits for that copy, at
// most 10 s: a copy that takes longer is ended, and the answer is the time-out code (258).
int SendInterrupt(const TProcessHandle& pHandle);
// Ends the process at once. On Windows it exits with cKilledExitCode, the code a shell
// reports for a process killed on Linux, so that both systems give a killed child's caller the
// same number; an exit code alone never proves a kill, as a program may choose it as well.
int Kill(const TProcessHandle& pHandle);
inline constexpr std::uint32_t cKilledExitCode = 128 + 9;
// Ends at once the process and every process of the group it was started with
// (TSpawnRequest::ownGroup), so that nothing it started lives on holding its output or its
// files. On Linux the group is ended only while the process is a child of ours that has not
// been collected: only then can its ID, which the group bears, not have been given to another
// process; otherwise, and for a process without a group, only the process itself is killed.
// 0, or the operating system's error code.
int KillGroup(const TProcessHandle& pHandle);

// Handles on the other running processes of the group that pHandle's process heads (started
// with TSpawnRequest::ownGroup): children that outlived it, and so are no longer below it, are
// found here. Only while that process is a child of ours not yet collected (running, or ended
// and waiting for us): only then can its ID, which the group bears, not have passed to another
// program. Empty otherwise, and on Windows, where KillGroup ends the job whole.
std::vector<TProcessHandle> OpenGroupMembers(const TProcessHandle& pHandle);

// What to start. `program` is a path (used as it stands); `arguments` are the process's
// arguments after the program name, passed as data: no shell ever sees them.
struct TSpawnRequest {
  std::string program;
  std::vector<std::string> arguments;
  std::string workingDirectory;  // empty: the caller's current folder
  bool redirectInput = false;    // else standard input is the null device
  bool captureOutput = false;
  bool captureError = false;
  // The child and every process it starts form a group of their own, apart from the caller's:
  // a new session on Linux, a job object on Windows. A terminal's Ctrl+C, which goes to the
  // caller's group, then reaches only the caller, and KillGroup ends them together.
  bool ownGroup = false;
  // With ownGroup: whatever the program starts, directly or through others, can be found and
  // ended later by EndLeftovers, also a process that has left the group (a helper that makes
  // itself a daemon in a session of its own). Linux: the child's environment carries a mark of
  // this start (the variable kLeftoverMarkVariable), which what it starts inherits; Windows:
  // the group's job object holds them, and no mark is needed.
  bool markDescendants = false;
};

// The environment variable that carries the mark of a start with markDescendants (Linux).
inline constexpr const char* kLeftoverMarkVariable = "QELVAR_LEFTOVER_MARK";

struct TSpawnedProcess {
  TProcessHandle handle;
  TDescriptor input;   // write end, when redirected
  TDescriptor output;  // read end, when captured
  TDescriptor error;   // read end, when captured
  std::string mark;    // with markDescendants on Linux: the start's mark; empty otherwise
};

// Ends what a process started with markDescendants has left running (pMark: its start's mark,
// pHandle: its handle, for the job object on Windows), including processes that left its group
// and the process itself should it still run: each is asked to end (SIGTERM on Linux, so that a
// key agent removes its sockets), then what is left after pGraceMs is killed and waited for a
// moment. Linux finds them by the mark in their environment (a process that has cleared its
// environment is not found); Windows terminates the job. Returns how many were found (on
// Windows the job's processes, among them a console host the system started for one of them).
// Any thread; never throws.
int EndLeftovers(const TProcessHandle& pHandle, const std::string& pMark, std::uint32_t pGraceMs);

// Starts the program directly. Every other descriptor of the caller is closed in the child.
// Returns 0 and fills `pResult`, or the operating system's error code (for example when the
// program cannot be executed); nothing is left running on failure.
int Spawn(const TSpawnRequest& pRequest, TSpawnedProcess& pResult);

struct TCapturedOutput {
  std::string output;
  std::string error;
  bool complete = true;    // false when the time limit or pCancel ended the reading first
  bool cancelled = false;  // pCancel ended the reading
};

// Reads both captured streams together until both are closed by the child, until
// `pTimeLimitMs` has passed (cInfinite: no limit; time from the program's clock), or until
// `pCancel` (when given) holds; it is asked about every 100 ms. Bytes are kept as they are.
TCapturedOutput DrainOutput(TDescriptor& pOutput, TDescriptor& pError, std::uint32_t pTimeLimitMs,
                            const std::function<bool()>& pCancel = {});

// Splits an argument text at blanks and tabs; double quotes group blanks into one argument
// and are removed. Nothing else is special: no variables, no escapes, no shell syntax.
std::vector<std::string> SplitArguments(const std::string& pText);

// One running process: its bare name (at most 15 bytes on Linux) and the full path of its
// executable (empty when it cannot be read). A zombie (ended, not yet collected) is not running
// and is never listed.
struct TProcessEntry {
  TProcessId pid = cNoProcess;
  std::string name;
  std::string path;
};

// Which processes a listing holds.
enum class TProcessScope {
  // Those of the caller's own part of the machine: on Linux its PID namespace (a container's
  // processes, which the system shows to the namespace above as well, are not listed, nor is a
  // process whose namespace the caller may not read); on Windows its session (a container's
  // processes, other users' desktops). What the service may treat as its own.
  psOwn,
  psAll,  // every process the caller can see
};

// Every running process of the scope in ascending ID order; std::nullopt when the list cannot
// be read. Reading the paths costs one extra system call per process; ask for them only when
// needed.
std::optional<std::vector<TProcessEntry>> ListProcesses(bool pWithPaths, TProcessScope pScope = TProcessScope::psOwn);

// The bytes of the process's resident set; 0 when it cannot be read.
std::uint64_t ResidentSetBytes(TProcessId pPid);
std::uint64_t OwnResidentSetBytes();

// The first folder of the search path (PATH) holding an executable file `pName`, joined
// with the name; empty when none does.
std::string FindInSearchPath(const std::string& pName);

// The system's error codes for the cases the process routines report by number.
int NoSuchProcessError();  // the process does not exist (any more)
int BadHandleError();      // the handle is not valid
int WaitFailedError();     // waiting for the process failed

}  // namespace qelvar::platform
