#pragma once

#include <string>
#include <string_view>

namespace qelvar {

// The language of the program's texts meant for people (log lines, system-log entries, the
// service description). The English texts are the program's own and are the keys; a German
// catalogue beside the executable replaces them once it has been selected.
//
// Initialize runs once during program start, before any other thread exists; Text may then be
// called from any thread.
class TTranslation {
 public:
  TTranslation() = delete;

  // Selects the catalogue (see Translation.cpp for the rule). A second call does nothing.
  static void Initialize();
  // Whether a catalogue other than the program's own English texts was selected.
  static bool IsTranslationAvailable();
  // The text for pEnglish in the selected language; pEnglish itself when no catalogue is
  // selected or the catalogue has no entry for it.
  static std::string Text(std::string_view pEnglish);
};

// Short form for the call sites: Tr("The service has been started.").
inline std::string Tr(std::string_view pEnglish) { return TTranslation::Text(pEnglish); }

}  // namespace qelvar
