#pragma once

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelvar {

using TStringList = std::vector<std::string>;

// Puts `quote` in front and behind unless the text already starts/ends with it; empty stays empty.
std::string EnsureQuoted(std::string_view text, char quote = '"');

// Removes the first and last character when the text both starts and ends with `quote`.
std::string StripQuotes(std::string_view text, char quote = '"');

// Cuts `text` at `delimiter`, honouring sections enclosed in `quote` (two quotes in a row
// inside one stand for one quote). See the implementation for the exact item rules.
TStringList SplitQuoted(std::string_view text, char delimiter, bool trimItems, bool keepQuotes,
                        char quote = '"');

// Text of capture group `index` (0 = whole match) of the first case-insensitive match of
// the PCRE `pattern` in `input`; empty when there is no match, no such group, or the group
// took no part. An invalid pattern throws std::invalid_argument.
std::string RegexGroup(std::string_view pattern, std::string_view input, int index);

// Case-insensitive (ASCII) comparison and search helpers used throughout the program.
bool SameText(std::string_view a, std::string_view b);
// True when `text` starts with `prefix`, compared without regard to (ASCII) case.
bool StartsText(std::string_view text, std::string_view prefix);
bool ContainsText(std::string_view haystack, std::string_view needle);
std::string LowerCase(std::string_view text);
std::string Trim(std::string_view text);

// Reads the whole text as a decimal number: an optional "+" in front, nothing around it, a
// full stop as decimal separator whatever the locale. False when the text is no such number,
// does not fit into T, or (for floating point) is not finite; `value` is then unspecified.
template <typename T>
bool TryParseNumber(std::string_view text, T& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  if constexpr (std::is_floating_point_v<T>) return std::isfinite(value);
  return true;
}

// The lines joined into one text, a CR LF between each two (none after the last).
std::string JoinLines(const TStringList& lines);

// Reads the whole text as a number, as TryParseNumber does; std::nullopt when it is none.
template <typename T>
std::optional<T> ParseNumber(std::string_view text) {
  T value{};
  if (!TryParseNumber(text, value)) return std::nullopt;
  return value;
}

// Cuts a text into lines at line breaks only: CR LF, a lone LF and a lone CR each end a line.
// A break at the very end starts no further (empty) line; an empty text gives no lines.
TStringList SplitLines(std::string_view text);

}  // namespace qelvar
