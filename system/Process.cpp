#include "system/Process.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "messages/MessageManager.h"
#include "platform/Clock.h"
#include "support/PathUtils.h"

namespace qelvar {
namespace fs = std::filesystem;

namespace {

// Captured text without its trailing blanks and line breaks, one entry per line.
TStringList SplitCapturedText(const std::string& pText) {
  const std::size_t end = pText.find_last_not_of(" \t\r\n");
  return end == std::string::npos ? TStringList{} : SplitLines(std::string_view(pText).substr(0, end + 1));
}

void Debug(std::string_view pFormat, const TParams& pParams) { TMessageManager::Write(pFormat, pParams, mlDebug); }

// How often a wait asks the cancel check.
constexpr std::uint32_t kCancelPoll = 100;

// Waits a bounded time for the end of a process that has been killed.
void WaitForKilled(const TProcessHandle& pHandle) {
  if (platform::WaitForExit(pHandle, cKilledEndLimit) != platform::TWaitOutcome::woTimeout) return;
  Debug("Process %d did not end within %d milliseconds of being killed; it is left running.",
        TParams{pHandle.Pid(), cKilledEndLimit});
}

// Ends a process that outlived its time limit and waits for its end. It is interrupted first,
// so that a daemon can take its forked workers with it; whatever is left of its group then is
// killed, before the process is collected (while its group cannot be taken for another).
void KillAndCollect(const TProcessHandle& pHandle) {
  if (platform::SendInterrupt(pHandle) == 0) platform::WaitForExit(pHandle, 5000);
  platform::KillGroup(pHandle);
  WaitForKilled(pHandle);
}

// Ends a process whose caller no longer wants it: at once, with its group.
void KillForCancel(const TProcessHandle& pHandle) {
  Debug("Process %d is ended: the program that started it is stopping.", TParams{pHandle.Pid()});
  platform::KillGroup(pHandle);
  WaitForKilled(pHandle);
}

// A key agent that asks to end removes its sockets; a moment is enough.
constexpr std::uint32_t kLeftoverGrace = 2000;

}  // namespace

std::uint32_t ExitCodeOf(const platform::TExitStatus& pStatus) {
  switch (pStatus.kind) {
    case platform::TExitKind::ekRunning:
      return cStillActive;
    case platform::TExitKind::ekExited:
      return static_cast<std::uint32_t>(pStatus.code);
    case platform::TExitKind::ekSignaled:
      return 128u + static_cast<std::uint32_t>(pStatus.signal);
    case platform::TExitKind::ekGone:
      break;
  }
  return 0;  // ended, but not our child: how is not known, only that it is no longer active
}

TWaitResult WaitForTermination(const TProcessHandle& pHandle, std::uint32_t pTimeout, std::uint32_t pInterval) {
  const std::uint64_t start = platform::Clock().TickCount();
  const std::uint32_t slice = std::min(pTimeout, pInterval);
  std::uint64_t waited = 0;  // counts too, so that a clock that stands still cannot make this endless
  for (;;) {
    Debug("WaitForTermination: Calling WaitForSingleObject with a timeout of %d milliseconds.", TParams{slice});
    platform::TWaitOutcome outcome = platform::WaitForExit(pHandle, slice);
    int returnCode = outcome == platform::TWaitOutcome::woEnded ? 0 : outcome == platform::TWaitOutcome::woTimeout ? 258 : -1;
    Debug("WaitForTermination: Return code: %d", TParams{returnCode});
    if (outcome == platform::TWaitOutcome::woError) return wrError;
    if (outcome == platform::TWaitOutcome::woEnded) {
      platform::QueryExitStatus(pHandle);  // collects our own child, so that no zombie stays behind
      return wrSignaled;
    }
    std::uint32_t exitCode = TProcess::GetExitCode(pHandle);
    Debug("Process returned exit code: %d", TParams{exitCode});
    if (exitCode != cStillActive) return wrSignaled;
    waited += slice;
    if (pTimeout != cInfiniteTimeout && std::max(platform::Clock().TickCount() - start, waited) >= pTimeout) return wrTimeout;
  }
}

TProcess::TProcess(const std::string& pFileName, const std::string& pArguments) {
  SetFileName(pFileName);
  fWorkingDirectory.clear();
  fArguments = pArguments;
}

TProcess::~TProcess() {
  if (!fHandle.Valid()) return;
  try {
    platform::QueryExitStatus(fHandle);
  } catch (const std::exception&) {
    // Nothing to collect; the handle is closed either way.
  }
}

void TProcess::SetFileName(const std::string& pFileName) {
  if (pFileName.empty()) throw EArgumentNilException("pFileName");
  std::string name = pFileName;
  if (DirectoryExists(StripQuotes(name))) name = IncludeTrailingPathDelimiter(name);
  if (name.find(' ') != std::string::npos) name = EnsureQuoted(name, '"');
  fFileName = name;
  if (fWorkingDirectory.empty()) fWorkingDirectory = ExtractFileDir(StripQuotes(fFileName));
}

std::string TProcess::ResolveProgram() const {
  // The absolute path, once: the child changes to its working folder before it runs the
  // program, and a relative name would then be looked for in the wrong folder.
  std::string unquoted = StripQuotes(fFileName);
  if (FileExists(unquoted)) return TPath::MakeCanonic(unquoted);
  bool quoted = unquoted.size() != fFileName.size();
  if (!quoted && !HasFolderPart(unquoted)) {
    std::string found = platform::FindInSearchPath(unquoted);
    if (!found.empty()) return TPath::MakeCanonic(found);
  }
  throw EFileNotFoundException(fFileName);
}

void TProcess::StoreTermination(const platform::TExitStatus& pStatus) {
  fTermination = pStatus;
  fExitCode = ExitCodeOf(pStatus);
}

bool TProcess::Start() {
  // The shell start of other systems (verbs, scripts through an interpreter) is not needed
  // here: every program is started directly, whatever UseShellExecute says.
  fTimeLimitPassed = false;
  fCancelled = false;
  fLeftRunning = cNoProcess;
  const std::string program = ResolveProgram();

  platform::TSpawnRequest request;
  request.program = program;
  request.arguments = fArgumentList ? *fArgumentList : platform::SplitArguments(fArguments);
  // Without a working folder of its own, the program runs in the folder its name names (a
  // bare name found on the search path names none: the caller's current folder).
  const bool nameHasFolder = HasFolderPart(StripQuotes(fFileName));
  request.workingDirectory = !fWorkingDirectory.empty() ? fWorkingDirectory : nameHasFolder ? ExtractFileDir(program) : "";
  request.redirectInput = fRedirectStandardInput;
  request.captureOutput = fRedirectStandardOutput;
  request.captureError = fRedirectStandardError;
  request.ownGroup = fOwnProcessGroup;
  request.markDescendants = fOwnProcessGroup && fEndLeftovers && fWait;
  fLeftoversEnded = 0;

  Debug("CreateProcess API call: %s", TParams{fFileName + " " + fArguments});
  platform::TSpawnedProcess spawned;
  int error = platform::Spawn(request, spawned);
  fStartError = error;
  if (error != 0) {
    Debug("CreateProcess failed with: %d", TParams{error});
    if (fRedirectStandardOutput) fStandardOutput.clear();
    if (fRedirectStandardError) fStandardError.clear();
    return false;
  }
  spawned.input.Reset();  // the child reads end-of-file at once

  const std::uint64_t started = platform::Clock().TickCount();
  if (fRedirectStandardOutput || fRedirectStandardError) {
    platform::TCapturedOutput captured = platform::DrainOutput(spawned.output, spawned.error, fTimeLimit, fCancelCheck);
    if (captured.cancelled) {
      KillForCancel(spawned.handle);
      fCancelled = true;
    } else if (!captured.complete) {
      Debug("Process %d did not close its output within %d milliseconds and is ended.",
            TParams{spawned.handle.Pid(), fTimeLimit});
      KillAndCollect(spawned.handle);
      fTimeLimitPassed = true;
    }
    if (fRedirectStandardOutput) fStandardOutput = SplitCapturedText(captured.output);
    if (fRedirectStandardError) fStandardError = SplitCapturedText(captured.error);
    if (!fWait && !fTimeLimitPassed && !fCancelled) {
      // The child has closed its output and is about to end: give it a moment so that it
      // can be collected instead of lingering as a zombie.
      platform::WaitForExit(spawned.handle, 1000);
      platform::QueryExitStatus(spawned.handle);
    }
  }

  if (fWait) {
    if (!fTimeLimitPassed && !fCancelled) WaitForEnd(spawned.handle, started);
    if (request.markDescendants) {
      fLeftoversEnded = platform::EndLeftovers(spawned.handle, spawned.mark, kLeftoverGrace);
      if (fLeftoversEnded > 0)
        Debug("%d process(es) that process %d left running were ended.", TParams{fLeftoversEnded, spawned.handle.Pid()});
    }
    StoreTermination(platform::QueryExitStatus(spawned.handle));
    fLeftRunning = fTermination.kind == platform::TExitKind::ekRunning ? spawned.handle.Pid() : cNoProcess;
    Debug("CreateProcess ExitCode is: %d", TParams{fExitCode});
  } else {
    fProcessID = spawned.handle.Pid();
    fHandle = std::move(spawned.handle);
    fExitCode = 0xFFFFFFFFu;
    fTermination = {};
  }
  return true;
}

void TProcess::WaitForEnd(const TProcessHandle& pHandle, std::uint64_t pStarted) {
  std::uint64_t waited = 0;  // counts too, so that a clock that stands still cannot make the limit endless
  for (;;) {
    std::uint32_t remaining = cInfiniteTimeout;
    if (fTimeLimit != cInfiniteTimeout) {
      const std::uint64_t elapsed = std::max(platform::Clock().TickCount() - pStarted, waited);
      remaining = elapsed >= fTimeLimit ? 0 : static_cast<std::uint32_t>(fTimeLimit - elapsed);
    }
    // Without a cancel check the whole wait is one; with one it is cut into short slices.
    const std::uint32_t slice = fCancelCheck ? std::min(remaining, kCancelPoll) : remaining;
    if (WaitForTermination(pHandle, slice, 5000) != wrTimeout) return;
    if (slice == remaining) {
      Debug("Process %d did not end within %d milliseconds and is ended.", TParams{pHandle.Pid(), fTimeLimit});
      KillAndCollect(pHandle);
      fTimeLimitPassed = true;
      return;
    }
    waited += slice;
    if (CancelRequested()) {
      KillForCancel(pHandle);
      fCancelled = true;
      return;
    }
  }
}

TWaitResult TProcess::StartAndWaitFor(std::uint32_t pTimeout) {
  if (!Start()) return wrError;
  if (fWait) return wrSignaled;  // Start has already waited for the end
  TWaitResult result = WaitForTermination(fHandle, pTimeout, 5000);
  if (result == wrSignaled) StoreTermination(platform::QueryExitStatus(fHandle));
  return result;
}

std::uint32_t TProcess::Terminate() {
  std::uint32_t result = Terminate(fHandle, false);
  if (fHandle.Valid()) StoreTermination(platform::QueryExitStatus(fHandle));
  fHandle.Reset();
  return result;
}

std::uint32_t TProcess::GetExitCode() {
  if (fExitCode != 0xFFFFFFFFu || fWait) return fExitCode;
  if (!fHandle.Valid()) throw EInvalidOperation("TProcess Can only provide ExitCode with \"Wait=True\".");
  platform::TExitStatus status;
  try {
    status = platform::QueryExitStatus(fHandle);
  } catch (const platform::ESystemError&) {
    throw EInvalidOperation("TProcess Can only provide ExitCode with \"Wait=True\".");
  }
  // "Still running" is not stored: a later call must see the real exit code.
  if (status.kind == platform::TExitKind::ekRunning) return cStillActive;
  StoreTermination(status);
  return fExitCode;
}

// ---- class-level operations ----

TProcessHandle TProcess::GetHandle(TProcessId pProcessID) { return platform::OpenProcess(pProcessID); }

TProcessHandle TProcess::GetHandle(const std::string& pProcessName) { return GetHandle(GetPID(pProcessName)); }

namespace {

// Linux keeps at most 15 bytes of a process's bare name, so a longer name asked for matches
// its first 15 bytes.
bool SameProcessName(const std::string& pListed, const std::string& pAsked) {
  constexpr std::size_t cKernelNameLength = 15;
  if (SameText(pListed, pAsked)) return true;
  return pListed.size() == cKernelNameLength && pAsked.size() > cKernelNameLength &&
         SameText(pListed, std::string_view(pAsked).substr(0, cKernelNameLength));
}

}  // namespace

TProcessId TProcess::GetPID(const std::string& pProcessName) {
  const bool withPaths = HasFolderPart(pProcessName);
  auto processes = platform::ListProcesses(withPaths);
  if (!processes) return cNoProcess;
  for (const auto& process : *processes) {
    if (withPaths ? SameText(process.path, pProcessName) : SameProcessName(process.name, pProcessName))
      return process.pid;
  }
  return cNoProcess;
}

std::string TProcess::GetFileName(TProcessId pProcessID) {
  // The bare name the kernel keeps: for a script that is the script's name, which is what
  // the program looks for (the interpreter's path would say "perl").
  auto processes = platform::ListProcesses(false);
  if (!processes) return {};
  for (const auto& process : *processes)
    if (process.pid == pProcessID) return process.name;
  return {};
}

bool TProcess::GetNameAndPIDList(std::vector<TProcessNameAndPid>& pResultList, const std::string& pFilter) {
  pResultList.clear();
  auto processes = platform::ListProcesses(false);
  if (!processes) return false;
  for (const auto& process : *processes)
    if (pFilter == "*" || SameProcessName(process.name, pFilter)) pResultList.push_back({process.name, process.pid});
  return true;
}

bool TProcess::IsRunning(TProcessId pProcessID) {
  TProcessHandle handle = GetHandle(pProcessID);
  return IsRunning(handle);
}

bool TProcess::IsRunning(const TProcessHandle& pHandle) {
  if (!pHandle.Valid()) return false;
  return WaitForTermination(pHandle, 5, 5000) == wrTimeout;
}

bool TProcess::IsRunning(const std::string& pProcessName) {
  TProcessHandle handle = GetHandle(pProcessName);
  return IsRunning(handle);
}

std::uint32_t TProcess::GetExitCode(const TProcessHandle& pHandle) {
  return ExitCodeOf(platform::QueryExitStatus(pHandle));
}

std::int64_t TProcess::GetMemoryUsage(const TProcessHandle& pHandle) {
  // The handle makes sure the ID still belongs to the process we mean: once it has ended, the
  // ID may already name another process.
  if (!pHandle.Valid() || platform::WaitForExit(pHandle, 0) != platform::TWaitOutcome::woTimeout) return 0;
  return static_cast<std::int64_t>(platform::ResidentSetBytes(pHandle.Pid()));
}

std::int64_t TProcess::GetMemoryUsage(const std::string& pProcessName) { return GetMemoryUsage(GetHandle(pProcessName)); }

std::int64_t TProcess::GetMemoryUsage() { return static_cast<std::int64_t>(platform::OwnResidentSetBytes()); }

std::uint32_t TProcess::Terminate(TProcessHandle& pHandle, bool pCloseHandle) {
  std::uint32_t result = 0;
  if (!pHandle.Valid()) {
    result = static_cast<std::uint32_t>(platform::BadHandleError());
  } else if (int error = platform::Kill(pHandle); error != 0) {
    result = static_cast<std::uint32_t>(error);
  } else if (WaitForTermination(pHandle, cInfiniteTimeout, 5000) != wrSignaled) {
    result = static_cast<std::uint32_t>(platform::WaitFailedError());
  }
  if (pCloseHandle) pHandle.Reset();
  return result;
}

std::uint32_t TProcess::Terminate(TProcessId pProcessID) {
  TProcessHandle handle = GetHandle(pProcessID);
  if (!handle.Valid()) return static_cast<std::uint32_t>(platform::NoSuchProcessError());
  return Terminate(handle, true);
}

std::uint32_t TProcess::Terminate(const std::string& pProcessName) { return Terminate(GetPID(pProcessName)); }

bool TProcess::Start(const std::string& pFileName, const std::string& pParameters, bool pWait,
                     const std::string& pExecutingPath, bool pHideWindow) {
  TProcess process(pFileName, pParameters);
  process.SetWait(pWait);
  process.SetWorkingDirectory(pExecutingPath);
  process.SetWindowStyle(pHideWindow ? pwsHidden : pwsNormal);
  try {
    return process.Start();
  } catch (const std::exception&) {
    return false;  // a shell-style start reports every failure as "not started"
  }
}

}  // namespace qelvar
