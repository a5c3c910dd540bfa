#pragma once

#include <string>
#include <string_view>

#include "messages/MessageHandler.h"

namespace qelvar {

// Where the settings code tells the administrator what became of a settings file or value: a
// file that cannot be opened or is set aside, a value that cannot be converted or is changed, a
// file written anew, a failed save. Each notice goes to the message manager's handlers (in the
// service: "Service.log" and the system log under the service's name) and, in a program that
// has no system-log handler (the configuration check, a tool), straight to the system log
// (TCommonMessageManager::WriteNotice). Safe for concurrent use.
void WriteSettingsNotice(TMessageLevel pLevel, const std::string& pText);

// The value of a setting as a notice may show it: the value of a password setting (its name
// contains "Password", in any case) never appears, a note that it is not shown stands for it.
std::string ShownSettingValue(std::string_view pSettingName, std::string_view pValue);
// Whether a notice must not show the setting's value.
bool IsSecretSetting(std::string_view pSettingName);
// A proxy ("http://user:password@host:port", with or without the scheme) as a log line may
// show it: the password of its user part becomes "***", as in the start-up trace; the rest,
// the user name included, stays as it is.
std::string ShownProxy(std::string_view pProxy);

// Numbered backups of a settings file before it is replaced (Service.bak0.config is newest).
void RotateSettingsBackups(const std::string& pFileName, int pNumberOfBackups);

}  // namespace qelvar
