#include "zephra/tb/ao_multipole_scatter.hpp"

#include <gtest/gtest.h>

namespace zephra::tb {
namespace {

// One s function on each of two shells: s = 1, no dipole, no quadrupole; or a fuller block.
MultipoleScatterContext context(bool plain_moments, std::array<linalg::Matrix, 10>& targets) {
  MultipoleScatterContext c;
  c.rows = 1;
  c.columns = 2;
  c.row_offset = 0;
  c.column_offset = 1;
  c.producer = [plain_moments](std::size_t, std::size_t, const Vec3&, double, double, MultipoleBlocks& b) -> TbStatus {
    for (std::size_t k = 0; k < 10; ++k) {
      b[k] = linalg::Matrix(1, 2);
      for (std::size_t i = 0; i < 2; ++i)
        b[k](0, i) = k == 0 ? 1.0 : (plain_moments ? 0.0 : 0.1 * static_cast<double>(k) + 0.05 * static_cast<double>(i));
    }
    return {};
  };
  for (auto& t : targets) t = linalg::Matrix(3, 3);
  c.targets = &targets;
  return c;
}

TEST(AoMultipoleScatter, ShiftMovesTheTransposedMomentsOnly) {
  std::array<linalg::Matrix, 10> t;
  MultipoleScatterContext c = context(true, t);
  c.shift = {1.0, 0.0, 0.0};
  ASSERT_TRUE(scatter_shifted_multipole_block(c, 0, 1));
  // Direct block unchanged, transposed block moved by R = (1, 0, 0).
  EXPECT_EQ(t[0](0, 1), 1.0);
  EXPECT_EQ(t[0](1, 0), 1.0);
  EXPECT_EQ(t[1](0, 1), 0.0);
  EXPECT_EQ(t[1](1, 0), 1.0);
  EXPECT_EQ(t[4](1, 0), 1.0);   // Qxx: 1.5 - 0.5
  EXPECT_EQ(t[7](1, 0), -0.5);  // Qyy
  EXPECT_EQ(t[9](1, 0), -0.5);  // Qzz
  for (std::size_t k : {5, 6, 8}) EXPECT_EQ(t[k](1, 0), 0.0);
}

TEST(AoMultipoleScatter, ZeroShiftMatchesPlainAndDiagonalPairsAreNotMirrored) {
  std::array<linalg::Matrix, 10> a, b, d;
  MultipoleScatterContext ca = context(false, a), cb = context(false, b), cd = context(false, d);
  ASSERT_TRUE(scatter_shifted_multipole_block(ca, 0, 1));
  ASSERT_TRUE(scatter_multipole_block(cb, 0, 1));
  for (std::size_t k = 0; k < 10; ++k) EXPECT_EQ(a[k].data, b[k].data) << k;
  ASSERT_TRUE(scatter_multipole_block(cd, 2, 2));
  for (std::size_t k = 0; k < 10; ++k) {
    EXPECT_EQ(d[k](1, 0), 0.0);
    EXPECT_EQ(d[k](0, 1), k == 0 ? 1.0 : 0.1 * static_cast<double>(k));
  }
  std::array<linalg::Matrix, 10> small;
  MultipoleScatterContext cs = context(false, small);
  for (auto& m : small) m = linalg::Matrix(2, 2);
  auto bad = scatter_multipole_block(cs, 0, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Invalid input: multipole scatter target 0 does not cover the shell pair");
}

}  // namespace
}  // namespace zephra::tb
