#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/CommandLine.h"

namespace qelvar {

// Services are systemd units on Linux and services of the Service Control Manager on Windows.
// The operations below keep the contract the program was designed with (service states and
// error codes with the values of the Windows service manager); on Linux they carry it out with
// `systemctl` and the unit files in the unit folder (framework/systemd/), on Windows
// through the manager itself (framework/scm/).

// The state of an installed service, this one or another, as the service manager reports it
// when asked (TServiceControl::GetState), its pause states included. Not the phase the hosted
// service reports of itself (TServicePhase).
enum TInstalledServiceState : std::uint32_t {
  svcStopped = 1,
  svcStartPending = 2,
  svcStopPending = 3,
  svcRunning = 4,
  svcContinuePending = 5,
  svcPausePending = 6,
  svcPaused = 7,
};

// Error codes returned instead of a state or 0.
inline constexpr std::uint32_t cErrorAccessDenied = 5;
inline constexpr std::uint32_t cErrorServiceRequestFailed = 1064;  // the service manager refused the request
inline constexpr std::uint32_t cErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t cErrorTimeout = 1460;
inline constexpr std::uint32_t cErrorServiceManagerUnavailable = 1722;  // no systemd, or no systemctl

// What the service manager does when the service fails, with the values of the Windows
// service manager.
enum TFailureActionType : std::uint32_t { fatNone = 0, fatRestart = 1, fatReboot = 2, fatRunCommand = 3 };

struct TFailureAction {
  TFailureActionType Type = fatNone;
  std::uint32_t Delay = 0;  // milliseconds
  friend bool operator==(const TFailureAction&, const TFailureAction&) = default;
};

// The failure actions of one service: after ResetPeriod seconds without a failure the count
// starts again (0xFFFFFFFF: never). On Linux a unit knows one restart rule: the leading restart
// actions become `Restart=on-failure` with the first one's delay, limited to as many restarts
// by the program's own step after each stop (TRestartLimit), then none. Reboot and command
// actions have no place in that rule and are left out.
struct TServiceFailureActions {
  std::uint32_t ResetPeriod = 0;
  std::string RebootMessage;
  std::string Command;
  std::vector<TFailureAction> Actions;
};

// An ordered list of failure actions with its reset period (86 400 s unless changed).
struct TServiceActionList {
  std::vector<TFailureAction> Items;
  std::uint32_t ResetPeriod = 86400;
  // Appends one action; returns its index.
  std::size_t Add(TFailureActionType pActionType, std::uint32_t pDelay);
};

// Why the last change of a unit by this thread failed: a system error number of the file
// operation, cErrorServiceDoesNotExist, or cErrorInvalidParameter, with the system's text.
struct TServiceError {
  std::uint32_t Code = 0;
  std::string Text;
};
inline constexpr std::uint32_t cErrorInvalidParameter = 87;

// How a service is started, for SetStartupType.
enum TServiceStartupType { sstBoot, sstSystem, sstAutomatic, sstOnDemand, sstDisabled };

// A failure of installing or removing a service, or of a query that cannot go on. The message is
// meant for the administrator.
class EServiceInstallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Operations on installed services, class-level. pMachineName empty means this machine; another
// name is handed to systemctl as its host (Linux) or names the machine whose manager is asked
// (Windows). On Linux each runs `systemctl` (found on PATH). Each blocks the calling thread; the
// waits poll every 50 ms with the process-wide clock. Safe for concurrent use by multiple threads.
class TServiceControl {
 public:
  TServiceControl() = delete;

  // 0, or an error code. With pWait, polls the state until it reaches the request's target
  // (stopped, paused, running); after pMaxWait ms (0: no limit) cErrorTimeout. Pause and Continue
  // freeze and thaw the unit's processes.
  static std::uint32_t Start(const std::string& pServiceName, const std::string& pMachineName, bool pWait,
                             std::uint32_t pMaxWait);
  static std::uint32_t Stop(const std::string& pServiceName, const std::string& pMachineName, bool pWait,
                            std::uint32_t pMaxWait);
  static std::uint32_t Pause(const std::string& pServiceName, const std::string& pMachineName, bool pWait,
                             std::uint32_t pMaxWait);
  static std::uint32_t Continue(const std::string& pServiceName, const std::string& pMachineName, bool pWait,
                                std::uint32_t pMaxWait);
  // A TInstalledServiceState, or an error code (cErrorServiceDoesNotExist for a service that is not
  // installed). On Windows the manager's state; on Linux inactive and failed are stopped, activating start-pending, deactivating stop-pending, active
  // running; a frozen unit is paused, a freezing one pause-pending, a thawing one
  // continue-pending.
  static std::uint32_t GetState(const std::string& pServiceName, const std::string& pMachineName);
  static bool IsInstalled(const std::string& pServiceName, const std::string& pMachineName);
  // The command line the service manager starts (program and arguments); empty when the service
  // cannot be found. Throws EServiceInstallError when the query fails for another reason.
  static std::string GetExecutingFile(const std::string& pServiceName, const std::string& pMachineName);
  // The account the service runs under ("root" when its unit names none; on Windows the
  // registry's ObjectName of the service, "LocalSystem" for the system account); nullopt when the
  // service cannot be found. A user principal name ("user@mail.example.com") is turned into the
  // "mail\user" form.
  static std::optional<std::string> GetLogin(const std::string& pServiceName);
  // Change the service's description and its failure actions (on Windows the manager's optional
  // configuration, on Linux the unit's Description= and its restart rule, see
  // TServiceFailureActions). On Linux, during an installation of that service the unit still
  // being put together is changed, else the unit file in the unit folder, which is then reloaded.
  // False when there is no such service or the manager refuses (a text a unit file cannot carry).
  static bool SetDescription(const std::string& pServiceName, const std::string& pDescription);
  static bool SetFailureActions(const std::string& pServiceName, const TServiceFailureActions& pActions);
  // Puts the command the service manager starts for the service in double quotes (one in front
  // unless it starts with one, one behind unless it ends with one): the registry's ImagePath of
  // the service on Windows, the unit's ExecStart= on Linux. False when there is no such service;
  // a registry that refuses the change raises platform::ERegistryError.
  static bool QuoteCommand(const std::string& pServiceName);
  // Why the last SetDescription, SetFailureActions or QuoteCommand of the calling thread failed.
  static TServiceError LastError();
  // Sets the start type (on Linux: enables for boot, system and automatic, disables for on demand
  // and disabled, since systemd keeps no start type that forbids a start by hand), then starts
  // or stops the service to match.
  static void SetStartupType(const std::string& pServiceName, TServiceStartupType pStartupType,
                             const std::string& pMachineName);

  // The "domain\user" form of an account given as a user principal name; other names unchanged.
  static std::string LoginFromAccount(const std::string& pAccount);
};

// One setting of a systemd unit that a service's definition brings: its section ("Unit",
// "Service", ...), key and value as the unit file carries them, and the comment written above it
// (its lines without "# "; none when empty).
struct TUnitSetting {
  std::string Section;
  std::string Key;
  std::string Value;
  std::string Comment;
};

// The paths of an installation as a unit file carries them: quoted, systemd's specifiers escaped.
struct TUnitPaths {
  std::string Program;        // the program the unit starts
  std::string ProgramFolder;  // its folder
};

// What a service tells the framework about itself beyond its names: the texts and the knowledge
// of the product, which the framework has none of. The service hands it over when it is made
// (TZELService::SetDefinition); the host and the installation read it.
struct TServiceDefinition {
  // The status line sent with the ready notification until the service shows one of its own.
  std::string ReadyStatus;
  // What the service manager shows as the service's description (a unit's Description=); the
  // display name when empty.
  std::string Description;
  // The failure actions of the installed service (a unit's restart rule); none when empty.
  TServiceFailureActions FailureActions;

  // Linux only: the comment at the top of the unit the installation writes (its lines without
  // "# ").
  std::string UnitHeader;
  // Linux only: the unit's settings besides those the framework writes itself (Description=,
  // Type=notify, ExecStart=, User=, the restart rule and WantedBy=multi-user.target), in their
  // order; none when empty.
  std::function<std::vector<TUnitSetting>(const TUnitPaths& pPaths)> UnitSettings;
  // Linux only: a unit of the distribution that cannot run beside the service ("x.service";
  // none when empty). The installation stops and disables it when it is enabled or active and
  // tells so with ReplacedUnitNotice, a format filled with that unit's name and the service's.
  std::string ReplacedUnit;
  std::string ReplacedUnitNotice;
  // Linux only: throws EServiceInstallError, saying why, for an account the service cannot run
  // under (empty: root); none: every account a unit can carry.
  std::function<void(const std::string& pAccount)> CheckAccount;
};

// Linux only. The unit files of services: "<name>.service" in the unit folder, $QELVAR_SYSTEMD_UNIT_DIR when
// set and not empty, else "/etc/systemd/system".
class TSystemdUnits {
 public:
  TSystemdUnits() = delete;

  static constexpr const char* cDefaultUnitFolder = "/etc/systemd/system";

  // The whole unit an installation writes for a service of that display name and definition,
  // starting pProgram (an absolute path) under pAccount (empty: root), before the service's own
  // after-install handling, with the comment pHeader (its lines without "# ") at the top. A
  // package's unit is made by the same. Throws EServiceInstallError for a program path, a display
  // name or an account that a unit file cannot carry.
  static std::string UnitText(const std::string& pDisplayName, const TServiceDefinition& pDefinition,
                              const std::string& pProgram, const std::string& pAccount, std::string_view pHeader);

  static std::string UnitFolder();
  static std::string UnitFileName(const std::string& pServiceName);
  static std::string UnitFilePath(const std::string& pServiceName);

  // Puts the unit's ExecStart= command in double quotes (one in front unless it starts with one,
  // one behind unless it ends with one). False when there is no such unit.
  static bool QuoteExecStart(const std::string& pServiceName);
  // Throws EServiceInstallError when pAccount holds a character a unit file cannot carry
  // (control characters, blanks, quotes, "%", "\").
  static void CheckAccountName(const std::string& pAccount);

  // Where a unit's failures since its last start by a person are counted: "<unit>.failures" in
  // $QELVAR_SYSTEMD_RUNTIME_DIR when set and not empty, else in /run (gone at a reboot, as the
  // count would be anyway).
  static std::string FailureRecordPath(const std::string& pServiceName);
};

// Linux only. The restarts after failures that a unit's failure actions allow, and how the
// service's own program keeps to them after each stop of the unit.
//
// systemd's start limit cannot carry the failure actions: it counts every start, those a person
// or a package asks for among them, and then refuses them too. So a unit with restart actions
// has no start limit (`StartLimitIntervalSec=0`), `Restart=on-failure` with the first action's
// delay, and runs the program after each stop (`ExecStopPost=-"<program>" --restart-limit=N/S`).
// That run counts each failure systemd is about to answer with a restart; the count starts
// again with every start that was not an automatic restart (systemd's `NRestarts` is 0 then) and
// after S seconds without a failure (as the Windows manager's reset period). At failure N + 1 it
// writes one line to the system log and asks systemd to stop the unit, which cancels the
// restart and leaves the unit failed; a person's start brings it back at any time.
struct TRestartLimit {
  std::uint32_t Restarts = 0;
  // Seconds without a failure after which the count starts again; none: never by itself.
  std::optional<std::uint32_t> ResetPeriod;

  // "3/86400" or "3/infinity"; nullopt for anything else (no restarts, a period of 0).
  static std::optional<TRestartLimit> Parse(std::string_view pText);
  // The form Parse reads.
  std::string Text() const;
};

// The failures of the current count: how many, and when the last one was (milliseconds of the
// monotonic clock, which counts from the boot for every process alike).
struct TFailureRecord {
  std::uint32_t Failures = 0;
  std::uint64_t LastFailure = 0;

  // The file's text; nullopt when it is not a record.
  static std::optional<TFailureRecord> Parse(std::string_view pText);
  std::string Text() const;
  friend bool operator==(const TFailureRecord&, const TFailureRecord&) = default;
};

// What is known when the unit has stopped.
struct TStopFacts {
  // systemd's $SERVICE_RESULT: "success" for a stop without a failure, else the failure
  // ("signal", "exit-code", "timeout", "watchdog", ...).
  std::string Result;
  // A stop or restart that a person or a package asked for is under way: systemd restarts
  // nothing on its own then.
  bool RequestedStop = false;
  // systemd's NRestarts: the automatic restarts since the last other start; nullopt when it
  // could not be asked.
  std::optional<std::uint32_t> AutomaticRestarts;
  std::optional<TFailureRecord> Record;
  std::uint64_t Now = 0;  // milliseconds of the monotonic clock
};

struct TStopVerdict {
  enum TKind {
    skForget,     // no failure: the count is over, the record goes
    skNothing,    // a failure of a requested stop: not counted, no restart follows anyway
    skRestart,    // a failure within the limit: counted, systemd restarts the unit
    skNoRestart,  // the failure beyond the limit: counted, the restart is cancelled
  };
  TKind Kind = skNothing;
  TFailureRecord Record;  // the count after this stop, for skRestart and skNoRestart
};

// The decision after a stop, without touching anything. A pure function.
TStopVerdict JudgeStop(const TRestartLimit& pLimit, const TStopFacts& pFacts);

// A service as the installation sees it. TZELService implements it.
class IInstallableService {
 public:
  virtual ~IInstallableService() = default;
  virtual const std::string& Name() const = 0;
  // The display name; Name when empty.
  virtual const std::string& DisplayName() const = 0;
  // The account the service runs under; empty: the system's (root, LocalSystem).
  virtual const std::string& ServiceStartName() const = 0;
  // The account's password, for the Windows manager only: a unit needs none.
  virtual const std::string& Password() const = 0;
  // What the service tells about itself.
  virtual const TServiceDefinition& Definition() const = 0;
  // The service's installation events, run before the service is registered and after. On Linux
  // the unit is still in memory then: what they change through TServiceControl is written with it.
  virtual void DoBeforeInstall() = 0;
  virtual void DoAfterInstall() = 0;
};

// The service application: runs the service, or installs or removes it (a systemd unit, a
// service of the Windows manager) when the program's command line asks for it (Install,
// Uninstall). Silent suppresses the application's own success and error texts. Without either
// the service runs under the service manager (on Windows through its dispatcher), or in the
// foreground of a console with Console. RestartLimit is the unit's step after each stop (see
// TRestartLimit). Used on the program's main thread.
class TZELServiceApplication {
 public:
  // The service's own run (the host); returns the program's exit status.
  using TRunService = std::function<int()>;

  // pCommandLine: the program's, as parsed at its start; the caller has refused one with an
  // Error already.
  explicit TZELServiceApplication(TCommandLine pCommandLine);
  // Texts go to pOutput (success, notices) and pErrors (errors) instead of the standard streams.
  TZELServiceApplication(TCommandLine pCommandLine, std::ostream& pOutput, std::ostream& pErrors);

  // Installs (registering the system-log source first), uninstalls or hands the service to
  // pRunService, and returns the program's exit status: 0 for a done installation or removal, 1
  // for a failed one, 1 for a Windows service started by hand without "CONSOLE".
  //
  // Windows: an installation registers the service with the manager (own process, automatic
  // start, normal error control, the quoted path of this executable, the account and password of
  // the service or the local system account) and runs the service's installation events around
  // that; a removal stops the service, waits for it to stop and deletes it.
  //
  // Linux: an installation writes the unit once, whole (TSystemdUnits::UnitText), then reloads
  // systemd and enables the unit, and stops and disables the unit the service replaces
  // (TServiceDefinition::ReplacedUnit) when that is enabled or active, telling so; a removal
  // stops and disables the unit and deletes it. Both talk to systemd only when it runs, and need
  // root for the system's unit folder.
  //
  // "--restart-limit=N/S" (Linux, run by systemd as the unit's ExecStopPost=): judges the stop
  // with JudgeStop from $SERVICE_RESULT, the unit's NRestarts and jobs (systemctl) and the
  // record at TSystemdUnits::FailureRecordPath, and keeps the record. Beyond the limit it writes
  // one error line through the message manager, asks systemd to stop the unit and waits (up to
  // 10 s) until that stop is under way, so that systemd cannot schedule the restart before it.
  // Exit status 0 when judged, 64 for a malformed limit or a run without systemd's
  // $SERVICE_RESULT (by hand), saying so on the error stream; on Windows always 64.
  int Run(IInstallableService& pService, const TRunService& pRunService);

 private:
  void Install(IInstallableService& pService);
  void Uninstall(IInstallableService& pService);
  int AfterStop(IInstallableService& pService, const std::string& pLimit);
  void Report(bool pSilent, const std::string& pText);
  void Notice(const std::string& pText);

  TCommandLine fCommandLine;
  std::ostream& fOutput;
  std::ostream& fErrors;
};

}  // namespace qelvar
