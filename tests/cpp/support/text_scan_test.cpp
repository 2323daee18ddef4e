#include <gtest/gtest.h>

#include "zephra/support/text_scan.hpp"

using namespace zephra::text;

namespace {
std::string joined(const std::vector<std::string_view>& parts) {
  std::string s;
  for (auto p : parts) {
    s += '[';
    s += p;
    s += ']';
  }
  return s;
}
}  // namespace

TEST(TextScan, LinesCutAtLineFeedsWithOptionalCarriageReturn) {
  struct Case { std::string text; std::string lines; };
  const Case cases[] = {
      {"", ""},
      {"a", "[a]"},
      {"a\n", "[a]"},
      {"a\n\n", "[a][]"},
      {"a\r\nb", "[a][b]"},
      {"a\r\r\nb\r", "[a\r][b\r]"},
      {"\n\nx", "[][][x]"},
  };
  for (const auto& c : cases) EXPECT_EQ(joined(split_lines(c.text)), c.lines) << c.text;
}

TEST(TextScan, UnicodeWhiteSpaceSplitsAndTrims) {
  const std::string nbsp = "\xc2\xa0", ideographic = "\xe3\x80\x80", nel = "\xc2\x85";
  struct Case { std::string text; std::string tokens; std::string trimmed; };
  const Case cases[] = {
      {"  a b\t c  ", "[a][b][c]", "a b\t c"},
      {nbsp + "Fe" + ideographic + "1.0" + nel, "[Fe][1.0]", "Fe" + ideographic + "1.0"},
      {"\v\f", "", ""},
      // U+00C2 followed by a non-continuation byte is not white space and must not be
      // swallowed as such; a lone continuation byte is kept in its token.
      {"a\xc2 b", "[a\xc2][b]", "a\xc2 b"},
      {"\x85x", "[\x85x]", "\x85x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joined(split_whitespace(c.text)), c.tokens) << c.text;
    EXPECT_EQ(std::string(trim(c.text)), c.trimmed) << c.text;
    EXPECT_EQ(is_blank(c.text), c.tokens.empty()) << c.text;
  }
  EXPECT_EQ(first_token("  12 atoms"), "12");
}

TEST(TextScan, Utf8Validity) {
  struct Case { std::string bytes; bool valid; };
  const Case cases[] = {
      {"plain", true},       {"\xc3\xa9", true},      {"\xf0\x9f\x98\x80", true},
      {"\xc0\xaf", false},   {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},
      {"\xe2\x82", false},   {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
}
