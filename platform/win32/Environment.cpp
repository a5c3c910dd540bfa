#include "platform/Environment.h"
#include "platform/BackEnd.h"

// Before the other Windows headers, which rely on its types.
#include "platform/win32/Win32.h"

#include <shlobj.h>
#include <shellapi.h>

#include <cstring>
#include <mutex>

namespace qelvar::platform {
namespace {

std::vector<std::string> RealArguments() {
  int count = 0;
  wchar_t** list = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (list == nullptr) return arguments;
  for (int index = 1; index < count; ++index) arguments.push_back(Utf8(list[index]));
  ::LocalFree(list);
  return arguments;
}

std::string KnownFolder(const KNOWNFOLDERID& pFolder) {
  wchar_t* path = nullptr;
  std::string result;
  if (SUCCEEDED(::SHGetKnownFolderPath(pFolder, KF_FLAG_DEFAULT, nullptr, &path)) && path != nullptr) result = Utf8(path);
  ::CoTaskMemFree(path);
  while (result.size() > 3 && (result.back() == '\\' || result.back() == '/')) result.pop_back();
  return result;
}

}  // namespace

std::vector<std::string> CommandLineArguments() { return RealArguments(); }

std::optional<std::string> GetEnvironmentVariable(std::string_view pName) {
  const std::wstring name = Wide(pName);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return Utf8(value);
    }
    value.resize(length);  // the size needed, terminating zero included
  }
}

void SetEnvironmentVariable(std::string_view pName, std::optional<std::string_view> pValue) {
  // Through the C runtime, which passes it on to the system: getenv and the environment block
  // that CreateProcessW hands to a child then agree. The system serialises changes of the block
  // with the start of programs itself.
  const std::wstring name = Wide(pName);
  if (pValue && pValue->empty()) {
    ::_wputenv_s(name.c_str(), L"");      // the runtime removes a variable set to nothing...
    ::SetEnvironmentVariableW(name.c_str(), L"");  // ...the system keeps it, set and empty
    return;
  }
  ::_wputenv_s(name.c_str(), pValue ? Wide(*pValue).c_str() : L"");
}

std::string CommonAppDataFolder() {
  auto value = GetEnvironmentVariable("QELVAR_COMMON_APPDATA");
  if (value && !value->empty()) {
    while (value->size() > 3 && (value->back() == '\\' || value->back() == '/')) value->pop_back();
    return *value;
  }
  return KnownFolder(FOLDERID_ProgramData);
}

std::string UserConfigFolder() { return KnownFolder(FOLDERID_RoamingAppData); }

namespace backend {

std::string HomeFolder() {
  std::string profile = KnownFolder(FOLDERID_Profile);
  if (!profile.empty()) return profile;
  return GetEnvironmentVariable("USERPROFILE").value_or("");
}

}  // namespace backend

std::string WindowsFolder() { return KnownFolder(FOLDERID_Windows); }

void HideArgumentValues(int pArgc, char** pArgv, std::string_view pSwitch) {
  for (int index = 1; index < pArgc; ++index) {
    const std::size_t length = std::strlen(pArgv[index]);
    if (length >= pSwitch.size() && ::_strnicmp(pArgv[index], std::string(pSwitch).c_str(), pSwitch.size()) == 0)
      std::memset(pArgv[index] + pSwitch.size(), '*', length - pSwitch.size());
  }
  // The system's copy, which other processes read: every character of each value is starred
  // except the double quotes that group (those behind an even number of backslashes), so that
  // the line still splits into the same arguments.
  wchar_t* line = ::GetCommandLineW();
  const std::wstring wanted = Wide(pSwitch);
  if (line == nullptr || wanted.empty()) return;
  // The number of backslashes from c on.
  const auto backslashesBefore = [](const wchar_t* c) {
    std::size_t count = 0;
    while (c[count] == L'\\') ++count;
    return count;
  };
  bool inQuotes = false;
  bool hiding = false;
  for (wchar_t* c = line; *c != L'\0';) {
    if (!hiding && !inQuotes && (*c == L' ' || *c == L'\t')) {
      ++c;
      continue;
    }
    const bool argumentStart = c == line || c[-1] == L' ' || c[-1] == L'\t' || (c[-1] == L'"' && inQuotes);
    if (!hiding && argumentStart && ::_wcsnicmp(c, wanted.c_str(), wanted.size()) == 0) {
      hiding = true;
      c += wanted.size();
      continue;
    }
    if (hiding && !inQuotes && (*c == L' ' || *c == L'\t')) {
      hiding = false;
      continue;
    }
    const std::size_t backslashes = backslashesBefore(c);
    const bool quote = c[backslashes] == L'"';
    const bool grouping = quote && backslashes % 2 == 0;
    const std::size_t literal = backslashes + (quote && !grouping ? 1 : 0);
    if (hiding)
      for (std::size_t index = 0; index < literal; ++index) c[index] = L'*';
    c += literal;
    if (grouping) {
      inQuotes = !inQuotes;
      ++c;
    } else if (literal == 0) {
      if (hiding) *c = L'*';
      ++c;
    }
  }
}

bool RunningAsAdministrator() {
  // A member of the local Administrators group whose token has that membership switched on:
  // an elevated administrator, the local system account, or a service running as either.
  SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  if (::AllocateAndInitializeSid(&authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                 &administrators) == 0)
    return false;
  BOOL member = FALSE;
  if (::CheckTokenMembership(nullptr, administrators, &member) == 0) member = FALSE;
  ::FreeSid(administrators);
  return member != FALSE;
}

}  // namespace qelvar::platform
