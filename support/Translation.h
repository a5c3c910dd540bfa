#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qelvar {

// A message catalogue in the binary form of GNU gettext (".mo"): the English texts and their
// translations. Read-only once loaded; safe for concurrent reading.
class TMessageCatalogue {
 public:
  // The catalogue in pPath; nullopt when the file cannot be read or is not a catalogue.
  static std::optional<TMessageCatalogue> Load(const std::string& pPath);
  // The program version the catalogue was made for (its "X-Qelvar-Version" header); empty when
  // it names none.
  const std::string& Version() const { return fVersion; }
  // The translation of pEnglish; nullptr when the catalogue has none.
  const std::string* Find(std::string_view pEnglish) const;
  const std::unordered_map<std::string, std::string>& Entries() const { return fEntries; }

 private:
  std::string fVersion;
  std::unordered_map<std::string, std::string> fEntries;
};

// The language of the program's texts meant for people (log lines, system-log entries, the
// service description, the crash reports). The English texts are the program's own and are the
// keys; the German catalogue "<executable>.de" beside the executable ("qelvar.de") replaces them
// when the system's language is German (LC_ALL, else LC_MESSAGES, else LANG, naming "de"; on
// Windows, where a service has none of them, the installer's choice of putting the catalogue
// there) and the catalogue was made for exactly this version of the program. A missing, stale or
// unreadable catalogue means English. On Windows the process's preferred user-interface language
// follows the choice ("de-DE" or "en-US").
//
// Initialize runs once during program start, before any other thread exists; Text may then be
// called from any thread.
class TTranslation {
 public:
  TTranslation() = delete;

  // Selects the catalogue. A second call does nothing.
  static void Initialize();
  // Whether a catalogue other than the program's own English texts was selected.
  static bool IsTranslationAvailable();
  // The text for pEnglish in the selected language; pEnglish itself when no catalogue is
  // selected or the catalogue has no entry for it.
  static std::string Text(std::string_view pEnglish);

  // The user-interface language Initialize gave the process: "de-DE" with the German catalogue,
  // "en-US" without; empty before Initialize.
  static std::string InterfaceLanguage();
  // The catalogue file of the running executable.
  static std::string CataloguePath();
  // Forgets the selection, so that Initialize selects again (tests; no other thread may be
  // reading texts meanwhile).
  static void Reset();
};

// Short form for the call sites: Tr("The service has been started.").
inline std::string Tr(std::string_view pEnglish) { return TTranslation::Text(pEnglish); }

}  // namespace qelvar
