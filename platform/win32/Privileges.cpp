/*
 * Inspects and reduces the current process's token. HoldsElevatedRights reports true when the
 * token lists any privilege besides SeChangeNotifyPrivilege, or when the token cannot be read.
 * DropPrivileges removes each such privilege one at a time, lowers the integrity level to low, and
 * then calls HoldsElevatedRights to confirm; any failed step throws Win32Error.
 */
#include "platform/Privileges.h"

// Before the other Windows headers, which rely on its types.
#include "platform/win32/Win32.h"

#include <vector>

namespace qelvar::platform {
namespace {

TUniqueHandle OwnToken(DWORD pAccess) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), pAccess, &token)) throw Win32Error("open the process token", ::GetLastError());
  return TUniqueHandle(token);
}

std::vector<LUID_AND_ATTRIBUTES> Privileges(HANDLE pToken) {
  DWORD size = 0;
  ::GetTokenInformation(pToken, TokenPrivileges, nullptr, 0, &size);
  // The first call only reports the needed size; if it reports 0, a bare TOKEN_PRIVILEGES is used
  // instead.
  std::vector<unsigned char> buffer(size == 0 ? sizeof(TOKEN_PRIVILEGES) : size);
  if (!::GetTokenInformation(pToken, TokenPrivileges, buffer.data(), static_cast<DWORD>(buffer.size()), &size))
    throw Win32Error("read the process token's privileges", ::GetLastError());
  const auto* list = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
  // The entries are copied out before the buffer is freed.
  return {list->Privileges, list->Privileges + list->PrivilegeCount};
}

bool IsChangeNotify(const LUID& pLuid) {
  LUID changeNotify{};
  return ::LookupPrivilegeValueW(nullptr, L"SeChangeNotifyPrivilege", &changeNotify) &&
         changeNotify.LowPart == pLuid.LowPart && changeNotify.HighPart == pLuid.HighPart;
}

}  // namespace

bool HoldsElevatedRights() {
  try {
    const TUniqueHandle token = OwnToken(TOKEN_QUERY);
    for (const LUID_AND_ATTRIBUTES& privilege : Privileges(token.Get()))
      if (!IsChangeNotify(privilege.Luid)) return true;
    return false;
  } catch (const ESystemError&) {
    // A token that cannot be read counts as elevated.
    return true;
  }
}

// Both string arguments are ignored.
TPrivilegeDrop DropPrivileges(const std::string&, const std::string&) {
  const TUniqueHandle token = OwnToken(TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES | TOKEN_ADJUST_DEFAULT);
  // Removed, not disabled: a removed privilege cannot be enabled again by anything in the process.
  for (const LUID_AND_ATTRIBUTES& privilege : Privileges(token.Get())) {
    if (IsChangeNotify(privilege.Luid)) continue;
    TOKEN_PRIVILEGES change{};
    change.PrivilegeCount = 1;
    change.Privileges[0].Luid = privilege.Luid;
    change.Privileges[0].Attributes = SE_PRIVILEGE_REMOVED;
    // AdjustTokenPrivileges can return success while setting ERROR_NOT_ALL_ASSIGNED, so the last
    // error is checked as well.
    if (!::AdjustTokenPrivileges(token.Get(), FALSE, &change, 0, nullptr, nullptr) || ::GetLastError() != ERROR_SUCCESS)
      throw Win32Error("remove a privilege of the process token", ::GetLastError());
  }
  // The low mandatory level (S-1-16-4096): a process may lower its own level, never raise it.
  SID_IDENTIFIER_AUTHORITY label = SECURITY_MANDATORY_LABEL_AUTHORITY;
  PSID low = nullptr;
  if (!::AllocateAndInitializeSid(&label, 1, SECURITY_MANDATORY_LOW_RID, 0, 0, 0, 0, 0, 0, 0, &low))
    throw Win32Error("make the low integrity level's identifier", ::GetLastError());
  TOKEN_MANDATORY_LABEL level{};
  level.Label.Attributes = SE_GROUP_INTEGRITY;
  level.Label.Sid = low;
  // The SID is counted in the size passed along with the structure.
  const BOOL lowered = ::SetTokenInformation(token.Get(), TokenIntegrityLevel, &level,
                                             sizeof level + ::GetLengthSid(low));
  // The error is saved before FreeSid can overwrite it.
  const DWORD error = ::GetLastError();
  ::FreeSid(low);
  if (!lowered) throw Win32Error("lower the process's integrity level", error);
  // A privilege still listed after the removals means the drop did not take effect.
  if (HoldsElevatedRights()) throw Win32Error("remove the process token's privileges", ERROR_ACCESS_DENIED);
  return {true, "its own account, without privileges, at low integrity"};
}

}  // namespace qelvar::platform
