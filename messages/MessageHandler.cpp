/*
 * Provides the level and category filter that every handler applies before its output, and the
 * templated text line that text handlers build from a message. Write checks level and categories
 * under the settings lock, then calls the concrete DoWrite outside it. A text handler's DoWrite
 * calls ApplyMessageFormat, which fills the template with a date and time stamp cached per thread,
 * then with the message.
 */
#include "messages/MessageHandler.h"


#include <algorithm>
#include <chrono>
#include <string_view>
#include <type_traits>

#include "platform/Clock.h"
#include "support/DateTime.h"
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
    // A silent handler drops everything. Otherwise a larger value is more detailed: a handler at
    // mlWarning (2) drops an mlInformation (3) message and keeps an mlError (1) one.
    if (fMessageLevel == mlSilent || pMessageLevel > fMessageLevel) return;
    // An empty category list lets every category through; otherwise the message's category must
    // match one entry by SameText.
    if (!fCategories.empty() &&
        std::none_of(fCategories.begin(), fCategories.end(),
                     [&](const std::string& category) { return SameText(category, pCategory); })) {
      return;
    }
  }
  // Called after the settings lock is released, so a slow output never holds up level or category
  // changes made from other threads.
  DoWrite(pMessage, pExceptionText, pMessageLevel, pCategory);
}

}  // namespace qelvar

// ---- TAbstractStringMessageHandler ----

namespace qelvar {
namespace {

// Plain characters: a thread_local object with a destructor brings a thread's end down with
// mingw-w64's threads (its storage is freed before the destructor runs).
struct TStampTexts {
  std::chrono::system_clock::time_point second;
  char date[10];  // yyyy-mm-dd
  char time[8];   // hh:mm:ss
  std::string_view Date() const { return {date, sizeof date}; }
  std::string_view Time() const { return {time, sizeof time}; }
};

// Date and time texts of the local second that holds `now`. Lines come many per second, so each
// thread keeps the texts of the last second it formatted (the zone is looked up once a second).
const TStampTexts& StampTexts(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Starts at the earliest time point, so the first call on each thread always formats.
  thread_local TStampTexts cache{system_clock::time_point::min(), {}, {}};
  static_assert(std::is_trivially_destructible_v<TStampTexts>);
  // Whole seconds: calls at 12:00:05.1 and 12:00:05.9 share one local-time lookup.
  const auto second = floor<seconds>(now);
  if (second != cache.second) {
    const TLocalTime local = ToLocalTime(second);
    cache.second = second;
    const std::string date = local.Date(), time = local.Time();
    // copy adds no terminator; Date and Time read the arrays back by their full fixed sizes.
    date.copy(cache.date, sizeof cache.date);
    time.copy(cache.time, sizeof cache.time);
  }
  return cache;
}

void ReplaceAll(std::string& text, std::string_view placeholder, std::string_view value) {
  // The search resumes after the inserted value, so a value that itself contains the placeholder
  // is not replaced again and the loop ends.
  for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
}

}  // namespace

std::string TAbstractStringMessageHandler::GetMessageFormat() const {
  std::lock_guard lock(fFormatLock);
  return fMessageFormat;
}

void TAbstractStringMessageHandler::SetMessageFormat(const std::string& pMessageFormat) {
  std::lock_guard lock(fFormatLock);
  fMessageFormat = pMessageFormat;
}

std::string TAbstractStringMessageHandler::GetMessageLevelText(TMessageLevel pMessageLevel) {
  switch (pMessageLevel) {
    case mlSilent: return "SLNT";
    case mlError: return "ERRR";
    case mlWarning: return "WARN";
    case mlInformation: return "INFO";
    case mlDetail: return "DTAL";
    case mlDebug: return "DBUG";
  }
  // Reached only for a value outside the enum.
  return "????";
}

std::string TAbstractStringMessageHandler::ApplyMessageFormat(const std::string& pMessage,
                                                              const std::string& pExceptionText,
                                                              TMessageLevel pMessageLevel,
                                                              const std::string& pCategory) const {
  // An empty message skips the template and the clock read entirely.
  if (pMessage.empty()) return pExceptionText;

  const TStampTexts& stamp = StampTexts(platform::Clock().Now());
  std::string text = GetMessageFormat();
  // A template without any '%' has no placeholder to fill and is used as it stands.
  if (text.find('%') != std::string::npos) {
    ReplaceAll(text, "%DATE%", stamp.Date());
    ReplaceAll(text, "%TIME%", stamp.Time());
    ReplaceAll(text, "%MESSAGELEVEL%", GetMessageLevelText(pMessageLevel));
    ReplaceAll(text, "%CATEGORY%", pCategory);
    ReplaceAll(text, "%MESSAGE%", pMessage);
  }
  if (!pExceptionText.empty()) {
    text += ' ';
    text += pExceptionText;
  }
  return text;
}

}  // namespace qelvar
