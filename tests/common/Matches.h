#pragma once

#include <gmock/gmock.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/StringUtils.h"

namespace qelvar::testing {

// Group pGroup of every match of the PCRE pattern in pText, left to right, matches not
// overlapping (the program's own regular expressions; std::regex trips GCC's warnings under the
// sanitizers).
inline std::vector<std::string> AllMatches(std::string_view pPattern, std::string_view pText, int pGroup = 0) {
  std::vector<std::string> matches;
  std::size_t from = 0;
  while (from <= pText.size()) {
    const std::string_view rest = pText.substr(from);
    const std::string whole = RegexGroup(pPattern, rest, 0);
    if (whole.empty()) break;
    matches.push_back(RegexGroup(pPattern, rest, pGroup));
    from += rest.find(whole) + whole.size();
  }
  return matches;
}

// The whole text, never empty, matches the PCRE pattern (letter case ignored). In place of
// gtest's MatchesRegex, whose regular expressions differ between systems: on Windows they have
// no character classes.
MATCHER_P(MatchesPattern, pPattern, "matches the pattern " + std::string(pPattern)) {
  const std::string text(arg);
  return !text.empty() && RegexGroup("^(?:" + std::string(pPattern) + ")\\z", text, 0) == text;
}

}  // namespace qelvar::testing
