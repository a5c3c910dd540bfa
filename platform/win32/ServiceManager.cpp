/*
 * Creates, deletes, starts, controls and configures Windows services through the Service Control
 * Manager, and returns a Win32 error code where 0 means success. Every operation except creation
 * goes through Open, which connects to the manager on the given machine (the local one for an
 * empty name) and opens the named service with only the rights that operation needs. Both handles
 * close when the TOpened result leaves scope. Queries whose result has a variable size go through
 * QueryInto, and their strings are copied out with Text before the buffer is freed.
 */
#include "platform/ServiceManager.h"

// Before the other Windows headers, which rely on its types.
#include "platform/win32/Win32.h"

#include <winsvc.h>

#include <memory>

namespace qelvar::platform {
namespace {

// Owner of a handle of the manager or of a service.
struct TScHandleCloser {
  // Closes a handle from OpenSCManagerW, OpenServiceW or CreateServiceW when its TScHandle is
  // destroyed or reset.
  void operator()(SC_HANDLE pHandle) const {
    if (pHandle != nullptr) ::CloseServiceHandle(pHandle);
  }
};
using TScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, TScHandleCloser>;

// The manager and one service opened with the rights asked for; `error` is 0 when both are open.
struct TOpened {
  // Declared before `service`, so it is destroyed after it: the service handle closes while the
  // manager handle is still open.
  TScHandle manager;
  TScHandle service;
  // Holds the Win32 code of the first step that failed; when the manager cannot be opened,
  // `service` stays empty.
  DWORD error = 0;
};

// Stops at the first failure. Each failure stores GetLastError right after the failing call,
// before any other call can change it.
TOpened Open(const std::string& pName, const std::string& pMachineName, DWORD pManagerRights, DWORD pServiceRights) {
  TOpened opened;
  const std::wstring machine = Wide(pMachineName);
  // An empty wide name becomes nullptr, which selects the local computer.
  opened.manager.reset(::OpenSCManagerW(machine.empty() ? nullptr : machine.c_str(), nullptr, pManagerRights));
  if (!opened.manager) {
    opened.error = ::GetLastError();
    return opened;
  }
  opened.service.reset(::OpenServiceW(opened.manager.get(), Wide(pName).c_str(), pServiceRights));
  if (!opened.service) opened.error = ::GetLastError();
  return opened;
}

// Turns a Win32 BOOL into this file's convention: 0 on success, otherwise the thread's last error.
DWORD Result(BOOL pDone) { return pDone != 0 ? 0 : ::GetLastError(); }

// Runs a query of the Query...W kind twice when the first buffer is too small.
template <class TQuery>
DWORD QueryInto(std::vector<BYTE>& pBuffer, TQuery pQuery) {
  // Every query starts with 4096 zero bytes. Example: a query that needs 6000 bytes fails with
  // ERROR_INSUFFICIENT_BUFFER and needed = 6000, the buffer becomes 6000 bytes, and the second
  // call succeeds.
  pBuffer.assign(4096, 0);
  for (;;) {
    DWORD needed = 0;
    if (pQuery(pBuffer.data(), static_cast<DWORD>(pBuffer.size()), &needed) != 0) return 0;
    const DWORD error = ::GetLastError();
    // Any other error ends the loop. So does a reported size no bigger than the current buffer,
    // which would otherwise repeat the same failing call forever.
    if (error != ERROR_INSUFFICIENT_BUFFER || needed <= pBuffer.size()) return error;
    pBuffer.assign(needed, 0);
  }
}

// Query results may hold null string pointers, and those become empty strings.
std::string Text(const wchar_t* pText) { return pText == nullptr ? std::string() : Utf8(pText); }

}  // namespace

// Registers an own-process service that starts automatically, with the command line as its binary
// path. An empty account passes null for both account and password.
std::uint32_t ScmCreateService(const std::string& pName, const std::string& pDisplayName, const std::string& pCommandLine,
                               const std::string& pAccount, const std::string& pPassword) {
  const TScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager) return ::GetLastError();
  const std::wstring account = Wide(pAccount);
  // Not const because its characters are wiped after the call, so the clear-text password does not
  // stay behind in freed memory.
  std::wstring password = Wide(pPassword);
  const TScHandle service(::CreateServiceW(manager.get(), Wide(pName).c_str(), Wide(pDisplayName).c_str(), SERVICE_ALL_ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                           Wide(pCommandLine).c_str(), nullptr, nullptr, nullptr,
                                           account.empty() ? nullptr : account.c_str(),
                                           account.empty() ? nullptr : password.c_str()));
  // Read before SecureZeroMemory, so the code reported is the one from CreateServiceW.
  const DWORD error = service ? 0 : ::GetLastError();
  ::SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
  return error;
}

std::uint32_t ScmDeleteService(const std::string& pName) {
  const TOpened opened = Open(pName, {}, SC_MANAGER_CONNECT, DELETE);
  if (opened.error != 0) return opened.error;
  return Result(::DeleteService(opened.service.get()));
}

std::uint32_t ScmStartService(const std::string& pName, const std::string& pMachineName) {
  const TOpened opened = Open(pName, pMachineName, SC_MANAGER_CONNECT, SERVICE_START);
  if (opened.error != 0) return opened.error;
  return Result(::StartServiceW(opened.service.get(), 0, nullptr));
}

std::uint32_t ScmControlService(const std::string& pName, const std::string& pMachineName, std::uint32_t pControl) {
  // A stop request needs SERVICE_STOP; every other control code is opened with
  // SERVICE_PAUSE_CONTINUE.
  const DWORD right = pControl == cScmControlStop ? SERVICE_STOP : SERVICE_PAUSE_CONTINUE;
  const TOpened opened = Open(pName, pMachineName, SC_MANAGER_CONNECT, right);
  if (opened.error != 0) return opened.error;
  SERVICE_STATUS status{};
  return Result(::ControlService(opened.service.get(), pControl, &status));
}

std::uint32_t ScmQueryState(const std::string& pName, const std::string& pMachineName, std::uint32_t& pState) {
  const TOpened opened = Open(pName, pMachineName, SC_MANAGER_CONNECT, SERVICE_QUERY_STATUS);
  if (opened.error != 0) return opened.error;
  SERVICE_STATUS status{};
  if (::QueryServiceStatus(opened.service.get(), &status) == 0) return ::GetLastError();
  // `pState` is written only on success and holds the dwCurrentState value of SERVICE_STATUS.
  pState = status.dwCurrentState;
  return 0;
}

std::uint32_t ScmQueryConfig(const std::string& pName, const std::string& pMachineName, TScmServiceConfig& pConfig) {
  const TOpened opened = Open(pName, pMachineName, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS,
                              SERVICE_QUERY_CONFIG);
  if (opened.error != 0) return opened.error;
  std::vector<BYTE> buffer;
  const DWORD error = QueryInto(buffer, [&](BYTE* pData, DWORD pSize, DWORD* pNeeded) {
    return ::QueryServiceConfigW(opened.service.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(pData), pSize, pNeeded);
  });
  if (error != 0) return error;
  // The structure sits at the start of the buffer and its string pointers point into that same
  // buffer, so every field is copied out before `buffer` is destroyed.
  const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer.data());
  pConfig.serviceType = config->dwServiceType;
  pConfig.startType = config->dwStartType;
  pConfig.errorControl = config->dwErrorControl;
  pConfig.binaryPath = Text(config->lpBinaryPathName);
  pConfig.account = Text(config->lpServiceStartName);
  pConfig.displayName = Text(config->lpDisplayName);
  return 0;
}

std::uint32_t ScmSetStartType(const std::string& pName, const std::string& pMachineName, std::uint32_t pStartType) {
  const TOpened opened = Open(pName, pMachineName, SC_MANAGER_CONNECT, SERVICE_CHANGE_CONFIG);
  if (opened.error != 0) return opened.error;
  // SERVICE_NO_CHANGE and the null pointers leave every setting but the start type as it is.
  return Result(::ChangeServiceConfigW(opened.service.get(), SERVICE_NO_CHANGE, pStartType, SERVICE_NO_CHANGE, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

std::uint32_t ScmSetDescription(const std::string& pName, const std::string& pDescription) {
  const TOpened opened = Open(pName, {}, SC_MANAGER_CONNECT, SERVICE_CHANGE_CONFIG);
  if (opened.error != 0) return opened.error;
  std::wstring text = Wide(pDescription);
  // The structure points into `text`, which must stay alive until ChangeServiceConfig2W returns.
  SERVICE_DESCRIPTIONW description{text.data()};
  return Result(::ChangeServiceConfig2W(opened.service.get(), SERVICE_CONFIG_DESCRIPTION, &description));
}

std::uint32_t ScmQueryDescription(const std::string& pName, std::string& pDescription) {
  const TOpened opened = Open(pName, {}, SC_MANAGER_CONNECT, SERVICE_QUERY_CONFIG);
  if (opened.error != 0) return opened.error;
  std::vector<BYTE> buffer;
  const DWORD error = QueryInto(buffer, [&](BYTE* pData, DWORD pSize, DWORD* pNeeded) {
    return ::QueryServiceConfig2W(opened.service.get(), SERVICE_CONFIG_DESCRIPTION, pData, pSize, pNeeded);
  });
  if (error != 0) return error;
  pDescription = Text(reinterpret_cast<const SERVICE_DESCRIPTIONW*>(buffer.data())->lpDescription);
  return 0;
}

std::uint32_t ScmSetFailureActions(const std::string& pName, const TScmFailureActions& pActions) {
  // Restart actions need the right to start the service as well.
  const TOpened opened = Open(pName, {}, SC_MANAGER_CONNECT, SERVICE_CHANGE_CONFIG | SERVICE_START);
  if (opened.error != 0) return opened.error;
  // Keeps the caller's order. Each type value is cast through unchanged, so the caller's codes
  // must already be SC_ACTION_TYPE values.
  std::vector<SC_ACTION> actions;
  for (const TScmFailureAction& action : pActions.actions)
    actions.push_back({static_cast<SC_ACTION_TYPE>(action.type), action.delay});
  std::wstring rebootMessage = Wide(pActions.rebootMessage);
  std::wstring command = Wide(pActions.command);
  SERVICE_FAILURE_ACTIONSW record{};
  record.dwResetPeriod = pActions.resetPeriod;
  record.lpRebootMsg = rebootMessage.data();
  record.lpCommand = command.data();
  record.cActions = static_cast<DWORD>(actions.size());
  // An empty list is passed as null with a count of 0.
  record.lpsaActions = actions.empty() ? nullptr : actions.data();
  return Result(::ChangeServiceConfig2W(opened.service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &record));
}

std::uint32_t ScmQueryFailureActions(const std::string& pName, TScmFailureActions& pActions) {
  const TOpened opened = Open(pName, {}, SC_MANAGER_CONNECT, SERVICE_QUERY_CONFIG);
  if (opened.error != 0) return opened.error;
  std::vector<BYTE> buffer;
  const DWORD error = QueryInto(buffer, [&](BYTE* pData, DWORD pSize, DWORD* pNeeded) {
    return ::QueryServiceConfig2W(opened.service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, pData, pSize, pNeeded);
  });
  if (error != 0) return error;
  const auto* record = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
  pActions.resetPeriod = record->dwResetPeriod;
  pActions.rebootMessage = Text(record->lpRebootMsg);
  pActions.command = Text(record->lpCommand);
  // Cleared first, so a record with no actions yields an empty list instead of the caller's old
  // entries.
  pActions.actions.clear();
  // The null check covers a record whose count is nonzero but whose array pointer is null.
  for (DWORD index = 0; index < record->cActions && record->lpsaActions != nullptr; ++index)
    pActions.actions.push_back({static_cast<std::uint32_t>(record->lpsaActions[index].Type), record->lpsaActions[index].Delay});
  return 0;
}

std::uint32_t ScmSetServiceEnvironment(const std::string& pName, const std::vector<std::string>& pVariables) {
  // The manager must know the service; its key is where the manager keeps it.
  const TOpened opened = Open(pName, {}, SC_MANAGER_CONNECT, SERVICE_QUERY_CONFIG);
  if (opened.error != 0) return opened.error;
  std::wstring list;
  // REG_MULTI_SZ layout: each entry ends in a null and the list ends in one more. Example: {"A=1",
  // "B=2"} becomes "A=1\0B=2\0\0", which is 9 characters or 18 bytes; an empty list is a single
  // null.
  for (const std::string& variable : pVariables) list += Wide(variable) + L'\0';
  list += L'\0';
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + Wide(pName);
  // RegSetKeyValueW returns its error code directly instead of through GetLastError, and it takes
  // the size in bytes, not characters.
  return static_cast<std::uint32_t>(::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Environment", REG_MULTI_SZ, list.data(),
                                                      static_cast<DWORD>(list.size() * sizeof(wchar_t))));
}

std::string ScmErrorText(std::uint32_t pError) { return Win32Text(pError); }

}  // namespace qelvar::platform
