/*
 * Moves settings that older versions kept under two registry keys into the service's and the
 * daemon's options. Each value is read from the first key, or from the second when the first has
 * none. It is converted, and only after a successful conversion is it deleted from both keys.
 * Assign then overwrites a setting only when something was imported. ImportLegacyRegistrySettings
 * runs the imports and relocates the old daemon log. It saves both option sets inside the service
 * executable, backs up the old daemon command line, deletes the obsolete values and removes each
 * key left empty.
 */
#include "options/LegacyRegistryImport.h"

#include <filesystem>
#include <functional>
#include <system_error>

#include "messages/MessageManager.h"
#include "options/XMLOptionsReaderWriter.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "support/PathUtils.h"
#include "support/RegUtils.h"
#include "support/StringUtils.h"

namespace qelvar {
namespace {

using TRoot = platform::TRegistryRoot;

// Values of the old versions that have no place in the settings any more.
constexpr const char* cObsoleteValues[] = {"AutoRestartService", "LastRulesUpdate", "ServicePath",
                                           "UserProfilePathReal", "UserProfilePath", "AppVersion",
                                           "ClassName", "Tag", "Version"};

constexpr std::string_view cByteOrderMark = "\xEF\xBB\xBF";

// Empty text means the value is absent or blank in both keys, and then nothing is deleted. The
// value is deleted only after pConvert returns, so text that fails to convert stays in place and
// is reported again at the next start. Only EConvertError is caught; any other exception
// propagates and the value stays as well.
template <typename T>
std::optional<T> ImportConverted(const std::string& pName, const std::function<T(const std::string&)>& pConvert) {
  const std::string text = TLegacyRegistryImport::ReadLegacyValue(pName);
  if (text.empty()) return std::nullopt;
  try {
    T value = pConvert(text);
    TLegacyRegistryImport::DeleteLegacyValue(pName);
    return value;
  } catch (const EConvertError& error) {
    TCommonMessageManager::WriteError("%s \"%s\": %s", TParams{"Error while importing registry setting", pName, error.what()},
                                      error);
    return std::nullopt;
  }
}

// Leaves pSetting at its current value when nothing was imported.
template <typename T>
void Assign(T& pSetting, const std::optional<T>& pImported) {
  if (pImported) pSetting = *pImported;
}

// "spamdLog.txt", the old versions' log file name relative to the daemon's folder, becomes
// "SpamD.log" in the service's log folder.
void MoveDaemonLogToLogFolder(const TQelvarOptions& pOptions, ILegacyDaemonOptions& pDaemonOptions) {
  // Only this exact name, after quotes are stripped, is moved; any other log name is kept. The
  // check reads the daemon's current SysLog, so it sees what ParseCommandLine set from an imported
  // command line.
  if (StripQuotes(pDaemonOptions.SysLog()) != "spamdLog.txt") return;
  const std::string logFolder = TPath::Combine(pOptions.GetAppDataPath(), "sa-logs");
  std::error_code ignored;  // a folder that cannot be made is the daemon's to report when it logs
  std::filesystem::create_directories(logFolder, ignored);
  // The log folder is "sa-logs" under the application-data folder, and the file in it is
  // "SpamD.log".
  pDaemonOptions.SysLog() = TPath::Combine(logFolder, "SpamD.log");
}

void KeepDaemonCommandLine(const TQelvarOptions& pOptions, const std::string& pCommandLine) {
  const std::string path = TPath::Combine(pOptions.GetAppDataPath(), TLegacyRegistryImport::cBackupFileName);
  // The command line is appended to the backup file in the application-data folder, with the
  // byte-order mark handed to AppendToFile. Any outcome other than aoWritten is reported as an
  // error, but the import goes on.
  if (platform::AppendToFile(path, pCommandLine, cByteOrderMark) != platform::TAppendOutcome::aoWritten)
    TCommonMessageManager::WriteError("Could not write \"%s\"", TParams{path});
}

}  // namespace

bool TLegacyRegistryImport::LegacyKeysExist() {
  // True when either the native or the Wow6432Node key exists under the local machine. The values
  // inside are not checked.
  return TRegUtils::GetKeyExists(cKey, TRoot::rrLocalMachine) || TRegUtils::GetKeyExists(cWow64Key, TRoot::rrLocalMachine);
}

std::string TLegacyRegistryImport::ReadLegacyValue(const std::string& pName) {
  // cKey ends with a backslash, so appending the value name forms the full path that GetKeyString
  // takes. A blank value in the first key counts as missing, so the second key is tried then too.
  std::string text = TRegUtils::GetKeyString(cKey + pName, TRoot::rrLocalMachine);
  if (text.empty()) text = TRegUtils::GetKeyString(cWow64Key + pName, TRoot::rrLocalMachine);
  return text;
}

void TLegacyRegistryImport::DeleteLegacyValue(const std::string& pName) {
  // Both keys are cleared so that neither copy is imported again at a later start.
  TRegUtils::DeleteKey(cKey + pName, TRoot::rrLocalMachine);
  TRegUtils::DeleteKey(cWow64Key + pName, TRoot::rrLocalMachine);
}

std::optional<bool> TLegacyRegistryImport::ImportLegacyBoolean(const std::string& pName) {
  return ImportConverted<bool>(pName, [](const std::string& text) { return xmlvalue::ToBool(text); });
}

std::optional<std::int32_t> TLegacyRegistryImport::ImportLegacyInteger(const std::string& pName) {
  return ImportConverted<std::int32_t>(pName, [](const std::string& text) { return xmlvalue::ToInt32(text); });
}

std::optional<std::string> TLegacyRegistryImport::ImportLegacyString(const std::string& pName) {
  // The identity conversion never throws, so any non-empty text is taken over and deleted.
  return ImportConverted<std::string>(pName, [](const std::string& text) { return text; });
}

void ImportLegacyRegistrySettings(TQelvarOptions& pOptions, ILegacyDaemonOptions& pDaemonOptions) {
  using L = TLegacyRegistryImport;
  // Each successful import deletes its registry value at once, before the options are saved below.
  Assign(pOptions.AutoUpdateRules, L::ImportLegacyBoolean("AutoUpdateRules"));
  Assign(pOptions.AvoidRestartOnAllOverCPUUsage, L::ImportLegacyInteger("AvoidRestartOnAllOverCPUUsage"));
  Assign(pOptions.AvoidRestartOnSpamDCPUUsage, L::ImportLegacyInteger("AvoidRestartOnSpamDCPUUsage"));
  // The old DeleteLogOnServiceStart value is taken over as UseSeparateLogFiles.
  Assign(pOptions.UseSeparateLogFiles, L::ImportLegacyBoolean("DeleteLogOnServiceStart"));
  Assign(pOptions.NumberOfLogsKept, L::ImportLegacyInteger("NumberOfLogsKept"));
  // An empty proxy address of old meant "no proxy", which is what an empty setting says already.
  if (L::ReadLegacyValue("ProxyURL").empty())
    L::DeleteLegacyValue("ProxyURL");
  else
    Assign(pOptions.ProxyURL, L::ImportLegacyString("ProxyURL"));
  Assign(pOptions.SaUpdateIntervalInDays, L::ImportLegacyInteger("SaUpdateIntervalInDays"));
  // The value goes through the setter instead of Assign, so whatever SetSaUpdateParameters does
  // with its argument also applies to the imported text.
  if (auto parameters = L::ImportLegacyString("SaUpdateParameters")) pOptions.SetSaUpdateParameters(*parameters);
  Assign(pOptions.SpamdRestartIntervalInMinutes, L::ImportLegacyInteger("SpamdRestartIntervalInMinutes"));
  Assign(pOptions.DebugMode, L::ImportLegacyBoolean("DebugMode"));
  // The old command line is kept as the custom command line and is also parsed into the daemon's
  // options. The local copy is used again below for the backup file.
  const std::optional<std::string> commandLine = L::ImportLegacyString("SpamdParameters");
  if (commandLine) {
    pOptions.CustomCmdLine = *commandLine;
    pDaemonOptions.ParseCommandLine(*commandLine);
  }

  // This runs whether or not a command line was imported, so an old default log name already in
  // the daemon's options is moved as well.
  MoveDaemonLogToLogFolder(pOptions, pDaemonOptions);
  // Only the service executable saves the two option sets here.
  if (RunningInsideServiceExecutable()) {
    pOptions.WriteOptionsIfIntended();
    pDaemonOptions.WriteOptionsIfIntended();
  }
  // The backup is appended only after both option sets have had their chance to be written.
  if (commandLine) KeepDaemonCommandLine(pOptions, *commandLine);

  // Obsolete values are deleted unread from both keys, whatever their content.
  for (const char* obsolete : cObsoleteValues) L::DeleteLegacyValue(obsolete);
  // A key is removed only when it is empty. A value whose conversion failed therefore keeps its
  // key, and LegacyKeysExist stays true for the next start.
  TRegUtils::DeleteHiveIfEmpty(L::cKey, TRoot::rrLocalMachine);
  TRegUtils::DeleteHiveIfEmpty(L::cWow64Key, TRoot::rrLocalMachine);
}

}  // namespace qelvar
