#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "options/GlobalOptions.h"
#include "platform/System.h"

namespace qelvar {

// File names of the outside programs and of the service executable. Executables carry no
// suffix on Linux.
inline constexpr std::string_view kExecutableSuffix = platform::cExecutableSuffix;
inline constexpr std::string_view kSpamdExecutableName = "spamd";
inline constexpr std::string_view kSaUpdateExecutableName = "sa-update";
// A program's file name as it is called on this system ("spamd" on Linux, "spamd.exe" on
// Windows): what every message names, so that the administrator reads the name to look for.
inline std::string ProgramFileName(std::string_view pName) { return std::string(pName) + std::string(kExecutableSuffix); }
inline std::string SpamdProgramName() { return ProgramFileName(kSpamdExecutableName); }
inline std::string SaUpdateProgramName() { return ProgramFileName(kSaUpdateExecutableName); }
// The file the administrator is told to run when the daemon finds no rules: the batch file the
// SpamAssassin folder holds on Windows, the update tool itself elsewhere.
inline constexpr std::string_view kManualUpdateFileName = platform::cWindows ? "sa-update.bat" : "sa-update";
inline constexpr std::string_view kServiceExecutableName = platform::cWindows ? "Qelvar" : "qelvar";
// Whether this process is the service's own executable (kServiceExecutableName, in any case):
// only then does the program write its settings, repair them and know its service folder.
bool RunningInsideServiceExecutable();
inline constexpr std::string_view kServiceConfigFileName = "Service.config";

// Why a setting is changed by a repair.
enum TSettingRepairReason {
  srrBelowLowest,      // a number below its lowest value (Limit)
  srrAboveHighest,     // a number above its highest value (Limit)
  srrProgramMissing,   // a folder that does not hold the program Limit
  srrFolderMissing,    // a folder that does not exist
  srrNoUpdateFolder,   // update parameters that name no quoted --updatedir= folder
  srrNotAnAddress,     // not an IP address with a port
  srrNotAnAddressList, // not a list of IP addresses and networks
};

// One change that the start-up repair makes (or would make) to a setting.
struct TSettingRepair {
  std::string Name;      // the setting, e.g. "SpamdRestartIntervalInMinutes"
  std::string OldValue;  // as written in the file
  std::string NewValue;
  TSettingRepairReason Reason = srrBelowLowest;
  std::string Limit;     // the value or program the reason names
};

// The notice of a repair of a setting of pFile: the setting, the file, the value found, the
// limit it broke and the value used instead (a password's values are not shown).
std::string SettingRepairNotice(const TSettingRepair& pRepair, const std::string& pFile);

// The service's own settings, kept in "Service.config" in the application-data folder.
//
// Plain settings are public members; SaUpdateParameters and SpamAssassinPath are read through
// accessors that repair them. RunAsUser and UserPassword live in memory only and never reach a
// file. Used by one thread at a time (the service serialises its tick, rules update and stop).
class TQelvarOptions : public TZelGlobalOptions {
 public:
  explicit TQelvarOptions(const TOptionsCreateParams& pParams);

  std::string_view ClassName() const override { return "TQelvarOptions"; }
  const TPropertyTable& PersistedProperties() const override;
  void SetDefaultValues() override;
  // The file may hold the Redis password: the service's alone.
  std::optional<std::uint32_t> PrivateFileMode() const override { return 0600; }

  // Clamps out-of-range values and fixes folders; only when running inside the service
  // executable. Each change is told as a warning (SettingRepairNotice). Returns what was changed.
  std::vector<TSettingRepair> ValidateAndRepair();
  // What ValidateAndRepair would change, without changing anything (whatever the program).
  std::vector<TSettingRepair> PlannedRepairs() const;

  // Replaced by the folder of the service when it holds no spamd (a change that is told).
  std::string GetSpamAssassinPath();
  void SetSpamAssassinPath(const std::string& pValue) { fSpamAssassinPath = pValue; }
  // Replaced wholesale by the default when it names no quoted --updatedir= folder (told).
  std::string GetSaUpdateParameters();
  void SetSaUpdateParameters(const std::string& pValue) { fSaUpdateParameters = pValue; }
  // The stored texts, without the accessors' repair.
  const std::string& StoredSpamAssassinPath() const { return fSpamAssassinPath; }
  const std::string& StoredSaUpdateParameters() const { return fSaUpdateParameters; }
  // Whether <SpamAssassinPath>/spamd is a 64-bit x86 program; inspected at every call.
  bool GetIsSpamdx64();

  const std::string& GetServicePath() const { return fServicePath; }
  const std::string& GetAppDataPath() const { return fAppDataPath; }

  static std::string GetDefaultSaUpdateParameters();
  // Whether the stored parameters name a quoted, non-blank --updatedir= folder.
  static bool HasUpdateDir(std::string_view pParameters);

  bool IgnorePingCheckResult = false;
  std::string UserProfilePath;
  TDateTime LastSpamdStart;
  // When the daemon's log was last rotated (0: never): a day's failed starts rotate it once.
  TDateTime LastDaemonLogRotation;
  bool DebugMode = false;
  bool UseSeparateLogFiles = true;
  std::int32_t AvoidRestartOnSpamDCPUUsage = 1;
  std::int32_t AvoidRestartOnAllOverCPUUsage = 80;
  std::int32_t SaUpdateIntervalInDays = 3;
  std::int32_t SpamdRestartIntervalInMinutes = 60;
  bool AutoUpdateRules = true;
  std::string ProxyURL;
  std::int32_t NumberOfLogsKept = 10;
  bool UseCustomCmdLine = false;
  std::string CustomCmdLine;
  std::int32_t MaxLogFileSize = 50;
  // How long a daemon may leave the liveness PING unanswered, while hardly using the processor,
  // before it counts as hung and is replaced. Longer than SpamAssassin's own network time limits,
  // so that a daemon waiting for slow DNS answers is left alone.
  std::int32_t HangDetectionWindowInSeconds = 60;
  static constexpr std::int32_t kLowestHangWindowSeconds = 15;
  // The shared Bayes store of several machines: the Redis server ("host:port", "[IPv6]:port"
  // or a local socket's path; empty: each machine keeps its Bayes files of its own), its
  // database number and its password (a secret: never shown, see IsSecretSetting).
  std::string BayesRedisServer;
  std::int32_t BayesRedisDatabase = 0;
  std::string BayesRedisPassword;
  // The web listener (status page and metrics): the address and port it listens on (an IP
  // address with ":port", "[IPv6]:port"; empty: no listener) and the peers it answers (addresses
  // and networks, comma-separated, as the daemon's AllowedIPs).
  std::string WebListenAddress;
  std::string WebAllowedIPs;

  // In memory only: the account and password of an installation; never written anywhere.
  std::string RunAsUser;
  std::string UserPassword;

 private:
  std::string fSaUpdateParameters;
  std::string fSpamAssassinPath;
  // The SpamAssassinPath whose missing daemon was told last; empty when none is missing.
  std::string fSpamAssassinPathToldMissing;
  std::string fServicePath;
  std::string fAppDataPath;
};

// The service's settings object: "Service.config" in the application-data folder, read at
// once, repaired once (inside the service executable only). The caller owns it; freeing it
// saves under sbdIntelligent.
TOptionsPtr<TQelvarOptions> CreateServiceOptions();

// Whether the executable at pPath is a 64-bit x86 program: ELF x86-64 or PE x64 give true,
// ELF i386 or PE x86 false; a script starting with "#!" is judged by its interpreter. Anything
// else writes the error "Unable to determine if "<path>" is a x64 file." and gives false.
bool IsX64Executable(const std::string& pPath);

}  // namespace qelvar
