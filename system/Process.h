#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "messages/Exception.h"
#include "platform/Process.h"
#include "support/StringUtils.h"

namespace qelvar {

using platform::cNoProcess;
using platform::TProcessHandle;
using platform::TProcessId;

// The exit code of a process that is still running.
inline constexpr std::uint32_t cStillActive = 259;
// How long the end of a process that has been killed is waited for (real time, ms). The system
// ends a killed process within moments; one that takes longer is held in the kernel (a file
// system that does not answer, a debugger), and its caller must not wait for it without end.
inline constexpr std::uint32_t cKilledEndLimit = 5000;
// "No limit" for the time-outs and limits below.
inline constexpr std::uint32_t cInfiniteTimeout = platform::cInfinite;

// A program to be started was not found; the message is the file name.
class EFileNotFoundException : public EZelException {
 public:
  using EZelException::EZelException;
};
// A required argument was empty; the message names the argument.
class EArgumentNilException : public EZelException {
 public:
  using EZelException::EZelException;
};
// An operation that the object's state does not allow.
class EInvalidOperation : public EZelException {
 public:
  using EZelException::EZelException;
};

// How the window of a started program is shown. Kept for the settings and callers that name
// it; on Linux no window is involved and the value is ignored.
enum TProcessWindowStyle {
  pwsHidden,
  pwsNormal,
  pwsMinimized,
  pwsMaximized,
  pwsShowNoActivate,
  pwsShow,
  pwsMinimize,
  vShowNoActive,
  pwsShowNa,
  pwsRestore,
  pwsShowDefault,
};

enum TWaitResult { wrSignaled = 0, wrTimeout = 1, wrAbandoned = 2, wrError = 3 };

// Waits for the process in slices of min(pTimeout, pInterval) ms until it has ended or
// pTimeout ms have passed (cInfiniteTimeout: no limit); time comes from the program's clock.
// Writes debug messages per slice. Raises platform::ESystemError when the exit status cannot
// be queried. Any thread.
TWaitResult WaitForTermination(const TProcessHandle& pHandle, std::uint32_t pTimeout, std::uint32_t pInterval);

// One entry of the process list: bare name and process ID.
struct TProcessNameAndPid {
  std::string name;
  TProcessId pid = cNoProcess;
};

// One program to be started, and after the start its process, exit code and captured output.
// Also the program's only way of dealing with other processes (class-level operations).
//
// Programs are always started directly from an argument vector: the argument text is split
// at blanks with double quotes grouping, and no shell ever interprets it. An object is used by
// one thread at a time; the class-level operations keep no state and may be called from any
// thread. Every operation blocks its caller (see Start).
class TProcess {
 public:
  // Raises EArgumentNilException ("pFileName") for an empty name.
  TProcess(const std::string& pFileName, const std::string& pArguments);
  // A child that has ended is reaped; a running one is left running.
  ~TProcess();
  TProcess(const TProcess&) = delete;
  TProcess& operator=(const TProcess&) = delete;

  const std::string& FileName() const { return fFileName; }
  // A name with a blank is kept in double quotes; an existing folder gets a trailing delimiter.
  // Raises EArgumentNilException ("pFileName") for an empty name.
  void SetFileName(const std::string& pFileName);
  const std::string& WorkingDirectory() const { return fWorkingDirectory; }
  void SetWorkingDirectory(const std::string& pValue) { fWorkingDirectory = pValue; }
  const std::string& Verb() const { return fVerb; }
  void SetVerb(const std::string& pValue) { fVerb = pValue; }
  const std::string& Arguments() const { return fArguments; }
  void SetArguments(const std::string& pValue) { fArguments = pValue; }
  // Arguments given one by one, used instead of splitting Arguments when set; Arguments then
  // only serves the log. For values that must reach the program exactly as they are.
  const std::optional<std::vector<std::string>>& ArgumentList() const { return fArgumentList; }
  void SetArgumentList(std::optional<std::vector<std::string>> pValue) { fArgumentList = std::move(pValue); }
  TProcessWindowStyle WindowStyle() const { return fWindowStyle; }
  void SetWindowStyle(TProcessWindowStyle pValue) { fWindowStyle = pValue; }
  bool Wait() const { return fWait; }
  void SetWait(bool pValue) { fWait = pValue; }
  // The shell start of other systems is not used here: both settings start directly.
  bool UseShellExecute() const { return fUseShellExecute; }
  void SetUseShellExecute(bool pValue) { fUseShellExecute = pValue; }
  bool RedirectStandardInput() const { return fRedirectStandardInput; }
  void SetRedirectStandardInput(bool pValue) { fRedirectStandardInput = pValue; }
  bool RedirectStandardOutput() const { return fRedirectStandardOutput; }
  void SetRedirectStandardOutput(bool pValue) { fRedirectStandardOutput = pValue; }
  bool RedirectStandardError() const { return fRedirectStandardError; }
  void SetRedirectStandardError(bool pValue) { fRedirectStandardError = pValue; }
  // Upper bound in ms for a start that reads output or waits (default: none), measured by the
  // program's clock. When it passes, the process is interrupted, then killed together with
  // its group (OwnProcessGroup), so that a program that never ends cannot block its caller
  // for ever.
  std::uint32_t TimeLimit() const { return fTimeLimit; }
  void SetTimeLimit(std::uint32_t pValue) { fTimeLimit = pValue; }
  // The program and everything it starts run in a group of their own (platform::TSpawnRequest::
  // ownGroup): a terminal's Ctrl+C meant for the caller does not reach them, and a time limit
  // or a cancel ends them all. Default: off.
  bool OwnProcessGroup() const { return fOwnProcessGroup; }
  void SetOwnProcessGroup(bool pValue) { fOwnProcessGroup = pValue; }
  // With OwnProcessGroup and Wait: once the program has ended (by itself, at its time limit or
  // for a cancel), whatever it started and left running is ended too, also processes that have
  // left its group, such as an agent a helper program made a daemon of
  // (platform::EndLeftovers). Default: off. LeftoversEnded tells how many there were.
  void SetEndLeftovers(bool pValue) { fEndLeftovers = pValue; }
  int LeftoversEnded() const { return fLeftoversEnded; }
  // Asked about every 100 ms while a start reads output or waits; once it holds, the process
  // and its group are killed at once, nothing more is read, and Cancelled is true. The end of a
  // killed process is waited for a few seconds at most (cKilledEndLimit): one that the system
  // cannot end (held in the kernel) is left running, and Termination says it still runs. It may be
  // asked on the calling thread only, but must be safe to call while other threads change
  // what it looks at. Empty: never cancelled.
  void SetCancelCheck(std::function<bool()> pValue) { fCancelCheck = std::move(pValue); }

  // The handle of the process of the last start without waiting (invalid before).
  const TProcessHandle& Handle() const { return fHandle; }
  // Hands the handle to the caller; the object no longer watches the process.
  TProcessHandle TakeHandle() { return std::exchange(fHandle, {}); }
  TProcessId ProcessID() const { return fProcessID; }
  // The process of the last waited start when it was killed (time limit, cancel) but did not
  // end within cKilledEndLimit: it is left running. cNoProcess otherwise.
  TProcessId LeftRunning() const { return fLeftRunning; }
  const TStringList& StandardOutput() const { return fStandardOutput; }
  const TStringList& StandardError() const { return fStandardError; }
  // The system's error code of the last Start that could not create the process; 0 after one that could.
  int StartError() const { return fStartError; }
  // How the process ended (ekRunning while it runs or when nothing is known yet).
  platform::TExitStatus Termination() const { return fTermination; }
  // The last start's process was ended because its time limit passed. Known from the ending
  // itself: on Windows the interrupted program chooses its own exit code.
  bool TimeLimitPassed() const { return fTimeLimitPassed; }
  // The last start's process was ended because the cancel check held.
  bool Cancelled() const { return fCancelled; }

  // Starts the program; true when it was started. A captured stream is read completely
  // before Start returns (so it returns when the child has closed its output); with Wait it
  // returns when the child has ended. Raises EFileNotFoundException when the program is
  // neither an existing file nor, for a bare name, on the search path.
  bool Start();
  // Start, then wait up to pTimeout ms; wrError when the start failed.
  TWaitResult StartAndWaitFor(std::uint32_t pTimeout);
  // Kills the process of Handle and waits for its end; 0 or the system's error code.
  std::uint32_t Terminate();
  // The stored exit code, or that of Handle (cStillActive while it runs). An ended process
  // reports a signal as 128 + its number, as shells do. Raises EInvalidOperation when there
  // is neither a stored code nor a usable handle.
  std::uint32_t GetExitCode();

  // ---- class-level operations ----
  // A handle on the process; invalid when it cannot be opened. The caller owns it.
  static TProcessHandle GetHandle(TProcessId pProcessID);
  static TProcessHandle GetHandle(const std::string& pProcessName);
  // First process (lowest ID) with this name, without regard to case; full executable paths
  // are compared when the name has a folder part. cNoProcess when none.
  static TProcessId GetPID(const std::string& pProcessName);
  // Bare name of the process; empty when not found.
  static std::string GetFileName(TProcessId pProcessID);
  // Every process, or those named pFilter ("*": all); false when the list cannot be read.
  static bool GetNameAndPIDList(std::vector<TProcessNameAndPid>& pResultList, const std::string& pFilter);
  static bool IsRunning(TProcessId pProcessID);
  static bool IsRunning(const TProcessHandle& pHandle);
  static bool IsRunning(const std::string& pProcessName);
  // Raises platform::ESystemError when the query fails.
  static std::uint32_t GetExitCode(const TProcessHandle& pHandle);
  // Resident set in bytes; 0 when the handle is invalid, the process has ended or the
  // query fails.
  static std::int64_t GetMemoryUsage(const TProcessHandle& pHandle);
  static std::int64_t GetMemoryUsage(const std::string& pProcessName);
  static std::int64_t GetMemoryUsage();
  // Kills and waits for the end; 0 or the system's error code. Closes the handle when asked.
  static std::uint32_t Terminate(TProcessHandle& pHandle, bool pCloseHandle);
  static std::uint32_t Terminate(TProcessId pProcessID);
  // Only the first process of that name.
  static std::uint32_t Terminate(const std::string& pProcessName);
  // A temporary object with these settings, started; its result.
  static bool Start(const std::string& pFileName, const std::string& pParameters, bool pWait,
                    const std::string& pExecutingPath, bool pHideWindow);

 private:
  std::string ResolveProgram() const;
  void StoreTermination(const platform::TExitStatus& pStatus);
  bool CancelRequested() const { return fCancelCheck && fCancelCheck(); }
  // Waits for the end of a started process within the time limit, watching the cancel check;
  // ends the process (and its group) when either comes first.
  void WaitForEnd(const TProcessHandle& pHandle, std::uint64_t pStarted);

  std::string fFileName;
  std::string fWorkingDirectory;
  std::string fVerb;
  std::string fArguments;
  std::optional<std::vector<std::string>> fArgumentList;
  TProcessWindowStyle fWindowStyle = pwsNormal;
  bool fWait = false;
  TProcessHandle fHandle;
  TProcessId fProcessID = 0;
  std::uint32_t fExitCode = 0xFFFFFFFFu;
  platform::TExitStatus fTermination;
  bool fTimeLimitPassed = false;
  bool fCancelled = false;
  bool fOwnProcessGroup = false;
  bool fEndLeftovers = false;
  TProcessId fLeftRunning = cNoProcess;
  int fLeftoversEnded = 0;
  std::function<bool()> fCancelCheck;
  bool fUseShellExecute = true;
  bool fRedirectStandardInput = false;
  bool fRedirectStandardOutput = false;
  bool fRedirectStandardError = false;
  std::uint32_t fTimeLimit = cInfiniteTimeout;
  TStringList fStandardOutput;
  TStringList fStandardError;
  int fStartError = 0;
};

// The exit code that stands for an exit status (cStillActive while running).
std::uint32_t ExitCodeOf(const platform::TExitStatus& pStatus);

}  // namespace qelvar
