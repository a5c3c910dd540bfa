#include "options/SettingsLog.h"

#include "messages/BackupFiles.h"
#include "messages/WindowsEventLog.h"

namespace qelvar {

void WriteSettingsSystemLogEntry(TMessageLevel pLevel, const std::string& pText) {
  const std::uint16_t type = pLevel == mlError ? eltError : (pLevel == mlWarning ? eltWarning : eltInformation);
  TWindowsEventLog::LogError(pText, type);
}

void RotateSettingsBackups(const std::string& pFileName, int pNumberOfBackups) {
  RotateBackupFiles(pFileName, pNumberOfBackups);
}

}  // namespace qelvar
