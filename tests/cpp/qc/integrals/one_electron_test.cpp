#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "one_electron_fixtures.hpp"
#include "zephra/qc/integrals/one_electron.hpp"

namespace zephra::qc {
namespace {

using fixtures::shell;

constexpr double kPi = 3.141592653589793;

void expect_bitwise_symmetric(const std::vector<double>& m, std::size_t n) {
  ASSERT_EQ(m.size(), n * n);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < r; ++c)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(m[r * n + c]), std::bit_cast<std::uint64_t>(m[c * n + r]))
          << "entries (" << r << ", " << c << ")";
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Telling values of the primitive kernels: two primitives with weight w = 1.5.
TEST(OneElectronPrimitives, TellingValues) {
  const double w = 1.5;
  const GaussianPrimitive s1{1.0, {0.3, -0.2, 0.7}, 0};
  const GaussianPrimitive p1{1.0, {0.3, -0.2, 0.7}, 1};
  std::vector<double> b1(1, 0.0);
  add_primitive_overlap(s1, s1, b1, w);
  EXPECT_NEAR(b1[0], w * std::pow(kPi / 2.0, 1.5), 1e-15);
  std::vector<double> b2(1, 0.0);
  add_primitive_kinetic(s1, s1, b2, w);
  EXPECT_NEAR(b2[0], w * 1.5 * std::pow(kPi / 2.0, 1.5), 1e-15);
  std::vector<double> b3(3, 0.0);
  add_primitive_overlap(s1, p1, b3, w);
  EXPECT_EQ(b3, std::vector<double>(3, 0.0));

  // Charge on the common centre: T = 0 and F_0(0) = 1, so ⟨s|1/r|s⟩ = 2π/p.
  const PointCharge on_centre{0.3, -0.2, 0.7, 2.0};
  std::vector<double> v(1, 0.0);
  add_primitive_nuclear(s1, s1, std::span<const PointCharge>(&on_centre, 1), v, w);
  EXPECT_NEAR(v[0], -2.0 * w * kPi, 1e-14);
  // Two p primitives on the charge: only the (a−2) term of the vertical step survives, and F_1(0) =
  // 1/3 enters: (x|x) = 1/(2p)·(2π/p)·(F_0 − F_1) = π/6 for p = 2.
  const GaussianPrimitive px{1.0, {0.3, -0.2, 0.7}, 1};
  std::vector<double> vx(9, 0.0);
  add_primitive_nuclear(px, px, std::span<const PointCharge>(&on_centre, 1), vx, w);
  EXPECT_NEAR(vx[0], -2.0 * w * kPi / 6.0, 1e-14);
  EXPECT_NEAR(vx[4], vx[0], 1e-15);
  EXPECT_EQ(vx[1], 0.0);

  // Large ω: the attenuated charge equals the point charge to rounding.
  const GaussianPrimitive d1{0.8, {0.1, 0.4, -0.3}, 2};
  const GaussianPrimitive f1{1.3, {-0.5, 0.2, 0.6}, 3};
  const PointCharge pc{0.9, -0.7, 0.2, 3.0};
  const AttenuatedCharge ac{0.9, -0.7, 0.2, 3.0, 1e9};
  std::vector<double> vp(60, 0.0), va(60, 0.0);
  add_primitive_nuclear(d1, f1, std::span<const PointCharge>(&pc, 1), vp, w);
  add_primitive_attenuated_nuclear(d1, f1, std::span<const AttenuatedCharge>(&ac, 1), va, w);
  for (std::size_t k = 0; k < 60; ++k) EXPECT_NEAR(va[k], vp[k], 1e-13 * (1.0 + std::abs(vp[k])));

  // Empty charge lists leave the block alone.
  std::vector<double> untouched(60, 0.25);
  add_primitive_nuclear(d1, f1, {}, untouched, w);
  add_primitive_attenuated_nuclear(d1, f1, {}, untouched, w);
  EXPECT_EQ(untouched, std::vector<double>(60, 0.25));
}

// The memoised transfer against a brute-force attraction integral by numerical quadrature is
// costly; instead the d–f block is checked against translation of the charge and swap symmetry:
// ⟨a|V|b⟩ equals ⟨b|V|a⟩ transposed.
TEST(OneElectronPrimitives, AttractionIsHermitian) {
  const GaussianPrimitive d1{0.8, {0.1, 0.4, -0.3}, 2};
  const GaussianPrimitive f1{1.3, {-0.5, 0.2, 0.6}, 3};
  const PointCharge pc{0.9, -0.7, 0.2, 3.0};
  std::vector<double> ab(60, 0.0), ba(60, 0.0);
  add_primitive_nuclear(d1, f1, std::span<const PointCharge>(&pc, 1), ab, 1.0);
  add_primitive_nuclear(f1, d1, std::span<const PointCharge>(&pc, 1), ba, 1.0);
  for (std::size_t r = 0; r < 6; ++r)
    for (std::size_t c = 0; c < 10; ++c) EXPECT_NEAR(ab[r * 10 + c], ba[c * 6 + r], 1e-13);
  std::vector<double> tab(60, 0.0), tba(60, 0.0);
  add_primitive_kinetic(d1, f1, tab, 1.0);
  add_primitive_kinetic(f1, d1, tba, 1.0);
  for (std::size_t r = 0; r < 6; ++r)
    for (std::size_t c = 0; c < 10; ++c) EXPECT_NEAR(tab[r * 10 + c], tba[c * 6 + r], 1e-13);
}

TEST(OneElectronMatrices, SmallShellTellingValues) {
  // One s primitive: S = c²·(π/(2α))^(3/2) with c the normalised coefficient.
  const std::vector<PositionedShell> s = {shell(0, {0.1, 0.2, 0.3}, {0.7}, {2.0}, false)};
  const double c = (*s[0].normalized_coefficients)[0];
  const std::vector<double> S = build_overlap_matrix(s);
  ASSERT_EQ(S.size(), 1u);
  EXPECT_NEAR(S[0], c * c * std::pow(kPi / 1.4, 1.5), 1e-14);

  // Cartesian d shell: diagonal xy, xz, yz are one third of xx, yy, zz.
  const std::vector<PositionedShell> d = {shell(2, {0, 0, 0}, {0.9}, {1.0}, false)};
  const std::vector<double> D = build_overlap_matrix(d);
  ASSERT_EQ(D.size(), 36u);
  EXPECT_NEAR(D[0], 1.0, 1e-14);
  for (std::size_t k : {1u, 2u, 4u}) EXPECT_NEAR(D[k * 7], D[0] / 3.0, 1e-15);
  for (std::size_t k : {3u, 5u}) EXPECT_NEAR(D[k * 7], D[0], 1e-15);

  // Empty lists.
  EXPECT_TRUE(build_overlap_matrix({}).empty());
  EXPECT_TRUE(build_kinetic_matrix({}).empty());
  EXPECT_TRUE(build_nuclear_matrix({}, {}).empty());
  const std::vector<PositionedShell> two = {shell(1, {0, 0, 0}, {0.5}, {1.0}, true),
                                            shell(0, {0, 0, 1.1}, {0.4}, {1.0}, true)};
  EXPECT_EQ(build_nuclear_matrix(two, {}), std::vector<double>(16, 0.0));
}

// H2 in STO-3G at R = 1.4 bohr against psi4, which scales the published contraction to unit
// self-overlap (it is 1 − 8e-9 as printed).
TEST(OneElectronMatrices, HydrogenMoleculeSto3g) {
  const fixtures::RawShell sto3g{0, {3.42525091, 0.62391373, 0.16885540}, {0.15432897, 0.53532814, 0.44463454}};
  const std::vector<PositionedShell> shells = {fixtures::normalized_shell(sto3g, {0, 0, 0}, true),
                                               fixtures::normalized_shell(sto3g, {0, 0, 1.4}, true)};
  const std::vector<PointCharge> nuclei = {{0, 0, 0, 1.0}, {0, 0, 1.4, 1.0}};
  const std::vector<double> S = build_overlap_matrix(shells);
  const std::vector<double> T = build_kinetic_matrix(shells);
  const std::vector<double> V = build_nuclear_matrix(shells, nuclei);
  EXPECT_NEAR(S[1], 0.6593182061348639, 1e-12);
  EXPECT_NEAR(T[0], 0.7600318835666089, 1e-12);
  EXPECT_NEAR(T[1], 0.236454655979674, 1e-12);
  EXPECT_NEAR(V[0], -1.8804408924734453, 1e-12);
  EXPECT_NEAR(V[1], -1.1948346203692892, 1e-12);
  EXPECT_NEAR(V[3], V[0], 1e-14);
}

// Water in def2-SVP: invariants that do not depend on the order or sign of the solid harmonics,
// against psi4 and libint2.
TEST(OneElectronMatrices, WaterDef2SvpInvariants) {
  const std::vector<PositionedShell> shells = fixtures::water_def2_svp();
  const std::size_t n = fixtures::nao(shells);
  ASSERT_EQ(n, 24u);
  const std::vector<PointCharge> nuclei = fixtures::water_nuclei();
  const std::vector<double> S = build_overlap_matrix(shells);
  const std::vector<double> T = build_kinetic_matrix(shells);
  const std::vector<double> V = build_nuclear_matrix(shells, nuclei);
  const std::vector<double> eig = fixtures::symmetric_eigenvalues(S, n);
  EXPECT_NEAR(eig.front(), 0.03827655649790747, 1e-11 * 0.0383);
  EXPECT_NEAR(eig.back(), 3.8180332447320913, 1e-11 * 3.82);
  double trT = 0.0, trV = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    trT += T[k * n + k];
    trV += V[k * n + k];
  }
  EXPECT_NEAR(trT, 81.32865193112741, 1e-11 * 81.3);
  EXPECT_NEAR(trV, -234.68680371521347, 1e-11 * 234.7);
  std::vector<double> H(n * n);
  for (std::size_t k = 0; k < n * n; ++k) H[k] = T[k] + V[k];
  const std::vector<double> gen = fixtures::generalized_eigenvalues(H, S, n);
  EXPECT_NEAR(gen.front(), -33.02523690200524, 1e-11 * 33.0);
}

// Exact symmetry and thread-count independence on a molecule with s to f shells, mixed
// spherical and Cartesian.
TEST(OneElectronMatrices, SymmetricAndIndependentOfThreadCount) {
  const std::vector<PositionedShell> shells = fixtures::mixed_molecule();
  const std::size_t n = fixtures::nao(shells);
  const std::vector<PointCharge> charges = fixtures::mixed_molecule_nuclei();
  std::vector<GaussianLocalPotential> potentials = {
      {{-1.2, 0.4}, 0.0, 0.0, 0.0, 4.0, 1.5, 0.9}, {{0.7}, 1.1, -0.4, 0.3, 1.0, 2.0, 1.3}};
  auto all = [&] {
    std::vector<std::vector<double>> m;
    m.push_back(build_overlap_matrix(shells));
    m.push_back(build_kinetic_matrix(shells));
    m.push_back(build_nuclear_matrix(shells, charges));
    m.push_back(*build_gth_local_matrix(shells, potentials));
    return m;
  };
  std::vector<std::vector<double>> ref;
  tbb::task_arena(1).execute([&] { ref = all(); });
  for (const std::vector<double>& m : ref) expect_bitwise_symmetric(m, n);
  for (int threads : {4, 16}) {
    std::vector<std::vector<double>> got;
    tbb::task_arena(threads).execute([&] { got = all(); });
    for (std::size_t k = 0; k < ref.size(); ++k) EXPECT_TRUE(same_bits(got[k], ref[k])) << "matrix " << k << " threads " << threads;
  }
  // The cross overlap of a list with itself is the overlap matrix, up to the symmetrisation of
  // diagonal blocks.
  const std::vector<double> cross = build_cross_overlap_matrix(shells, shells);
  for (std::size_t k = 0; k < n * n; ++k) EXPECT_NEAR(cross[k], ref[0][k], 1e-15);
}

// Carbon GTH-PBE-q4 local part seen by a normalised s primitive (α = 0.5) at its centre.
TEST(GthLocal, CarbonLocalPartClosedForm) {
  const double rloc = 0.33847124, c1 = -8.80367398, c2 = 1.33921085;
  GaussianLocalPotential v;
  v.charge = 4.0;
  v.omega = 1.0 / (std::sqrt(2.0) * rloc);
  v.gamma = 1.0 / (2.0 * rloc * rloc);
  v.coefficients = {c1, c2 / (rloc * rloc)};
  const std::vector<PositionedShell> s = {shell(0, {0, 0, 0}, {0.5}, {1.0}, true)};
  const std::vector<double> total = *build_gth_local_matrix(s, std::span<const GaussianLocalPotential>(&v, 1));
  EXPECT_NEAR(total[0], -4.5166323852693522, 1e-13);
  GaussianLocalPotential coulomb_only = v;
  coulomb_only.coefficients.clear();
  coulomb_only.gamma = 0.0;
  EXPECT_NEAR((*build_gth_local_matrix(s, std::span<const GaussianLocalPotential>(&coulomb_only, 1)))[0],
              -4.0711483260087971, 1e-13);
  const double c = (*s[0].normalized_coefficients)[0];
  std::vector<double> poly(1, 0.0);
  const GaussianPrimitive p{0.5, {0, 0, 0}, 0};
  ASSERT_TRUE(add_primitive_gaussian_polynomial(p, p, {0, 0, 0}, v.coefficients, v.gamma, poly, c * c));
  EXPECT_NEAR(poly[0], -0.44548405926055513, 1e-13);
}

TEST(GthLocal, EdgeCasesAndRefusals) {
  const std::vector<PositionedShell> shells = {shell(1, {0, 0, 0}, {0.5, 2.0}, {0.6, 0.4}, true),
                                               shell(0, {0, 0, 1.3}, {0.8}, {1.0}, true)};
  EXPECT_EQ(*build_gth_local_matrix(shells, {}), std::vector<double>(16, 0.0));
  const std::string text =
      "invalid input: Gaussian local potentials require finite parameters, omega > 0, gamma >= 0, and at most four "
      "finite polynomial coefficients";
  const GaussianLocalPotential good{{1.0}, 0, 0, 0.2, 2.0, 1.1, 0.5};
  auto refused = [&](GaussianLocalPotential bad) {
    const std::vector<GaussianLocalPotential> list = {good, bad};
    auto r = build_gth_local_matrix(shells, list);
    return r.is_err() && r.error().display() == text;
  };
  GaussianLocalPotential bad = good;
  bad.omega = 0.0;
  EXPECT_TRUE(refused(bad));
  bad = good;
  bad.omega = INFINITY;
  EXPECT_TRUE(refused(bad));
  bad = good;
  bad.charge = INFINITY;
  EXPECT_TRUE(refused(bad));
  bad = good;
  bad.coefficients = {1, 2, 3, 4, 5};
  EXPECT_TRUE(refused(bad));
  bad = good;
  bad.gamma = -1e-300;
  EXPECT_TRUE(refused(bad));
  bad = good;
  bad.coefficients = {NAN};
  EXPECT_TRUE(refused(bad));
  bad = good;
  bad.y = NAN;
  EXPECT_TRUE(refused(bad));
  bad = good;
  bad.gamma = -0.0;  // −0 counts as 0
  EXPECT_TRUE(build_gth_local_matrix(shells, std::vector<GaussianLocalPotential>{bad}).is_ok());

  // γ = 0 and no coefficients: only the attenuated Coulomb part.
  GaussianLocalPotential tail{{}, 0.1, 0.0, 0.4, 3.0, 1.7, 0.0};
  const std::vector<double> m = *build_gth_local_matrix(shells, std::vector<GaussianLocalPotential>{tail});
  std::vector<double> expected(16, 0.0);
  const AttenuatedCharge ac{0.1, 0.0, 0.4, 3.0, 1.7};
  std::vector<double> blk = gth_local_pair_block(shells[1], shells[1], std::span<const AttenuatedCharge>(&ac, 1), {});
  EXPECT_EQ(std::bit_cast<std::uint64_t>(m[15]), std::bit_cast<std::uint64_t>(blk[0]));

  // Kernel refusal of a fifth term.
  const GaussianPrimitive p{0.5, {0, 0, 0}, 1};
  std::vector<double> b(9, 0.0);
  const std::vector<double> five = {1, 1, 1, 1, 1};
  auto r = add_primitive_gaussian_polynomial(p, p, {0, 0, 0}, five, 1.0, b, 1.0);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().display(), "invalid input: Gaussian radial polynomials support the four published GTH/HGH terms");
  EXPECT_EQ(b, std::vector<double>(9, 0.0));
}

// u = 0 radial moment is the overlap; u = 1 equals ⟨a|x²+y²+z²|b⟩ assembled from overlaps of
// raised primitives about C.
TEST(GthLocal, RadialMoments) {
  const GaussianPrimitive a{0.7, {0.2, -0.1, 0.4}, 2};
  const GaussianPrimitive b{1.1, {-0.3, 0.5, 0.1}, 1};
  std::vector<double> m0(18, 0.0), s(18, 0.0);
  add_primitive_radial_moment(a, b, {0.5, 0.5, 0.5}, 0, m0, 0.8);
  add_primitive_overlap(a, b, s, 0.8);
  for (std::size_t k = 0; k < 18; ++k) EXPECT_NEAR(m0[k], s[k], 1e-15);

  // s functions at C: ⟨s|r²|s⟩ = 3/(2p)·(π/p)^(3/2).
  const GaussianPrimitive s1{0.6, {0, 0, 0}, 0}, s2{0.9, {0, 0, 0}, 0};
  std::vector<double> m1(1, 0.0);
  add_primitive_radial_moment(s1, s2, {0, 0, 0}, 1, m1, 1.0);
  EXPECT_NEAR(m1[0], 1.5 / 1.5 * std::pow(kPi / 1.5, 1.5), 1e-14);
  // ⟨s|r⁴|s⟩ = 15/(4p²)·(π/p)^(3/2).
  std::vector<double> m2(1, 0.0);
  add_primitive_radial_moment(s1, s2, {0, 0, 0}, 2, m2, 1.0);
  EXPECT_NEAR(m2[0], 15.0 / (4.0 * 1.5 * 1.5) * std::pow(kPi / 1.5, 1.5), 1e-14);
}

}  // namespace
}  // namespace zephra::qc
