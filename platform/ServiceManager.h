#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qelvar::platform {

// The Windows Service Control Manager: registering, changing, controlling and removing
// services. Windows only (platform/win32/); a Linux service is a systemd unit, which
// framework/ handles with systemctl and unit files.
//
// Every operation opens the manager of pMachineName (empty: this machine) and the service by
// name, does its work, closes both and returns 0 or the system's error code (1060: no such
// service, 1073: it exists already, 5: access denied, ...). Safe for concurrent use by multiple
// threads.

// Values of the manager.
inline constexpr std::uint32_t cScmOwnProcess = 0x10;
inline constexpr std::uint32_t cScmAutoStart = 2;
inline constexpr std::uint32_t cScmErrorNormal = 1;
inline constexpr std::uint32_t cScmControlStop = 1;
inline constexpr std::uint32_t cScmControlPause = 2;
inline constexpr std::uint32_t cScmControlContinue = 3;

struct TScmFailureAction {
  std::uint32_t type = 0;   // 0 none, 1 restart, 2 reboot, 3 run a command
  std::uint32_t delay = 0;  // milliseconds
};

struct TScmFailureActions {
  std::uint32_t resetPeriod = 0;  // seconds
  std::string rebootMessage;
  std::string command;
  std::vector<TScmFailureAction> actions;
};

// What the manager keeps of a service (its own configuration and the optional parts).
struct TScmServiceConfig {
  std::uint32_t serviceType = 0;
  std::uint32_t startType = 0;
  std::uint32_t errorControl = 0;
  std::string binaryPath;   // the command line the manager starts, arguments included
  std::string account;      // "LocalSystem", ".\user", ...
  std::string displayName;
};

// Registers an own-process service with automatic start and normal error control. An empty
// pAccount is the local system account. The password goes to the manager and nowhere else; the
// wide copy made for the call is wiped afterwards.
std::uint32_t ScmCreateService(const std::string& pName, const std::string& pDisplayName, const std::string& pCommandLine,
                               const std::string& pAccount, const std::string& pPassword);
// Marks the service for deletion (the manager removes it once it has stopped and every handle
// on it is closed).
std::uint32_t ScmDeleteService(const std::string& pName);

std::uint32_t ScmStartService(const std::string& pName, const std::string& pMachineName);
// Sends a control code (stop, pause, continue).
std::uint32_t ScmControlService(const std::string& pName, const std::string& pMachineName, std::uint32_t pControl);
// The current state (1 stopped ... 7 paused).
std::uint32_t ScmQueryState(const std::string& pName, const std::string& pMachineName, std::uint32_t& pState);
std::uint32_t ScmQueryConfig(const std::string& pName, const std::string& pMachineName, TScmServiceConfig& pConfig);
std::uint32_t ScmSetStartType(const std::string& pName, const std::string& pMachineName, std::uint32_t pStartType);

// The optional configuration (ChangeServiceConfig2W / QueryServiceConfig2W), on this machine.
std::uint32_t ScmSetDescription(const std::string& pName, const std::string& pDescription);
std::uint32_t ScmQueryDescription(const std::string& pName, std::string& pDescription);
std::uint32_t ScmSetFailureActions(const std::string& pName, const TScmFailureActions& pActions);
std::uint32_t ScmQueryFailureActions(const std::string& pName, TScmFailureActions& pActions);

// Sets the variables ("NAME=value") the manager puts into the service's environment when it
// starts it: the "Environment" value of the service's key (a list of strings).
std::uint32_t ScmSetServiceEnvironment(const std::string& pName, const std::vector<std::string>& pVariables);

// The system's text for an error code of these operations ("The specified service does not
// exist as an installed service.").
std::string ScmErrorText(std::uint32_t pError);

}  // namespace qelvar::platform
