/*
 * Manages installed services and runs the service application. Start, Stop, Pause and Continue all
 * go through Control, which sends one request through the platform back end and, when asked, polls
 * GetState until the requested state is reached. SetStartupType applies a start type, then starts
 * or stops the service to match it. Back-end failures are stored per thread through Failed and
 * read back by LastError. TZELServiceApplication::Run chooses between the after-stop step, running
 * the service, installing and uninstalling, and reports the outcome to its two streams and to the
 * message manager.
 */
#include "framework/ServiceUtils.h"

#include <iostream>

#include "messages/MessageManager.h"
#include "messages/WindowsEventLog.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/ServiceHost.h"
#include "support/StringUtils.h"
#include "support/Translation.h"
#include "framework/ServiceManagerBackEnd.h"

namespace qelvar {
namespace {

using namespace std::chrono_literals;
using service_backend::TServiceRequest;

// This is the pause between GetState checks, so a wait of 60000 ms asks for the state roughly 1200
// times at most.
constexpr auto cPollInterval = 50ms;
// SetStartupType starts or stops the service to match and waits this long for it.
constexpr std::uint32_t cStartupTypeWaitMs = 60000;

// Each thread sees only its own last failure, so concurrent callers never overwrite each other's
// error.
thread_local TServiceError tLastError;

// Asks for one change of state and, when asked to, waits until the service has reached it.
std::uint32_t Control(const std::string& pServiceName, const std::string& pMachineName, TServiceRequest pRequest,
                      std::uint32_t pTarget, bool pWait, std::uint32_t pMaxWait) {
  // A nonzero code from the back end is returned at once, and no state is polled.
  if (const std::uint32_t error = service_backend::SendRequest(pServiceName, pMachineName, pRequest); error != 0)
    return error;
  if (!pWait) return 0;
  // The wait is measured from after the request was sent.
  const std::uint64_t asked = platform::Clock().TickCount();
  for (;;) {
    // The state is checked before the time limit, so a service that reaches its target just as
    // time runs out still yields 0. Error codes such as 1060 never equal a state from 1 to 7, so
    // polling continues on them.
    if (TServiceControl::GetState(pServiceName, pMachineName) == pTarget) return 0;
    // For example, with pMaxWait 1000, the first check made at least 1000 ms after the request
    // returns cErrorTimeout.
    if (pMaxWait != 0 && platform::Clock().TickCount() - asked >= pMaxWait) return cErrorTimeout;
    platform::Clock().Sleep(cPollInterval);
  }
}

}  // namespace

// This always returns false, so a back end can write `return Failed(code, text);` on its failure
// path.
bool service_backend::Failed(std::uint32_t pCode, std::string pText) {
  tLastError = {pCode, std::move(pText)};
  return false;
}

// ---- TServiceActionList ----

std::size_t TServiceActionList::Add(TFailureActionType pActionType, std::uint32_t pDelay) {
  // The index is the new size minus one: the first Add returns 0.
  Items.push_back({pActionType, pDelay});
  return Items.size() - 1;
}

// ---- TServiceControl ----

std::uint32_t TServiceControl::Start(const std::string& pServiceName, const std::string& pMachineName, bool pWait,
                                     std::uint32_t pMaxWait) {
  // Start and Continue both wait for svcRunning, while Pause waits for svcPaused.
  return Control(pServiceName, pMachineName, TServiceRequest::srStart, svcRunning, pWait, pMaxWait);
}

std::uint32_t TServiceControl::Stop(const std::string& pServiceName, const std::string& pMachineName, bool pWait,
                                    std::uint32_t pMaxWait) {
  return Control(pServiceName, pMachineName, TServiceRequest::srStop, svcStopped, pWait, pMaxWait);
}

std::uint32_t TServiceControl::Pause(const std::string& pServiceName, const std::string& pMachineName, bool pWait,
                                     std::uint32_t pMaxWait) {
  return Control(pServiceName, pMachineName, TServiceRequest::srPause, svcPaused, pWait, pMaxWait);
}

std::uint32_t TServiceControl::Continue(const std::string& pServiceName, const std::string& pMachineName, bool pWait,
                                        std::uint32_t pMaxWait) {
  return Control(pServiceName, pMachineName, TServiceRequest::srContinue, svcRunning, pWait, pMaxWait);
}

bool TServiceControl::IsInstalled(const std::string& pServiceName, const std::string& pMachineName) {
  // Any result other than cErrorServiceDoesNotExist, including access denied, counts as installed.
  return GetState(pServiceName, pMachineName) != cErrorServiceDoesNotExist;
}

std::string TServiceControl::LoginFromAccount(const std::string& pAccount) {
  const auto at = pAccount.find('@');
  if (at == std::string::npos) return pAccount;
  const std::string domain = pAccount.substr(at + 1);
  return domain.substr(0, domain.find('.')) + "\\" + pAccount.substr(0, at);
}

TServiceError TServiceControl::LastError() { return tLastError; }

void TServiceControl::SetStartupType(const std::string& pServiceName, TServiceStartupType pStartupType,
                                     const std::string& pMachineName) {
  // A service that is not installed is left alone without any error.
  if (!IsInstalled(pServiceName, pMachineName)) return;
  service_backend::ApplyStartupType(pServiceName, pStartupType, pMachineName);
  // Boot, system and automatic count as automatic. On demand and disabled stop a running service.
  const bool automatic = pStartupType == sstBoot || pStartupType == sstSystem || pStartupType == sstAutomatic;
  const std::uint32_t state = GetState(pServiceName, pMachineName);
  // A paused service is started as well. The result of Start or Stop, a timeout included, is
  // discarded.
  if (automatic && (state == svcStopped || state == svcPaused))
    Start(pServiceName, pMachineName, true, cStartupTypeWaitMs);
  else if (!automatic && state == svcRunning)
    Stop(pServiceName, pMachineName, true, cStartupTypeWaitMs);
}

// ---- TZELServiceApplication ----

TZELServiceApplication::TZELServiceApplication(TCommandLine pCommandLine)
    : TZELServiceApplication(std::move(pCommandLine), std::cout, std::cerr) {}

// The streams are held by reference and must outlive the application object.
TZELServiceApplication::TZELServiceApplication(TCommandLine pCommandLine, std::ostream& pOutput, std::ostream& pErrors)
    : fCommandLine(std::move(pCommandLine)), fOutput(pOutput), fErrors(pErrors) {}

int TZELServiceApplication::Run(IInstallableService& pService, const TRunService& pRunService) {
  // The after-stop step takes precedence over every other switch.
  if (fCommandLine.RestartLimit) return AfterStop(pService, *fCommandLine.RestartLimit);
  const bool install = fCommandLine.Install;
  // When both switches are given, Install wins.
  const bool uninstall = !install && fCommandLine.Uninstall;
  if (!install && !uninstall) {
    if (fCommandLine.Console) return pRunService();
    // An empty result means the process was not started by the service manager, so control falls
    // through to the hint below.
    if (const auto status = platform::RunUnderServiceManager(pService.Name(), pRunService)) return *status;
    // Started by hand without a switch: only the Service Control Manager runs the service so.
    fErrors << FormatMessage(Tr("%s is a Windows service: the Service Control Manager starts it once it has been "
                                "installed with /INSTALL. To run it in this console instead, start it with /CONSOLE."),
                             TParams{platform::ModuleFileName()})
            << std::endl;
    return 1;
  }
  const bool silent = fCommandLine.Silent;

  // This runs outside the try, so anything it throws is not turned into the failure text.
  if (install) TDirectSystemLog::InstallRegisterEventLog("");
  try {
    if (install) {
      Install(pService);
      Report(silent, Tr("Service installed successfully"));
    } else {
      Uninstall(pService);
      Report(silent, Tr("Service uninstalled successfully"));
    }
    return 0;
  } catch (const std::exception& error) {
    const std::string text = FormatMessage(
        install ? Tr("The service could not be installed: %s") : Tr("The service could not be uninstalled: %s"),
        TParams{error.what()});
    // The failure is always logged, even when silent; Silent only suppresses the console text.
    TCommonMessageManager::WriteError(text);
    if (!silent) fErrors << text << std::endl;
    return 1;
  }
}

void TZELServiceApplication::Report(bool pSilent, const std::string& pText) {
  if (!pSilent) fOutput << pText << std::endl;
}

// Unlike Report, this ignores Silent and also logs the text.
void TZELServiceApplication::Notice(const std::string& pText) {
  TCommonMessageManager::WriteInformation(pText);
  fOutput << pText << std::endl;
}

}  // namespace qelvar
