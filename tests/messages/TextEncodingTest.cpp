#include <gtest/gtest.h>

#include "messages/TextEncoding.h"

namespace qelvar {
namespace {

TEST(TextEncoding, Utf16LengthAndRepair) {
  struct Case {
    std::string text;
    size_t utf16;
    std::string valid;
  };
  const std::string bad = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", 0, ""},
      {"plain", 5, "plain"},
      {"Gr\xC3\xBC\xC3\x9F" "e", 5, "Gr\xC3\xBC\xC3\x9F" "e"},          // two-byte characters
      {"\xE2\x82\xAC", 1, "\xE2\x82\xAC"},                            // euro sign
      {"\xF0\x9F\x98\x80", 2, "\xF0\x9F\x98\x80"},                    // beyond U+FFFF: a surrogate pair
      {"a\xFF" "b", 3, "a" + bad + "b"},                               // stray byte
      {"\xC3", 1, bad},                                                // cut sequence at the end
      {"\xC0\xAF", 2, bad + bad},                                      // overlong form
      {"\xED\xA0\x80", 3, bad + bad + bad},                            // encoded surrogate
      {"\xF4\x90\x80\x80", 4, bad + bad + bad + bad},                  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf16Length(c.text), c.utf16) << c.text;
    EXPECT_EQ(ToValidUtf8(c.text), c.valid) << c.text;
  }
}

}  // namespace
}  // namespace qelvar
