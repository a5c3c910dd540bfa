/*
 * Tests string helpers against case tables: quote handling, splitting on a delimiter with quoted
 * items, splitting and joining lines, strict number parsing into a given type, regular-expression
 * group extraction, and the millisecond tick count driven by the injected FakeClock.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/StringUtils.h"
#include "support/SysUtils.h"
#include "common/FakeClock.h"

namespace qelvar {
namespace {

// EnsureQuoted adds only the quote missing at either end. StripQuotes removes quotes only when
// both ends have one, and a lone quote counts as both ends.
TEST(Quoting, EnsureAndStrip) {
  struct Case {
    std::string text, ensured, stripped;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"abc", "\"abc\"", "abc"},
      {"\"abc", "\"abc\"", "\"abc"},      // only the missing end quote is added; not stripped
      {"abc\"", "\"abc\"", "abc\""},
      {"\"abc\"", "\"abc\"", "abc"},
      {"\"", "\"", ""},                   // a lone quote is both ends
      {"\"\"", "\"\"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EnsureQuoted(c.text, '"'), c.ensured) << c.text;
    EXPECT_EQ(StripQuotes(c.text, '"'), c.stripped) << c.text;
  }
  EXPECT_EQ(EnsureQuoted("x", '\''), "'x'");
}

// A doubled quote inside a quoted item becomes one quote. With trim, the blanks around each item
// are dropped. With keepQuotes, an item's quotes stay in the result.
TEST(SplitQuoted, ItemRules) {
  struct Case {
    std::string text;
    char delimiter;
    bool trim, keepQuotes;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", ',', false, false, {}},
      {"a,b,", ',', false, false, {"a", "b", ""}},
      {"a,\"b,c\",d", ',', false, false, {"a", "b,c", "d"}},
      {"a,\"b,c\",d", ',', false, true, {"a", "\"b,c\"", "d"}},
      {"\"say \"\"hi\"\"\",x", ',', false, false, {"say \"hi\"", "x"}},
      {"\"ab\"cd,e", ',', false, false, {"ab", "cd", "e"}},           // text after the closing quote is the next item
      {"x\"a,b\"y,z", ',', false, false, {"x\"a,b\"y", "z"}},         // quotes inside an item keep delimiters whole
      {"\"open,ended", ',', false, false, {"open,ended"}},            // an unclosed quote runs to the end
      {" a , \"b c\"d ,", ',', true, false, {"a", "b cd", ""}},
      {" a , \"b c\" ", ',', true, true, {"a", "\"b c\""}},
      {"-D --port 783 \"--socketpath=/a b\"", ' ', false, false, {"-D", "--port", "783", "--socketpath=/a b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitQuoted(c.text, c.delimiter, c.trim, c.keepQuotes, '"'), c.expected) << c.text;
  }
}

TEST(SplitLines, CutsAtEveryKindOfLineBreakOnly) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb\nc\rd", {"a", "b", "c", "d"}},
      {"a\r\n", {"a"}},                          // a final break starts no empty line
      {"a\n\nb", {"a", "", "b"}},
      {"\"quoted, \"x y\n\"", {"\"quoted, \"x y", "\""}},  // quotes mean nothing here
  };
  for (const auto& c : cases) EXPECT_EQ(SplitLines(c.text), c.expected) << c.text;
  // StartsText ignores case, and a text shorter than the prefix never matches.
  EXPECT_TRUE(StartsText("spamd/1.5 0 PONG", "SPAMD/"));
  EXPECT_FALSE(StartsText("SPAM", "SPAMD/"));
}

// The whole text must be a finite number, with no blanks, separators or stray characters. For
// integer targets the value must also fit and must not be fractional.
TEST(TryParseNumber, WholeTextOnlyAndWithinRange) {
  struct Case {
    std::string text;
    bool ok;
    double value;
  };
  const std::vector<Case> cases = {
      {"4.3", true, 4.3},   {"+5", true, 5},     {"-0.1", true, -0.1}, {"", false, 0},   {"+", false, 0},
      {"++1", false, 0},    {"4,3", false, 0},   {" 1", false, 0},     {"1x", false, 0}, {"inf", false, 0},
      {"nan", false, 0},
  };
  for (const auto& c : cases) {
    double value = 0;
    EXPECT_EQ(TryParseNumber(c.text, value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(value, c.value) << c.text;
    }
  }
  std::int32_t small = 0;
  EXPECT_FALSE(TryParseNumber("2147483648", small));  // does not fit
  EXPECT_TRUE(TryParseNumber("2147483647", small));
  EXPECT_FALSE(TryParseNumber("1.5", small));
  // The same rules as a value that may be missing.
  EXPECT_EQ(ParseNumber<std::int32_t>("+2147483647"), 2147483647);
  EXPECT_EQ(ParseNumber<std::int32_t>("2147483648"), std::nullopt);
  EXPECT_EQ(ParseNumber<std::uint32_t>("-1"), std::nullopt);
  EXPECT_EQ(ParseNumber<double>("4.3"), 4.3);
  EXPECT_EQ(ParseNumber<int>(" 1"), std::nullopt);
}

// CR LF goes between lines only, never after the last one.
TEST(JoinLines, PutsACrLfBetweenLinesAndSplitLinesUndoesIt) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, ""}, {{"a"}, "a"}, {{"a", "", "b"}, "a\r\n\r\nb"}, {{"", "x"}, "\r\nx"}};
  for (const auto& [lines, text] : cases) {
    EXPECT_EQ(JoinLines(lines), text);
    // The round trip is checked only when the last line is not empty: {"a",""} joins to "a\r\n",
    // which splits back to {"a"}.
    if (!lines.empty() && !lines.back().empty()) {
      EXPECT_EQ(SplitLines(text), lines) << text;
    }
  }
}

// Matching ignores case: "version" finds "VERSION". Group 0 is the whole match. A group number
// past the pattern's groups, a group that took no part, or no match at all each give "".
TEST(RegexGroup, GroupsCaseAndMisses) {
  EXPECT_EQ(RegexGroup(R"(version (\d+)\.(\d+))", "SpamAssassin Server VERSION 4.0", 2), "0");
  EXPECT_EQ(RegexGroup(R"(version (\d+)\.(\d+))", "Server version 4.0", 0), "version 4.0");
  EXPECT_EQ(RegexGroup(R"(version (\d+))", "version 4", 2), "");       // beyond the pattern's groups
  EXPECT_EQ(RegexGroup(R"((a)|(b))", "b", 1), "");                     // group that took no part
  EXPECT_EQ(RegexGroup(R"((a)|(b))", "b", 2), "b");
  EXPECT_EQ(RegexGroup(R"(x(\d))", "no match", 1), "");
  // Word classes match ASCII only, so from the bytes given only "t" is taken, and the invalid
  // UTF-8 byte raises no error.
  EXPECT_EQ(RegexGroup(R"((\w+))", "\xc3\xa9t\xff", 1), "t");          // ASCII classes, invalid UTF-8 is no error
  EXPECT_THROW(RegexGroup("(unclosed", "x", 0), std::invalid_argument);
}

// TickCount follows the fake clock in milliseconds: sleeping 60000 ms on it adds exactly 60000.
TEST(TickCount, FollowsTheInjectedClock) {
  testing::FakeClock clock;
  auto before = TSystem::TickCount();
  clock.Sleep(std::chrono::milliseconds(60000));
  EXPECT_EQ(TSystem::TickCount() - before, 60000u);
}

}  // namespace
}  // namespace qelvar
