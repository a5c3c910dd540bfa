#include "service/QelvarControl.h"

#include "messages/WindowsEventLog.h"
#include "options/LegacyRegistryImport.h"
#include "framework/ServiceUtils.h"
#include "service/Messages.h"

namespace qelvar {
using namespace service;

void TQelvarControl::ReadCredentialsFromCommandLine() {
  if (fCommandLine.User) GetOptions().RunAsUser = *fCommandLine.User;
  if (fCommandLine.Password) GetOptions().UserPassword = *fCommandLine.Password;
}

void TQelvarControl::ServiceBeforeInstall(TZELService& /*pSender*/) {
  try {
    SetDisplayName(kServiceDisplayName);
    ReadCredentialsFromCommandLine();
    SetServiceStartName(GetOptions().RunAsUser);
    // For the Windows manager only (a unit needs no password): it goes no further than that.
    SetPassword(GetOptions().UserPassword);
  } catch (const std::exception& error) {
    TCommonMessageManager::WriteError(error.what(), error);
  }
}

void TQelvarControl::ServiceAfterInstall(TZELService& /*pSender*/) {
  try {
    // FixQuotePathBug finds the unit by the display name.
    SetDisplayName(kServiceName);
    FixQuotePathBug();
    SetDisplayName(kServiceDisplayName);
    // Both from the service's definition (service/ServiceDefinition.cpp), which on Linux the unit
    // already carries.
    TServiceControl::SetDescription(Name(), Definition().Description);
    TCommonMessageManager::WriteDebug("Service display name is: " + DisplayName());
    if (!TServiceControl::SetFailureActions(Name(), Definition().FailureActions)) {
      const TServiceError error = TServiceControl::LastError();
      LogMessage(Tr("Setting service restart option got error:") + std::to_string(error.Code) + kLineBreak + "\"" +
                     error.Text + "\"",
                 eltError);
    }
    Information("The service has been installed.");
  } catch (const std::exception& error) {
    TCommonMessageManager::WriteError(error.what(), error);
  }
}

void TQelvarControl::ImportLegacyRegistrySettings() {
  TLegacyDaemonOptionsOf<TSpamdOptions> daemonOptions(GetSpamd().Options());
  qelvar::ImportLegacyRegistrySettings(GetOptions(), daemonOptions);
}

}  // namespace qelvar
