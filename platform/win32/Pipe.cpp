/*
 * Blocking pipe writes and reads, with each system call capped at 1 MiB (1 << 20 bytes).
 */
#include "platform/Pipe.h"

// Before the other Windows headers, which rely on its types.
#include "platform/win32/Win32.h"

#include <algorithm>

namespace qelvar::platform {

int WriteToPipe(const TDescriptor& pPipe, std::string_view pBytes) {
  while (!pBytes.empty()) {
    DWORD written = 0;
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(pBytes.size(), 1 << 20));
    if (!::WriteFile(Handle(pPipe), pBytes.data(), size, &written, nullptr)) return static_cast<int>(::GetLastError());
    // WriteFile may take fewer bytes than offered, so the loop resends the remainder.
    pBytes.remove_prefix(written);
  }
  // 0 on success; otherwise the Windows error code.
  return 0;
}

long ReadFromPipe(const TDescriptor& pPipe, char* pBuffer, std::size_t pSize) {
  DWORD got = 0;
  if (!::ReadFile(Handle(pPipe), pBuffer, static_cast<DWORD>(std::min<std::size_t>(pSize, 1 << 20)), &got, nullptr)) {
    const DWORD error = ::GetLastError();
    // A closed writer reads as end of stream (0); any other failure returns -1.
    return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA ? 0 : -1;
  }
  return static_cast<long>(got);
}

}  // namespace qelvar::platform
