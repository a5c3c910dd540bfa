// Ending what a started program left running: on Windows its job object holds all of it.

#include "platform/Process.h"

// Before the other Windows headers, which rely on its types.
#include "platform/win32/Win32.h"

namespace qelvar::platform {

int EndLeftovers(const TProcessHandle& pHandle, const std::string& /*pMark*/, std::uint32_t /*pGraceMs*/) {
  // Whatever the program started stays in its job (breaking away is not allowed), however it
  // detached itself from its console or its parent. Windows has no request to end that a
  // program without a window would honour: the job is terminated.
  if (!pHandle.Valid() || !pHandle.Group().Valid()) return 0;
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (::QueryInformationJobObject(Handle(pHandle.Group()), JobObjectBasicAccountingInformation, &accounting,
                                  sizeof accounting, nullptr) == 0)
    return 0;
  // After a time limit or a cancel, KillGroup has ended the job already: nothing is left over.
  if (accounting.ActiveProcesses == 0) return 0;
  ::TerminateJobObject(Handle(pHandle.Group()), cKilledExitCode);
  return static_cast<int>(accounting.ActiveProcesses);
}

}  // namespace qelvar::platform
