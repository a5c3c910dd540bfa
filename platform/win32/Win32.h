#pragma once

// The Windows back end's common ground: the one place where a Windows error code becomes an
// error, the conversions between the program's UTF-8 and the system's UTF-16, and an owner for
// handles the back end uses internally.

#include <windows.h>
// Names of the platform interface that windows.h would turn into its own A/W macros.
#undef GetEnvironmentVariable
#undef SetEnvironmentVariable

#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "platform/Descriptor.h"
#include "platform/SystemError.h"

namespace qelvar::platform {

// UTF-8 to UTF-16 and back. Invalid sequences become U+FFFD; nothing here fails.
std::wstring Wide(std::string_view pText);
std::string Utf8(std::wstring_view pText);

// The category of Windows error codes (GetLastError, WSAGetLastError); message() is the
// system's text in UTF-8 without the trailing line break.
const std::error_category& Win32Category();
// The system's text for a Windows error code ("Access is denied.").
std::string Win32Text(DWORD pError);

// The platform's error for a call that failed with the Windows error code `pError`; `pContext`
// names what was attempted and on what. TError is ESystemError, another class derived from
// EOperatingSystemError, or std::system_error where a public contract promises only that.
template <class TError = ESystemError>
TError Win32Error(const std::string& pContext, DWORD pError) {
  static_assert(std::is_base_of_v<EOperatingSystemError, TError> || std::is_same_v<TError, std::system_error>);
  if constexpr (std::is_same_v<TError, std::system_error>)
    return std::system_error(static_cast<int>(pError), Win32Category(), pContext);
  else
    return TError(static_cast<int>(pError), Win32Category(), pContext);
}

// Move-only owner of a kernel handle used inside the back end; closes it when destroyed.
class TUniqueHandle {
 public:
  TUniqueHandle() = default;
  explicit TUniqueHandle(HANDLE pHandle) : fHandle(pHandle == INVALID_HANDLE_VALUE ? nullptr : pHandle) {}
  ~TUniqueHandle() { Reset(); }
  TUniqueHandle(TUniqueHandle&& pOther) noexcept : fHandle(pOther.Release()) {}
  TUniqueHandle& operator=(TUniqueHandle&& pOther) noexcept {
    if (this != &pOther) Reset(pOther.Release());
    return *this;
  }
  TUniqueHandle(const TUniqueHandle&) = delete;
  TUniqueHandle& operator=(const TUniqueHandle&) = delete;

  HANDLE Get() const { return fHandle; }
  bool Valid() const { return fHandle != nullptr; }
  HANDLE Release() { return std::exchange(fHandle, nullptr); }
  void Reset(HANDLE pHandle = nullptr) {
    if (fHandle != nullptr) ::CloseHandle(fHandle);
    fHandle = pHandle == INVALID_HANDLE_VALUE ? nullptr : pHandle;
  }

 private:
  HANDLE fHandle = nullptr;
};

// The public owner of a handle, for handing one across the platform interface and back.
inline TDescriptor ToDescriptor(TUniqueHandle pHandle) {
  return TDescriptor(reinterpret_cast<std::intptr_t>(pHandle.Release()));
}
inline HANDLE Handle(const TDescriptor& pDescriptor) { return reinterpret_cast<HANDLE>(pDescriptor.Native()); }

// 100-ns units of a FILETIME, and of the monotonic performance counter.
inline std::int64_t From100ns(const FILETIME& pTime) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(pTime.dwHighDateTime) << 32) | pTime.dwLowDateTime);
}
std::int64_t Monotonic100ns();

// Starts Winsock for the process, once; every socket call of the back end comes after it.
void StartWinsock();

}  // namespace qelvar::platform
