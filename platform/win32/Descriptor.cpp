#include "platform/Descriptor.h"

// Before the other Windows headers, which rely on its types.
#include "platform/win32/Win32.h"

#include <winsock2.h>


namespace qelvar::platform {

void TDescriptor::Reset() {
  const std::intptr_t native = Release();
  if (native < 0) return;
  switch (fKind) {
    case dkSocket:
      ::closesocket(static_cast<SOCKET>(native));
      break;
    case dkEventSource:
      ::DeregisterEventSource(reinterpret_cast<HANDLE>(native));
      break;
    case dkHandle:
      ::CloseHandle(reinterpret_cast<HANDLE>(native));
      break;
  }
}

}  // namespace qelvar::platform
