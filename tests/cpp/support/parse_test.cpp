#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "zephra/support/parse.hpp"

using namespace zephra;

namespace {
template <class T>
std::string outcome(std::string_view s) {
  auto r = parse_int<T>(s);
  return r ? std::to_string(*r) : "error: " + r.error().display();
}
}  // namespace

TEST(Parse, Integers) {
  struct Case { const char* text; const char* i64; const char* u8; };
  const Case cases[] = {
      {"0", "0", "0"},
      {"255", "255", "255"},
      {"256", "256", "error: number too large to fit in target type"},
      {"+26", "26", "26"},
      {"-1", "-1", "error: invalid digit found in string"},
      {"", "error: cannot parse integer from empty string", "error: cannot parse integer from empty string"},
      {"+", "error: invalid digit found in string", "error: invalid digit found in string"},
      {"-", "error: invalid digit found in string", "error: invalid digit found in string"},
      {" 1", "error: invalid digit found in string", "error: invalid digit found in string"},
      {"1.0", "error: invalid digit found in string", "error: invalid digit found in string"},
      {"9223372036854775807", "9223372036854775807", "error: number too large to fit in target type"},
      {"9223372036854775808", "error: number too large to fit in target type", "error: number too large to fit in target type"},
      {"-9223372036854775808", "-9223372036854775808", "error: invalid digit found in string"},
      {"-9223372036854775809", "error: number too small to fit in target type", "error: invalid digit found in string"},
      {"99999999999999999999x", "error: number too large to fit in target type", "error: number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<std::int64_t>(c.text), c.i64) << c.text;
    EXPECT_EQ(outcome<std::uint8_t>(c.text), c.u8) << c.text;
  }
  EXPECT_EQ(outcome<std::uint64_t>("18446744073709551615"), "18446744073709551615");
  EXPECT_EQ(outcome<std::uint64_t>("18446744073709551616"), "error: number too large to fit in target type");
}

TEST(Parse, Floats) {
  struct Case { const char* text; double want; };
  const Case ok[] = {
      {"0", 0.0}, {"1.5", 1.5}, {"-2", -2.0}, {"+3.25", 3.25}, {".5", 0.5}, {"5.", 5.0},
      {"1e3", 1000.0}, {"1E-2", 0.01}, {"2.5e+1", 25.0}, {"1e400", INFINITY}, {"-1e400", -INFINITY},
      {"1e-400", 0.0}, {"inf", INFINITY}, {"-Infinity", -INFINITY}, {"0.1", 0.1},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
  };
  for (const auto& c : ok) {
    auto r = parse_f64(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
  }
  auto nan = parse_f64("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  const char* bad[] = {".", "e5", "1e", "1e+", "1.2.3", " 1", "1 ", "0x10", "nan(1)", "--1", "inf1", "1,5"};
  for (const char* b : bad) {
    auto r = parse_f64(b);
    ASSERT_FALSE(r) << b;
    EXPECT_EQ(r.error().display(), "invalid float literal") << b;
  }
  EXPECT_EQ(parse_f64("").error().display(), "cannot parse float from empty string");
}
