#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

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

// ---------------------------------------------------------------------------------------------
// Derivative, strain and stress sums
// ---------------------------------------------------------------------------------------------

constexpr double kStep = 1e-4;

TEST(ComponentBlockToSpherical, LengthsAndTransform) {
  std::vector<double> first, second;
  const std::vector<double> eight = {1, 2, 3, 4, 5, 6, 7, 8};
  // Both flags clear: unchanged; s with s: any length.
  ASSERT_EQ(*component_block_to_spherical(std::span(eight).first(6), 1, false, 0, false, first, second), 6u);
  EXPECT_EQ(first, std::vector<double>(eight.begin(), eight.begin() + 6));
  ASSERT_EQ(*component_block_to_spherical(eight, 0, true, 0, true, first, second), 8u);
  EXPECT_EQ(first, eight);
  const auto refused = component_block_to_spherical(eight, 1, false, 0, false, first, second);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "invalid input: component block length must be a multiple of the Cartesian shell block");
  // Three components of a (d, f) block: each as the pair transform gives it.
  std::vector<double> block(3 * 6 * 10);
  for (std::size_t k = 0; k < block.size(); ++k) block[k] = std::sin(0.37 * static_cast<double>(k));
  for (auto [sa, sb] : {std::pair{true, true}, std::pair{true, false}, std::pair{false, true}}) {
    const std::size_t n = *component_block_to_spherical(block, 2, sa, 3, sb, first, second);
    const std::size_t per = shell_ao_count(2, sa) * shell_ao_count(3, sb);
    ASSERT_EQ(n, 3 * per);
    for (std::size_t c = 0; c < 3; ++c) {
      const auto ref = cart2sph_pair_block(std::vector<double>(block.begin() + c * 60, block.begin() + (c + 1) * 60), 2,
                                           sa, 3, sb);
      for (std::size_t e = 0; e < per; ++e) EXPECT_NEAR(first[c * per + e], ref[e], 1e-14);
    }
  }
}

// Σ_t e^(sign·iθ) X(bra shells, ket shells moved by t) over all shell pairs, X overlap or
// kinetic, nao_a × nao_b.
std::vector<Complex> brute_lattice_sum(const std::vector<PositionedShell>& bras,
                                       const std::vector<PositionedShell>& kets, const FractionalKpoint& k,
                                       std::span<const LatticeImage> images, bool kinetic, double sign) {
  const std::size_t na = fixtures::nao(bras), nb = fixtures::nao(kets);
  const auto oa = shell_ao_offsets(bras), ob = shell_ao_offsets(kets);
  std::vector<Complex> out(na * nb);
  for (const LatticeImage& im : images) {
    const double theta = 2.0 * std::numbers::pi * (k[0] * im.i1 + k[1] * im.i2 + k[2] * im.i3);
    const Complex ph(std::cos(theta), sign * std::sin(theta));
    for (std::size_t i = 0; i < bras.size(); ++i)
      for (std::size_t j = 0; j < kets.size(); ++j) {
        PositionedShell b = kets[j];
        for (std::size_t x = 0; x < 3; ++x) b.center[x] += im.t[x];
        const auto blk = kinetic ? kinetic_pair_block(bras[i], b) : overlap_pair_block(bras[i], b);
        const std::size_t ni = shell_ao_count(bras[i]), nj = shell_ao_count(b);
        for (std::size_t r = 0; r < ni; ++r)
          for (std::size_t c = 0; c < nj; ++c) out[(oa[i] + r) * nb + ob[j] + c] += ph * blk[r * nj + c];
      }
  }
  return out;
}

TEST(BlochIpKpts, MatchesBlochSumsAtDisplacedBraCentres) {
  const auto shells = cell_shells();
  const latx::Cell cell = cell_of(kLattice);
  const double r = 16.0;
  const auto images = *lattice_images_within(cell, r);
  const std::vector<FractionalKpoint> kpts = {{0.25, -0.5, 0.125}, {0, 0, 0}};
  const std::size_t n = fixtures::nao(shells);
  const auto off = shell_ao_offsets(shells);
  for (bool kinetic : {false, true}) {
    const auto ip = bloch_ip_kpts(shells, cell, kpts, kinetic, r);
    ASSERT_TRUE(ip.has_value());
    ASSERT_EQ(ip->size(), kpts.size());
    for (const Complex& z : (*ip)[1][0]) EXPECT_EQ(z.imag(), 0.0);
    for (std::size_t k = 0; k < kpts.size(); ++k) {
      double scale = 0.0;
      for (std::size_t c = 0; c < 3; ++c)
        for (const Complex& z : (*ip)[k][c]) scale = std::max(scale, std::abs(z));
      for (std::size_t sh = 0; sh < shells.size(); ++sh)
        for (std::size_t c = 0; c < 3; ++c) {
          auto moved = [&](double h) {
            std::vector<PositionedShell> bras = shells;
            bras[sh].center[c] += h;
            return brute_lattice_sum(bras, shells, kpts[k], images, kinetic, -1.0);
          };
          const auto plus = moved(kStep), minus = moved(-kStep);
          for (std::size_t row = off[sh]; row < off[sh] + shell_ao_count(shells[sh]); ++row)
            for (std::size_t col = 0; col < n; ++col) {
              const Complex fd = (plus[row * n + col] - minus[row * n + col]) / (2 * kStep);
              EXPECT_NEAR(std::abs((*ip)[k][c][row * n + col] - fd), 0.0, 1e-7 * scale)
                  << kinetic << " " << k << " " << c << " " << row << " " << col;
            }
        }
    }
  }
  EXPECT_FALSE(bloch_ip_kpts(shells, cell, kpts, false, -1.0).has_value());
}

TEST(BlochIpKpts, WorkerCountAndThreadCounts) {
  EXPECT_EQ(bloch_ip_worker_count(100, 16, 1, 10, 10), 16u);
  EXPECT_EQ(bloch_ip_worker_count(3, 16, 1, 10, 10), 3u);
  EXPECT_EQ(bloch_ip_worker_count(0, 16, 1, 10, 10), 1u);
  // 64 k-points of nao = 500: 768 MB a worker, so one worker fits the budget.
  EXPECT_EQ(bloch_ip_worker_count(100, 16, 64, 500, 500), 1u);
  EXPECT_EQ(bloch_ip_worker_count(100, 16, 32, 500, 500), 2u);

  const auto shells = cell_shells();
  const latx::Cell cell = cell_of(kLattice);
  const std::vector<FractionalKpoint> kpts = {{0.25, -0.5, 0.125}};
  std::vector<BlochIpAccumulator> runs;
  for (int threads : {1, 4, 16, 4}) {
    tbb::task_arena arena(threads);
    arena.execute([&] { runs.push_back(*bloch_ip_kpts(shells, cell, kpts, true, 10.0)); });
  }
  EXPECT_EQ(runs[1], runs[3]);
  for (std::size_t run = 1; run < 3; ++run)
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t e = 0; e < runs[0][0][c].size(); ++e)
        EXPECT_NEAR(std::abs(runs[run][0][c][e] - runs[0][0][c][e]), 0.0, 1e-14);
}

// Every centre and translation under the deformation x_c → x_c + ε·x_d.
std::vector<PositionedShell> strained(std::vector<PositionedShell> shells, std::size_t c, std::size_t d, double e) {
  for (PositionedShell& s : shells) s.center[c] += e * s.center[d];
  return shells;
}
std::vector<LatticeImage> strained(std::vector<LatticeImage> images, std::size_t c, std::size_t d, double e) {
  for (LatticeImage& im : images) im.t[c] += e * im.t[d];
  return images;
}

TEST(BlochCrossStrainRows, MatchFiniteStrainOfTheCrossSums) {
  const auto shells = cell_shells();
  const std::vector<PositionedShell> bras(shells.begin(), shells.begin() + 3), kets(shells.begin() + 2, shells.end());
  const auto images = *lattice_images_within(cell_of(kLattice), 10.0);
  const std::vector<FractionalKpoint> kpts = {{0.25, -0.5, 0.125}, {0.5, 0, 0}};
  const std::size_t nk = kpts.size(), na = fixtures::nao(bras), nb = fixtures::nao(kets);
  std::vector<Complex> phases;
  for (const auto& row : bloch_phase_tables(kpts, images)) phases.insert(phases.end(), row.begin(), row.end());
  const auto oa = shell_ao_offsets(bras), ob = shell_ao_offsets(kets);
  for (bool kinetic : {false, true}) {
    std::vector<LockedBlochMatrix> out(9 * nk);
    for (auto& m : out) m.values.assign(na * nb, Complex(0.0, 0.0));
    // The bra shells in two slices, as a driver splits them.
    const std::span<const PositionedShell> all(bras);
    bloch_cross_strain_rows(all.first(1), 0, kets, oa, ob, nb, images, phases, nk, kinetic, out);
    bloch_cross_strain_rows(all.subspan(1), 1, kets, oa, ob, nb, images, phases, nk, kinetic, out);
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t d = 0; d < 3; ++d)
        for (std::size_t k = 0; k < nk; ++k) {
          auto sum = [&](double e) {
            return brute_lattice_sum(strained(bras, c, d, e), strained(kets, c, d, e), kpts[k],
                                     strained(images, c, d, e), kinetic, 1.0);
          };
          const auto plus = sum(kStep), minus = sum(-kStep);
          const auto& got = out[9 * k + 3 * c + d].values;
          double scale = 0.0;
          for (const Complex& z : got) scale = std::max(scale, std::abs(z));
          for (std::size_t e = 0; e < na * nb; ++e)
            EXPECT_NEAR(std::abs(got[e] - (plus[e] - minus[e]) / (2 * kStep)), 0.0, 1e-7 * scale)
                << kinetic << " " << c << d << " " << k << " " << e;
        }
  }
}

std::vector<Complex> random_complex(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  std::vector<Complex> v(n);
  for (Complex& z : v) z = Complex(u(rng), u(rng));
  return v;
}

// Re Σ_k w_k Σ_ab W(k)[b][a]·X(k)[a][b] with X the Bloch sum (phase e^(+iθ)).
double energy(const std::vector<PositionedShell>& shells, std::span<const FractionalKpoint> kpts,
              std::span<const double> w, std::span<const std::vector<Complex>> mats,
              std::span<const LatticeImage> images, bool kinetic) {
  const std::size_t n = fixtures::nao(shells);
  double e = 0.0;
  for (std::size_t k = 0; k < kpts.size(); ++k) {
    const auto x = brute_lattice_sum(shells, shells, kpts[k], images, kinetic, 1.0);
    Complex tr = 0.0;
    for (std::size_t a = 0; a < n; ++a)
      for (std::size_t b = 0; b < n; ++b) tr += mats[k][b * n + a] * x[a * n + b];
    e += w[k] * tr.real();
  }
  return e;
}

TEST(BlochHcoreStress, MatchesFiniteStrainOfTheEnergyTerms) {
  const auto shells = cell_shells();
  const std::size_t n = fixtures::nao(shells);
  const auto images = *lattice_images_within(cell_of(kLattice), 9.0);
  struct Case {
    std::vector<FractionalKpoint> kpts;
    std::vector<double> w;
  };
  for (const Case& cs : {Case{{{0.25, -0.5, 0.125}, {0.5, 0.0, 0.25}}, {0.75, 0.25}}, Case{{{0, 0, 0}}, {0.6}},
                         Case{{{1e-13, 0, 0}}, {0.6}}}) {
    std::vector<std::vector<Complex>> wt, ws;
    for (std::size_t k = 0; k < cs.kpts.size(); ++k) {
      wt.push_back(random_complex(n * n, 5 + k));
      ws.push_back(random_complex(n * n, 50 + k));
    }
    const auto stress = bloch_hcore_stress(shells, cs.kpts, cs.w, wt, ws, images);
    ASSERT_TRUE(stress.has_value());
    double scale = 0.0;
    for (double v : *stress) scale = std::max(scale, std::abs(v));
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t d = 0; d < 3; ++d)
        for (bool kinetic : {true, false}) {
          auto e = [&](double h) {
            return energy(strained(shells, c, d, h), cs.kpts, cs.w, kinetic ? wt : ws, strained(images, c, d, h),
                          kinetic);
          };
          const double fd = (e(kStep) - e(-kStep)) / (2 * kStep);
          EXPECT_NEAR((*stress)[(kinetic ? 0 : 9) + 3 * c + d], fd, 1e-7 * scale) << c << d << kinetic;
        }
  }
}

TEST(BlochHcoreStress, RefusalsInOrder) {
  const auto shells = cell_shells();
  const std::size_t n = fixtures::nao(shells);
  const auto images = *lattice_images_within(cell_of(kLattice), 5.0);
  const std::vector<FractionalKpoint> two = {{0, 0, 0}, {0.5, 0, 0}};
  const std::vector<double> one_w = {1.0}, two_w = {0.5, 0.5};
  const std::vector<std::vector<Complex>> good(2, std::vector<Complex>(n * n)), one(1, std::vector<Complex>(n * n));
  std::vector<std::vector<Complex>> short_one = good;
  short_one[1].pop_back();
  auto text = [](const auto& r) { return r.has_value() ? std::string() : r.error().display(); };
  EXPECT_EQ(text(bloch_hcore_stress(shells, two, one_w, one, one, images)),
            "invalid input: k-points and weights must align (2 vs 1)");
  EXPECT_EQ(text(bloch_hcore_stress(shells, two, two_w, one, one, images)),
            "invalid input: kinetic matrices must align with k-points (2 vs 1)");
  EXPECT_EQ(text(bloch_hcore_stress(shells, two, two_w, good, one, images)),
            "invalid input: overlap matrices must align with k-points (2 vs 1)");
  EXPECT_EQ(text(bloch_hcore_stress(shells, two, two_w, good, short_one, images)),
            "invalid input: each hcore weight matrix must be nao\u00b2 = " + std::to_string(n * n));
  std::vector<PositionedShell> with_i = shells;
  with_i.push_back(shell(7, {0, 0, 0}, {1.0}, {1.0}, true));
  const std::size_t m = fixtures::nao(with_i);
  const std::vector<std::vector<Complex>> big(2, std::vector<Complex>(m * m));
  EXPECT_EQ(text(bloch_hcore_stress(with_i, two, two_w, big, big, images)),
            "invalid input: Bloch hcore stress needs l < MAX_L (the derivative raises a shell to l+1)");
}

// ---------------------------------------------------------------------------------------------
// GTH projector Bloch sums
// ---------------------------------------------------------------------------------------------

// Σ_t e^(iθ) ⟨μ|g(C + t)⟩ for the unit-normalised spherical Gaussian shell g of degree l and
// exponent α at C, divided by its norm N(α, l): the projector without normalisation.
std::vector<Complex> bare_harmonic_sum(const std::vector<PositionedShell>& shells, std::size_t l, double alpha,
                                       const std::array<double, 3>& c, const FractionalKpoint& k,
                                       std::span<const LatticeImage> images) {
  const std::vector<PositionedShell> g = {shell(l, c, {alpha}, {1.0}, true)};
  double dfact = 1.0;
  for (std::size_t q = 2 * l - 1; l > 1 && q > 1; q -= 2) dfact *= static_cast<double>(q);
  const double norm = std::pow(2 * alpha / std::numbers::pi, 0.75) * std::sqrt(std::pow(4 * alpha, l) / dfact);
  auto out = brute_lattice_sum(shells, g, k, images, false, 1.0);
  for (Complex& z : out) z /= norm;
  return out;
}

TEST(GthProjectorBlochSums, FirstProjectorsAreUnitSphericalGaussiansAndSecondsFollowTheRadialFactor) {
  const auto shells = cell_shells();
  const latx::Cell cell = cell_of(kLattice);
  const double r = 12.0;
  const auto images = *lattice_images_within(cell, r);
  const std::vector<FractionalKpoint> kpts = {{0.25, -0.5, 0.125}, {0, 0, 0}};
  const std::size_t n = fixtures::nao(shells);
  for (std::size_t l : {0u, 1u, 2u}) {
    const GthProjectorChannel ch{{0.3, -0.2, 0.5}, l, 2, 0.45};
    const auto sums = gth_projector_bloch_sums(shells, cell, ch, kpts, r);
    ASSERT_TRUE(sums.has_value());
    const std::size_t nm = 2 * l + 1, ncol = 2 * nm;
    ASSERT_EQ(sums->ncol, ncol);
    const double alpha = 1.0 / (2 * 0.45 * 0.45);
    double dfact = 1.0;
    for (std::size_t q = 2 * l - 1; l > 1 && q > 1; q -= 2) dfact *= static_cast<double>(q);
    const double nl = std::pow(2 * alpha / std::numbers::pi, 0.75) * std::sqrt(std::pow(4 * alpha, l) / dfact);
    // N_2/N_1 = r_l^−2·√(Γ(l+3/2)/Γ(l+7/2)).
    const double ratio = std::sqrt(std::tgamma(l + 1.5) / std::tgamma(l + 3.5)) / (0.45 * 0.45);
    for (std::size_t k = 0; k < kpts.size(); ++k) {
      const auto g = bare_harmonic_sum(shells, l, alpha, ch.centre, kpts[k], images);
      // r²·S·e^(−αr²) = −∂/∂α (S·e^(−αr²)).
      const double da = 1e-4 * alpha;
      const auto gp = bare_harmonic_sum(shells, l, alpha + da, ch.centre, kpts[k], images);
      const auto gm = bare_harmonic_sum(shells, l, alpha - da, ch.centre, kpts[k], images);
      for (std::size_t mu = 0; mu < n; ++mu)
        for (std::size_t m = 0; m < nm; ++m) {
          EXPECT_NEAR(std::abs(sums->value[k][mu * ncol + m] - nl * g[mu * nm + m]), 0.0, 1e-13) << l << k << mu << m;
          const Complex second = -nl * ratio * (gp[mu * nm + m] - gm[mu * nm + m]) / (2 * da);
          EXPECT_NEAR(std::abs(sums->value[k][mu * ncol + nm + m] - second), 0.0, 1e-7 * (1 + std::abs(second)))
              << l << k << mu << m;
        }
    }
    for (const auto* list : {&sums->value, &sums->x, &sums->y, &sums->z})
      for (const Complex& z : (*list)[1]) EXPECT_EQ(z.imag(), 0.0);
  }
}

TEST(GthProjectorBlochSums, DerivativeListsMatchDisplacedBasisCentres) {
  const auto shells = cell_shells();
  const latx::Cell cell = cell_of(kLattice);
  const std::vector<FractionalKpoint> kpts = {{0.25, -0.5, 0.125}};
  const GthProjectorChannel ch{{0.3, -0.2, 0.5}, 1, 2, 0.5};
  const auto sums = *gth_projector_bloch_sums(shells, cell, ch, kpts, 10.0);
  const auto off = shell_ao_offsets(shells);
  const std::size_t ncol = sums.ncol;
  double scale = 0.0;
  for (const auto* list : {&sums.x, &sums.y, &sums.z})
    for (const Complex& z : (*list)[0]) scale = std::max(scale, std::abs(z));
  for (std::size_t sh = 0; sh < shells.size(); ++sh)
    for (std::size_t c = 0; c < 3; ++c) {
      auto moved = [&](double h) {
        std::vector<PositionedShell> s = shells;
        s[sh].center[c] += h;
        return gth_projector_bloch_sums(s, cell, ch, kpts, 10.0)->value[0];
      };
      const auto plus = moved(kStep), minus = moved(-kStep);
      const auto& got = (c == 0 ? sums.x : c == 1 ? sums.y : sums.z)[0];
      for (std::size_t mu = off[sh]; mu < off[sh] + shell_ao_count(shells[sh]); ++mu)
        for (std::size_t p = 0; p < ncol; ++p) {
          const Complex fd = (plus[mu * ncol + p] - minus[mu * ncol + p]) / (2 * kStep);
          EXPECT_NEAR(std::abs(got[mu * ncol + p] - fd), 0.0, 1e-7 * scale) << sh << c << mu << p;
        }
    }
}

TEST(GthProjectorBlochSums, EmptyChannelsAndRefusals) {
  const auto shells = cell_shells();
  const latx::Cell cell = cell_of(kLattice);
  const std::vector<FractionalKpoint> kpts = {{0, 0, 0}, {0.5, 0, 0}};
  const auto none = gth_projector_bloch_sums(shells, cell, {{0, 0, 0}, 2, 0, 0.4}, kpts, 8.0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->ncol, 0u);
  ASSERT_EQ(none->value.size(), 2u);
  EXPECT_TRUE(none->z[1].empty());
  auto text = [&](GthProjectorChannel ch) {
    const auto r = gth_projector_bloch_sums(shells, cell, ch, kpts, 8.0);
    return r.has_value() ? std::string() : r.error().display();
  };
  // l + 2(n_p − 1) = 9 > 7: a channel a pseudopotential file can hold.
  EXPECT_EQ(text({{0, 0, 0}, 3, 4, 0.4}),
            "invalid input: GTH projector channel l=3 with 4 projectors needs Cartesian degree 9, above 7");
  EXPECT_EQ(text({{0, 0, 0}, 3, 3, 0.4}), "");
  EXPECT_EQ(text({{0, 0, 0}, 1, 1, 0.0}), "invalid input: GTH projector channel radius must be positive and finite, got 0");
  EXPECT_NE(text({{std::numeric_limits<double>::infinity(), 0, 0}, 1, 1, 0.4}), "");
}

}  // namespace
}  // namespace zephra::qc
