#include "support/Translation.h"

namespace qelvar {

// Until a catalogue is selected, every text is the program's own English one.
void TTranslation::Initialize() {}

bool TTranslation::IsTranslationAvailable() { return false; }

std::string TTranslation::Text(std::string_view pEnglish) { return std::string(pEnglish); }

}  // namespace qelvar
