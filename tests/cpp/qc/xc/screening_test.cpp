// Shell offsets, primitive norms, the overlap condition and the screening mask.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "grid_test_support.hpp"
#include "zephra/qc/xc/grid_screening.hpp"

namespace zephra::qc {
namespace {

using test::error_text;

TEST(Screening, AoOffsets) {
  using test::shell;
  const GaussianBasis b = test::basis_of({shell(0, 0, {1}, {1}), shell(0, 2, {1}, {1}), shell(0, 2, {1}, {1}, false),
                                          shell(0, 3, {1}, {1}, false), shell(0, 1, {1}, {1})});
  EXPECT_EQ(make_ao_loc(b), (std::vector<std::uint64_t>{0, 1, 6, 12, 22, 25}));
  EXPECT_EQ(make_ao_loc(GaussianBasis{}), (std::vector<std::uint64_t>{0}));
}

TEST(Screening, PrimitiveNorms) {
  EXPECT_DOUBLE_EQ(*gto_norm(0, 1.0), 2.5264751109842587);
  EXPECT_NEAR(*gto_norm(0, 1.0), std::sqrt(4 * std::numbers::pi) * std::pow(2 / std::numbers::pi, 0.75), 1e-15);
  EXPECT_DOUBLE_EQ(*gto_norm(1, 1.0), 2.9173221708553028);
  EXPECT_DOUBLE_EQ(*gaussian_int(0, 1.0), std::sqrt(std::numbers::pi) / 2);
  EXPECT_TRUE(gaussian_int(0, 4.9e-324));
  // A single primitive normalises to sign(c) gto_norm, whatever |c|.
  for (double coef : {1e-3, -7.0}) {
    const auto n = *normalize_contracted_ao(test::shell(0, 2, {0.8}, {coef}));
    EXPECT_NEAR(n[0], std::copysign(*gto_norm(2, 0.8), coef), 1e-14);
  }
  const GaussianShell mismatched = test::shell(0, 0, {1.0, 2.0}, {1.0});
  const GaussianShell empty = test::shell(0, 0, {}, {});
  const GaussianShell nan_coef = test::shell(0, 0, {1.0, 2.0}, {1.0, NAN});
  struct Case {
    std::string got, want;
  };
  const std::vector<Case> cases = {
      {error_text(gto_norm(0, 0.0)), "qc gto.mole.gaussian_int alpha must be positive and finite, got 0"},
      {error_text(gto_norm(0, -1.0)), "qc gto.mole.gaussian_int alpha must be positive and finite, got -2"},
      {error_text(gto_norm(-1, 1.0)), "qc gto.mole.gto_norm l should be >= 0, got -1"},
      {error_text(gto_norm(1073741823, 1.0)), "qc gto.mole.gaussian_int requires n >= 0, got -2147483648"},
      {error_text(gaussian_int(-3, 1.0)), "qc gto.mole.gaussian_int requires n >= 0, got -3"},
      {error_text(gaussian_int(0, INFINITY)), "qc gto.mole.gaussian_int alpha must be positive and finite, got inf"},
      {error_text(normalize_contracted_ao(mismatched)),
       "qc gto.mole._nomalize_contracted_ao exponent length 2 does not match coefficient length 1"},
      {error_text(normalize_contracted_ao(empty)), "qc gto.mole._nomalize_contracted_ao requires at least one primitive"},
      {error_text(normalize_contracted_ao(nan_coef)),
       "qc gto.mole._nomalize_contracted_ao contraction norm must be positive and finite, got NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Screening, OverlapCondition) {
  const auto w = test::water();
  const auto basis = test::water_basis();
  const auto& shells = basis.shells;
  const auto cond = get_overlap_cond(w, basis);
  ASSERT_TRUE(cond) << error_text(cond);
  ASSERT_EQ(cond->rows, shells.size());
  for (std::size_t i = 0; i < shells.size(); ++i)
    for (std::size_t j = 0; j < shells.size(); ++j) EXPECT_NEAR((*cond)(i, j), (*cond)(j, i), 1e-12);
  // Same atom: the smallest -ln|c_i| - ln|c_j|.
  const auto c0 = *normalize_contracted_ao(shells[0]);
  const auto c3 = *normalize_contracted_ao(shells[3]);
  double want = 1e9;
  for (double a : c0) want = std::min(want, -std::log(std::fabs(a)) - std::log(std::fabs(c3[0])));
  EXPECT_NEAR((*cond)(0, 3), want, 1e-12);
  // Across atoms, by the formula.
  const double rr = 1.4305226 * 1.4305226 + 1.1076503 * 1.1076503;
  const auto ch = *normalize_contracted_ao(shells[4]);
  double across = 1e9;
  for (std::size_t q = 0; q < 3; ++q)
    for (std::size_t p = 0; p < 1; ++p) {
      const double a = 1.2, b = shells[4].exponents[q];
      across = std::min(across, b * (rr * a) / (b + a) - std::log(rr + 1) * 3 * 0.5 - std::log(std::fabs(c3[0])) -
                                    std::log(std::fabs(ch[q])));
    }
  EXPECT_NEAR((*cond)(3, 4), across, 1e-12);
  const auto slice = *get_overlap_cond(w, basis, ShellSlice{0, 0, 0, shells.size()});
  EXPECT_EQ(slice.rows, 0u);
  EXPECT_EQ(slice.cols, shells.size());
  const auto part = *get_overlap_cond(w, basis, ShellSlice{1, 3, 4, 6});
  EXPECT_EQ(part(1, 1), (*cond)(2, 5));
  EXPECT_EQ(error_text(get_overlap_cond(w, basis, ShellSlice{1, 0, 0, 6})),
            "qc gto.mole.get_overlap_cond shls_slice (1, 0, 0, 6) is invalid for 6 shell(s)");
  EXPECT_EQ(error_text(get_overlap_cond(w, basis, ShellSlice{0, 7, 0, 6})),
            "qc gto.mole.get_overlap_cond shls_slice (0, 7, 0, 6) is invalid for 6 shell(s)");
  auto bad = basis;
  bad.shells[5].atom = 3;
  EXPECT_EQ(error_text(get_overlap_cond(w, bad)), "shell atom index 3 is out of range for 3 atom(s)");
}

TEST(Screening, ScaleAndBins) {
  EXPECT_EQ(screen_scale(1e-15), 2.895296546021679);
  EXPECT_EQ(screen_scale(0.1), 43.42944819032519);
  EXPECT_EQ(screen_scale(0.5), 43.42944819032519);
  struct Case {
    double cutoff;
    std::int64_t bins;
  };
  for (const Case& c : {Case{1e-15, 114}, Case{1e-13, 100}, Case{1e-10, 70}, Case{1e-6, 0}, Case{3.17e-7, 0}, Case{0.5, 0}})
    EXPECT_EQ(screen_bins(c.cutoff), c.bins) << c.cutoff;
}

GridArray points(std::size_t n, const std::array<double, 3>& at) {
  GridArray g(n, 3);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < 3; ++c) g(i, c) = at[c] + 0.01 * static_cast<double>(i) * (c + 1);
  return g;
}

TEST(Screening, MaskBytes) {
  const std::vector<QcAtom> atom = {{{}, 1, {0, 0, 0}}};
  const GaussianBasis shells = test::basis_of({test::shell(0, 0, {0.5}, {1.0}), test::shell(0, 1, {0.7}, {1.0})});
  // 57 points: two blocks, the second of one point.
  const auto m57 = make_mask(atom, shells, points(57, {0, 0, 0}), 1e-15);
  ASSERT_TRUE(m57) << error_text(m57);
  EXPECT_EQ(m57->rows, 2u);
  EXPECT_EQ(m57->cols, 2u);
  // The s shell's atom sits on a grid point of block 0: si = 100 + lnc * scale.
  const double lnc = std::log(*gto_norm(0, 0.5));
  const double si = 100 + lnc * screen_scale(1e-15);
  EXPECT_EQ((*m57)(0, 0), static_cast<int>(si) + 1);
  // The p shell takes the peak branch there.
  const double r2sup = 1.0 / (0.7 + 0.7);
  const double lncp = std::log(*gto_norm(1, 0.7));
  const double peak = 0.7 * r2sup + (std::log(r2sup) * -0.5) * 1 - lncp;
  EXPECT_EQ((*m57)(0, 1), static_cast<int>(100 - peak * screen_scale(1e-15)) + 1);
  // Far away everything is negligible; 0.5 clamps to the 0.1 scale.
  EXPECT_EQ((*make_mask(atom, shells, points(3, {40, 0, 0}), 1e-15)).data, (std::vector<std::uint8_t>{0, 0}));
  EXPECT_TRUE(make_mask(atom, shells, points(3, {1, 0, 0}), 0.5));
  const auto none = *make_mask(atom, shells, GridArray(0, 3), 1e-15);
  EXPECT_EQ(none.rows, 0u);
  EXPECT_EQ(none.cols, 2u);
  const auto part = *make_mask(atom, shells, points(57, {0, 0, 0}), 1e-15, std::pair<std::size_t, std::size_t>{1, 2});
  EXPECT_EQ(part.cols, 1u);
  EXPECT_EQ(part(0, 0), (*m57)(0, 1));
}

TEST(Screening, MaskRefusals) {
  const std::vector<QcAtom> atom = {{{}, 1, {0, 0, 0}}};
  const GaussianBasis shells = test::basis_of({test::shell(0, 0, {0.5}, {1.0})});
  GridArray nan = points(8, {0, 0, 0});
  nan(4, 2) = NAN;
  nan(6, 0) = INFINITY;
  struct Case {
    std::string got, want;
  };
  const GaussianBasis zero_exp = test::basis_of({test::shell(0, 0, {0.0}, {1.0})});
  const GaussianBasis neg_l = test::basis_of({test::shell(0, -1, {0.5}, {1.0})});
  const std::vector<Case> cases = {
      {error_text(make_mask(atom, shells, nan, 1e-15)), "qc gen_grid.make_mask coords[4,2] must be finite, got NaN"},
      {error_text(make_mask(atom, shells, GridArray(10, 2), 1e-15)), "qc gen_grid.make_mask coords shape (10, 2), expected (ngrids, 3)"},
      {error_text(make_mask(atom, shells, points(2, {0, 0, 0}), 0.0)), "qc gen_grid.make_mask cutoff must be positive and finite, got 0"},
      {error_text(make_mask(atom, shells, points(2, {0, 0, 0}), NAN)), "qc gen_grid.make_mask cutoff must be positive and finite, got NaN"},
      {error_text(make_mask(atom, shells, points(2, {0, 0, 0}), 1e-15, std::pair<std::size_t, std::size_t>{0, 2})),
       "qc eval_gto.make_screen_index shls_slice (0, 2) is invalid for 1 shell(s)"},
      {error_text(make_mask(atom, zero_exp, points(2, {0, 0, 0}), 1e-15)),
       "qc GTO_screen_index requires positive finite primitive exponent, got 0"},
      {error_text(make_mask(atom, neg_l, points(2, {0, 0, 0}), 1e-15)), "qc gto.mole.gto_norm l should be >= 0, got -1"},
      {error_text(make_mask({}, shells, points(2, {0, 0, 0}), 1e-15)), "shell atom index 0 is out of range for 0 atom(s)"},
  };
  for (const auto& cs : cases) EXPECT_EQ(cs.got, cs.want);
}

}  // namespace
}  // namespace zephra::qc
