#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <limits>

#include "one_electron_fixtures.hpp"
#include "zephra/qc/integrals/bloch.hpp"
#include "zephra/qc/integrals/lattice_images.hpp"

namespace zephra::qc {
namespace {

using fixtures::shell;

latx::Cell cell_of(const std::array<std::array<double, 3>, 3>& v) { return *latx_cell_from_lattice(v); }

// ---------------------------------------------------------------------------------------------
// Lattice record and image search
// ---------------------------------------------------------------------------------------------

TEST(LatticeCell, InverseOfASkewedLattice) {
  const std::array<std::array<double, 3>, 3> v = {{{4.0, 0.3, -0.2}, {0.5, 5.0, 0.1}, {-0.4, 0.6, 6.0}}};
  const latx::Cell c = cell_of(v);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < 3; ++k) s += c.lattice[3 * i + k] * c.inverse[3 * k + j];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-15);
    }
}

TEST(LatticeCell, ErrorTexts) {
  const auto singular = latx_cell_from_lattice({{{1, 0, 0}, {0, 1, 0}, {2, 2, 0}}});
  ASSERT_FALSE(singular.has_value());
  EXPECT_EQ(singular.error().display(),
            " latx::Cell construction failed: cell lattice matrix is singular (signed volume = 0, must be |\u00b7| > "
            "0.0000000001)");
  // Just below the threshold is refused, at it accepted.
  EXPECT_FALSE(latx_cell_from_lattice({{{1e-10, 0, 0}, {0, 0.99, 0}, {0, 0, 1}}}).has_value());
  EXPECT_TRUE(latx_cell_from_lattice({{{1e-10, 0, 0}, {0, 1, 0}, {0, 0, 1}}}).has_value());
  EXPECT_EQ(LatticeError(LatticeError::InvalidMeshSize{{4, 0, 4}}).display(),
            "Monkhorst\u2013Pack mesh dimensions must each be \u2265 1, got [4, 0, 4]");
  EXPECT_EQ(LatticeError(LatticeError::SymmetryFailed{"no cell"}).display(), "symmetry analysis failed: no cell");
}

TEST(LatticeImages, CountsAndOrder) {
  const latx::Cell cubic = cell_of({{{10, 0, 0}, {0, 10, 0}, {0, 0, 10}}});
  struct Case {
    double r;
    std::size_t count;
  };
  // The zero translation; the six faces (on the sphere at r = 10); twelve edges at 10√2; eight
  // corners at 10√3.
  for (const Case& k : {Case{0.0, 1}, Case{9.99, 1}, Case{10.0, 7}, Case{14.14, 7}, Case{14.15, 19}, Case{17.33, 27}}) {
    const auto images = lattice_images_within(cubic, k.r);
    ASSERT_TRUE(images.has_value());
    EXPECT_EQ(images->size(), k.count) << k.r;
    for (std::size_t m = 1; m < images->size(); ++m) {
      const LatticeImage& a = (*images)[m - 1];
      const LatticeImage& b = (*images)[m];
      EXPECT_TRUE(std::tie(a.i1, a.i2, a.i3) < std::tie(b.i1, b.i2, b.i3));
    }
  }
  const auto seven = *lattice_images_within(cubic, 10.0);
  EXPECT_EQ(seven.front(), (LatticeImage{-1, 0, 0, {-10, 0, 0}}));
  EXPECT_EQ(seven[3], (LatticeImage{0, 0, 0, {0, 0, 0}}));
  // A skewed cell: every image lies inside the sphere, and a brute-force search finds no more.
  const std::array<std::array<double, 3>, 3> v = {{{4.0, 0.3, -0.2}, {2.5, 5.0, 0.1}, {-0.4, 0.6, 6.0}}};
  const auto skew = *lattice_images_within(cell_of(v), 13.0);
  std::size_t brute = 0;
  for (int i = -20; i <= 20; ++i)
    for (int j = -20; j <= 20; ++j)
      for (int k = -20; k <= 20; ++k) {
        double t2 = 0.0;
        for (std::size_t x = 0; x < 3; ++x) {
          const double t = i * v[0][x] + j * v[1][x] + k * v[2][x];
          t2 += t * t;
        }
        brute += t2 <= 169.0;
      }
  EXPECT_EQ(skew.size(), brute);
}

TEST(LatticeImages, RefusesBadRadiiAndUnboundedSearches) {
  const latx::Cell cubic = cell_of({{{10, 0, 0}, {0, 10, 0}, {0, 0, 10}}});
  EXPECT_EQ(lattice_images_within(cubic, -1.0).error().display(),
            "invalid input: lattice image radius must be finite and non-negative, got -1");
  EXPECT_FALSE(lattice_images_within(cubic, std::numeric_limits<double>::quiet_NaN()).has_value());
  EXPECT_FALSE(lattice_images_within(cubic, std::numeric_limits<double>::infinity()).has_value());
  // (2·n + 3)³ with n = 1000 is far above 10⁷; a thin cell with a plain radius is too.
  EXPECT_EQ(lattice_images_within(cubic, 1e4).error().display(),
            "invalid input: lattice image search within radius 10000 needs more than 10000000 candidate translations");
  EXPECT_FALSE(lattice_images_within(cell_of({{{1e-3, 0, 0}, {0, 1e-3, 0}, {0, 0, 1e3}}}), 20.0).has_value());
  EXPECT_TRUE(lattice_images_within(cubic, 500.0).has_value());
}

// ---------------------------------------------------------------------------------------------
// Bloch overlap and kinetic sums
// ---------------------------------------------------------------------------------------------

const std::array<std::array<double, 3>, 3> kLattice = {{{4.2, 0.2, 0.0}, {0.3, 4.6, -0.2}, {-0.1, 0.4, 5.0}}};

// Two atoms of a small cell with s, p and d shells, spherical and Cartesian, one contraction
// holding a zero coefficient.
std::vector<PositionedShell> cell_shells(std::array<double, 3> shift = {0, 0, 0}) {
  const std::array<double, 3> a{0.1 + shift[0], 0.2 + shift[1], -0.1 + shift[2]};
  const std::array<double, 3> b{2.0 + shift[0], 1.9 + shift[1], 2.6 + shift[2]};
  return {shell(0, a, {3.1, 0.9, 0.25}, {0.3, 0.0, 0.5}, true), shell(1, a, {1.2, 0.35}, {0.6, 0.5}, true),
          shell(2, b, {0.8, 0.3}, {0.5, 0.6}, true), shell(0, b, {0.4}, {1.0}, false),
          shell(2, b, {0.5}, {1.0}, false)};
}

// Σ_t φ(k, t)⟨μ|ν(t)⟩ straight from the molecular cross overlap of the displaced shell list.
std::vector<Complex> brute_bloch_overlap(const std::vector<PositionedShell>& shells, const FractionalKpoint& k,
                                         std::span<const LatticeImage> images) {
  const std::size_t n = fixtures::nao(shells);
  std::vector<Complex> out(n * n);
  for (const LatticeImage& im : images) {
    std::vector<PositionedShell> moved = shells;
    for (PositionedShell& s : moved)
      for (std::size_t x = 0; x < 3; ++x) s.center[x] += im.t[x];
    const auto s = build_cross_overlap_matrix(shells, moved);
    const double theta = 2.0 * std::numbers::pi * (k[0] * im.i1 + k[1] * im.i2 + k[2] * im.i3);
    for (std::size_t e = 0; e < n * n; ++e) out[e] += Complex(std::cos(theta), std::sin(theta)) * s[e];
  }
  return out;
}

TEST(BlochSums, PairListOrder) {
  using P = std::pair<std::size_t, std::size_t>;
  EXPECT_EQ(bloch_pair_list(3), (std::vector<P>{{0, 0}, {1, 0}, {2, 0}, {1, 1}, {2, 1}, {2, 2}}));
  EXPECT_TRUE(bloch_pair_list(0).empty());
}

TEST(BlochSums, GammaPhasesAreExactlyOne) {
  const auto images = *lattice_images_within(cell_of(kLattice), 12.0);
  const std::vector<FractionalKpoint> kpts = {{0, 0, 0}, {0.25, -0.5, 0.125}};
  const auto table = bloch_phase_tables(kpts, images);
  ASSERT_EQ(table.size(), images.size());
  for (std::size_t m = 0; m < images.size(); ++m) {
    EXPECT_EQ(table[m][0].real(), 1.0);
    EXPECT_EQ(table[m][0].imag(), 0.0);
  }
  const auto s = bloch_overlap_block(cell_shells(), std::span(kpts).first(1), images);
  for (const Complex& z : s[0]) EXPECT_EQ(z.imag(), 0.0);
}

TEST(BlochSums, MatchesTheLatticeSumOfMolecularOverlapsAndIsHermitian) {
  const auto shells = cell_shells();
  const auto images = *lattice_images_within(cell_of(kLattice), 14.0);
  const std::vector<FractionalKpoint> kpts = {{0, 0, 0}, {0.25, -0.5, 0.125}, {0.5, 0.5, 0.5}, {0.1, 0.2, -0.3}};
  const auto s = bloch_overlap_block(shells, kpts, images);
  const std::size_t n = fixtures::nao(shells);
  ASSERT_EQ(s.size(), kpts.size());
  for (std::size_t k = 0; k < kpts.size(); ++k) {
    const auto ref = brute_bloch_overlap(shells, kpts[k], images);
    for (std::size_t r = 0; r < n; ++r) {
      EXPECT_EQ(s[k][r * n + r].imag(), 0.0);
      for (std::size_t c = 0; c < n; ++c) {
        EXPECT_NEAR(std::abs(s[k][r * n + c] - ref[r * n + c]), 0.0, 1e-13) << k << " " << r << " " << c;
        if (c > r) {
          EXPECT_EQ(s[k][r * n + c].real(), s[k][c * n + r].real());
          EXPECT_EQ(s[k][r * n + c].imag(), -s[k][c * n + r].imag());
        }
      }
    }
  }
}

TEST(BlochSums, ZeroTranslationAtGammaIsTheMolecularOverlapAndKinetic) {
  const auto shells = cell_shells();
  const std::vector<LatticeImage> zero = {LatticeImage{}};
  const std::vector<FractionalKpoint> gamma = {{0, 0, 0}};
  const auto phases = bloch_phase_tables(gamma, zero);
  const auto blocks = bloch_overlap_kinetic_pair_blocks(shells, bloch_pair_list(shells.size()), zero, phases, 1);
  const auto s = assemble_bloch_matrices(shells, blocks, 1, false);
  const auto t = assemble_bloch_matrices(shells, blocks, 1, true);
  const auto s_mol = build_overlap_matrix(shells);
  const auto t_mol = build_kinetic_matrix(shells);
  for (std::size_t e = 0; e < s_mol.size(); ++e) {
    EXPECT_NEAR(s[0][e].real(), s_mol[e], 1e-14);
    EXPECT_NEAR(t[0][e].real(), t_mol[e], 1e-13);
    EXPECT_EQ(s[0][e].imag(), 0.0);
  }
  // The single-output routines give the same records as the combined one.
  const auto only_s = bloch_overlap_pair_blocks(shells, bloch_pair_list(shells.size()), zero, phases, 1);
  const auto only_t = bloch_kinetic_pair_blocks(shells, bloch_pair_list(shells.size()), zero, phases, 1);
  for (std::size_t p = 0; p < blocks.size(); ++p) {
    EXPECT_EQ(only_s[p].overlap, blocks[p].overlap);
    EXPECT_FALSE(only_s[p].kinetic.has_value());
    EXPECT_EQ(only_t[p].kinetic, blocks[p].kinetic);
    EXPECT_FALSE(only_t[p].overlap.has_value());
  }
  // No translation: zero matrices.
  const auto none = bloch_overlap_block(shells, gamma, {});
  for (const Complex& z : none[0]) EXPECT_EQ(z, Complex(0.0, 0.0));
}

TEST(BlochSums, MoleculeInALargeBoxIsMolecularAtAnyK) {
  const auto shells = cell_shells();
  const auto images = *lattice_images_within(cell_of({{{60, 0, 0}, {0, 60, 0}, {0, 0, 60}}}), 61.0);
  ASSERT_EQ(images.size(), 7u);
  const std::vector<FractionalKpoint> kpts = {{0.3, -0.2, 0.45}};
  const auto s = bloch_overlap_block(shells, kpts, images);
  const auto s_mol = build_overlap_matrix(shells);
  for (std::size_t e = 0; e < s_mol.size(); ++e) {
    EXPECT_NEAR(s[0][e].real(), s_mol[e], 1e-14);
    EXPECT_NEAR(s[0][e].imag(), 0.0, 1e-14);
  }
}

TEST(BlochSums, BitwiseTheSameForAnyThreadCount) {
  const auto shells = cell_shells();
  const auto images = *lattice_images_within(cell_of(kLattice), 12.0);
  const std::vector<FractionalKpoint> kpts = {{0.25, -0.5, 0.125}, {0.1, 0.2, -0.3}};
  std::vector<std::vector<std::vector<Complex>>> runs;
  for (int threads : {1, 4, 16}) {
    tbb::task_arena arena(threads);
    arena.execute([&] { runs.push_back(bloch_overlap_block(shells, kpts, images)); });
  }
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_EQ(runs[0], runs[2]);
}

TEST(BlochSums, CrossImageBlocksSumToTheBlochOverlap) {
  // Basis A = the first two shells, basis B = the rest, the ket list passed in two parts.
  const auto shells = cell_shells();
  const std::span<const PositionedShell> all(shells);
  const auto bras = all.first(2), kets = all.subspan(2);
  const auto images = *lattice_images_within(cell_of(kLattice), 14.0);
  const std::vector<FractionalKpoint> kpts = {{0.25, -0.5, 0.125}, {0, 0, 0}};
  const auto phases = bloch_phase_tables(kpts, images);
  const auto off_a = shell_ao_offsets(bras), off_b = shell_ao_offsets(kets);
  const std::size_t na = 4, nb = fixtures::nao(std::vector<PositionedShell>(kets.begin(), kets.end()));
  std::vector<std::vector<Complex>> out(kpts.size(), std::vector<Complex>(na * nb));
  for (std::size_t m = 0; m < images.size(); ++m) {
    for (std::size_t part = 0; part < 2; ++part) {
      const auto list = part == 0 ? kets.first(1) : kets.subspan(1);
      const auto blocks = bloch_cross_image_blocks(list, part, bras, images[m]);
      ASSERT_EQ(blocks.size(), list.size() * bras.size());
      EXPECT_EQ(blocks[0].ket, part);
      EXPECT_EQ(blocks[1].bra, 1u);
      for (const CrossImageBlock& b : blocks)
        add_bloch_cross_block(out, off_a, off_b, nb, b, shell_ao_count(bras[b.bra]), shell_ao_count(kets[b.ket]),
                              phases[m]);
    }
  }
  const std::size_t n = fixtures::nao(shells);
  for (std::size_t k = 0; k < kpts.size(); ++k) {
    const auto ref = brute_bloch_overlap(shells, kpts[k], images);
    for (std::size_t r = 0; r < na; ++r)
      for (std::size_t c = 0; c < nb; ++c)
        EXPECT_NEAR(std::abs(out[k][r * nb + c] - ref[r * n + na + c]), 0.0, 1e-13);
  }
}

}  // namespace
}  // namespace zephra::qc
