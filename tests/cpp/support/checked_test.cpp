#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "zephra/support/checked.hpp"

using namespace zephra;

TEST(Checked, Arithmetic) {
  constexpr auto max = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(checked_add<std::size_t>(max - 1, 1), max);
  EXPECT_FALSE(checked_add<std::size_t>(max, 1));
  EXPECT_FALSE(checked_mul<std::size_t>(max / 2 + 1, 2));
  EXPECT_FALSE(checked_sub<std::size_t>(0, 1));
  EXPECT_EQ((checked_product<std::size_t>(std::vector<int>{2, 3, 7})), 42u);
  EXPECT_FALSE((checked_product<std::size_t>(std::vector<std::size_t>{1u << 31, 1u << 31, 1u << 31})));
  EXPECT_EQ(saturating_add<std::int64_t>(std::numeric_limits<std::int64_t>::max(), 5), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_mul<std::int32_t>(-70000, 70000), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(overflows_usize("k-mesh size"), "k-mesh size overflows usize");
}

TEST(Checked, FloatToInteger) {
  struct Case { double x; std::int64_t sat; bool exact; };
  const Case cases[] = {
      {1.9, 1, false}, {-1.9, -1, false}, {NAN, 0, false}, {INFINITY, std::numeric_limits<std::int64_t>::max(), false},
      {-INFINITY, std::numeric_limits<std::int64_t>::min(), false}, {1e30, std::numeric_limits<std::int64_t>::max(), false},
      {9223372036854775808.0, std::numeric_limits<std::int64_t>::max(), false},
      {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min(), true}, {42.0, 42, true}, {-0.0, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturating_cast<std::int64_t>(c.x), c.sat) << c.x;
    EXPECT_EQ(exact_integer<std::int64_t>(c.x).has_value(), c.exact) << c.x;
  }
  EXPECT_EQ(saturating_cast<std::uint8_t>(-5.0), 0);
  EXPECT_EQ(saturating_cast<std::uint8_t>(300.0), 255);
  EXPECT_EQ(saturating_cast<std::uint64_t>(1.8446744073709552e19), std::numeric_limits<std::uint64_t>::max());
}
