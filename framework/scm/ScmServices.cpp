// The Windows form of the service operations: the Service Control Manager itself (through
// platform/ServiceManager.h) and the service's key in the registry.

#include "framework/ServiceUtils.h"

#include <ostream>

#include "messages/MessageManager.h"
#include "platform/Environment.h"
#include "platform/Registry.h"
#include "platform/ServiceManager.h"
#include "support/StringUtils.h"
#include "support/Translation.h"
#include "framework/ServiceManagerBackEnd.h"

namespace qelvar {
using service_backend::Failed;

namespace {

// Codes of the manager: the service is not running; the manager, the machine or the service
// cannot be reached or named.
constexpr std::uint32_t cErrorServiceNotActive = 1062;
constexpr std::uint32_t cErrorInvalidName = 123;
constexpr std::uint32_t cErrorInvalidServiceName = 1065;
constexpr std::uint32_t cErrorRpcServerUnavailable = 1722;
// The uninstallation waits this long for the service to stop before it deletes it anyway.
constexpr std::uint32_t cUninstallStopWaitMs = 60000;

std::string ServiceKey(const std::string& pServiceName) { return "SYSTEM\\CurrentControlSet\\services\\" + pServiceName; }

bool Refused(std::uint32_t pError) { return Failed(pError, platform::ScmErrorText(pError)); }

}  // namespace

// ---- the back end of TServiceControl ----

std::uint32_t service_backend::SendRequest(const std::string& pServiceName, const std::string& pMachineName,
                                           TServiceRequest pRequest) {
  switch (pRequest) {
    case TServiceRequest::srStart:
      return platform::ScmStartService(pServiceName, pMachineName);
    case TServiceRequest::srStop:
      return platform::ScmControlService(pServiceName, pMachineName, platform::cScmControlStop);
    case TServiceRequest::srPause:
      return platform::ScmControlService(pServiceName, pMachineName, platform::cScmControlPause);
    case TServiceRequest::srContinue:
      return platform::ScmControlService(pServiceName, pMachineName, platform::cScmControlContinue);
  }
  return cErrorInvalidParameter;
}

// The start types of the manager have the values of TServiceStartupType: boot 0 ... disabled 4.
void service_backend::ApplyStartupType(const std::string& pServiceName, TServiceStartupType pStartupType,
                                       const std::string& pMachineName) {
  platform::ScmSetStartType(pServiceName, pMachineName, static_cast<std::uint32_t>(pStartupType));
}

// ---- TServiceControl ----

std::uint32_t TServiceControl::GetState(const std::string& pServiceName, const std::string& pMachineName) {
  std::uint32_t state = 0;
  const std::uint32_t error = platform::ScmQueryState(pServiceName, pMachineName, state);
  return error != 0 ? error : state;
}

std::string TServiceControl::GetExecutingFile(const std::string& pServiceName, const std::string& pMachineName) {
  platform::TScmServiceConfig config;
  const std::uint32_t error = platform::ScmQueryConfig(pServiceName, pMachineName, config);
  if (error == 0) return config.binaryPath;
  // What keeps the manager or the service from being opened is no error here.
  if (error == cErrorServiceDoesNotExist || error == cErrorAccessDenied || error == cErrorInvalidName ||
      error == cErrorInvalidServiceName || error == cErrorRpcServerUnavailable)
    return {};
  throw EServiceInstallError(FormatMessage(Tr("The configuration of the service \"%s\" could not be read (error %d)."),
                                           TParams{pServiceName, error}));
}

std::optional<std::string> TServiceControl::GetLogin(const std::string& pServiceName) {
  const auto account = platform::Registry().ReadString(platform::TRegistryRoot::rrLocalMachine, platform::TRegistryView::rv64,
                                                       ServiceKey(pServiceName), "ObjectName");
  if (!account) return std::nullopt;
  return LoginFromAccount(*account);
}

bool TServiceControl::SetDescription(const std::string& pServiceName, const std::string& pDescription) {
  const std::uint32_t error = platform::ScmSetDescription(pServiceName, pDescription);
  return error == 0 || Refused(error);
}

bool TServiceControl::SetFailureActions(const std::string& pServiceName, const TServiceFailureActions& pActions) {
  platform::TScmFailureActions record;
  record.resetPeriod = pActions.ResetPeriod;
  record.rebootMessage = pActions.RebootMessage;
  record.command = pActions.Command;
  for (const TFailureAction& action : pActions.Actions) record.actions.push_back({action.Type, action.Delay});
  const std::uint32_t error = platform::ScmSetFailureActions(pServiceName, record);
  return error == 0 || Refused(error);
}

bool TServiceControl::QuoteCommand(const std::string& pServiceName) {
  auto& registry = platform::Registry();
  constexpr auto root = platform::TRegistryRoot::rrLocalMachine;
  constexpr auto view = platform::TRegistryView::rv64;
  const auto command = registry.ReadString(root, view, ServiceKey(pServiceName), "ImagePath");
  if (!command) return Refused(cErrorServiceDoesNotExist);
  const std::string quoted = EnsureQuoted(*command);
  if (quoted != *command) registry.WriteString(root, view, ServiceKey(pServiceName), "ImagePath", quoted);
  return true;
}

// ---- TZELServiceApplication ----

void TZELServiceApplication::Install(IInstallableService& pService) {
  pService.DoBeforeInstall();
  // Quoted from the start: an unquoted path with a blank would let the manager try the parts
  // before the blank as programs of their own.
  const std::string command = EnsureQuoted(platform::ModuleFileName());
  const std::uint32_t error = platform::ScmCreateService(pService.Name(), pService.DisplayName(), command,
                                                         pService.ServiceStartName(), pService.Password());
  if (error != 0)
    throw EServiceInstallError(FormatMessage(Tr("The Service Control Manager did not register the service: %s (error %d)"),
                                             TParams{platform::ScmErrorText(error), error}));
  pService.DoAfterInstall();
}

// The Service Control Manager keeps its failure actions itself: no step of the program's runs
// after a stop.
int TZELServiceApplication::AfterStop(IInstallableService& /*pService*/, const std::string& /*pLimit*/) {
  fErrors << Tr("\"--restart-limit\" is the step a systemd unit runs after each stop; the Service Control Manager "
                "keeps its failure actions itself.")
          << std::endl;
  return 64;
}

void TZELServiceApplication::Uninstall(IInstallableService& pService) {
  const std::string& name = pService.Name();
  const std::uint32_t state = TServiceControl::GetState(name, {});
  if (state == cErrorServiceDoesNotExist) throw EServiceInstallError(Tr("The service is not installed."));
  if (state != svcStopped) {
    const std::uint32_t stopped = TServiceControl::Stop(name, {}, true, cUninstallStopWaitMs);
    if (stopped != 0 && stopped != cErrorServiceNotActive)
      TCommonMessageManager::WriteWarning(FormatMessage(
          Tr("The service could not be stopped before its removal (error %d); it is removed once it has stopped."),
          TParams{stopped}));
  }
  if (const std::uint32_t error = platform::ScmDeleteService(name); error != 0)
    throw EServiceInstallError(FormatMessage(Tr("The Service Control Manager did not remove the service: %s (error %d)"),
                                             TParams{platform::ScmErrorText(error), error}));
}

}  // namespace qelvar
