#include "support/Translation.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/AtomicFile.h"
#include "platform/Environment.h"
#include "platform/System.h"
#include "platform/ThisProcess.h"
#include "support/PathUtils.h"
#include "support/StringUtils.h"

#ifndef QELVAR_FILE_VERSION
#error "QELVAR_FILE_VERSION comes from the project version in CMakeLists.txt"
#endif

namespace qelvar {
namespace {

constexpr std::uint32_t cMagic = 0x950412DEu;
constexpr std::string_view cVersionHeader = "X-Qelvar-Version:";

// Reads the 32-bit numbers of a catalogue in the byte order its magic number shows.
class TReader {
 public:
  explicit TReader(std::string_view pBytes) : fBytes(pBytes) {}
  bool Begin() {
    std::uint32_t magic = 0;
    if (!Word(0, magic)) return false;
    if (magic == cMagic) return true;
    fSwapped = true;
    return Word(0, magic) && magic == cMagic;
  }
  bool Word(std::size_t pOffset, std::uint32_t& pValue) const {
    if (pOffset > fBytes.size() || fBytes.size() - pOffset < 4) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(fBytes.data() + pOffset);
    pValue = fSwapped ? (std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3])
                      : (std::uint32_t(b[3]) << 24 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[1]) << 8 | b[0]);
    return true;
  }
  // The string the table entry at pEntry describes (length, then offset).
  std::optional<std::string_view> String(std::size_t pEntry) const {
    std::uint32_t length = 0, offset = 0;
    if (!Word(pEntry, length) || !Word(pEntry + 4, offset)) return std::nullopt;
    if (offset > fBytes.size() || fBytes.size() - offset < length) return std::nullopt;
    return fBytes.substr(offset, length);
  }

 private:
  std::string_view fBytes;
  bool fSwapped = false;
};

std::string VersionFromHeader(std::string_view pHeader) {
  for (const std::string& line : SplitLines(pHeader))
    if (line.starts_with(cVersionHeader)) return Trim(std::string_view(line).substr(cVersionHeader.size()));
  return {};
}

// A Windows service has no locale variables: there the installer decides, putting the German
// catalogue beside the executable only for a German system or when the administrator chose
// German, so the catalogue's presence is the choice.
bool SystemLanguageIsGerman() {
  if (platform::cWindows) return true;
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::string value = platform::GetEnvironmentVariable(variable).value_or("");
    if (value.empty()) continue;
    return value == "de" || (value.size() > 2 && value.starts_with("de") && std::string_view("_.@").find(value[2]) != std::string_view::npos);
  }
  return false;
}

// Set once by Initialize (before other threads run), read by every thread afterwards.
std::atomic<bool> gInitialized{false};
std::unique_ptr<const TMessageCatalogue> gCatalogue;
std::string gInterfaceLanguage;

}  // namespace

std::optional<TMessageCatalogue> TMessageCatalogue::Load(const std::string& pPath) {
  std::string bytes;
  try {
    bytes = platform::ReadWholeFile(pPath);
  } catch (const platform::EFileOperationError&) {
    return std::nullopt;
  }
  TReader reader(bytes);
  std::uint32_t count = 0, originals = 0, translations = 0;
  if (!reader.Begin() || !reader.Word(8, count) || !reader.Word(12, originals) || !reader.Word(16, translations))
    return std::nullopt;
  TMessageCatalogue catalogue;
  for (std::uint32_t index = 0; index < count; ++index) {
    const auto english = reader.String(std::size_t(originals) + 8u * index);
    const auto translated = reader.String(std::size_t(translations) + 8u * index);
    if (!english || !translated) return std::nullopt;
    // Plural forms follow the first form after a NUL; the program uses none.
    const std::string_view key = english->substr(0, english->find('\0'));
    const std::string_view text = translated->substr(0, translated->find('\0'));
    if (key.empty())
      catalogue.fVersion = VersionFromHeader(text);
    else if (!text.empty())
      catalogue.fEntries.emplace(key, text);
  }
  return catalogue;
}

const std::string* TMessageCatalogue::Find(std::string_view pEnglish) const {
  const auto entry = fEntries.find(std::string(pEnglish));
  return entry == fEntries.end() ? nullptr : &entry->second;
}

std::string TTranslation::CataloguePath() {
  const std::string path = platform::ModuleFileName();
  if (path.empty()) return {};
  // "qelvar" gives "qelvar.de"; an executable with a suffix ("Qelvar.exe") loses it first.
  return FromPath(ToPath(path).replace_extension(".de"));
}

void TTranslation::Initialize() {
  if (gInitialized.load()) return;
  gCatalogue.reset();
  if (SystemLanguageIsGerman()) {
    auto catalogue = TMessageCatalogue::Load(CataloguePath());
    // A catalogue left over from another version may lack texts or carry old ones: English then.
    if (catalogue && catalogue->Version() == QELVAR_FILE_VERSION)
      gCatalogue = std::make_unique<const TMessageCatalogue>(std::move(*catalogue));
  }
  // The system's own texts (its error messages in the log lines) in the program's language.
  gInterfaceLanguage = gCatalogue ? "de-DE" : "en-US";
  platform::SetPreferredUILanguage(gInterfaceLanguage);
  gInitialized.store(true);
}

std::string TTranslation::InterfaceLanguage() { return gInitialized.load() ? gInterfaceLanguage : std::string(); }

bool TTranslation::IsTranslationAvailable() { return gInitialized.load() && gCatalogue != nullptr; }

std::string TTranslation::Text(std::string_view pEnglish) {
  if (!gInitialized.load() || !gCatalogue) return std::string(pEnglish);
  const std::string* translated = gCatalogue->Find(pEnglish);
  return translated != nullptr ? *translated : std::string(pEnglish);
}

void TTranslation::Reset() {
  gInitialized.store(false);
  gCatalogue.reset();
}

}  // namespace qelvar
