/*
 * Answers questions about this process and the system it runs on: the executable's path, the
 * process id, whether it runs as superuser, its preferred UI language and a readable system name.
 * The version comes from ntdll's RtlGetVersion, looked up at run time. It stays 0.0 build 0 when
 * that lookup or call fails. Text reaches the rest of the program as UTF-8 through Wide and Utf8.
 */
#include "platform/ThisProcess.h"

#include <fmt/format.h>

#include "platform/Environment.h"
#include "platform/win32/Win32.h"

namespace qelvar::platform {
namespace {

// The version the system really runs: GetVersionEx answers what the program's manifest asks for.
struct TOsVersion {
  ULONG major = 0, minor = 0, build = 0;
};
TOsVersion RealVersion() {
  using TRtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  TOsVersion version;
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  auto get = ntdll != nullptr ? reinterpret_cast<TRtlGetVersion>(
                                    reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
                              : nullptr;
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (get != nullptr && get(&info) == 0) version = {info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber};
  return version;
}

std::wstring ProductName() {
  wchar_t buffer[256] = {};
  // RegGetValueW counts in bytes; a name longer than the buffer fails the call and gives the
  // fallback.
  DWORD size = sizeof buffer - sizeof(wchar_t);
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ProductName",
                     RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
    return L"Windows";
  return buffer;
}

}  // namespace

std::string ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // A cut path returns the full buffer size, so a length equal to it means another try: 260
    // grows to 520, and so on.
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return Utf8(path);
    }
    path.resize(path.size() * 2);  // the path was cut: ask again with more room
  }
}

std::uint32_t CurrentProcessId() { return ::GetCurrentProcessId(); }

// The superuser of Windows is an administrator with its rights in force.
bool RunningAsSuperuser() { return RunningAsAdministrator(); }

void SetPreferredUILanguage(const std::string& pLanguage) {
  const TOsVersion version = RealVersion();
  // Skips versions below 6.1, including the 0.0 of a failed lookup.
  if (version.major < 6 || (version.major == 6 && version.minor == 0)) return;
  std::wstring list = Wide(pLanguage);
  // That null ends the one name, and c_str() adds the second null that ends the list.
  list.push_back(L'\0');  // the list ends with an empty name
  ULONG count = 0;
  // A failure only goes to an attached debugger; the caller learns nothing of it.
  if (!::SetProcessPreferredUILanguages(MUI_LANGUAGE_NAME, list.c_str(), &count)) {
    const std::wstring text = L"SetProcessPreferredUILanguages(" + Wide(pLanguage) + L") failed with error " +
                              std::to_wstring(::GetLastError());
    ::OutputDebugStringW(text.c_str());
  }
}

std::string OperatingSystemName() {
  const TOsVersion version = RealVersion();
  // When both lookups fail this gives "Windows 0.0 (build 0)".
  return fmt::format("{} {}.{} (build {})", Utf8(ProductName()), version.major, version.minor, version.build);
}

}  // namespace qelvar::platform
