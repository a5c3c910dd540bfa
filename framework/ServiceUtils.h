#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qelvar {

// Services are systemd units on Linux and services of the Service Control Manager on Windows.
// The operations below keep the contract the program was designed with (service states and
// error codes with the values of the Windows service manager); on Linux they carry it out with
// `systemctl` and the unit files in the unit folder (framework/systemd/), on Windows
// through the manager itself (framework/scm/).

// Service states as GetState reports them.
enum TServiceState : std::uint32_t {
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
// starts again. On Linux a unit knows one restart rule: the leading restart actions become
// `Restart=on-failure` with the first one's delay, as many restarts within the reset period
// (`StartLimitIntervalSec`; `StartLimitBurst` one more, since systemd counts the first start
// too), then none. Reboot and command actions have no place in that rule and are left out.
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
  // A TServiceState, or an error code (cErrorServiceDoesNotExist for a service that is not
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

// Linux only. The unit files of services: "<name>.service" in the unit folder, $QELVAR_SYSTEMD_UNIT_DIR when
// set and not empty, else "/etc/systemd/system".
class TSystemdUnits {
 public:
  TSystemdUnits() = delete;

  static constexpr const char* cDefaultUnitFolder = "/etc/systemd/system";
  // The unit of the distribution's own daemon, which would take the same port.
  static constexpr const char* cDistributionDaemonUnit = "spamd.service";

  static std::string UnitFolder();
  static std::string UnitFileName(const std::string& pServiceName);
  static std::string UnitFilePath(const std::string& pServiceName);

  // Puts the unit's ExecStart= command in double quotes (one in front unless it starts with one,
  // one behind unless it ends with one). False when there is no such unit.
  static bool QuoteExecStart(const std::string& pServiceName);
  // Throws EServiceInstallError when pAccount holds a character a unit file cannot carry
  // (control characters, blanks, quotes, "%", "\").
  static void CheckAccountName(const std::string& pAccount);
  // Throws EServiceInstallError, naming what the account would lack, for any account but root
  // (empty: root): the service needs root's rights for its work.
  static void CheckServiceAccount(const std::string& pAccount);
};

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
  // The service's installation events, run before the service is registered and after. On Linux
  // the unit is still in memory then: what they change through TServiceControl is written with it.
  virtual void DoBeforeInstall() = 0;
  virtual void DoAfterInstall() = 0;
};

// The service application: runs the service, or installs or removes it (a systemd unit, a
// service of the Windows manager) when the command line has the switch "INSTALL" or "UNINSTALL"
// ("-" or "/" in front, any case). "SILENT" suppresses the application's own success and error
// texts. Without either switch the service runs under the service manager (on Windows through
// its dispatcher), or in the foreground of a console with the switch "CONSOLE". Used on the
// program's main thread.
class TZELServiceApplication {
 public:
  // The service's own run (the host); returns the program's exit status.
  using TRunService = std::function<int()>;

  TZELServiceApplication();
  // Texts go to pOutput (success, notices) and pErrors (errors) instead of the standard streams.
  TZELServiceApplication(std::ostream& pOutput, std::ostream& pErrors);

  // Installs (registering the system-log source first), uninstalls or hands the service to
  // pRunService, and returns the program's exit status: 0 for a done installation or removal, 1
  // for a failed one, 1 for a Windows service started by hand without "CONSOLE".
  //
  // Windows: an installation registers the service with the manager (own process, automatic
  // start, normal error control, the quoted path of this executable, the account and password of
  // the service or the local system account) and runs the service's installation events around
  // that; a removal stops the service, waits for it to stop and deletes it.
  //
  // Linux: an installation writes the unit once, whole, then reloads systemd and
  // enables the unit, and stops and disables the distribution's spamd.service when that is
  // enabled or active (telling so); a removal stops and disables the unit and deletes it. Both
  // talk to systemd only when it runs, and need root for the system's unit folder.
  int Run(IInstallableService& pService, const TRunService& pRunService);

 private:
  void Install(IInstallableService& pService);
  void Uninstall(IInstallableService& pService);
  void Report(bool pSilent, const std::string& pText);
  void Notice(const std::string& pText);

  std::ostream& fOutput;
  std::ostream& fErrors;
};

}  // namespace qelvar
