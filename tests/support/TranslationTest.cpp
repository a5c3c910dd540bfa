#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "common/Matches.h"
#include "common/TempDir.h"
#include "platform/Environment.h"
#include "platform/System.h"
#include "support/PathUtils.h"
#include "support/StringUtils.h"
#include "support/Translation.h"

namespace qelvar {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A catalogue in the binary gettext form, made by hand: the header entry carries the version.
std::string MakeCatalogue(const std::string& pVersion, std::map<std::string, std::string> pEntries) {
  pEntries[""] = "Content-Type: text/plain; charset=UTF-8\nX-Qelvar-Version: " + pVersion + "\n";
  const auto count = static_cast<std::uint32_t>(pEntries.size());
  std::string tables, strings;
  std::string originals, translations;
  auto word = [](std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
  };
  const std::uint32_t stringsStart = 28 + 16 * count;
  for (const auto& [english, german] : pEntries) {
    word(originals, static_cast<std::uint32_t>(english.size()));
    word(originals, stringsStart + static_cast<std::uint32_t>(strings.size()));
    strings += english + '\0';
  }
  for (const auto& [english, german] : pEntries) {
    word(translations, static_cast<std::uint32_t>(german.size()));
    word(translations, stringsStart + static_cast<std::uint32_t>(strings.size()));
    strings += german + '\0';
  }
  std::string bytes;
  for (std::uint32_t value : {0x950412DEu, 0u, count, 28u, 28u + 8 * count, 0u, 0u}) word(bytes, value);
  return bytes + originals + translations + strings;
}

// The locale variables of the test's choice, the executable in a folder of the test's own,
// and a fresh selection; everything is put back afterwards.
class TranslationTest : public ::testing::Test {
 protected:
  TranslationTest() {
    for (const char* name : cVariables) {
      fSaved.emplace_back(name, platform::GetEnvironmentVariable(name));
    }
    platform::SetModuleOverride(platform::TModuleOverride{true, fDir.File("qelvar")});
  }
  ~TranslationTest() override {
    for (const auto& [name, value] : fSaved) platform::SetEnvironmentVariable(name, value);
    platform::SetModuleOverride(std::nullopt);
    TTranslation::Reset();
  }
  void Select(const std::string& pLcAll, const std::string& pLcMessages, const std::string& pLang) {
    const std::pair<const char*, const std::string*> values[] = {{"LC_ALL", &pLcAll}, {"LC_MESSAGES", &pLcMessages},
                                                                 {"LANG", &pLang}};
    for (const auto& [name, value] : values)
      platform::SetEnvironmentVariable(name, value->empty() ? std::nullopt : std::optional<std::string_view>(*value));
    TTranslation::Reset();
    TTranslation::Initialize();
  }

  static constexpr const char* cVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  TempDir fDir;
  std::vector<std::pair<const char*, std::optional<std::string>>> fSaved;
};

TEST_F(TranslationTest, AGermanSystemGetsTheBuiltCatalogue) {
  std::filesystem::copy_file(QELVAR_BUILT_CATALOGUE, fDir.File("qelvar.de"));
  EXPECT_EQ(TTranslation::CataloguePath(), fDir.File("qelvar.de"));
  Select("", "", "de_DE.UTF-8");
  EXPECT_TRUE(TTranslation::IsTranslationAvailable());
  EXPECT_EQ(Tr("Service installed successfully"), "Dienst erfolgreich installiert");
  EXPECT_EQ(Tr("A text without translation"), "A text without translation");
}

TEST_F(TranslationTest, OnlyAGermanLanguageSelectsTheCatalogue) {
  WriteFile(fDir.File("qelvar.de"), MakeCatalogue(QELVAR_TEST_FILE_VERSION, {{"Hello", "Hallo"}}));
  const std::vector<std::tuple<std::string, std::string, std::string, bool>> cases = {
      {"", "", "de_DE.UTF-8", true},   {"", "", "de_AT", true},          {"", "", "de", true},
      {"", "de_CH.UTF-8", "C", true},  {"de_DE", "en_GB", "en_US", true}, {"C", "", "de_DE.UTF-8", false},
      {"", "en_US.UTF-8", "de_DE", false}, {"", "", "deu", false},      {"", "", "", false}};
  for (const auto& [lcAll, lcMessages, lang, german] : cases) {
    Select(lcAll, lcMessages, lang);
    // A Windows service has no locale variables: there the catalogue's presence decides.
    EXPECT_EQ(Tr("Hello"), german || platform::cWindows ? "Hallo" : "Hello") << lcAll << "|" << lcMessages << "|" << lang;
  }
}

// The executable in a folder whose name has accents, as an installation into such a folder
// lays it out; on Windows no locale variable is set, as for a service.
TEST_F(TranslationTest, TheCatalogueIsFoundInAFolderWithAccentsAndSetsTheInterfaceLanguage) {
  const std::filesystem::path folder = fDir.Path() / ToPath("B\u00fcro \u00c4\u00f6");
  std::filesystem::create_directories(folder);
  platform::SetModuleOverride(platform::TModuleOverride{true, FromPath(folder / "Qelvar.exe")});
  EXPECT_EQ(TTranslation::CataloguePath(), FromPath(folder / "Qelvar.de"));
  const std::string lang = platform::cWindows ? "" : "de_DE.UTF-8";

  Select("", "", lang);
  EXPECT_EQ(Tr("Hello"), "Hello");
  EXPECT_EQ(TTranslation::InterfaceLanguage(), "en-US");

  WriteFile(folder / "Qelvar.de", MakeCatalogue(QELVAR_TEST_FILE_VERSION, {{"Hello", "Hallo"}}));
  Select("", "", lang);
  EXPECT_TRUE(TTranslation::IsTranslationAvailable());
  EXPECT_EQ(Tr("Hello"), "Hallo");
  // The language handed to the system. (Wine takes a process's preferred language without
  // keeping it, so what the system made of it cannot be read back there.)
  EXPECT_EQ(TTranslation::InterfaceLanguage(), "de-DE");
}

TEST_F(TranslationTest, AStaleMissingOrBrokenCatalogueMeansEnglish) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"another version", MakeCatalogue("0.9.0.0", {{"Hello", "Hallo"}})},
      {"a longer version", MakeCatalogue(std::string(QELVAR_TEST_FILE_VERSION) + ".1", {{"Hello", "Hallo"}})},
      {"no version", MakeCatalogue("", {{"Hello", "Hallo"}})},
      {"no catalogue", std::nullopt},
      {"not a catalogue", std::string("Hello=Hallo\n")},
      {"cut short", MakeCatalogue(QELVAR_TEST_FILE_VERSION, {{"Hello", "Hallo"}}).substr(0, 40)}};
  for (const auto& [what, content] : cases) {
    std::filesystem::remove(fDir.File("qelvar.de"));
    if (content) WriteFile(fDir.File("qelvar.de"), *content);
    Select("", "", "de_DE.UTF-8");
    EXPECT_FALSE(TTranslation::IsTranslationAvailable()) << what;
    EXPECT_EQ(Tr("Hello"), "Hello") << what;
  }
}

// The printf conversions of a text, in order ("%s", "%d", ...; "%%" is none).
std::vector<std::string> Conversions(const std::string& pText) {
  std::vector<std::string> conversions;
  for (const std::string& conversion : testing::AllMatches(R"(%[-+ #0]*\d*(?:\.\d+)?[a-zA-Z%])", pText))
    if (conversion != "%%") conversions.push_back(conversion);
  return conversions;
}

TEST(BuiltCatalogue, IsStampedWithTheProgramsVersionAndKeepsEveryPlaceholder) {
  const auto catalogue = TMessageCatalogue::Load(QELVAR_BUILT_CATALOGUE);
  ASSERT_TRUE(catalogue);
  EXPECT_EQ(catalogue->Version(), QELVAR_TEST_FILE_VERSION);
  EXPECT_FALSE(catalogue->Entries().empty());
  for (const auto& [english, german] : catalogue->Entries()) {
    EXPECT_NE(german, english);
    // A text that is formatted keeps its placeholders; one that is not may show a "%".
    if (english.find("\"%\"") == std::string::npos) {
      EXPECT_EQ(Conversions(german), Conversions(english)) << english;
    }
  }
}

// The texts the sources hand to Tr(...), and in service/ to the service's message helpers, which
// translate what they are given: string literals, adjacent ones joined, escapes undone.
std::vector<std::string> TranslatedTextsInSources() {
  const std::string literals = R"re(((?:"(?:[^"\\]|\\.)*"\s*)+))re";
  // Case matters here: "format(" is not the service's Format(.
  const std::string call = R"re((?-i)\bTr\(\s*)re" + literals + R"re(\))re";
  const std::string serviceCall = R"re((?-i)\b(?:Tr|Debug|Information|Warning|Error|Format)\(\s*)re" + literals + "[,)]";
  std::vector<std::string> texts;
  for (const char* folder : {"support", "messages", "framework", "options", "spamd", "service", "protocol", "web"}) {
    const auto root = std::filesystem::path(QELVAR_SOURCE_DIR) / folder;
    if (!std::filesystem::exists(root)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (entry.path().extension() != ".cpp" && entry.path().extension() != ".h") continue;
      const std::string source = ReadFile(entry.path());
      const std::string& calls = std::string_view(folder) == "service" ? serviceCall : call;
      for (const std::string& parts : testing::AllMatches(calls, source, 1)) {
        std::string text;
        for (const std::string& part : testing::AllMatches(R"re("((?:[^"\\]|\\.)*)")re", parts, 1)) text += part;
        std::string unescaped;
        for (std::size_t index = 0; index < text.size(); ++index) {
          if (text[index] != '\\' || index + 1 == text.size()) {
            unescaped += text[index];
            continue;
          }
          const char next = text[++index];
          unescaped += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next;
        }
        texts.push_back(unescaped);
      }
    }
  }
  return texts;
}

TEST(BuiltCatalogue, HasAGermanTextForEveryTextTheProgramTranslates) {
  const auto catalogue = TMessageCatalogue::Load(QELVAR_BUILT_CATALOGUE);
  ASSERT_TRUE(catalogue);
  const auto texts = TranslatedTextsInSources();
  EXPECT_GT(texts.size(), 10u);
  for (const std::string& text : texts) EXPECT_NE(catalogue->Find(text), nullptr) << "no German text for: " << text;
}

// The programs are named as they are called on the system the service runs on: a text names
// "spamd.exe" or "sa-update.exe" only when it speaks of Windows itself, and a translation names
// what its English text names (a placeholder for the name elsewhere).
TEST(BuiltCatalogue, NamesTheProgramsAsTheSystemCallsThem) {
  auto namesWindowsProgram = [](const std::string& pText) {
    return pText.find("spamd.exe") != std::string::npos || pText.find("sa-update.exe") != std::string::npos;
  };
  for (const std::string& text : TranslatedTextsInSources())
    if (namesWindowsProgram(text)) {
      EXPECT_NE(text.find("Windows"), std::string::npos) << text;
    }
  const auto catalogue = TMessageCatalogue::Load(QELVAR_BUILT_CATALOGUE);
  ASSERT_TRUE(catalogue);
  for (const auto& [english, german] : catalogue->Entries())
    EXPECT_EQ(namesWindowsProgram(german), namesWindowsProgram(english)) << english;
}

}  // namespace
}  // namespace qelvar
