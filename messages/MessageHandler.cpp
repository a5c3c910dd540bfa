#include "messages/MessageHandler.h"

#include <algorithm>

#include "support/StringUtils.h"

namespace qelvar {

TStringList TAbstractMessageHandler::GetCategories() const {
  std::lock_guard lock(fSettingsLock);
  return fCategories;
}

TMessageLevel TAbstractMessageHandler::GetMessageLevel() const {
  std::lock_guard lock(fSettingsLock);
  return fMessageLevel;
}

void TAbstractMessageHandler::SetCategories(const TStringList& pCategories) {
  std::lock_guard lock(fSettingsLock);
  fCategories = pCategories;
}

void TAbstractMessageHandler::SetMessageLevel(TMessageLevel pMessageLevel) {
  std::lock_guard lock(fSettingsLock);
  fMessageLevel = pMessageLevel;
}

void TAbstractMessageHandler::Write(const std::string& pMessage, const std::string& pExceptionText,
                                    TMessageLevel pMessageLevel, const std::string& pCategory) {
  {
    std::lock_guard lock(fSettingsLock);
    if (fMessageLevel == mlSilent || pMessageLevel > fMessageLevel) return;
    if (!fCategories.empty() &&
        std::none_of(fCategories.begin(), fCategories.end(),
                     [&](const std::string& category) { return SameText(category, pCategory); })) {
      return;
    }
  }
  DoWrite(pMessage, pExceptionText, pMessageLevel, pCategory);
}

}  // namespace qelvar
