#include "spamd/SpamD.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "messages/MessageManager.h"
#include "platform/Clock.h"
#include "platform/ProcStat.h"
#include "platform/SystemError.h"
#include "protocol/SpamAssassinProtocol.h"
#include "support/DateTime.h"
#include "support/PathUtils.h"
#include "support/StringUtils.h"
#include "support/Translation.h"
#include "system/CpuUsage.h"

namespace qelvar {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kPauseAfterStart{2000};
constexpr std::chrono::milliseconds kPauseBeforeAnalysis{10000};
constexpr std::chrono::milliseconds kStopStep{500};
constexpr std::chrono::milliseconds kStopPoll{50};
constexpr int kUsageErrorExitCode = 64;

void Debug(std::string_view pMessage) { TMessageManager::Write(pMessage, mlDebug); }
void Debug(std::string_view pFormat, const TParams& pParams) { TMessageManager::Write(pFormat, pParams, mlDebug); }

TOptionsPtr<TSpamdOptions> DefaultOptions() {
  // Options bound to no file: nothing is read, and neither freeing them nor an explicit save
  // (the service's stop saves the options of its daemon object) can leave a "SpamD.config"
  // behind, beside the executable or in the account's configuration folder. Options parsed
  // from a custom command line are such options.
  return TZelGlobalOptions::Create<TSpamdOptions>(TOptionsCreateParams{sbdNever, false, std::string(), 0, false});
}

// Puts the process object into the diagnostic run's settings and back, whatever happens.
class TDiagnosticRun {
 public:
  TDiagnosticRun(TProcess& pProcess, std::uint32_t pTimeLimit) : fProcess(pProcess) {
    fProcess.SetWait(true);
    fProcess.SetRedirectStandardError(true);
    fProcess.SetRedirectStandardOutput(true);
    fProcess.SetTimeLimit(pTimeLimit);
  }
  ~TDiagnosticRun() {
    fProcess.SetWait(false);
    fProcess.SetRedirectStandardError(false);
    fProcess.SetRedirectStandardOutput(false);
    fProcess.SetTimeLimit(cInfiniteTimeout);
  }
  TDiagnosticRun(const TDiagnosticRun&) = delete;
  TDiagnosticRun& operator=(const TDiagnosticRun&) = delete;

 private:
  TProcess& fProcess;
};

// Handles on the processes below pRoot. An ID can pass to another process between the listing
// and the opening: only the handles whose process is still below pRoot once they hold on to it
// are kept.
std::vector<TProcessHandle> OpenDescendants(TProcessId pRoot) {
  std::vector<TProcessHandle> handles;
  for (TProcessId pid : platform::ListDescendants(pRoot))
    if (TProcessHandle handle = platform::OpenProcess(pid); handle.Valid()) handles.push_back(std::move(handle));
  const std::vector<TProcessId> confirmed = platform::ListDescendants(pRoot);
  std::erase_if(handles, [&](const TProcessHandle& pHandle) {
    return std::find(confirmed.begin(), confirmed.end(), pHandle.Pid()) == confirmed.end();
  });
  return handles;
}

// "Dec 13 11:58:04.054 [26090] info: zoom: ...": the level follows the process ID in brackets;
// a line without them may start with it.
bool IsInformationLine(std::string_view pLine) {
  std::string_view rest = pLine;
  const auto open = pLine.find('[');
  const auto close = open == std::string_view::npos ? open : pLine.find(']', open);
  if (close != std::string_view::npos && close > open + 1 && close + 1 < pLine.size() && pLine[close + 1] == ' ' &&
      pLine.substr(open + 1, close - open - 1).find_first_not_of("0123456789") == std::string_view::npos)
    rest = pLine.substr(close + 2);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return rest.starts_with("info:") || rest.starts_with("dbg:");
}

}  // namespace

std::string LastLines(const std::string& pOutput, std::size_t pCount) {
  TStringList lines = SplitLines(pOutput);
  std::erase_if(lines, [](const std::string& pLine) { return pLine.find_first_not_of(" \t") == std::string::npos; });
  if (lines.size() > pCount) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(pCount));
  return JoinLines(lines);
}

std::string DescribeDaemonEnding(const std::string& pPath, const platform::TExitStatus& pEnding,
                                 std::chrono::milliseconds pRanFor, bool pAtMost) {
  const std::string seconds = fmt::format("{:.1f}", static_cast<double>(pRanFor.count()) / 1000.0);
  const std::string after = pAtMost ? FormatMessage(Tr("at most %s"), TParams{seconds}) : seconds;
  switch (pEnding.kind) {
    case platform::TExitKind::ekExited:
      if (pEnding.code == 0)
        return FormatMessage(Tr("The SpamAssassin daemon \"%s\" ended by itself %s seconds after its start, with exit "
                                "status 0: it reported no error and gave no reason for ending."),
                             TParams{pPath, after});
      return FormatMessage(Tr("The SpamAssassin daemon \"%s\" ended by itself %s seconds after its start, with exit "
                              "status %d."),
                           TParams{pPath, after, pEnding.code});
    case platform::TExitKind::ekSignaled:
      if (platform::IsEndRequestSignal(pEnding.signal))
        return FormatMessage(Tr("The SpamAssassin daemon \"%s\" was ended from outside by the signal %s (%d) %s seconds "
                                "after its start, while it was starting."),
                             TParams{pPath, platform::SignalName(pEnding.signal), pEnding.signal, after});
      return FormatMessage(Tr("The SpamAssassin daemon \"%s\" was ended by the signal %s (%d) %s seconds after its "
                              "start."),
                           TParams{pPath, platform::SignalName(pEnding.signal), pEnding.signal, after});
    case platform::TExitKind::ekGone:
    case platform::TExitKind::ekRunning:
      break;
  }
  return FormatMessage(Tr("The SpamAssassin daemon \"%s\" ended %s seconds after its start; how it ended is not known."),
                       TParams{pPath, after});
}

std::string DaemonWarningsAndErrors(const std::string& pOutput) {
  TStringList lines = SplitLines(pOutput);
  std::erase_if(lines, [](const std::string& pLine) { return pLine.empty() || IsInformationLine(pLine); });
  return JoinLines(lines);
}

std::string PingAddress(const std::string& pListenIP) {
  // The daemon is given every item of the list; one address that it listens on is enough.
  const TStringList items = SplitQuoted(pListenIP, ',', true, false, '"');
  std::string address = items.empty() ? std::string() : items.front();
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
  // A wildcard is no address to connect to; the daemon listening on every address of a
  // family answers on that family's loopback address.
  if (address.empty() || address == "*" || address == "0.0.0.0") return "127.0.0.1";
  if (address == "::") return "::1";
  return address;
}

TSpamD::TSpamD(const std::string& pPath, TOptionsPtr<TSpamdOptions> pOptions) {
  if (!FileExists(pPath)) throw ESpamdFileNotFoundException(pPath);
  fPath = TPath::MakeCanonic(pPath);
  fPid = cNoProcess;
  fStatus = ssUnknown;
  fFailure.FailureType = sftNone;
  fFailure.SetFailureLogFilePath(TPath::Combine(ExtractFileDir(fPath), kSpamdFailureLogFileName));
  fProcess = std::make_unique<TProcess>(fPath, "");
  fProcess->SetUseShellExecute(false);
  fProcess->SetWindowStyle(pwsHidden);
  // The service stops the daemon in its own order: a Ctrl+C in the service's terminal must not
  // end it behind the service's back.
  fProcess->SetOwnProcessGroup(true);
  fOptions = std::move(pOptions);
}

TSpamD::TSpamD(const std::string& pPath) : TSpamD(pPath, DefaultOptions()) {}

TSpamD::TSpamD(const std::string& pPath, const std::string& pCommandLine) : TSpamD(pPath) {
  fOptions->ParseCommandLine(pCommandLine);
}

TSpamD::~TSpamD() = default;

TSpamdOptions& TSpamD::Options() {
  if (!fOptions) fOptions = DefaultOptions();
  return *fOptions;
}

void TSpamD::Start(int pTimeout) { StartProcess(pTimeout, false); }

void TSpamD::SetCancelCheck(std::function<bool()> pValue) {
  fCancelCheck = pValue;
  fProcess->SetCancelCheck(std::move(pValue));  // for the diagnostic run, the only one that waits
}

TSpamdFailureType TSpamD::AbandonStart() {
  Debug("The start of SpamD with PID %d is given up: it is no longer wanted.", TParams{fPid});
  fStatus = ssFailed;
  fStartCancelled = true;
  return sftNone;
}

void TSpamD::StartProcess(int pTimeout, bool pDiagnostic) {
  if (!pDiagnostic) {
    fStatus = ssStarting;
    fStartCancelled = false;
    fFailure.Ending = {};
    fStartTick = platform::Clock().TickCount();
  }
  // The text is what the log shows; the daemon gets the same options one value per argument,
  // so that no value can ever become an option of its own.
  fProcess->SetArguments(Options().ToString());
  fProcess->SetArgumentList(Options().ToArguments());
  const bool started = fProcess->Start();
  const bool cancelled = platform::Clock().SleepUnless(kPauseAfterStart, fCancelCheck);
  // A refused start leaves the previous run's process ID in the process object; that process
  // is not this daemon.
  if (!pDiagnostic) fPid = started ? fProcess->ProcessID() : cNoProcess;
  if (pDiagnostic) return;

  if (cancelled) {
    fFailure.FailureType = AbandonStart();
  } else if (IsAvailable(pTimeout)) {
    Debug("SpamD has been started successfully. PID is: %d", TParams{fPid});
    fStatus = ssStarted;
    fFailure.FailureType = sftNone;
  } else {
    fStatus = ssFailed;
    fFailure.FailureType = CancelAsked() ? AbandonStart() : AnalyzeFailure();
  }
}

TSpamdFailureType TSpamD::AnalyzeFailure() {
  if (TProcess::IsRunning(fPid)) {
    if (platform::Clock().SleepUnless(kPauseBeforeAnalysis, fCancelCheck)) return AbandonStart();
    if (TProcess::IsRunning(fPid)) {
      if (fIgnorePingCheck || IsAvailable(1000) || CanProcessMails()) {
        fStatus = ssStarted;
        return sftNone;
      }
      if (CancelAsked()) return AbandonStart();
      Debug("SpamD process with PID %d is running but doesn't respond to PING signal.", TParams{fPid});
      return sNotResponding;
    }
  }
  // A daemon ended by the stop itself has no failure to find, and none is started to look.
  if (CancelAsked()) return AbandonStart();

  // How the daemon of this start ended. It was seen ended only now, after the pause and the
  // PING: how long it ran is known only as an upper bound.
  const auto ranFor = std::chrono::milliseconds(platform::Clock().TickCount() - fStartTick);
  if (fPid == cNoProcess) {
    // Not even started: a second run would be refused the same way.
    const int error = fProcess->StartError();
    RecordFailure({}, FormatMessage(Tr("The SpamAssassin daemon \"%s\" could not be started: %s."),
                                    TParams{fPath, std::error_code(error, platform::SystemErrorCategory()).message()}),
                  {});
    return sftUnknown;
  }
  const TProcessHandle& own = fProcess->Handle();
  if (own.Valid() && own.Pid() == fPid) {
    try {
      fFailure.Ending = platform::QueryExitStatus(own);
    } catch (const std::exception&) {
      fFailure.Ending = {platform::TExitKind::ekGone, 0, 0};
    }
  } else {
    fFailure.Ending = {platform::TExitKind::ekGone, 0, 0};
  }
  const std::string ending = DescribeDaemonEnding(fPath, fFailure.Ending, ranFor, true);
  if (fFailure.Ending.kind == platform::TExitKind::ekSignaled && platform::IsEndRequestSignal(fFailure.Ending.signal)) {
    // Something outside ended it: a second run would only show a daemon that starts (and keep
    // the caller waiting up to the diagnostic time limit for it).
    Debug("SpamD with PID %d was ended from outside while it started.", TParams{fPid});
    RecordFailure({}, ending, {});
    return sftUnknown;
  }

  Debug("SpamD has failed to start. Trying to find the reason.");
  std::uint32_t exitCode = 0;
  std::string errorText, outputText;
  {
    TDiagnosticRun diagnostic(*fProcess, fDiagnosticTimeLimit);
    StartProcess(0, true);
    exitCode = fProcess->GetExitCode();
    errorText = JoinLines(fProcess->StandardError());
    outputText = JoinLines(fProcess->StandardOutput());
  }
  if (fProcess->Cancelled()) return AbandonStart();
  std::string description = ending;
  if (fProcess->TimeLimitPassed())
    description += " " + FormatMessage(Tr("Started again to find the reason, it kept running until it was ended after "
                                          "%d seconds."),
                                       TParams{static_cast<int>(fDiagnosticTimeLimit / 1000)});
  // The explanation and the classification go by the daemon's warnings and errors; the Linux
  // daemon writes its information lines to its error output too, and they often name its
  // configuration in passing. Without a warning or an error, its last lines are what there is.
  const std::string explanation = DaemonWarningsAndErrors(errorText);
  const std::string words = !explanation.empty() ? explanation : LastLines(errorText.empty() ? outputText : errorText, 5);
  std::string captured = errorText;
  if (!outputText.empty()) captured += (captured.empty() ? "" : "\r\n") + outputText;
  RecordFailure(words, description, captured);

  if (exitCode == kUsageErrorExitCode) return sftInvalidCommandline;
  if (ContainsText(explanation, "no rules")) return sftNoRules;
  if (ContainsText(explanation, "config")) return sftNoConfig;
  return sftUnknown;
}

void TSpamD::RecordFailure(const std::string& pWords, const std::string& pDescription, const std::string& pCaptured) {
  fFailure.SetFailureMessage(pWords.empty() ? pDescription : pWords + "\r\n" + pDescription);
  std::string block = ToLocalTime(platform::Clock().Now()).DateAndTime() + " " + pDescription + "\r\n";
  if (!pCaptured.empty()) block += pCaptured + "\r\n";
  AppendToFailureLog(block);
}

void TSpamD::AppendToFailureLog(const std::string& pText) {
  // Plain bytes: the daemon's output is UTF-8 already, and no byte-order mark is written.
  const std::string path = StripQuotes(fFailure.FailureLogFilePath(), '"');
  std::ofstream log(ToPath(path), std::ios::binary | std::ios::app);
  if (log) log << pText;
  log.flush();
  if (!log) throw ESpamdException("Could not write the failure log " + path + ".");
}

bool TSpamD::CanProcessMails() {
  TSpamAssassinProtocol client(PingAddress(Options().ListenIP), Options().ListenPort, 10000);
  client.Cancelled = fCancelCheck;
  Debug("Testing if this spamd instance can process mails ...");
  try {
    return client.ExecuteCheck(TSpamAssassinCheckArgs()).IsSpam();
  } catch (const ESpamAssassinTransportError&) {
    return false;
  } catch (const TSpamAssassinException&) {
    return false;
  } catch (const ESpamAssassinResponseError&) {
    return false;  // something else holds the port: not a daemon that works
  }
}

bool TSpamD::IsAvailable(int pTimeout) {
  return IsAvailable(PingAddress(Options().ListenIP), Options().ListenPort, pTimeout, fCancelCheck);
}

bool TSpamD::IsAvailable(const std::string& pHostname, int pPort, int pTimeout) {
  return IsAvailable(pHostname, pPort, pTimeout, {});
}

bool TSpamD::IsAvailable(const std::string& pHostname, int pPort, int pTimeout,
                         const std::function<bool()>& pCancelled) {
  TSpamAssassinProtocol client(pHostname, pPort, pTimeout);
  client.Cancelled = pCancelled;
  Debug("Sending PING to \"%s\" on port \"%d\" with timeout \"%d\".", TParams{pHostname, pPort, pTimeout});
  try {
    client.ExecutePing();
    return true;
  } catch (const ESpamAssassinTransportError&) {
    return false;
  } catch (const TSpamAssassinException&) {
    return false;
  } catch (const ESpamAssassinResponseError&) {
    // A foreign server on the daemon's port (a web server, say) is no daemon that answers; the
    // start that asked is classified like any other start whose daemon stays silent.
    return false;
  }
}

void TSpamD::Stop(int pTimeout) {
  if (fStatus == ssUnknown || fPid == cNoProcess) return;
  fStatus = ssStopping;
  const std::uint64_t start = platform::Clock().TickCount();
  TProcessHandle opened;
  const TProcessHandle& daemon = DaemonHandle(opened);
  while (TProcess::IsRunning(daemon)) {
    if (start + static_cast<std::uint64_t>(std::max(pTimeout, 0)) < platform::Clock().TickCount()) {
      fStatus = ssFailed;
      return;
    }
    platform::Clock().Sleep(kStopStep);
    platform::SendInterrupt(daemon);
    // The rest of the round, in short steps: a daemon usually ends within a moment of the
    // interrupt, and a restart should not leave its port unanswered for the whole second.
    for (auto waited = std::chrono::milliseconds(0); waited < 2 * kStopStep && !platform::HasEnded(daemon); waited += kStopPoll)
      platform::Clock().Sleep(kStopPoll);
  }
  fStatus = ssStopped;
}

void TSpamD::End(int pStopTimeout, std::uint32_t pWaitLimit) {
  if (fStatus == ssUnknown || fPid == cNoProcess) return;
  TProcessHandle opened;
  const TProcessHandle& daemon = DaemonHandle(opened);
  auto add = [](std::vector<TProcessHandle>& pTo, std::vector<TProcessHandle> pMore) {
    for (TProcessHandle& handle : pMore)
      if (std::none_of(pTo.begin(), pTo.end(), [&](const TProcessHandle& pOld) { return pOld.Pid() == handle.Pid(); }))
        pTo.push_back(std::move(handle));
  };
  // Listed while the daemon runs: once it has gone, its children are no longer below it. Those
  // that outlived it already (they keep its port) are still in its group (OpenGroupMembers).
  std::vector<TProcessHandle> below = OpenDescendants(fPid);
  add(below, platform::OpenGroupMembers(daemon));
  if (pStopTimeout > 0) Stop(pStopTimeout);
  if (!platform::HasEnded(daemon)) {
    add(below, OpenDescendants(fPid));  // children it made meanwhile
    // The parent first, so that it makes no new children for those that end.
    platform::Kill(daemon);
  }
  for (const TProcessHandle& handle : below) platform::Kill(handle);

  const std::uint64_t start = platform::Clock().TickCount();
  auto waitFor = [&](const TProcessHandle& pHandle) {
    const std::uint64_t waited = platform::Clock().TickCount() - start;
    const auto left = static_cast<std::uint32_t>(waited >= pWaitLimit ? 0 : pWaitLimit - waited);
    return !pHandle.Valid() || platform::WaitForExit(pHandle, left) == platform::TWaitOutcome::woEnded;
  };
  bool ended = waitFor(daemon);
  for (const TProcessHandle& handle : below) ended = waitFor(handle) && ended;
  TProcess::IsRunning(daemon);  // reaps it
  fStatus = ended ? ssStopped : ssFailed;
}

void TSpamD::MeasureUsage() {
  fCpuUsage = fCpuMeter.GetCpuUsage(fPid);
  fMeasuredPid = fPid;
}

int TSpamD::GetCpuUsage() {
  if (fMeasuredPid != fPid || !fCpuMeter.ProcessorTime()) MeasureUsage();
  return WholePercent(fCpuUsage);
}

std::optional<std::chrono::milliseconds> TSpamD::ProcessorTime() const {
  const auto time = fCpuMeter.ProcessorTime();
  if (fMeasuredPid != fPid || !time) return std::nullopt;
  return std::chrono::milliseconds(*time / 10'000);
}

int TSpamD::GetMemoryUsage() {
  TProcessHandle opened;
  return static_cast<int>(TProcess::GetMemoryUsage(DaemonHandle(opened)) / 1048576);
}

const TProcessHandle& TSpamD::DaemonHandle(TProcessHandle& pOpened) const {
  // The handle of our own start is bound to the daemon itself; a bare ID may by now belong to
  // another process, so it is opened only when that handle is not the daemon's.
  const TProcessHandle& own = fProcess->Handle();
  if (own.Valid() && own.Pid() == fPid) return own;
  pOpened = TProcess::GetHandle(fPid);
  return pOpened;
}

const TVersion& TSpamD::GetVersion() {
  if (fVersion.fMajor != 0) return fVersion;
  TProcess process(fPath, "--version");
  process.SetUseShellExecute(false);
  process.SetRedirectStandardOutput(true);
  process.SetWindowStyle(pwsNormal);
  process.SetTimeLimit(60000);  // a daemon that hangs here must not hang the service
  process.Start();
  // The word "version" is matched with its case: the pattern's letters are not folded.
  const std::string output = JoinLines(process.StandardOutput());
  const std::string pattern = R"((?-i)(version) (\d+)\.(\d+)\.(\d+)(-.+)?)";
  std::int32_t major = 0, minor = 0, bugfix = 0;
  if (RegexGroup(pattern, output, 1).empty() || !TryParseNumber(RegexGroup(pattern, output, 2), major) ||
      !TryParseNumber(RegexGroup(pattern, output, 3), minor) || !TryParseNumber(RegexGroup(pattern, output, 4), bugfix))
    return fVersion;
  fVersion.fMajor = major;
  fVersion.fMinor = minor;
  fVersion.fBugfix = bugfix;
  fVersion.fRevision = 0;
  fVersion.fExtraInfo.clear();
  return fVersion;
}

}  // namespace qelvar
