/*
 * Reads and writes SpamAssassin's path.config and answers, for the whole process, where the rules
 * and local configuration folders are. Reading decodes the bytes, taking UTF-8 or UTF-16 as a
 * byte-order mark selects, then splits the text into lines and matches each against one compiled
 * PCRE2 pattern. Writing uses lines that the constructor prepares. One shared instance, guarded by
 * gSharedLock, is filled on first need from the path.config beside the executable, with folders
 * under the application-data path as the fallback. That path is worked out once under its own lock
 * and cached until ResetAppDataPath.
 */
#include "options/PathConfig.h"

#include <filesystem>
#include <mutex>
#include <optional>

// Selects PCRE2's 8-bit code-unit API. It must be defined before pcre2.h is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include "messages/MessageManager.h"
#include "options/OptionsReaderWriter.h"
#include "platform/AtomicFile.h"
#include "platform/Environment.h"
#include "support/PathUtils.h"
#include "support/TextEncoding.h"

namespace qelvar {
namespace {

// Matched case-sensitively: a lower-case drive letter does not fit. The value may not hold
// ":" (beyond the drive), "*", "?", "\"", "<", ">" or "|".
constexpr const char* kLinePattern = R"(^(\w+)=(([A-Z]:(\\|\/))?([^:*?"<>|]+))$)";

// Owns the compiled line pattern. Copying is deleted because the destructor frees fCode, and a
// copy would free it a second time.
class TLinePattern {
 public:
  TLinePattern() {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // Compiled in UTF mode, so \w and the character class work on code points. A failed compile
    // leaves fCode null, and Value then matches nothing.
    fCode = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kLinePattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF, &error,
                          &offset, nullptr);
  }
  ~TLinePattern() { pcre2_code_free(fCode); }
  TLinePattern(const TLinePattern&) = delete;
  TLinePattern& operator=(const TLinePattern&) = delete;

  // The value (group 2) of a matching line.
  std::optional<std::string> Value(const std::string& pLine) const {
    if (fCode == nullptr) return std::nullopt;
    // The match data is sized from the pattern's groups and is freed on every path below.
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(fCode, nullptr);
    // A line that is not valid UTF-8 simply does not match.
    const int result = pcre2_match(fCode, reinterpret_cast<PCRE2_SPTR>(pLine.data()), pLine.size(), 0, 0, match, nullptr);
    std::optional<std::string> value;
    // pcre2_match returns a negative code for no match or an error, and otherwise one more than
    // the highest group set. The pattern requires group 2, so any match gives more than 2.
    // ovector[4] and ovector[5] are the start and end of group 2: for "LOCAL_STATE_DIR=/var/sa"
    // the value is "/var/sa".
    if (result > 2) {
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
      value = pLine.substr(ovector[4], ovector[5] - ovector[4]);
    }
    pcre2_match_data_free(match);
    return value;
  }

 private:
  pcre2_code* fCode = nullptr;
};

std::string Utf16ToUtf8(std::string_view pBytes, bool pBigEndian) {
  std::string result;
  // Two bytes make one code unit, and an odd last byte is dropped.
  for (std::size_t i = 0; i + 1 < pBytes.size(); i += 2) {
    const auto b0 = static_cast<unsigned char>(pBytes[i]);
    const auto b1 = static_cast<unsigned char>(pBytes[i + 1]);
    char32_t unit = pBigEndian ? (b0 << 8 | b1) : (b1 << 8 | b0);
    // A high surrogate followed by a low one forms one code point, and i skips the low unit. For
    // example, 0xD83D then 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < pBytes.size()) {
      const auto c0 = static_cast<unsigned char>(pBytes[i + 2]);
      const auto c1 = static_cast<unsigned char>(pBytes[i + 3]);
      const char32_t low = pBigEndian ? (c0 << 8 | c1) : (c1 << 8 | c0);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    // A surrogate left unpaired (a high one at the end or without a following low one, or a stray
    // low one) becomes U+FFFD.
    if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
    AppendUtf8(result, unit);
  }
  return result;
}

std::string DecodeText(const std::string& pBytes) {
  // A UTF-8 byte-order mark is removed. A UTF-16 mark of either order selects the byte order and
  // is removed too. Text without a mark is passed through unchanged.
  if (pBytes.starts_with("\xEF\xBB\xBF")) return pBytes.substr(3);
  if (pBytes.starts_with("\xFF\xFE")) return Utf16ToUtf8(std::string_view(pBytes).substr(2), false);
  if (pBytes.starts_with("\xFE\xFF")) return Utf16ToUtf8(std::string_view(pBytes).substr(2), true);
  return pBytes;
}

// The shared instance behind the static getters. Every access to it in this file holds
// gSharedLock.
std::mutex gSharedLock;
TSpamAssassinPathConfig gShared;

// The cached folder and the creation switch are read and written only under gAppDataLock.
std::mutex gAppDataLock;
std::optional<std::string> gAppDataPath;
bool gCreateAppDataFolders = true;

}  // namespace

TSpamAssassinPathConfig::TSpamAssassinPathConfig(std::string pFilePath, std::string pDefRulesDir,
                                                 std::string pLocalRulesDir, std::string pLocalStateDir)
    : fFilePath(std::move(pFilePath)),
      fDefRulesDir(std::move(pDefRulesDir)),
      fLocalRulesDir(std::move(pLocalRulesDir)),
      fLocalStateDir(std::move(pLocalStateDir)) {
  std::error_code error;
  // An error from exists leaves the file where it is without throwing; only a failed remove throws
  // EInOutError.
  if (std::filesystem::exists(ToPath(fFilePath), error)) {
    std::filesystem::remove(ToPath(fFilePath), error);
    if (error) throw EInOutError(error.message(), error.value());
  }
  // fContent is what Save writes. It is built here from the arguments, so later Set calls and Load
  // do not change the saved lines.
  fContent = {fmt::format("{}={}", "DEF_RULES_DIR", fDefRulesDir),
              fmt::format("{}={}", "LOCAL_RULES_DIR", fLocalRulesDir),
              fmt::format("{}={}", "LOCAL_STATE_DIR", fLocalStateDir)};
}

void TSpamAssassinPathConfig::Load(const std::string& pFilePath) {
  std::string path = pFilePath;
  // A relative path is joined to the executable's folder, and an empty folder is replaced by "/".
  if (!IsPathRooted(path)) path = TPath::Combine(platform::ModuleFolder().empty() ? "/" : platform::ModuleFolder(), path);
  // ReadRegularFile caps the read at kMaxSettingsFileBytes, and its exception reaches the caller
  // untouched.
  const std::string text = DecodeText(platform::ReadRegularFile(path, kMaxSettingsFileBytes));

  // Compiled once, on the first Load; the language makes this initialization thread-safe.
  static const TLinePattern pattern;
  std::size_t start = 0;
  while (start < text.size()) {
    // Lines are split on LF and a trailing CR is dropped, so CR LF and LF files read alike. The
    // last line needs no line end, and start then moves past the text, which ends the loop.
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = end + 1;

    // A matching line sets the first name found in it, looked for in the order DEF_RULES_DIR,
    // LOCAL_RULES_DIR, LOCAL_STATE_DIR and compared case-sensitively. A later line for the same
    // name overwrites an earlier one.
    const std::optional<std::string> value = pattern.Value(line);
    if (!value) continue;
    // The name may stand anywhere in the line, as it always has for this file.
    if (line.find("DEF_RULES_DIR") != std::string::npos) fDefRulesDir = *value;
    else if (line.find("LOCAL_RULES_DIR") != std::string::npos) fLocalRulesDir = *value;
    else if (line.find("LOCAL_STATE_DIR") != std::string::npos) fLocalStateDir = *value;
  }
}

void TSpamAssassinPathConfig::Save() const {
  std::string bytes;
  // Every line, the last included, ends in CR LF.
  for (const std::string& line : fContent) bytes += line + "\r\n";
  platform::WriteFileAtomically(fFilePath, bytes);
}

bool TSpamAssassinPathConfig::LoadPathConfigOnDemand() {
  // The path is always the file beside the executable. A load error becomes a debug message and
  // false, and the getters then fall back.
  const std::string path = TPath::Combine(platform::ModuleFolder().empty() ? "/" : platform::ModuleFolder(), "path.config");
  try {
    // Called from the getters with gSharedLock held, so gShared is filled under the lock.
    gShared.Load(path);
    return true;
  } catch (const std::exception& error) {
    TCommonMessageManager::WriteDebug("Failed to load SpamAssassinPathConfig from %s. (using default directory) ERROR: %s.",
                                      TParams{path, error.what()});
    return false;
  }
}

std::string TSpamAssassinPathConfig::GetSpamAssassinRulesDirPath() {
  {
    std::lock_guard lock(gSharedLock);
    // While the folder stays empty, each call tries to load the file again.
    if (!gShared.fDefRulesDir.empty()) return gShared.fDefRulesDir;
    if (LoadPathConfigOnDemand()) return gShared.fDefRulesDir;
  }
  // The fallback is worked out after gSharedLock is released, so gSharedLock and gAppDataLock are
  // never held together here.
  return TPath::Combine(GetAppDataPath(), "sa-rules");
}

std::string TSpamAssassinPathConfig::GetSpamAssassinConfigDirPath() {
  {
    std::lock_guard lock(gSharedLock);
    if (!gShared.fLocalRulesDir.empty()) return gShared.fLocalRulesDir;
    if (LoadPathConfigOnDemand()) return gShared.fLocalRulesDir;
  }
  return TPath::Combine(GetAppDataPath(), "sa-config");
}

void TSpamAssassinPathConfig::ResetShared() {
  std::lock_guard lock(gSharedLock);
  // Replacing it with a default object empties all three folders, so the next getter call loads
  // path.config again.
  gShared = TSpamAssassinPathConfig();
}

std::string GetAppDataPath() {
  std::lock_guard lock(gAppDataLock);
  // Only the first call, or the first after ResetAppDataPath, builds the path and creates folders.
  if (gAppDataPath) return *gAppDataPath;
  const std::string path = IncludeTrailingPathDelimiter(
      TPath::Combine(std::vector<std::string>{platform::CommonAppDataFolder(), "ZEL Software", "Qelvar"}));
  if (gCreateAppDataFolders) {
    std::error_code error;
    std::filesystem::create_directories(ToPath(path), error);
    // A folder that cannot be created only draws a warning; the path is cached and returned
    // anyway.
    if (error)
      TCommonMessageManager::WriteWarning("Could not create the folder \"%s\": %s", TParams{path, error.message()});
  }
  gAppDataPath = path;
  return path;
}

void SetCreateMissingAppDataFolders(bool pCreate) {
  std::lock_guard lock(gAppDataLock);
  // Affects only a path not yet cached. Once GetAppDataPath has run, ResetAppDataPath is needed as
  // well.
  gCreateAppDataFolders = pCreate;
}

void ResetAppDataPath() {
  std::lock_guard lock(gAppDataLock);
  gAppDataPath.reset();
}

}  // namespace qelvar
