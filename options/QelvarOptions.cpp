/*
 * Defines the service's persisted settings and the checks that keep them usable.
 * PersistedProperties lists each setting with a default value, and SetDefaultValues fills the
 * fields that need values from run time. The getters for SaUpdateParameters and SpamAssassinPath
 * repair a bad value when it is used. ValidateAndRepair, called by CreateServiceOptions right
 * after the file is read, applies the list that PlannedRepairs builds and reports each change
 * through SettingRepairNotice. MachineOf reads an executable's header (ELF, PE or a script's
 * interpreter line) to tell whether the daemon program is x64.
 */
#include "options/QelvarOptions.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "messages/MessageManager.h"
#include "options/PathConfig.h"
#include "options/SettingsLog.h"
#include "support/Translation.h"
#include "platform/Environment.h"
#include "support/PathUtils.h"
#include "support/HostAndPort.h"
#include "support/IpNetworks.h"
#include "support/StringUtils.h"
#include "support/WebListenerDefaults.h"

namespace qelvar {
namespace {

// An empty folder becomes "./", so "" names the daemon program in the current directory rather
// than a rooted path.
std::string SpamdPathIn(const std::string& pFolder) {
  return TPath::Combine(pFolder.empty() ? std::string("./") : pFolder,
                        std::string(kSpamdExecutableName) + std::string(kExecutableSuffix));
}

enum class TMachine { mX86, mX64, mOther };

// Builds a value from pSize bytes starting at pOffset, least significant byte first: the bytes
// 0x64, 0x86 give 0x8664. The caller keeps pOffset + pSize within pBytes.
std::uint32_t LittleEndian(const std::string& pBytes, std::size_t pOffset, std::size_t pSize) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < pSize; ++i)
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(pBytes[pOffset + i])) << (8 * i);
  return value;
}

// pDepth counts the interpreter hops taken so far, and callers start at 0. A file that cannot be
// opened, is too short or has an unknown header yields mOther.
TMachine MachineOf(const std::string& pPath, int pDepth) {
  std::ifstream file(ToPath(pPath), std::ios::binary);
  if (!file) return TMachine::mOther;
  // Up to 4096 bytes are read. A shorter file shrinks head to what was read, which the size checks
  // below rely on.
  std::string head(4096, '\0');
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(file.gcount()));

  if (head.size() >= 20 && head.starts_with("\x7F" "ELF")) {
    // Byte 5 of the ELF identification is the data encoding, where 2 means big-endian. The machine
    // field at offsets 18 and 19 is combined in that byte order.
    const bool bigEndian = head[5] == 2;
    const auto b0 = static_cast<unsigned char>(head[18]);
    const auto b1 = static_cast<unsigned char>(head[19]);
    const unsigned machine = bigEndian ? (b0 << 8 | b1) : (b1 << 8 | b0);
    if (machine == 62) return TMachine::mX64;  // EM_X86_64
    if (machine == 3) return TMachine::mX86;   // EM_386
    return TMachine::mOther;
  }
  if (head.size() >= 0x40 && head.starts_with("MZ")) {
    // The DOS header holds the file offset of the PE signature at 0x3C. The signature is followed
    // by the 2-byte machine field, and those 6 bytes are read from the file because they may lie
    // beyond the first 4096.
    const std::uint32_t peOffset = LittleEndian(head, 0x3C, 4);
    std::string pe(6, '\0');
    // A file shorter than 4096 bytes has already set eof and fail on the first read. Without
    // clear, the seekg and read below would do nothing.
    file.clear();
    file.seekg(peOffset);
    file.read(pe.data(), 6);
    if (file.gcount() != 6 || !pe.starts_with(std::string_view("PE\0\0", 4))) return TMachine::mOther;
    const std::uint32_t machine = LittleEndian(pe, 4, 2);
    if (machine == 0x8664) return TMachine::mX64;
    if (machine == 0x014C) return TMachine::mX86;
    return TMachine::mOther;
  }
  // A script runs on its interpreter: "#!/usr/bin/perl -T -w" is as wide as /usr/bin/perl.
  // The depth bound stops a script that names itself (or a cycle) as its interpreter.
  if (head.starts_with("#!") && pDepth < 4) {
    // Blanks after "#!" are skipped. The interpreter ends at the first blank or line end, so its
    // arguments are ignored.
    std::size_t begin = head.find_first_not_of(" \t", 2);
    if (begin == std::string::npos) return TMachine::mOther;
    std::size_t end = head.find_first_of(" \t\r\n", begin);
    if (end == std::string::npos) end = head.size();
    const std::string interpreter = head.substr(begin, end - begin);
    // Only an absolute interpreter path is followed, so "#!perl" yields mOther without a search.
    if (!IsPathRooted(interpreter)) return TMachine::mOther;
    // At most four hops are followed; a script reached at depth 4 yields mOther.
    return MachineOf(interpreter, pDepth + 1);
  }
  return TMachine::mOther;
}

// Values of the repair, in its order.
struct TClamp {
  const char* Name;
  // Points to the int32 member to check, so one loop can read and write every clamped field. Low
  // and High are inclusive.
  std::int32_t TQelvarOptions::*Field;
  std::int32_t Low;
  std::int32_t High;
};
// No int32 value exceeds INT32_MAX, so an entry with this High is only checked from below.
constexpr std::int32_t kNoLimit = INT32_MAX;
// The order here is the order of both the repairs and the notices. For example,
// SpamdRestartIntervalInMinutes 2 becomes 5, and MaxLogFileSize 0 becomes 10.
const TClamp kClamps[] = {
    {"AvoidRestartOnSpamDCPUUsage", &TQelvarOptions::AvoidRestartOnSpamDCPUUsage, 1, 99},
    {"AvoidRestartOnAllOverCPUUsage", &TQelvarOptions::AvoidRestartOnAllOverCPUUsage, 1, 99},
    {"SaUpdateIntervalInDays", &TQelvarOptions::SaUpdateIntervalInDays, 1, kNoLimit},
    {"SpamdRestartIntervalInMinutes", &TQelvarOptions::SpamdRestartIntervalInMinutes, 5, kNoLimit},
    {"NumberOfLogsKept", &TQelvarOptions::NumberOfLogsKept, 1, kNoLimit},
    {"MaxLogFileSize", &TQelvarOptions::MaxLogFileSize, 10, kNoLimit},
    // A few ticks at least: a shorter silence is no sign of a hang.
    {"HangDetectionWindowInSeconds", &TQelvarOptions::HangDetectionWindowInSeconds,
     TQelvarOptions::kLowestHangWindowSeconds, 3600},
    {"BayesRedisDatabase", &TQelvarOptions::BayesRedisDatabase, 0, kNoLimit},
};

// An address the web listener can listen on: an IP address (no name: nothing is resolved) and a
// port; empty turns the listener off.
bool IsListenAddress(const std::string& pText) {
  // Empty is accepted because it switches the listener off.
  if (pText.empty()) return true;
  try {
    // The port defaults to kDefaultWebPort when the text names none. The host must parse as an IP
    // address, so a host name fails. Only invalid_argument is caught; other exceptions propagate.
    return platform::ParseIpAddress(ParseHostAndPort(pText, kDefaultWebPort).Host).has_value();
  } catch (const std::invalid_argument&) {
    return false;
  }
}

bool IsAddressList(const std::string& pText) {
  try {
    // Only whether the list parses matters; the parsed networks are discarded.
    ParseIpNetworks(pText);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

}  // namespace

// Decides the service-only branches below: the default ServicePath, whether repairs are applied,
// and whether the options are saved when they are let go.
bool RunningInsideServiceExecutable() { return platform::RunningAsExecutable(kServiceExecutableName); }

TQelvarOptions::TQelvarOptions(const TOptionsCreateParams& pParams) : TZelGlobalOptions(pParams) {}

const TPropertyTable& TQelvarOptions::PersistedProperties() const {
  using T = TQelvarOptions;
  // Built once per process as the base class's table extended by these entries. IsSpamdx64 has a
  // getter only. SaUpdateParameters and SpamAssassinPath are bound to getters and setters, so
  // reading them for a save goes through the repairs in those getters.
  static const TPropertyTable table = TPropertyTable::Extend(
      TZelGlobalOptions::BaseProperties(),
      {
          Persisted("IgnorePingCheckResult", &T::IgnorePingCheckResult, false),
          Persisted("UserProfilePath", &T::UserProfilePath),
          Persisted("IsSpamdx64", &T::GetIsSpamdx64),
          Persisted("LastSpamdStart", &T::LastSpamdStart, TDateTime()),
          Persisted("LastDaemonLogRotation", &T::LastDaemonLogRotation, TDateTime()),
          Persisted("DebugMode", &T::DebugMode, false),
          Persisted("UseSeparateLogFiles", &T::UseSeparateLogFiles, true),
          Persisted("AvoidRestartOnSpamDCPUUsage", &T::AvoidRestartOnSpamDCPUUsage, 1),
          Persisted("AvoidRestartOnAllOverCPUUsage", &T::AvoidRestartOnAllOverCPUUsage, 80),
          Persisted("SaUpdateIntervalInDays", &T::SaUpdateIntervalInDays, 3),
          Persisted("SaUpdateParameters", &T::GetSaUpdateParameters, &T::SetSaUpdateParameters),
          Persisted("SpamdRestartIntervalInMinutes", &T::SpamdRestartIntervalInMinutes, 60),
          Persisted("AutoUpdateRules", &T::AutoUpdateRules, true),
          Persisted("ProxyURL", &T::ProxyURL),
          Persisted("NumberOfLogsKept", &T::NumberOfLogsKept, 10),
          Persisted("SpamAssassinPath", &T::GetSpamAssassinPath, &T::SetSpamAssassinPath),
          Persisted("UseCustomCmdLine", &T::UseCustomCmdLine, false),
          Persisted("CustomCmdLine", &T::CustomCmdLine),
          Persisted("MaxLogFileSize", &T::MaxLogFileSize, 50),
          Persisted("HangDetectionWindowInSeconds", &T::HangDetectionWindowInSeconds, 60),
          Persisted("BayesRedisServer", &T::BayesRedisServer),
          Persisted("BayesRedisDatabase", &T::BayesRedisDatabase, 0),
          Persisted("BayesRedisPassword", &T::BayesRedisPassword),
          Persisted("WebListenAddress", &T::WebListenAddress, std::string(kDefaultWebListenAddress)),
          Persisted("WebAllowedIPs", &T::WebAllowedIPs, std::string(kDefaultWebAllowedIPs)),
      });
  return table;
}

void TQelvarOptions::SetDefaultValues() {
  // The base defaults come first, then the fields below are set, some of them from values known
  // only at run time.
  TZelGlobalOptions::SetDefaultValues();
  fSaUpdateParameters = GetDefaultSaUpdateParameters();
  // Outside the service executable the service path is empty, and SpamAssassinPath defaults to
  // that empty path as well.
  fServicePath = RunningInsideServiceExecutable() ? platform::ModuleFolder() : std::string();
  TCommonMessageManager::WriteDebug(std::string("Service location/SpamAssassinPath: ") + fServicePath);
  fSpamAssassinPath = fServicePath;
  // On first use this may create the application-data folder, as GetAppDataPath does.
  fAppDataPath = qelvar::GetAppDataPath();
  UserProfilePath.clear();
  ProxyURL.clear();
  CustomCmdLine.clear();
  BayesRedisServer.clear();
  BayesRedisDatabase = 0;
  BayesRedisPassword.clear();
  WebListenAddress = kDefaultWebListenAddress;
  WebAllowedIPs = kDefaultWebAllowedIPs;
  RunAsUser.clear();
  UserPassword.clear();
}

std::string TQelvarOptions::GetDefaultSaUpdateParameters() {
  // The update tool checks the signature of what it downloads: rules can load code into the
  // daemon, so an unsigned or tampered download must not be installed. An administrator who
  // adds channels signed with other keys names them with --gpgkey in SaUpdateParameters.
  return fmt::format("--verbose --channelfile={} --updatedir={}", "UpdateChannels.txt",
                     EnsureQuoted(TSpamAssassinPathConfig::GetSpamAssassinRulesDirPath(), '"'));
}

bool TQelvarOptions::HasUpdateDir(std::string_view pParameters) {
  // A group is non-empty whenever the pattern matches, so a match shows as a non-empty group 0.
  return !RegexGroup(R"re(--updatedir="(.*?\w+.*)")re", pParameters, 0).empty();
}

std::string TQelvarOptions::GetSaUpdateParameters() {
  // Any read that finds no folder repairs the value. The default replaces the whole text,
  // including any other switches, and a warning shows the old value.
  if (!HasUpdateDir(fSaUpdateParameters)) {
    const TSettingRepair repair{"SaUpdateParameters", fSaUpdateParameters, GetDefaultSaUpdateParameters(),
                                srrNoUpdateFolder, {}};
    fSaUpdateParameters = repair.NewValue;
    Notice(mlWarning, SettingRepairNotice(repair, GetXMLFileName()));
  }
  return fSaUpdateParameters;
}

std::string TQelvarOptions::GetSpamAssassinPath() {
  // A missing daemon in the service folder itself is left alone, because there is nothing further
  // to fall back to.
  if (!FileExists(SpamdPathIn(fSpamAssassinPath)) && fSpamAssassinPath != fServicePath) {
    const TSettingRepair repair{"SpamAssassinPath", fSpamAssassinPath, fServicePath, srrProgramMissing,
                                SpamdProgramName()};
    // Every reload of the file brings the folder back, and it is repaired again at the next use:
    // a folder that stays without the daemon is told once, not at every tick.
    const bool told = fSpamAssassinPath == fSpamAssassinPathToldMissing;
    // For example, "/opt/sa" without the daemon is told and replaced. When a reload brings
    // "/opt/sa" back, it now equals fSpamAssassinPathToldMissing and is replaced silently.
    fSpamAssassinPathToldMissing = fSpamAssassinPath;
    fSpamAssassinPath = fServicePath;
    if (!told) Notice(mlWarning, SettingRepairNotice(repair, GetXMLFileName()));
  } else if (fSpamAssassinPath == fSpamAssassinPathToldMissing) {
    fSpamAssassinPathToldMissing.clear();  // the daemon is there now: a later loss is told again
  }
  return fSpamAssassinPath;
}

bool TQelvarOptions::GetIsSpamdx64() {
  // Goes through GetSpamAssassinPath, so a missing daemon folder is repaired, and perhaps told,
  // before the check. A missing program gives false without the error that IsX64Executable would
  // write.
  const std::string spamd = SpamdPathIn(GetSpamAssassinPath());
  return FileExists(spamd) && IsX64Executable(spamd);
}

std::vector<TSettingRepair> TQelvarOptions::PlannedRepairs() const {
  std::vector<TSettingRepair> repairs;
  for (const TClamp& clamp : kClamps) {
    // Values equal to Low or High are kept. Only values outside the closed range produce a repair
    // to the nearer limit.
    const std::int32_t value = this->*clamp.Field;
    if (value < clamp.Low)
      repairs.push_back({clamp.Name, std::to_string(value), std::to_string(clamp.Low), srrBelowLowest,
                         std::to_string(clamp.Low)});
    else if (value > clamp.High)
      repairs.push_back({clamp.Name, std::to_string(value), std::to_string(clamp.High), srrAboveHighest,
                         std::to_string(clamp.High)});
  }
  // Program folders are repaired to the running executable's folder. A stored folder that already
  // equals it is never listed, even without the program.
  const std::string folder = platform::ModuleFolder();
  const std::string serviceExecutable = std::string(kServiceExecutableName) + std::string(kExecutableSuffix);
  // An empty ServicePath is checked as "./".
  if (fServicePath != folder && !FileExists(TPath::Combine(fServicePath.empty() ? "./" : fServicePath, serviceExecutable)))
    repairs.push_back({"ServicePath", fServicePath, folder, srrProgramMissing, serviceExecutable});
  if (fSpamAssassinPath != folder && !FileExists(SpamdPathIn(fSpamAssassinPath)))
    repairs.push_back({"SpamAssassinPath", fSpamAssassinPath, folder, srrProgramMissing,
                       std::string(kSpamdExecutableName) + std::string(kExecutableSuffix)});
  // AppDataPath is repaired only when the stored folder differs from the computed one and no
  // longer exists.
  const std::string appData = qelvar::GetAppDataPath();
  if (fAppDataPath != appData && !DirectoryExists(fAppDataPath))
    repairs.push_back({"AppDataPath", fAppDataPath, appData, srrFolderMissing, {}});
  if (!IsListenAddress(WebListenAddress))
    repairs.push_back({"WebListenAddress", WebListenAddress, kDefaultWebListenAddress, srrNotAnAddress, {}});
  if (!IsAddressList(WebAllowedIPs))
    repairs.push_back({"WebAllowedIPs", WebAllowedIPs, kDefaultWebAllowedIPs, srrNotAnAddressList, {}});
  return repairs;
}

std::vector<TSettingRepair> TQelvarOptions::ValidateAndRepair() {
  // Other programs that read the settings change nothing and get an empty list.
  if (!RunningInsideServiceExecutable()) return {};
  std::vector<TSettingRepair> repairs = PlannedRepairs();
  for (const TSettingRepair& repair : repairs) {
    bool done = false;
    for (const TClamp& clamp : kClamps) {
      if (repair.Name == clamp.Name) {
        // NewValue came from std::to_string of a limit, so stoi gets that limit back.
        this->*clamp.Field = std::stoi(repair.NewValue);
        done = true;
      }
    }
    if (done) continue;
    if (repair.Name == "ServicePath") fServicePath = repair.NewValue;
    else if (repair.Name == "SpamAssassinPath") {
      fSpamAssassinPathToldMissing = fSpamAssassinPath;  // told below; not again at each use
      fSpamAssassinPath = repair.NewValue;
    }
    else if (repair.Name == "AppDataPath") fAppDataPath = repair.NewValue;
    else if (repair.Name == "WebListenAddress") WebListenAddress = repair.NewValue;
    else if (repair.Name == "WebAllowedIPs") WebAllowedIPs = repair.NewValue;
  }
  // Told after every change is made: a notice must not read a value half repaired.
  for (const TSettingRepair& repair : repairs) Notice(mlWarning, SettingRepairNotice(repair, GetXMLFileName()));
  // The returned list is exactly what was told; CreateServiceOptions does not use it.
  return repairs;
}

std::string SettingRepairNotice(const TSettingRepair& pRepair, const std::string& pFile) {
  // Both values pass through ShownSettingValue, with the setting's name, before they go into the
  // text.
  const std::string found = ShownSettingValue(pRepair.Name, pRepair.OldValue);
  const std::string used = ShownSettingValue(pRepair.Name, pRepair.NewValue);
  switch (pRepair.Reason) {
    case srrBelowLowest:
      return FormatMessage(Tr("The setting \"%s\" in \"%s\" is %s, below its lowest value %s; %s is used instead."),
                           TParams{pRepair.Name, pFile, found, pRepair.Limit, used});
    case srrAboveHighest:
      return FormatMessage(Tr("The setting \"%s\" in \"%s\" is %s, above its highest value %s; %s is used instead."),
                           TParams{pRepair.Name, pFile, found, pRepair.Limit, used});
    // Here Limit carries the missing program's name rather than a number.
    case srrProgramMissing:
      return FormatMessage(
          Tr("The setting \"%s\" in \"%s\" is \"%s\", a folder without \"%s\"; \"%s\" is used instead."),
          TParams{pRepair.Name, pFile, found, pRepair.Limit, used});
    // This reason and the two address reasons have no Limit, so their texts take one parameter
    // fewer.
    case srrFolderMissing:
      return FormatMessage(
          Tr("The setting \"%s\" in \"%s\" is \"%s\", a folder that does not exist; \"%s\" is used instead."),
          TParams{pRepair.Name, pFile, found, used});
    case srrNotAnAddress:
      return FormatMessage(
          Tr("The setting \"%s\" in \"%s\" is \"%s\", which is not an IP address with a port; \"%s\" is used instead."),
          TParams{pRepair.Name, pFile, found, used});
    case srrNotAnAddressList:
      return FormatMessage(Tr("The setting \"%s\" in \"%s\" is \"%s\", which is not a list of IP addresses and networks; "
                              "\"%s\" is used instead."),
                           TParams{pRepair.Name, pFile, found, used});
    // srrNoUpdateFolder falls out of the switch to the message after it.
    case srrNoUpdateFolder:
      break;
  }
  return FormatMessage(Tr("The setting \"%s\" in \"%s\" is \"%s\", which names no quoted --updatedir= folder; "
                          "\"%s\" is used instead."),
                       TParams{pRepair.Name, pFile, found, used});
}

TOptionsPtr<TQelvarOptions> CreateServiceOptions() {
  TOptionsCreateParams params;
  // Only the service writes its settings; another program that looks at them saves nothing
  // when it lets them go.
  params.SaveOptionsBeforeDestroy = RunningInsideServiceExecutable() ? sbdIntelligent : sbdNever;
  params.DoSaveAsXML = true;
  params.FileName = TPath::Combine(qelvar::GetAppDataPath(), std::string(kServiceConfigFileName));
  // No numbered backups of the service's settings file are kept.
  params.NumberOfBackupFiles = 0;
  params.ReadOptionsAfterCreation = true;
  auto options = TZelGlobalOptions::Create<TQelvarOptions>(params);
  // Runs after the file has been read, so the repairs act on the values from the file. Outside the
  // service it changes nothing.
  options->ValidateAndRepair();
  return options;
}

bool IsX64Executable(const std::string& pPath) {
  // mOther covers unreadable files, other architectures and unknown formats, and all of them are
  // reported and taken as not x64.
  switch (MachineOf(pPath, 0)) {
    case TMachine::mX64: return true;
    case TMachine::mX86: return false;
    case TMachine::mOther: break;
  }
  TCommonMessageManager::WriteError("Unable to determine if \"%s\" is a x64 file.", TParams{pPath});
  return false;
}

}  // namespace qelvar
