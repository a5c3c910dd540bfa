#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "messages/MessageManager.h"
#include "support/Translation.h"

namespace qelvar {

// Where administrators are sent when the service cannot help itself.
inline constexpr const char* kSupportContact = "support@zelsoftware.example";

}  // namespace qelvar

// The service's own messages, each written in the language of the installation: the English
// text (or format) is the key of the translation, parameters are filled in afterwards, so a
// value from outside (a path, the update tool's output) is never taken for a placeholder.
namespace qelvar::service {

inline void Debug(std::string_view pText) { TCommonMessageManager::WriteDebug(Tr(pText)); }
inline void Debug(std::string_view pFormat, const TParams& pParams) {
  TCommonMessageManager::WriteDebug(Tr(pFormat), pParams);
}
inline void Information(std::string_view pText) { TCommonMessageManager::WriteInformation(Tr(pText)); }
inline void Warning(std::string_view pText) { TCommonMessageManager::WriteWarning(Tr(pText)); }
inline void Error(std::string_view pText) { TCommonMessageManager::WriteError(Tr(pText)); }
inline void Error(std::string_view pText, const std::exception& pError) {
  TCommonMessageManager::WriteError(Tr(pText), pError);
}

// A translated format filled with its parameters, for messages composed of several parts.
inline std::string Format(std::string_view pFormat, const TParams& pParams) { return FormatMessage(Tr(pFormat), pParams); }

// The last line of a message about a fault that the administrator cannot mend alone.
inline std::string ContactSupport() { return Format("Please contact support: %s", TParams{kSupportContact}); }

// Line breaks of composed messages.
inline constexpr const char* kLineBreak = "\r\n";
inline constexpr const char* kTwoLineBreaks = "\r\n\r\n";

}  // namespace qelvar::service
