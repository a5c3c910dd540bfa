#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "messages/Exception.h"
#include "options/GlobalOptions.h"
#include "system/CpuUsage.h"
#include "system/Process.h"
#include "spamd/SpamdOptions.h"

namespace qelvar {

inline constexpr const char* kSpamdFailureLogFileName = "SpamD.Failure.log";

// Base of the daemon object's own errors.
class ESpamdException : public EZelException {
 public:
  using EZelException::EZelException;
};

// The daemon's executable does not exist.
class ESpamdFileNotFoundException : public ESpamdException {
 public:
  explicit ESpamdFileNotFoundException(std::string pPath)
      : ESpamdException("SpamD executable not found!"), fPath(std::move(pPath)) {}
  const std::string& Path() const { return fPath; }

 private:
  std::string fPath;
};

enum TSpamdStatus { ssUnknown, ssStarting, ssStarted, ssStopping, ssStopped, ssFailed };

enum TSpamdFailureType {
  sftUnknown,             // ended at once for a reason not recognised
  sftNone,                // no failure
  sftNoConfig,            // its error output mentions its configuration
  sftNoRules,             // it found no rules
  sftInvalidCommandline,  // it ended with exit code 64 (usage error)
  sNotResponding,         // it runs but answers neither a ping nor a test check
};

// The outcome of the last start.
struct TSpamdFailure {
  std::string fFailureLogFilePath;  // always enclosed in double quotes
  // What explains a start whose daemon ended: the daemon's warnings and errors of the diagnostic
  // run (or, without any, its last output lines), then how the daemon of the start ended
  // (DescribeDaemonEnding). Never empty after such a start.
  std::string fFailureMessage;
  TSpamdFailureType FailureType = sftNone;
  // How the daemon of the last failed start ended (ekRunning: it did not end, or was never
  // started).
  platform::TExitStatus Ending;

  const std::string& FailureLogFilePath() const { return fFailureLogFilePath; }
  void SetFailureLogFilePath(const std::string& pPath) { fFailureLogFilePath = EnsureQuoted(pPath, '"'); }
  const std::string& FailureMessage() const { return fFailureMessage; }
  void SetFailureMessage(const std::string& pMessage) { fFailureMessage = pMessage; }
};

// The address on which the daemon's own ping reaches a daemon started with the listen
// address `pListenIP` (the first of a comma-separated list, brackets around an IPv6 address
// removed): a loopback or specific address as it is; a wildcard ("0.0.0.0", "*", empty) on
// 127.0.0.1, "::" on ::1.
std::string PingAddress(const std::string& pListenIP);

// What of the daemon's output explains a failure: every line but its information and debug
// lines (those whose level, after the time stamp and "[pid]", is "info:" or "dbg:"), joined
// with carriage return plus line feed. A daemon that started fine says only such lines, and
// they often name its configuration in passing ("info: config: failed to parse line ...").
std::string DaemonWarningsAndErrors(const std::string& pOutput);

// One sentence for the administrator on how a daemon that should have kept running ended: the
// executable, its exit status (with a word that status 0 means it ended by itself without
// reporting an error) or the signal that ended it, and how long after its start; pAtMost when
// the end was only seen after pRanFor, not when it happened.
std::string DescribeDaemonEnding(const std::string& pPath, const platform::TExitStatus& pEnding,
                                 std::chrono::milliseconds pRanFor, bool pAtMost);
// The last pCount non-empty lines of pOutput, joined with carriage return plus line feed.
std::string LastLines(const std::string& pOutput, std::size_t pCount);

// One run of the daemon: its executable, its options and its process.
//
// Starts the daemon directly (never through a shell) with its options as separate arguments,
// checks that it answers a PING on its listen address (PingAddress), classifies a start that
// went wrong, stops it
// with interrupts and reports its version, processor usage and memory. Every wait goes
// through the program's clock. No locks: the service makes sure one thread at a time uses
// the object. Destroying the object leaves the daemon running. The operations the service
// drives are virtual, so that its tests can put a stand-in in place.
class TSpamD {
 public:
  // Takes ownership of the options (nullptr: defaults on first use). Raises
  // ESpamdFileNotFoundException when no file exists at pPath.
  TSpamD(const std::string& pPath, TOptionsPtr<TSpamdOptions> pOptions);
  // With default options, bound to no file: they are never read from or written to one.
  explicit TSpamD(const std::string& pPath);
  // The same, then the options named by the command line (TSpamdOptions::ParseCommandLine).
  TSpamD(const std::string& pPath, const std::string& pCommandLine);
  virtual ~TSpamD();
  TSpamD(const TSpamD&) = delete;
  TSpamD& operator=(const TSpamD&) = delete;

  // Starts the daemon, pauses 2 s, then pings it with pTimeout ms for connecting and for
  // reading. The result is in Status and Failure; a missing executable raises
  // EFileNotFoundException, an unwritable failure log ESpamdException. The daemon runs in a
  // process group of its own, which a terminal's Ctrl+C meant for the service does not reach.
  virtual void Start(int pTimeout);
  // Interrupts the daemon in rounds of 1.5 s until it has gone (ssStopped) or pTimeout ms
  // have passed (ssFailed). Never kills it. Does nothing before a start.
  virtual void Stop(int pTimeout);
  // Ends the daemon for good: interrupts it as Stop does for up to pStopTimeout ms (0: not at
  // all), then kills what is left of it, its process and every process that was below it
  // (children that outlive their parent keep its port), and waits for their end, at most
  // pWaitLimit ms in all. ssStopped when all have gone, else ssFailed. Does nothing before a
  // start.
  virtual void End(int pStopTimeout, std::uint32_t pWaitLimit);

  // IsAvailable(PingAddress(Options().ListenIP), Options().ListenPort, pTimeout).
  virtual bool IsAvailable(int pTimeout);
  // True when a daemon answers a PING at pHostname:pPort (any well-formed answer counts);
  // false on a transport failure (an unusable port included), an error answer or an answer
  // that is not the daemon's protocol. Never raises for what the peer does.
  static bool IsAvailable(const std::string& pHostname, int pPort, int pTimeout);
  // The same, given up (false) as soon as pCancelled holds while the answer is awaited.
  static bool IsAvailable(const std::string& pHostname, int pPort, int pTimeout,
                          const std::function<bool()>& pCancelled);

  // Takes one reading of the processor time that the daemon's process and every process below
  // it have used. The supervision reads once per tick, whatever it logs, so that the usage
  // figure always covers the last tick.
  virtual void MeasureUsage();
  // The daemon's processor usage between the latest reading and the one before it, in whole
  // percent of all processors; when the running daemon has not been read yet, two readings
  // are taken now, 101 ms apart.
  virtual int GetCpuUsage();
  // The processor time the daemon had used at the latest reading; std::nullopt when that
  // reading found no process.
  std::optional<std::chrono::milliseconds> ProcessorTime() const;
  // Resident memory of the daemon's process in whole MiB; 0 when it is not running.
  virtual int GetMemoryUsage();
  // The daemon's version from "--version"; all parts 0 when it cannot be read (read again
  // next time), cached once read.
  virtual const TVersion& GetVersion();
  const TVersion& Version() { return GetVersion(); }

  TSpamdOptions& Options();
  TProcessId Pid() const { return fPid; }
  const std::string& Path() const { return fPath; }
  void SetPath(const std::string& pPath) { fPath = pPath; }
  TSpamdStatus Status() const { return fStatus; }
  const TSpamdFailure& Failure() const { return fFailure; }
  TSpamdFailure& Failure() { return fFailure; }
  void SetFailure(const TSpamdFailure& pFailure) { fFailure = pFailure; }
  bool IgnorePingCheck() const { return fIgnorePingCheck; }
  void SetIgnorePingCheck(bool pValue) { fIgnorePingCheck = pValue; }
  // Asked during a start's waits (the pause after the start, the ping, the pause before the
  // failure analysis, the test check and the diagnostic run), for instance "is the service
  // being stopped?": once it holds, the start is given up at once, with no further wait and no
  // diagnostic run; Status is ssFailed, FailureType sftNone and StartCancelled true. The daemon
  // already started is left to the caller. Stop does not ask it. Must be safe to call from the
  // thread that starts the daemon while other threads change what it looks at.
  void SetCancelCheck(std::function<bool()> pValue);
  // The last start was given up because the cancel check held.
  bool StartCancelled() const { return fStartCancelled; }
  // The process object of the daemon (read only), for watching it.
  const TProcess& Process() const { return *fProcess; }

  // Upper bound of the diagnostic re-run after a failed start: a daemon that starts fine the
  // second time would otherwise block the caller for ever. Milliseconds.
  std::uint32_t DiagnosticTimeLimit() const { return fDiagnosticTimeLimit; }
  void SetDiagnosticTimeLimit(std::uint32_t pValue) { fDiagnosticTimeLimit = pValue; }

  // The options' settings file, through the options framework.
  bool ReadOptions() { return Options().ReadOptions(); }
  void WriteOptions() { Options().WriteOptions(); }

 private:
  void StartProcess(int pTimeout, bool pDiagnostic);
  TSpamdFailureType AnalyzeFailure();
  // Records what explains a start whose daemon ended: the message, and a block in the failure
  // log (the time, pDescription, then everything the diagnostic run wrote).
  void RecordFailure(const std::string& pWords, const std::string& pDescription, const std::string& pCaptured);
  bool CancelAsked() const { return fCancelCheck && fCancelCheck(); }
  // Marks the start as given up; the failure type it returns is the one to record.
  TSpamdFailureType AbandonStart();
  bool CanProcessMails();
  void AppendToFailureLog(const std::string& pText);
  // A handle on the daemon: the one of its start, else one opened by ID into pOpened.
  const TProcessHandle& DaemonHandle(TProcessHandle& pOpened) const;

  std::unique_ptr<TProcess> fProcess;
  TOptionsPtr<TSpamdOptions> fOptions;
  TProcessId fPid = cNoProcess;
  std::string fPath;
  TSpamdStatus fStatus = ssUnknown;
  TSpamdFailure fFailure;
  TVersion fVersion{0, 0, 0, 0, ""};
  bool fIgnorePingCheck = false;
  std::uint32_t fDiagnosticTimeLimit = 60000;
  std::function<bool()> fCancelCheck;
  bool fStartCancelled = false;
  std::uint64_t fStartTick = 0;  // the program clock at the last normal start
  TCpuUsage fCpuMeter;
  TProcessId fMeasuredPid = cNoProcess;  // the process of the latest reading
  double fCpuUsage = 0;
};

}  // namespace qelvar
