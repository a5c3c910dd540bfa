#pragma once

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

}  // namespace qelvar::testing
