#include "support/StringUtils.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace qelvar {

std::string EnsureQuoted(std::string_view text, char quote) {
  if (text.empty()) return {};
  std::string result;
  result.reserve(text.size() + 2);
  if (text.front() != quote) result += quote;
  result += text;
  if (text.back() != quote) result += quote;
  return result;
}

std::string StripQuotes(std::string_view text, char quote) {
  if (text.empty() || text.front() != quote || text.back() != quote) return std::string(text);
  if (text.size() == 1) return {};
  return std::string(text.substr(1, text.size() - 2));
}

namespace {

bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Reads a quoted string starting at `start` (which holds the quote). Returns its value
// (doubled quotes collapsed) and moves `end` behind the closing quote, or to the end of
// the text when the quote is never closed.
std::string ReadQuoted(std::string_view text, size_t start, char quote, size_t& end) {
  std::string value;
  size_t i = start + 1;
  while (i < text.size()) {
    if (text[i] == quote) {
      if (i + 1 < text.size() && text[i + 1] == quote) {
        value += quote;
        i += 2;
        continue;
      }
      end = i + 1;
      return value;
    }
    value += text[i++];
  }
  end = text.size();
  return value;
}

}  // namespace

TStringList SplitQuoted(std::string_view text, char delimiter, bool trimItems, bool keepQuotes, char quote) {
  TStringList items;
  size_t i = 0;
  while (i < text.size()) {
    std::string item;
    bool unquotedAlready = false;
    if (text[i] == quote) {
      size_t end = i;
      std::string value = ReadQuoted(text, i, quote, end);
      item = keepQuotes ? quote + value + quote : value;
      unquotedAlready = true;
      i = end;
    } else {
      bool inQuotes = false;
      size_t start = i;
      while (i < text.size() && (inQuotes || text[i] != delimiter)) {
        if (text[i] == quote) inQuotes = !inQuotes;  // a doubled quote closes and reopens
        ++i;
      }
      item.assign(text.substr(start, i - start));
    }
    if (trimItems) {
      item = Trim(item);
      if (!keepQuotes && !unquotedAlready && !item.empty() && item.front() == quote) {
        size_t end = 0;
        std::string value = ReadQuoted(item, 0, quote, end);
        item = value + item.substr(end);
      }
    }
    items.push_back(std::move(item));
    if (i < text.size() && text[i] == delimiter) {
      ++i;
      if (i == text.size()) items.emplace_back();
    }
  }
  return items;
}

namespace {

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Patterns are few and fixed; their compiled forms are kept for every thread (a compiled
// pattern is only read while matching). Shared, so that a clear of the cache cannot pull one
// from under a thread that is matching with it.
std::shared_ptr<const pcre2_code> CompiledCaseless(std::string_view pattern) {
  static std::mutex lock;
  static std::unordered_map<std::string, std::shared_ptr<const pcre2_code>> cache;
  {
    std::lock_guard guard(lock);
    if (auto found = cache.find(std::string(pattern)); found != cache.end()) return found->second;
  }
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  // Byte mode without UCP: \w, \d, \s are ASCII classes and invalid UTF-8 in the input
  // can never make a match fail with an error.
  std::shared_ptr<pcre2_code> code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                                 PCRE2_CASELESS, &errorCode, &errorOffset, nullptr),
                                   CodeDeleter());
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(errorCode, message, sizeof message);
    throw std::invalid_argument("Invalid regular expression \"" + std::string(pattern) + "\" at offset " +
                                std::to_string(errorOffset) + ": " + reinterpret_cast<const char*>(message));
  }
  std::lock_guard guard(lock);
  if (cache.size() > 256) cache.clear();
  return cache.emplace(std::string(pattern), std::move(code)).first->second;
}

}  // namespace

std::string RegexGroup(std::string_view pattern, std::string_view input, int index) {
  const std::shared_ptr<const pcre2_code> compiled = CompiledCaseless(pattern);
  const pcre2_code& code = *compiled;
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(pcre2_match_data_create_from_pattern(&code, nullptr));
  int rc = pcre2_match(&code, reinterpret_cast<PCRE2_SPTR>(input.data()), input.size(), 0, 0, match.get(), nullptr);
  if (rc < 0 || index < 0) return {};
  uint32_t groups = 0;
  pcre2_pattern_info(&code, PCRE2_INFO_CAPTURECOUNT, &groups);
  if (static_cast<uint32_t>(index) > groups) return {};
  PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(match.get());
  // rc counts the groups up to the highest one that matched; later ones took no part.
  if (index >= rc) return {};
  PCRE2_SIZE begin = offsets[2 * index];
  PCRE2_SIZE end = offsets[2 * index + 1];
  if (begin == PCRE2_UNSET || end == PCRE2_UNSET) return {};
  return std::string(input.substr(begin, end - begin));
}

namespace {
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

bool StartsText(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

bool ContainsText(std::string_view haystack, std::string_view needle) {
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                        [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
  return it != haystack.end() || needle.empty();
}

std::string LowerCase(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), AsciiLower);
  return result;
}

std::string Trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlankOrControl(text[begin])) ++begin;
  while (end > begin && IsBlankOrControl(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string JoinLines(const TStringList& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += lines[i];
  }
  return text;
}

TStringList SplitLines(std::string_view text) {
  TStringList lines;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '\r' && c != '\n') {
      ++i;
      continue;
    }
    lines.emplace_back(text.substr(start, i - start));
    i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    start = i;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

}  // namespace qelvar
