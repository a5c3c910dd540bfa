#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "messages/EventLogMessageHandler.h"
#include "messages/FileMessageHandler.h"
#include "options/BayesStoreSettings.h"
#include "options/QelvarOptions.h"
#include "service/HangDetector.h"
#include "service/ServiceState.h"
#include "service/StartBackOff.h"
#include "spamd/SpamD.h"
#include "support/DateTime.h"
#include "framework/Service.h"

namespace qelvar {

// Where administrators are sent when the service cannot help itself.
inline constexpr const char* kSupportContact = "support@zelsoftware.example";

// The longest a run of the rules update tool may take. A tool that takes longer is ended with
// everything it started and the run counts as a failed update, so that a stalled download can
// hold up neither the updates after it nor the service's stop.
inline constexpr std::chrono::minutes kRulesUpdateTimeLimit{30};

// The service's key name and the name it shows.
inline constexpr const char* kServiceName = "QelvarControl";
inline constexpr const char* kServiceDisplayName = "Velmoor";

// A daemon that has answered no PING for a whole window (the setting HangDetectionWindowInSeconds,
// kHangWindow by default), while its processes used less processor time than kHangProcessorTime
// in it, has hung (THangDetector).
inline constexpr std::chrono::seconds kHangWindow{60};
inline constexpr std::chrono::milliseconds kHangProcessorTime{500};
// The time limit of the liveness PING, in milliseconds.
inline constexpr int kAlivePingTimeout = 5000;
// The longest the internet test before a daemon start may take, whatever the resolver does: a
// slower answer counts as no connection.
inline constexpr std::chrono::seconds kInternetCheckLimit{3};

// The error with which a daemon start ends after a failure that it has reported itself and that
// has asked for the service's stop ("Service will stop now."): the tick writes it at debug level
// only, since the administrator has been told already and the stop is under way. Any other
// error of a tick is written as an error, whether or not the service is stopping.
class ESpamdStartGivenUp : public ESpamdException {
 public:
  using ESpamdException::ESpamdException;
};

// The service that runs and supervises SpamAssassin's daemon.
//
// It prepares SpamAssassin's working folders, starts the daemon and checks every 5 s (and at
// once when the daemon's process ends) that it is alive, restarts it on a schedule unless the
// machine or the daemon is busy, runs the rules update every few days and restarts the daemon
// when new rules arrived. Everything it does is reported to "Service.log" and the system log.
//
// Threads and the guard: the start, every supervision tick and the stop run on the host's
// thread (TZELService). A rules update runs on a pool worker. Everything that uses the daemon
// object or the settings (a tick, an update's steps before and after the update tool, the
// stop) holds fGuard, a re-entrant lock, so no two of them use those objects at once; the
// update tool itself runs without it, so ticks go on while it downloads. A run of the tool is
// ended at its time limit, or as soon as the service is stopping; the stop waits for the run
// (bounded) before it takes the guard. Should a late update step still come after the stop
// has freed the objects, it finds the service stopping and leaves them alone.
//
// The operations that measure the machine or reach the network are virtual, so that a test
// can drive the controller one tick at a time with stand-ins for them.
class TQelvarControl : public TZELService {
 public:
  // pCommandLine: the program's, as parsed at its start; the installation takes its switches
  // from it (none: the service is not installed).
  explicit TQelvarControl(const TCommandLine& pCommandLine = {});
  // Waits for a rules update in flight as long as the stop does; should it still run then (one
  // the stop gave up on), the process ends here (EndProcessAtOnce), so that it always ends
  // within the stop's bound. A host ends the process itself before destroying a controller in
  // that state, with the exit code it means.
  ~TQelvarControl() override;

  // ---- settings ----
  TQelvarOptions& GetOptions();
  TQelvarOptions& Options() { return GetOptions(); }
  // "Service.log" in the application-data folder.
  static std::string GetServiceLogPath();

  // ---- supervision ----
  void DoWork();
  bool IsRulesUpdateDue();
  virtual bool IsCpuBusy();
  virtual bool IsSpamdPortActive();

  // ---- the daemon ----
  TSpamD& GetSpamd();
  // Whether a daemon object exists now (without creating one).
  bool HasSpamd() const { return fSpamd != nullptr; }
  TOptionsPtr<TSpamdOptions> CreateSpamdOptions();
  void StartSpamd();
  void StopSpamd();
  void RestartSpamd();
  void TerminateSpamdInstances(std::uint32_t pLimit);
  void RotateDaemonLog();

  // ---- rules update ----
  void UpdateRules();

  // ---- working environment ----
  // Copies the configuration files of an older layout (subfolders included, each to the same
  // place below pTarget) into pTarget and moves them into the same places below its backup
  // folder; returns the files whose copy was made.
  std::vector<std::string> MigrateConfigFiles(const std::string& pSource, const std::string& pTarget);
  void PrepareUserProfile();
  // Moves what one profile folder holds into another, subfolders included; the old folder goes
  // only when nothing is left in it.
  static void MoveProfileFiles(const std::string& pSource, const std::string& pTarget);
  // Deletes a folder whose content has been moved or copied elsewhere (pArrived: files whose
  // copy was made), but only when nothing else is left below it but empty folders (and special
  // files such as sockets); otherwise it stays and an error names what is left. That error is
  // told once: the note kKeptFolderNoteName in the folder keeps its text, and a later call that
  // finds the same things left writes it at debug level only. True when the folder is gone.
  static bool RemoveMovedFolder(const std::string& pFolder, const std::vector<std::string>& pArrived = {});
  std::string GetUserPrefsPath();
  void EnsurePathConfig();
  // Puts the service's "bayes_path" line into "local.cf" (raises when the file cannot be
  // read). A file that cannot be written is reported as an error that says where the daemon
  // learns meanwhile; each daemon start after that tries again (ApplyBayesStore) and says when
  // it has succeeded.
  void SetBayesPath();
  void BackupBayesFiles();
  // Before every daemon start: writes the service's shared-Bayes-store lines into "local.cf"
  // (or takes them out), and asks the Redis server for a PING. Settings that cannot be used,
  // and a server that does not answer, are told once; a server that answers again is told too.
  // The daemon starts either way.
  void ApplyBayesStore();
  std::string GetBayesDir();
  static std::string GetLogDir();
  // The account the daemon's workers run under: with root's rights "debian-spamd", the account
  // SpamAssassin's package makes for them, or "nobody" where it does not exist; without root's
  // rights none (the workers keep the service's account). DaemonWorkerAccount decides for this
  // process.
  static std::string ChooseDaemonWorkerAccount(bool pSuperuser, const std::string& pPreferred);
  static std::string DaemonWorkerAccount();
  // Makes a configuration file the daemon reads (such as "local.cf", which may hold passwords)
  // readable by the daemon's workers and by no one else but its owner: root:ACCOUNT 0640 with
  // root's rights, 0600 without. A failure is written as a warning; the start goes on.
  static void ShareWithDaemonWorkers(const std::string& pFile);

  // ---- installation ----
  // The installation events: the display name and the account from the command line before
  // the unit is put together; afterwards its quoted command, description and restart rule, and
  // the report. Errors are written as messages; the installation goes on.
  void ServiceBeforeInstall(TZELService& pSender);
  void ServiceAfterInstall(TZELService& pSender);
  // The account and the password of the command line ("user=" and "pass=", TCommandLine) into
  // the settings' RunAsUser and UserPassword, which live in memory only; a switch that was not
  // given leaves its setting as it is.
  void ReadCredentialsFromCommandLine();

  // ---- legacy settings ----
  // Moves the settings of older versions from the registry into the settings files (Linux
  // keeps none there: the start finds no old key).
  void ImportLegacyRegistrySettings();

  // ---- network ----
  void ApplyProxySettings();
  virtual bool IsInternetAvailable();
  void CheckRazorPort();
  // Whether the daemon runs with local tests only: decided anew before every daemon start
  // (the connection may have come or gone since), and never written to "SpamD.config".
  bool LocalTestsOnly() const { return fLocalTestsOnly; }

  // When the next scheduled restart is due, and when the last rules update began (0: never),
  // as times of day: the schedule itself runs on the steady clock, and these follow the time of
  // day as it is now.
  TDateTime NextRestartTime() const { return TimeOfDay(fNextRestartTick); }
  TDateTime LastRulesUpdate() const { return TimeOfDay(fLastRulesUpdateTick); }
  bool NotifiedBusy() const { return fNotifiedBusy; }
  // What the service does now, as last written to the state file (see PublishState).
  TServiceActivity State() const;
  // Waits until no rules update of this controller is queued or running.
  void WaitForRulesUpdates();
  // The same, at most pLimit (real time); false when one is still queued or running then.
  bool WaitForRulesUpdates(std::chrono::milliseconds pLimit);
  // Ends the process at once with pExitCode, without destructors or exit handlers: for a host
  // whose controller still has a rules update in flight once the service has stopped (the
  // stop waits for it only so long), since the controller must not be freed while the update
  // uses it. What has been written to the log stays.
  [[noreturn]] static void EndProcessAtOnce(int pExitCode);

 protected:
  void ServiceStart(bool& pStarted) override;
  void ServiceExecute() override;
  void ServiceStop(bool& pStopped) override;
  platform::TProcessHandle WatchedProcess() override;

  // The daemon object for the executable at pPath; tests put stand-ins in its place.
  virtual std::unique_ptr<TSpamD> CreateSpamdObject(const std::string& pPath, TOptionsPtr<TSpamdOptions> pOptions);
  virtual std::unique_ptr<TSpamD> CreateSpamdObject(const std::string& pPath, const std::string& pCommandLine);

  std::recursive_mutex& Guard() { return fGuard; }

  // Ends the process and waits for its end: 0, or the system's error code (TProcess::Terminate).
  // The step of TerminateSpamdInstances that a test replaces to show a process that will not end.
  virtual std::uint32_t TerminateProcess(TProcessId pPid);
  // The PING of the shared Bayes store (PingRedis): empty when it answered, else why not.
  virtual std::string PingBayesStore(const TRedisServer& pServer, const std::string& pPassword);

 private:
  // One run of the update tool, as a work item of the shared pool.
  void QueueRulesUpdate();
  // The liveness step of a tick: a daemon whose process has ended, or that has hung, is
  // reported and replaced.
  void CheckDaemonAlive();
  // A tick found the daemon's executable missing: told once, until a start succeeds again
  // (ReportDaemonRunningAgain, which says so).
  void ReportMissingExecutable(const std::string& pPath);
  void ReportDaemonRunningAgain();
  // Asks the daemon for a PING when one is due (unless the settings turn the check off) and
  // tells whether it has hung (THangDetector). Relies on this tick's reading of its processor
  // time.
  bool IsSpamdHung(TSpamD& pSpamd);
  // Ends the daemon that ended, stopped or hung, with whatever is left of it, and starts its
  // successor now, or tells when the back-off lets it follow.
  void ReplaceDaemon(TSpamD& pSpamd);
  // The hang window of the settings, never below its lowest value.
  std::chrono::milliseconds HangWindow();
  // Why the daemon is being replaced, for the line that says when its successor answers.
  enum class TFaultCause { fcEnded, fcHung, fcRestart };
  // Notes the moment the daemon stopped serving (the first, when several follow).
  void NoteFault(TFaultCause pCause);
  // After a replacement: one line when the successor answers, with the time since the fault.
  void ReportRecovery();
  // A start failed: the back-off waits before the next, and the log says when that is.
  void NoteFailedStart();
  // Tells when the next start follows, pPause from now.
  void TellNextStart(std::chrono::milliseconds pPause);
  // The attempts of StartSpamd, without its bookkeeping.
  void MakeStartAttempts();
  // The steady-clock moment pTick as a time of day; 0 for none.
  static TDateTime TimeOfDay(std::optional<std::uint64_t> pTick);
  // The daemon's rules folders from "path.config", for options that name none (the daemon
  // packaged by the distribution does not read that file).
  void ApplyRulesFolders(TSpamdOptions& pOptions);
  void SaveServiceOptions();
  // Asks the network before a daemon start, unless the service's start or a restart has just
  // done so (before it stopped the old daemon).
  void CheckInternetForDaemonStart();
  // The "bayes_path" line of SetBayesPath: empty when it is in place (written now or before),
  // else why "local.cf" could not be written. Raises when the file cannot be read.
  std::string WriteBayesPathLine();
  // Asks the network now for the daemon start that follows.
  void CheckInternetBeforeStart();
  // Records the decision, tells the administrator when it changes (with the reason when the name
  // service was too slow), and hands it to the daemon object.
  void SetLocalTestsOnly(bool pLocalTestsOnly);
  void FreeSpamd();
  std::string SpamAssassinFile(std::string_view pName);
  // Completes the state from the objects (the daemon, the settings, the service's status, or
  // pPhase when given), writes the state file when that changed and, while the service runs,
  // the service manager's status line. Under the guard; never throws.
  void PublishState(std::string_view pPhase = {});
  // The outcome of a run of the update tool, for the state.
  void RecordRulesUpdate(const char* pResult, bool pSuccessful);

  TServiceTimer fTimer;
  // The program's command line, for the installation.
  TCommandLine fCommandLine;
  bool fNotifiedBusy = false;
  std::shared_ptr<TEventLogMessageHandler> fEventLogMessageHandler;
  std::shared_ptr<TFileMessageHandler> fFileMessageHandler;
  std::unique_ptr<TSpamD> fSpamd;
  // The daemon's options came from the custom command line: they have no file to re-read.
  bool fSpamdFromCommandLine = false;
  TOptionsPtr<TQelvarOptions> foptions;
  // The schedule runs on the program's steady clock (milliseconds of Clock().TickCount()), so
  // that setting the time of day neither brings a restart or an update early nor holds it back:
  // when the next restart is due (none before the first successful start: due at once), and
  // when the last rules update began (none yet: due at once).
  std::optional<std::uint64_t> fNextRestartTick;
  std::optional<std::uint64_t> fLastRulesUpdateTick;
  // What the liveness step knows of the daemon's answers.
  THangDetector fHang;
  // When the next start may follow failed ones.
  TStartBackOff fStartBackOff;
  // The fault of the daemon that is being replaced (steady clock), until its successor answers.
  struct TFault {
    std::uint64_t tick = 0;
    TFaultCause cause = TFaultCause::fcEnded;
  };
  std::optional<TFault> fFault;
  // RestartSpamd is starting the daemon: it reports the outcome itself.
  bool fRestarting = false;
  // The last daemon start (or the service's start) found no internet connection: the daemon
  // runs with local tests only until a later start finds one.
  bool fLocalTestsOnly = false;
  // The service's start has asked the network for the daemon start that follows it.
  bool fInternetChecked = false;
  // The last internet test gave up on a name service that did not answer in time.
  bool fInternetCheckTooSlow = false;
  // A daemon start is running the rules update itself (guarded by fGuard).
  bool fRulesUpdateForStart = false;
  // The daemon's executable that a tick found missing; empty while nothing is missing (guarded
  // by fGuard).
  std::string fMissingExecutable;
  // What was last told about the shared Bayes store: the settings' problem (empty: none), and
  // that its server did not answer (guarded by fGuard).
  std::string fBayesStoreProblem;
  bool fBayesStoreUnreachable = false;
  // "local.cf" still lacks the service's "bayes_path" line: its write failed (guarded by fGuard).
  bool fBayesPathPending = false;
  // What the service does now and its file (guarded by fGuard). The events set their fields as
  // they happen (times of day then); PublishState completes the rest.
  TServiceActivity fState;
  std::unique_ptr<TServiceStateFile> fStateFile;

  mutable std::recursive_mutex fGuard;
  std::mutex fUpdatesLock;
  std::condition_variable fUpdatesDone;
  int fUpdatesInFlight = 0;
  // The stop waited for a rules update as long as it may, and went on without it.
  std::atomic<bool> fRulesUpdateAbandoned{false};
};

// The daemon account's profile folder: "UserProfilePath" of the settings, read once per
// process and kept.
std::string GetUserProfilePath();
// Forgets the kept profile path (tests).
void ResetUserProfilePath();
// Copies "user_prefs.template" of the rules folder to "user_prefs" in the profile folder;
// reports a failure as an error and carries on.
void ImportUserPrefs();

// The note a folder of an older layout gets when it is kept (RemoveMovedFolder): it names what
// did not reach its new place, for the administrator and for the next start.
inline constexpr const char* kKeptFolderNoteName = "QELVAR-FOLDER-KEPT.txt";

// The end of each line of "local.cf" that the service writes for the shared Bayes store; lines
// without it are the administrator's and are never touched. SpamAssassin reads it as a comment.
inline constexpr std::string_view kOwnBayesStoreLineMarker = "# Qelvar: shared Bayes store, see Service.config";
// The service's lines for the shared Bayes store ("bayes_store_module", "bayes_sql_dsn"), each
// ending with the marker; none when no usable Redis server is set.
std::vector<std::string> BayesStoreLines(const TQelvarOptions& pOptions);
// The text of "local.cf" with the service's own lines replaced by pWanted (in their place, the
// rest appended), removed when pWanted is empty; every other byte stays, the byte-order mark
// and the line breaks included.
std::string WithBayesStoreLines(std::string_view pText, const std::vector<std::string>& pWanted);
// Asks the Redis server for a PING (after an AUTH when a password is given), each step within a
// short time limit. Empty when it answered PONG; else the reason, which never shows the password.
std::string PingRedis(const TRedisServer& pServer, const std::string& pPassword);

// Network helpers.
bool IsSystemProxyEnabled();
std::string GetSystemProxyServer();
// The proxy of an Internet-settings "ProxyServer" value: a per-protocol list
// ("http=host:port;https=...") gives its http entry, anything else is taken as it is.
std::string ProxyFromServerSetting(const std::string& pProxyServer);
bool IsIPAddress(const std::string& pText);
// Whether a TCP connection to pHost:pPort can be made. A name is looked up as the internet test
// does (kInternetCheckLimit, given up when pCancelled holds); the connection may take 21 s.
bool CanConnectTcp(const std::string& pHost, int pPort, const std::function<bool()>& pCancelled = {});

// The outcome of the internet test's name look-ups.
enum class TInternetCheck {
  icReachable,    // a name resolved
  icUnreachable,  // every name failed
  icTooSlow,      // no name resolved within the time limit
  icCancelled,    // given up because the caller no longer wanted it
};
// Looks the names up through the system's resolver, all at once, and waits (real time) until one
// resolves, every one has failed, pLimit has passed or pCancelled holds (asked every 50 ms).
// The resolver's own time-outs can be much longer than the caller can wait: a look-up still
// running then goes on by itself on a thread of its own and its answer is dropped; a later call
// for the same name waits for that look-up instead of starting another. Any thread.
TInternetCheck CheckInternetNames(const std::vector<std::string>& pHosts, std::chrono::milliseconds pLimit,
                                  const std::function<bool()>& pCancelled);

}  // namespace qelvar
