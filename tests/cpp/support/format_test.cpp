#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "zephra/support/format.hpp"

using namespace zephra;

TEST(Format, ShortestRoundTripWithoutExponent) {
  struct Case { double v; const char* want; };
  const Case cases[] = {
      {0.0, "0"}, {-0.0, "-0"}, {1.0, "1"}, {-2.5, "-2.5"}, {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"}, {1e-7, "0.0000001"}, {1.5e-10, "0.00000000015"},
      {1e21, "1000000000000000000000"}, {123456.789, "123456.789"},
            {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {0.52917721092, "0.52917721092"}, {27.211386245988, "27.211386245988"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.want) << c.want;
  // The smallest subnormal: 323 zeros after the point, then its one significant digit.
  EXPECT_EQ(format_f64(5e-324), "0." + std::string(323, '0') + "5");
}

TEST(Format, DebugAndFixedAndExponent) {
  struct Case { double v; const char* debug; const char* fixed3; const char* exp; };
  const Case cases[] = {
      {1.0, "1.0", "1.000", "1e0"},
      {-0.0, "-0.0", "-0.000", "-0e0"},
      {0.125, "0.125", "0.125", "1.25e-1"},
      {2.0005, "2.0005", "2.001", "2.0005e0"},     // 2.0005 is stored just above the tie
      {0.0625, "0.0625", "0.062", "6.25e-2"},      // exact tie: round half to even
      {1e16, "1e16", "10000000000000000.000", "1e16"},
      {1e-5, "1e-5", "0.000", "1e-5"},
      {1234.5, "1234.5", "1234.500", "1.2345e3"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN", "NaN"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f64_debug(c.v), c.debug) << c.debug;
    EXPECT_EQ(format_fixed(c.v, 3), c.fixed3) << c.debug;
    EXPECT_EQ(format_exp(c.v), c.exp) << c.debug;
  }
}

TEST(Format, QuotedNames) {
  EXPECT_EQ(quote("Fe"), "\"Fe\"");
  EXPECT_EQ(quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote("line\nnext\ttab"), "\"line\\nnext\\ttab\"");
  EXPECT_EQ(quote(std::string_view("\x01", 1)), "\"\\u{1}\"");
  EXPECT_EQ(quote("é"), "\"é\"");
  EXPECT_EQ(quote("it's"), "\"it's\"");
}

TEST(Format, PatternSubstitution) {
  struct Case { std::string got; const char* want; };
  const Case cases[] = {
      {fmt("atom index {} out of bounds for {} atoms", 7, std::size_t{3}), "atom index 7 out of bounds for 3 atoms"},
      {fmt("energy {:.12} Ha", -1.5), "energy -1.500000000000 Ha"},
      {fmt("unknown structure format {:?}", std::string("XYZ2")), "unknown structure format \"XYZ2\""},
      {fmt("got {} and {:?}", 0.5, 2.0), "got 0.5 and 2.0"},
      {fmt("{:>8.3}|{:<6}|{:^7}|", 3.14159, "ab", "mid"), "   3.142|ab    |  mid  |"},
      {fmt("{:05}|{:+}|{:e}", 42, 1.5, 1500.0), "00042|+1.5|1.5e3"},
      {fmt("{{literal}} {}", true), "{literal} true"},
      {fmt("missing {} {}", 1), "missing 1 {}"},
      {fmt("{}", 0.1f), "0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}
