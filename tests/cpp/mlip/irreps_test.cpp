#include "zephra/mlip/equivariant/irreps.hpp"

#include <gtest/gtest.h>

namespace zephra::mlip {
namespace {

using K = IrrepsParseError::Kind;
constexpr Parity E = Parity::Even;
constexpr Parity O = Parity::Odd;

TEST(Irreps, ParsesTermsInTextOrder) {
  struct Case {
    const char* text;
    std::vector<TermSpec> terms;
  };
  const std::vector<Case> cases = {
      {"8x0e+8x1o", {{8, 0, E}, {8, 1, O}}},
      {"  8x0e + 8x1o  ", {{8, 0, E}, {8, 1, O}}},
      {"8x0e++8x1o", {{8, 0, E}, {8, 1, O}}},
      {"8x0e+", {{8, 0, E}}},
      {"0x3e", {{0, 3, E}}},
      {"+2x1o+2x1o", {{2, 1, O}, {2, 1, O}}},  // equal terms stay apart
      {"32x0e + 16x1o + 4x2e", {{32, 0, E}, {16, 1, O}, {4, 2, E}}},
      {"\u00a08 x 12o\t", {{8, 12, O}}},  // trimmed on both sides of the x
  };
  for (const Case& c : cases) {
    auto r = parse_irreps(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().display();
    EXPECT_EQ(*r, c.terms) << c.text;
  }
}

TEST(Irreps, RefusesMalformedTextsByKind) {
  struct Case {
    const char* text;
    K kind;
    const char* payload;
    const char* display;
  };
  const std::vector<Case> cases = {
      {"", K::Empty, "", "irreps string is empty"},
      {"   ", K::Empty, "", "irreps string is empty"},
      {"+", K::Empty, "", "irreps string is empty"},
      {"8x1E", K::InvalidParity, "E", "invalid parity 'E', expected 'e' or 'o'"},
      {"0e", K::InvalidTerm, "0e", "invalid irrep term '0e'"},
      {"8x", K::InvalidTerm, "8x", "invalid irrep term '8x'"},
      {"ax1o", K::InvalidMultiplicity, "a", "invalid multiplicity 'a'"},
      {"8xo", K::InvalidDegree, "", "invalid degree ''"},
      {"8x1 e", K::InvalidDegree, "1 ", "invalid degree '1 '"},
      {"+3x+2e", K::InvalidTerm, "3x", "invalid irrep term '3x'"},  // '+' splits pieces before anything else
      {"-1x1o", K::InvalidMultiplicity, "-1", "invalid multiplicity '-1'"},
      {"99999999999999999999x0e", K::InvalidMultiplicity, "99999999999999999999",
       "invalid multiplicity '99999999999999999999'"},
      {"1x1\u00e9", K::InvalidParity, "\u00e9", "invalid parity '\u00e9', expected 'e' or 'o'"},
      {"8x0e + 4x1y + 2x", K::InvalidParity, "y", "invalid parity 'y', expected 'e' or 'o'"},  // first failure wins
  };
  for (const Case& c : cases) {
    auto r = parse_irreps(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().text, c.payload) << c.text;
    EXPECT_EQ(r.error().display(), c.display) << c.text;
  }
}

TEST(EquivariantLayout, OffsetsFollowTheChannelWidths) {
  const EquivariantLayout layout(*parse_irreps("2x0e+1x1o+1x2e"));
  EXPECT_EQ(layout.channel_offsets, (std::vector<std::size_t>{0, 2, 5, 10}));
  EXPECT_EQ(layout.channel_count, 10u);
  const EquivariantLayout with_zero(*parse_irreps("1x0e+0x3e+1x1o"));
  EXPECT_EQ(with_zero.channel_offsets, (std::vector<std::size_t>{0, 1, 1, 4}));
  const EquivariantLayout empty(std::vector<TermSpec>{});
  EXPECT_EQ(empty.channel_offsets, (std::vector<std::size_t>{0}));
  EXPECT_EQ(empty.channel_count, 0u);
  EXPECT_EQ(EquivariantLayout(), empty);
}

TEST(EquivariantLayout, DebugForms) {
  EXPECT_EQ((TermSpec{8, 1, O}).debug(), "TermSpec { mul: 8, l: 1, parity: Odd }");
  EXPECT_EQ(debug(E), "Even");
  EXPECT_EQ(EquivariantLayout(*parse_irreps("2x0e+1x1o")).debug(),
            "EquivariantLayout { terms: [TermSpec { mul: 2, l: 0, parity: Even }, TermSpec { mul: 1, l: 1, parity: Odd }], "
            "channel_offsets: [0, 2, 5], channel_count: 5 }");
}

}  // namespace
}  // namespace zephra::mlip
