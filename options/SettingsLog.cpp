#include "options/SettingsLog.h"

#include "messages/BackupFiles.h"
#include "messages/MessageManager.h"
#include "support/StringUtils.h"
#include "support/Translation.h"

namespace qelvar {

void WriteSettingsNotice(TMessageLevel pLevel, const std::string& pText) { TCommonMessageManager::WriteNotice(pLevel, pText); }

bool IsSecretSetting(std::string_view pSettingName) { return ContainsText(pSettingName, "Password"); }

std::string ShownSettingValue(std::string_view pSettingName, std::string_view pValue) {
  return IsSecretSetting(pSettingName) ? Tr("(a password, not shown)") : std::string(pValue);
}

void RotateSettingsBackups(const std::string& pFileName, int pNumberOfBackups) {
  RotateBackupFiles(pFileName, pNumberOfBackups);
}

}  // namespace qelvar
