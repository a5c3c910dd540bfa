#include "platform/Environment.h"

// Before the other Windows headers, which rely on its types.
#include "platform/win32/Win32.h"

#include <shlobj.h>
#include <shellapi.h>

#include <mutex>

#include "platform/ThisProcess.h"

namespace qelvar::platform {
namespace {

std::mutex gLock;
std::optional<TModuleOverride> gModuleOverride;
std::optional<std::vector<std::string>> gArguments;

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

std::string LowerAscii(std::string pText) {
  for (char& c : pText)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return pText;
}

}  // namespace

std::string ModuleFileName() {
  {
    std::lock_guard lock(gLock);
    if (gModuleOverride && !gModuleOverride->ModuleFileName.empty()) return gModuleOverride->ModuleFileName;
  }
  return ExecutablePath();
}

std::string ModuleFolder() {
  const std::string path = ModuleFileName();
  const size_t delimiter = path.find_last_of("\\/");
  if (delimiter == std::string::npos) return {};
  return path.substr(0, delimiter + 1);
}

bool RunningInsideServiceExecutable() {
  {
    std::lock_guard lock(gLock);
    if (gModuleOverride) return gModuleOverride->RunningInsideService;
  }
  return LowerAscii(ExecutablePath()).find("qelvar.exe") != std::string::npos;
}

void SetModuleOverride(std::optional<TModuleOverride> pOverride) {
  std::lock_guard lock(gLock);
  gModuleOverride = std::move(pOverride);
}

std::vector<std::string> CommandLineArguments() {
  {
    std::lock_guard lock(gLock);
    if (gArguments) return *gArguments;
  }
  return RealArguments();
}

void SetCommandLineArguments(std::optional<std::vector<std::string>> pArguments) {
  std::lock_guard lock(gLock);
  gArguments = std::move(pArguments);
}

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

void SetEnvironmentVariable(std::string_view pName, const std::optional<std::string>& pValue) {
  // Through the C runtime, which passes it on to the system: getenv and the process's
  // environment block then agree.
  const std::wstring value = pValue ? Wide(*pValue) : std::wstring();
  if (pValue && value.empty()) {
    ::SetEnvironmentVariableW(Wide(pName).c_str(), L"");  // the runtime would remove an empty one
    return;
  }
  ::_wputenv_s(Wide(pName).c_str(), value.c_str());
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

std::string HomeFolder() {
  std::string profile = KnownFolder(FOLDERID_Profile);
  if (!profile.empty()) return profile;
  return GetEnvironmentVariable("USERPROFILE").value_or("");
}

}  // namespace qelvar::platform
