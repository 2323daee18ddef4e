#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "one_electron_fixtures.hpp"
#include "zephra/qc/integrals/derivative_blocks.hpp"

namespace zephra::qc {
namespace {

using fixtures::shell;
using E = IntegralEngineError;

constexpr double kStep = 1e-4;

std::vector<double> random_values(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  std::vector<double> v(n);
  for (double& x : v) x = u(rng);
  return v;
}

double dot(std::span<const double> a, std::span<const double> b) {
  double s = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) s += a[k] * b[k];
  return s;
}

double max_abs(std::span<const double> v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::abs(x));
  return m;
}

// Every shell whose centre is `centre` moved by h along `axis`.
std::vector<PositionedShell> displaced(std::vector<PositionedShell> shells, const std::array<double, 3>& centre,
                                       std::size_t axis, double h) {
  for (PositionedShell& s : shells)
    if (s.center == centre) s.center[axis] += h;
  return shells;
}

// ---------------------------------------------------------------------------------------------
// The derivative rule along one index
// ---------------------------------------------------------------------------------------------

TEST(CartDerivativeAlongAxis, SComponentTakesTheRaisedBlockReindexed) {
  // An s index with two outer rows and inner length 2: out[o, 0, u] = scale·raised[o, 1+t, u].
  const std::vector<double> raised = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (std::uint64_t t = 0; t < 3; ++t) {
    std::vector<double> out(4, 1.0);
    ASSERT_TRUE(cart_derivative_along_axis({0, t, 2, 2}, raised, std::nullopt, out, 0.5).has_value());
    EXPECT_EQ(out, (std::vector<double>{1 + 0.5 * raised[2 * t], 1 + 0.5 * raised[2 * t + 1],
                                        1 + 0.5 * raised[6 + 2 * t], 1 + 0.5 * raised[7 + 2 * t]}));
  }
}

TEST(CartDerivativeAlongAxis, PComponentSubtractsItsPowerTimesTheLowered) {
  // p index, one row, one column: d/dx of px is raised[xx] − 1·lowered[s]; of py raised[xy].
  const std::vector<double> raised = {10, 20, 30, 40, 50, 60};  // xx xy xz yy yz zz
  const std::vector<double> lowered = {3};
  std::vector<double> out(3, 0.0);
  ASSERT_TRUE(cart_derivative_along_axis({1, 0, 1, 1}, raised, std::span<const double>(lowered), out, 2.0).has_value());
  EXPECT_EQ(out, (std::vector<double>{2 * (10 - 3), 2 * 20, 2 * 30}));
  std::fill(out.begin(), out.end(), 0.0);
  ASSERT_TRUE(cart_derivative_along_axis({1, 2, 1, 1}, raised, std::span<const double>(lowered), out, 1.0).has_value());
  EXPECT_EQ(out, (std::vector<double>{30, 50, 60 - 3}));
}

TEST(CartDerivativeAlongAxis, RefusalsAndEmptyRangesLeaveOutAlone) {
  const std::vector<double> big(1000, 1.0);
  std::vector<double> out(6, 7.0);
  const auto too_high = cart_derivative_along_axis({25, 0, 1, 1}, big, std::span<const double>(big), out, 1.0);
  ASSERT_FALSE(too_high.has_value());
  EXPECT_EQ(too_high.error().display(), "invalid input: cached Cartesian degree 25 exceeds 24");
  EXPECT_FALSE(cart_derivative_along_axis({2, 0, 1, 1}, big, std::nullopt, out, 1.0).has_value());
  EXPECT_FALSE(cart_derivative_along_axis({2, 0, 1, 1}, std::span<const double>(big).first(9),
                                          std::span<const double>(big), out, 1.0)
                   .has_value());
  EXPECT_TRUE(cart_derivative_along_axis({2, 0, 0, 1}, big, std::span<const double>(big), out, 1.0).has_value());
  EXPECT_TRUE(cart_derivative_along_axis({2, 1, 1, 0}, big, std::span<const double>(big), out, 1.0).has_value());
  EXPECT_EQ(out, std::vector<double>(6, 7.0));
}

// ---------------------------------------------------------------------------------------------
// Hessian block transforms and accumulation
// ---------------------------------------------------------------------------------------------

TEST(HessianBlockTransforms, CartesianSidesCopyTheAoBlock) {
  // A 9 × 9 matrix; the block of a Cartesian d row shell at 3 and a p column shell at 0.
  std::vector<double> m(81);
  for (std::size_t k = 0; k < m.size(); ++k) m[k] = static_cast<double>(k);
  const std::vector<double> x = ao_block_to_cartesian(m, 9, 3, 0, 2, false, 1, false);
  ASSERT_EQ(x.size(), 18u);
  for (std::size_t r = 0; r < 6; ++r)
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(x[r * 3 + c], m[(3 + r) * 9 + c]);
  EXPECT_EQ(ao_segment_to_cartesian(m, 4, 1, false), (std::vector<double>{4, 5, 6}));
}

TEST(HessianBlockTransforms, SphericalTransformIsTheTransposeOfTheIntegralTransform) {
  // Σ M_μν V_μν = Σ X_ab V^cart_ab for every pair of spherical or Cartesian shells.
  struct Case {
    std::size_t la;
    bool sa;
    std::size_t lb;
    bool sb;
  };
  for (const Case& k : {Case{2, true, 3, true}, Case{3, true, 1, false}, Case{0, false, 4, true}, Case{2, false, 2, true}}) {
    const std::size_t na = shell_ao_count(k.la, k.sa), nb = shell_ao_count(k.lb, k.sb);
    const std::size_t stride = na + nb + 2;
    const std::vector<double> m = random_values(stride * stride, 7);
    const std::vector<double> vcart = random_values(ncart(k.la) * ncart(k.lb), 11);
    const std::vector<double> vao = cart2sph_pair_block(vcart, k.la, k.sa, k.lb, k.sb);
    double lhs = 0.0;
    for (std::size_t r = 0; r < na; ++r)
      for (std::size_t c = 0; c < nb; ++c) lhs += m[(1 + r) * stride + 2 + c] * vao[r * nb + c];
    const std::vector<double> x = ao_block_to_cartesian(m, stride, 1, 2, k.la, k.sa, k.lb, k.sb);
    EXPECT_NEAR(dot(x, vcart), lhs, 1e-13 * (1 + std::abs(lhs))) << k.la << " " << k.lb;
    // A segment is the one-row case.
    const std::vector<double> seg = ao_segment_to_cartesian(m, 5, k.lb, k.sb);
    const std::vector<double> row = ao_block_to_cartesian(m, 0, 0, 5, 0, false, k.lb, k.sb);
    EXPECT_EQ(seg, row);
  }
}

TEST(HessianBlockTransforms, AxisPairBlockOfTheNineBlockStore) {
  std::vector<double> store(36);
  for (std::size_t k = 0; k < store.size(); ++k) store[k] = static_cast<double>(k);
  const auto b = axis_pair_block(store, 2, 1);
  EXPECT_EQ(std::vector<double>(b.begin(), b.end()), (std::vector<double>{28, 29, 30, 31}));
}

// 36 blocks of length n where block k holds (k+1) in every entry, and a density of ones.
std::vector<double> numbered_blocks(std::size_t n) {
  std::vector<double> b(36 * n);
  for (std::size_t k = 0; k < 36; ++k) std::fill_n(b.begin() + k * n, n, static_cast<double>(k + 1));
  return b;
}

TEST(HessianBlockAccumulation, OperatorCentreWeightsCancelOverAtoms) {
  const std::size_t natm = 4, n = 3;
  const std::vector<double> blocks = random_values(36 * n, 3);
  const std::vector<double> dens = random_values(n, 5);
  struct Case {
    std::size_t a, b, op;
  };
  for (const Case& k : {Case{0, 2, 3}, Case{1, 1, 2}, Case{2, 0, 2}, Case{3, 3, 3}}) {
    std::vector<double> h(9 * natm * natm, 0.0);
    ASSERT_TRUE(add_pair_hessian_blocks(h, natm, blocks, n, dens, {k.a, k.b}, k.op).has_value());
    for (std::size_t y = 0; y < natm; ++y)
      for (std::size_t e = 0; e < 9; ++e) {
        double column = 0.0, row = 0.0;
        for (std::size_t x = 0; x < natm; ++x) {
          column += h[(natm * x + y) * 9 + e];
          row += h[(natm * y + x) * 9 + e];
        }
        EXPECT_NEAR(column, 0.0, 1e-15);
        EXPECT_NEAR(row, 0.0, 1e-15);
      }
  }
}

TEST(HessianBlockAccumulation, SameAtomCollectsAllFourSidePairsAndShortBlocksUseTheirLength) {
  const std::size_t natm = 2;
  // Blocks of length 2 against a density of length 3: u = 2·(k+1) for block k.
  const std::vector<double> blocks = numbered_blocks(2);
  const std::vector<double> dens = {1.0, 1.0, 100.0};
  std::vector<double> h(36, 0.0);
  ASSERT_TRUE(add_pair_hessian_blocks(h, natm, blocks, 2, dens, {1, 1}, std::nullopt).has_value());
  for (std::size_t e = 0; e < 9; ++e) {
    // Blocks e, 9 + e, 18 + e and 27 + e all land on (1, 1).
    EXPECT_EQ(h[(2 * 1 + 1) * 9 + e], 2.0 * ((e + 1) + (e + 10) + (e + 19) + (e + 28)));
    EXPECT_EQ(h[e], 0.0);
  }
  // Distinct atoms without an operator: (s1, s2) = (0, 1) goes to block (A, B) alone.
  std::vector<double> g(36, 0.0);
  ASSERT_TRUE(add_pair_hessian_blocks(g, natm, blocks, 2, dens, {0, 1}, std::nullopt).has_value());
  EXPECT_EQ(g[(2 * 0 + 1) * 9 + 3 * 1 + 2], 2.0 * (9 + 3 * 1 + 2 + 1));
  EXPECT_EQ(g[(2 * 1 + 0) * 9 + 3 * 1 + 2], 2.0 * (18 + 3 * 1 + 2 + 1));
}

TEST(HessianBlockAccumulation, RefusesBadSizesAndAtomsUnchanged) {
  const std::vector<double> blocks = numbered_blocks(2);
  const std::vector<double> dens = {1.0, 1.0};
  std::vector<double> h(36, 0.5);
  EXPECT_FALSE(add_pair_hessian_blocks(std::span<double>(h).first(35), 2, blocks, 2, dens, {0, 1}, {}).has_value());
  EXPECT_FALSE(add_pair_hessian_blocks(h, 2, std::span<const double>(blocks).first(71), 2, dens, {0, 1}, {}).has_value());
  EXPECT_FALSE(add_pair_hessian_blocks(h, 2, blocks, 2, dens, {0, 2}, {}).has_value());
  const auto op = add_pair_hessian_blocks(h, 2, blocks, 2, dens, {0, 1}, 5);
  ASSERT_FALSE(op.has_value());
  EXPECT_EQ(op.error().display(), "invalid input: Hessian atom index 5 out of range (2 atoms)");
  EXPECT_EQ(h, std::vector<double>(36, 0.5));
}

// ---------------------------------------------------------------------------------------------
// GTH local pair derivative
// ---------------------------------------------------------------------------------------------

TEST(GthLocalPairDerivative, MatchesCentralDifferencesOfThePairBlock) {
  const GaussianLocalPotential v{{0.8, -0.3, 0.05}, 0.2, -0.1, 0.4, 4.0, 1.3, 0.9};
  const AttenuatedCharge q{v.x, v.y, v.z, v.charge, v.omega};
  struct Case {
    std::size_t la, lb;
    PlanSide side;
  };
  for (const Case& k : {Case{0, 1, PlanSide::Bra}, Case{2, 1, PlanSide::Bra}, Case{1, 3, PlanSide::Ket},
                        Case{2, 0, PlanSide::Ket}}) {
    const PositionedShell a = shell(k.la, {0.5, 0.3, -0.4}, {2.1, 0.6}, {0.4, 0.7}, false);
    const PositionedShell b = shell(k.lb, {-0.6, 0.9, 0.2}, {1.4, 0.35}, {0.5, 0.6}, false);
    const auto d = gth_local_pair_derivative(a, b, k.side, v);
    ASSERT_TRUE(d.has_value());
    for (std::size_t t = 0; t < 3; ++t) {
      PositionedShell ap = a, am = a, bp = b, bm = b;
      PositionedShell& p = k.side == PlanSide::Bra ? ap : bp;
      PositionedShell& m = k.side == PlanSide::Bra ? am : bm;
      p.center[t] += kStep;
      m.center[t] -= kStep;
      const auto plus = gth_local_pair_block(ap, bp, std::span(&q, 1), std::span(&v, 1));
      const auto minus = gth_local_pair_block(am, bm, std::span(&q, 1), std::span(&v, 1));
      const double scale = max_abs((*d)[t]);
      ASSERT_EQ((*d)[t].size(), plus.size());
      for (std::size_t e = 0; e < plus.size(); ++e)
        EXPECT_NEAR((*d)[t][e], (plus[e] - minus[e]) / (2 * kStep), 1e-7 * scale) << k.la << k.lb << " " << t << e;
    }
  }
  GaussianLocalPotential five = v;
  five.coefficients = {1, 1, 1, 1, 1};
  const PositionedShell s = shell(0, {0, 0, 0}, {1.0}, {1.0}, false);
  EXPECT_EQ(gth_local_pair_derivative(s, s, PlanSide::Bra, five).error().display(),
            "invalid input: Gaussian radial polynomials support the four published GTH/HGH terms");
  const PositionedShell k = shell(7, {0, 0, 0}, {1.0}, {1.0}, true);
  EXPECT_EQ(gth_local_pair_derivative(s, k, PlanSide::Ket, v).error().display(),
            "invalid input: " + E(E::AngularMomentumTooHighForGradient{7, 6}).display());
}

// ---------------------------------------------------------------------------------------------
// Radial moments
// ---------------------------------------------------------------------------------------------

constexpr std::array<double, 3> kC{0.1, -0.2, 0.3};

// Orbital shells on three atoms (the first at C), s to f, spherical and Cartesian.
std::vector<PositionedShell> orbital_shells() {
  const std::array<double, 3> b{1.3, 0.4, -0.5}, d{-0.8, 1.1, 0.7};
  return {shell(0, kC, {2.5, 0.5}, {0.4, 0.6}, true),    shell(1, kC, {0.9}, {1.0}, true),
          shell(0, b, {1.8, 0.3}, {0.3, 0.7}, false),    shell(2, b, {0.7, 0.25}, {0.6, 0.5}, false),
          shell(1, d, {1.2, 0.4}, {0.5, 0.5}, false),    shell(3, d, {0.6}, {1.0}, true),
          shell(2, d, {0.9}, {1.0}, true)};
}

std::vector<PositionedShell> projector_shells(const std::array<double, 3>& c = kC) {
  return {shell(0, c, {1.1, 0.4}, {0.5, 0.5}, true), shell(1, c, {0.8}, {1.0}, true), shell(2, c, {0.6}, {1.0}, true)};
}

// The radial moment matrix ⟨p| |r−C|^(2u) |ν⟩, projector rows, rebuilt from the primitive kernel.
std::vector<double> radial_moment_matrix(const std::vector<PositionedShell>& proj,
                                         const std::vector<PositionedShell>& orb, const std::array<double, 3>& c,
                                         std::size_t u) {
  const std::size_t np = fixtures::nao(proj), nv = fixtures::nao(orb);
  const auto op = shell_ao_offsets(proj), ov = shell_ao_offsets(orb);
  std::vector<double> m(np * nv, 0.0);
  for (std::size_t i = 0; i < proj.size(); ++i)
    for (std::size_t j = 0; j < orb.size(); ++j) {
      const PositionedShell& a = proj[i];
      const PositionedShell& b = orb[j];
      std::vector<double> blk(ncart(a.l) * ncart(b.l), 0.0);
      for (std::size_t p = 0; p < a.nprim(); ++p)
        for (std::size_t q = 0; q < b.nprim(); ++q)
          add_primitive_radial_moment({(*a.exponents)[p], a.center, a.l}, {(*b.exponents)[q], b.center, b.l}, c, u,
                                      blk, (*a.normalized_coefficients)[p] * (*b.normalized_coefficients)[q]);
      blk = cart2sph_pair_block(blk, a.l, a.spherical, b.l, b.spherical);
      const std::size_t na = shell_ao_count(a), nb = shell_ao_count(b);
      for (std::size_t r = 0; r < na; ++r)
        for (std::size_t s = 0; s < nb; ++s) m[(op[i] + r) * nv + ov[j] + s] = blk[r * nb + s];
    }
  return m;
}

// The three distinct orbital centres in first-seen order.
std::vector<std::array<double, 3>> centres(const std::vector<PositionedShell>& orb) {
  std::vector<std::array<double, 3>> out;
  for (const PositionedShell& s : orb)
    if (std::find(out.begin(), out.end(), s.center) == out.end()) out.push_back(s.center);
  return out;
}

TEST(RadialMomentGradient, BlocksMatchCentralDifferencesAndSumToZero) {
  const auto orb = orbital_shells();
  const auto proj = projector_shells();
  for (std::size_t u : {0u, 1u, 2u}) {
    const auto g = radial_moment_gradient_blocks(proj, orb, kC, u);
    ASSERT_TRUE(g.has_value());
    ASSERT_EQ(g->ncentres, 3u);
    const std::size_t mat = g->nao_p * g->nao_orb;
    ASSERT_EQ(g->blocks.size(), 9 * mat);
    const auto cs = centres(orb);
    const double scale = max_abs(g->blocks);
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t t = 0; t < 3; ++t) {
        // Moving atom c moves its orbital shells and, for the pseudopotential atom, C and the
        // projectors with it.
        auto moved = [&](double h) {
          std::array<double, 3> cc = kC;
          if (cs[c] == kC) cc[t] += h;
          return radial_moment_matrix(displaced(proj, cs[c], t, h), displaced(orb, cs[c], t, h), cc, u);
        };
        const auto plus = moved(kStep), minus = moved(-kStep);
        for (std::size_t e = 0; e < mat; ++e)
          EXPECT_NEAR(g->blocks[(3 * c + t) * mat + e], (plus[e] - minus[e]) / (2 * kStep), 1e-7 * scale)
              << u << " " << c << t << " " << e;
      }
    for (std::size_t t = 0; t < 3; ++t)
      for (std::size_t e = 0; e < mat; ++e)
        EXPECT_NEAR(g->blocks[t * mat + e] + g->blocks[(3 + t) * mat + e] + g->blocks[(6 + t) * mat + e], 0.0,
                    1e-14 * scale);
  }
}

TEST(RadialMomentGradient, ContractionEqualsTheBlocksContracted) {
  const auto orb = orbital_shells();
  const auto proj = projector_shells();
  const auto g = radial_moment_gradient_blocks(proj, orb, kC, 1);
  ASSERT_TRUE(g.has_value());
  const std::size_t mat = g->nao_p * g->nao_orb;
  const std::vector<double> gamma = random_values(mat, 19);
  const auto c = radial_moment_gradient_contract(proj, orb, kC, 1, gamma);
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->size(), 3u);
  for (std::size_t a = 0; a < 3; ++a)
    for (std::size_t t = 0; t < 3; ++t)
      EXPECT_NEAR((*c)[a][t], dot(std::span(g->blocks).subspan((3 * a + t) * mat, mat), gamma), 1e-12);
  for (std::size_t t = 0; t < 3; ++t) EXPECT_NEAR((*c)[0][t] + (*c)[1][t] + (*c)[2][t], 0.0, 1e-13);
}

TEST(RadialMomentGradient, OrbitalShellsAtTheCentreContributeNothing) {
  // Only the shells on C: every derivative matrix is zero.
  const auto orb = orbital_shells();
  const std::vector<PositionedShell> on_c(orb.begin(), orb.begin() + 2);
  const auto g = radial_moment_gradient_blocks(projector_shells(), on_c, kC, 1);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->ncentres, 1u);
  EXPECT_EQ(max_abs(g->blocks), 0.0);
}

// Refusals in their order, shared by the three radial-moment routines: (projectors, orbitals, C,
// Γ length offset from the right length, expected text for gradient blocks, contract, Hessian).
TEST(RadialMomentDerivatives, RefusalsInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto orb = orbital_shells();
  const auto proj = projector_shells();
  auto with = [](std::vector<PositionedShell> v, std::size_t l) {
    v.push_back(shell(l, v.front().center, {1.0}, {1.0}, true));
    return v;
  };
  const std::array<double, 3> off_c{kC[0] + 1e-12, kC[1], kC[2]};
  auto proj_off = proj;
  proj_off[1].center = off_c;
  const std::array<double, 3> nowhere{5.0, 5.0, 5.0};
  const std::string charge_off = E(E::ChargeNotOnAtom{off_c}).display();
  const std::string charge_c_far = E(E::ChargeNotOnAtom{nowhere}).display();
  const std::string nonfinite = "invalid input: radial moment derivatives require a finite pseudopotential centre, got [NaN, -0.2, 0.3]";
  struct Case {
    std::vector<PositionedShell> p, o;
    std::array<double, 3> c;
    long gamma_offset;
    std::string blocks, contract, hessian;
  };
  const std::size_t full = fixtures::nao(proj) * fixtures::nao(orb);
  const std::vector<Case> cases = {
      {proj, orb, {nan, kC[1], kC[2]}, -1, nonfinite, nonfinite, nonfinite},
      {with(proj, 7), with(orb, 6), kC, -1, E(E::AngularMomentumTooHighForGradient{7, 6}).display(),
       E(E::AngularMomentumTooHighForGradient{7, 6}).display(), E(E::AngularMomentumTooHighForHessian{7, 5}).display()},
      {proj, with(orb, 6), kC, 0, "", "", E(E::AngularMomentumTooHighForHessian{6, 5}).display()},
      {proj, with(orb, 7), kC, -1, E(E::AngularMomentumTooHighForGradient{7, 6}).display(),
       E(E::AngularMomentumTooHighForGradient{7, 6}).display(), E(E::AngularMomentumTooHighForHessian{7, 5}).display()},
      {proj_off, orb, kC, -1, charge_off, E(E::GammaLengthMismatch{full, full - 1}).display(),
       E(E::GammaLengthMismatch{full, full - 1}).display()},
      {proj_off, orb, kC, 0, charge_off, charge_off, charge_off},
      {projector_shells(nowhere), orb, nowhere, 0, charge_c_far, charge_c_far, charge_c_far},
  };
  for (const Case& k : cases) {
    const std::size_t len = fixtures::nao(k.p) * fixtures::nao(k.o);
    const std::vector<double> gamma(static_cast<std::size_t>(static_cast<long>(len) + k.gamma_offset), 0.0);
    auto text = [](const auto& r) { return r.has_value() ? std::string() : r.error().display(); };
    EXPECT_EQ(text(radial_moment_gradient_blocks(k.p, k.o, k.c, 1)), k.blocks);
    EXPECT_EQ(text(radial_moment_gradient_contract(k.p, k.o, k.c, 1, gamma)), k.contract);
    EXPECT_EQ(text(radial_moment_hessian_contract(k.p, k.o, k.c, 1, gamma)), k.hessian);
  }
  EXPECT_EQ(E(E::GammaLengthMismatch{full, full - 1}).display(),
            "density coefficient array has " + std::to_string(full - 1) + " elements, expected " + std::to_string(full));
}

TEST(RadialMomentHessian, MatchesCentralDifferencesOfTheContractedGradient) {
  const auto orb = orbital_shells();
  const auto proj = projector_shells();
  const std::vector<double> gamma = random_values(fixtures::nao(proj) * fixtures::nao(orb), 23);
  const auto cs = centres(orb);
  for (std::size_t u : {0u, 1u}) {
    const auto h = radial_moment_hessian_contract(proj, orb, kC, u, gamma);
    ASSERT_TRUE(h.has_value());
    ASSERT_EQ(h->ncentres, 3u);
    ASSERT_EQ(h->values.size(), 81u);
    const double scale = max_abs(h->values);
    for (std::size_t y = 0; y < 3; ++y)
      for (std::size_t j = 0; j < 3; ++j) {
        auto grad = [&](double step) {
          std::array<double, 3> cc = kC;
          if (cs[y] == kC) cc[j] += step;
          return *radial_moment_gradient_contract(displaced(proj, cs[y], j, step), displaced(orb, cs[y], j, step), cc,
                                                  u, gamma);
        };
        const auto plus = grad(kStep), minus = grad(-kStep);
        for (std::size_t x = 0; x < 3; ++x)
          for (std::size_t i = 0; i < 3; ++i)
            EXPECT_NEAR(h->values[(3 * x + y) * 9 + 3 * i + j], (plus[x][i] - minus[x][i]) / (2 * kStep),
                        1e-7 * scale)
                << u << " " << x << y << i << j;
      }
    for (std::size_t y = 0; y < 3; ++y)
      for (std::size_t e = 0; e < 9; ++e)
        EXPECT_NEAR(h->values[y * 9 + e] + h->values[(3 + y) * 9 + e] + h->values[(6 + y) * 9 + e], 0.0,
                    1e-14 * scale);
  }
}

TEST(RadialMomentHessian, ZeroGammaAndShellsOnTheCentreGiveZero) {
  const auto orb = orbital_shells();
  const auto proj = projector_shells();
  const auto zero = radial_moment_hessian_contract(proj, orb, kC, 0,
                                                   std::vector<double>(fixtures::nao(proj) * fixtures::nao(orb), 0.0));
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->values, std::vector<double>(81, 0.0));
  const std::vector<PositionedShell> on_c(orb.begin(), orb.begin() + 2);
  const auto self = radial_moment_hessian_contract(proj, on_c, kC, 1,
                                                   random_values(fixtures::nao(proj) * fixtures::nao(on_c), 3));
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->ncentres, 1u);
  for (double v : self->values) EXPECT_NEAR(v, 0.0, 1e-15);
}

}  // namespace
}  // namespace zephra::qc
