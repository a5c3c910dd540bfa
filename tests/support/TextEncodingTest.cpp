/*
 * Checks the UTF-8 helpers against boundary inputs: AppendUtf8 and DecodeUtf8 must round-trip each
 * code point, Utf16Length and ToValidUtf8 must agree on how invalid bytes count, and
 * EscapeControlCharacters must escape control characters whether or not line breaks are kept.
 */
#include <gtest/gtest.h>

#include "support/TextEncoding.h"

namespace qelvar {
namespace {

TEST(TextEncoding, EveryCodePointEncodesAndDecodesAndNoInvalidSequenceDecodes) {
  // Each pair is a code point and its encoded byte count, taken at the edges of each length;
  // 0xD7FF and 0xE000 flank the surrogate range, which has no valid encoding.
  const std::pair<char32_t, std::size_t> characters[] = {{0x00, 1},    {0x7F, 1},    {0x80, 2},     {0x7FF, 2},
                                                         {0x800, 3},   {0xD7FF, 3},  {0xE000, 3},   {0xFFFF, 3},
                                                         {0x10000, 4}, {0x10FFFF, 4}};
  for (const auto& [code, length] : characters) {
    std::string text;
    AppendUtf8(text, code);
    ASSERT_EQ(text.size(), length) << std::hex << static_cast<std::uint32_t>(code);
    // The appended "tail" makes sure the decoder stops at the character's own length rather than
    // at the end of the string.
    const TUtf8Character decoded = DecodeUtf8(text + "tail");
    EXPECT_EQ(decoded.length, length) << std::hex << static_cast<std::uint32_t>(code);
    EXPECT_EQ(static_cast<std::uint32_t>(decoded.code), static_cast<std::uint32_t>(code));
  }
  const char* invalid[] = {"", "\x80", "\xC1\xBF", "\xC3", "\xC3(", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF",
                           "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xE2\x82"};
  // A length of 0 is how DecodeUtf8 reports a rejected sequence, whether empty, cut short,
  // overlong, a surrogate or above U+10FFFF.
  for (const char* text : invalid) EXPECT_EQ(DecodeUtf8(text).length, 0u) << ::testing::PrintToString(std::string(text));
}

TEST(TextEncoding, Utf16LengthAndRepair) {
  struct Case {
    std::string text;
    size_t utf16;
    std::string valid;
  };
  const std::string bad = "\xEF\xBF\xBD";
  // Each invalid byte becomes its own U+FFFD and counts as one UTF-16 unit, so "\xC0\xAF" gives
  // two replacements and a length of 2.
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

TEST(TextEncoding, ControlCharactersAreShownEscaped) {
  struct Case {
    std::string text;
    std::string oneLine;
    std::string multiLine;
  };
  const Case cases[] = {
      {"plain Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", "plain Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC",
       "plain Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"},
      {"\x1B]0;owned\x07\x1B[2J", "\\x1b]0;owned\\x07\\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},  // retitle, clear
      {"a\r\nb\tc", "a\\x0d\\x0ab\\x09c", "a\r\nb\tc"},
      {std::string("nul\0del\x7F", 8), "nul\\x00del\\x7f", "nul\\x00del\\x7f"},
      {"csi\xC2\x9B" "31m nbsp\xC2\xA0", "csi\\u009b31m nbsp\xC2\xA0", "csi\\u009b31m nbsp\xC2\xA0"},
      {"8-bit csi\x9B", "8-bit csi\\x9b", "8-bit csi\\x9b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControlCharacters(c.text, false), c.oneLine) << c.oneLine;
    EXPECT_EQ(EscapeControlCharacters(c.text, true), c.multiLine) << c.multiLine;
  }
}

}  // namespace
}  // namespace qelvar
