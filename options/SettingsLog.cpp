#include "options/SettingsLog.h"

#include "support/BackupFiles.h"
#include "messages/MessageManager.h"
#include "support/StringUtils.h"
#include "support/Translation.h"

namespace qelvar {

void WriteSettingsNotice(TMessageLevel pLevel, const std::string& pText) { TCommonMessageManager::WriteNotice(pLevel, pText); }

bool IsSecretSetting(std::string_view pSettingName) { return ContainsText(pSettingName, "Password"); }

std::string ShownSettingValue(std::string_view pSettingName, std::string_view pValue) {
  return IsSecretSetting(pSettingName) ? Tr("(a password, not shown)") : std::string(pValue);
}

std::string ShownProxy(std::string_view pProxy) {
  // The user part ends at the last "@": a password may hold one that its writer did not encode.
  const std::size_t scheme = pProxy.find("://");
  const std::size_t user = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t at = pProxy.rfind('@');
  if (at == std::string_view::npos || at < user) return std::string(pProxy);
  const std::size_t colon = pProxy.find(':', user);
  if (colon == std::string_view::npos || colon > at) return std::string(pProxy);
  return std::string(pProxy.substr(0, colon + 1)) + "***" + std::string(pProxy.substr(at));
}

void RotateSettingsBackups(const std::string& pFileName, int pNumberOfBackups) {
  RotateBackupFiles(pFileName, pNumberOfBackups);
}

}  // namespace qelvar
