#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "one_electron_fixtures.hpp"
#include "zephra/qc/integrals/one_electron_derivatives.hpp"

namespace zephra::qc {
namespace {

using fixtures::shell;

// A random symmetric matrix of order n.
std::vector<double> symmetric_density(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  std::vector<double> d(n * n);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c <= r; ++c) d[r * n + c] = d[c * n + r] = u(rng);
  return d;
}

double contract(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) s += a[k] * b[k];
  return s;
}

// The shells and charges with every shell and charge on centre `atom` moved by h along `axis`.
std::vector<PositionedShell> displaced(const std::vector<PositionedShell>& shells, const std::array<double, 3>& centre,
                                       std::size_t axis, double h) {
  std::vector<PositionedShell> out = shells;
  for (PositionedShell& s : out)
    if (s.center == centre) s.center[axis] += h;
  return out;
}

std::vector<PointCharge> displaced(const std::vector<PointCharge>& charges, const std::array<double, 3>& centre,
                                   std::size_t axis, double h) {
  std::vector<PointCharge> out = charges;
  for (PointCharge& q : out)
    if (q.x == centre[0] && q.y == centre[1] && q.z == centre[2]) (axis == 0 ? q.x : axis == 1 ? q.y : q.z) += h;
  return out;
}

std::vector<std::array<double, 3>> centres_of(const std::vector<PositionedShell>& shells) {
  std::vector<std::array<double, 3>> c;
  for (const PositionedShell& s : shells)
    if (std::find(c.begin(), c.end(), s.center) == c.end()) c.push_back(s.center);
  return c;
}

// Central differences of energy(shells, charges) at every centre.
template <class Energy>
std::vector<std::array<double, 3>> finite_difference(const std::vector<PositionedShell>& shells,
                                                     const std::vector<PointCharge>& charges, Energy&& energy) {
  const double h = 1e-4;
  std::vector<std::array<double, 3>> g;
  for (const std::array<double, 3>& c : centres_of(shells)) {
    std::array<double, 3> row{};
    for (std::size_t t = 0; t < 3; ++t) {
      const double ep = energy(displaced(shells, c, t, h), displaced(charges, c, t, h));
      const double em = energy(displaced(shells, c, t, -h), displaced(charges, c, t, -h));
      row[t] = (ep - em) / (2.0 * h);
    }
    g.push_back(row);
  }
  return g;
}

void expect_gradients_near(const std::vector<std::array<double, 3>>& got, const std::vector<std::array<double, 3>>& want,
                           double rel) {
  ASSERT_EQ(got.size(), want.size());
  double scale = 0.0;
  for (const auto& r : want)
    for (double v : r) scale = std::max(scale, std::abs(v));
  for (std::size_t a = 0; a < got.size(); ++a)
    for (std::size_t t = 0; t < 3; ++t) EXPECT_NEAR(got[a][t], want[a][t], rel * scale) << "atom " << a << " axis " << t;
}

void expect_rows_sum_to_zero(const std::vector<std::array<double, 3>>& g, double tol) {
  for (std::size_t t = 0; t < 3; ++t) {
    double s = 0.0;
    for (const auto& r : g) s += r[t];
    EXPECT_NEAR(s, 0.0, tol);
  }
}

TEST(HcoreGradient, MatchesFiniteDifferencesOfTheMatrices) {
  const std::vector<PositionedShell> shells = fixtures::mixed_molecule();
  const std::vector<PointCharge> nuclei = fixtures::mixed_molecule_nuclei();
  const std::size_t n = fixtures::nao(shells);
  const std::vector<double> d = symmetric_density(n, 7);
  const auto got = contract_hcore_gradient(shells, nuclei, d, std::nullopt);
  ASSERT_TRUE(got.is_ok()) << got.error().display();
  EXPECT_EQ(got->hcore_shell_pairs_total, 45u);
  EXPECT_EQ(got->hcore_shell_pairs_evaluated, 45u);
  const auto fd = finite_difference(shells, nuclei, [&](const auto& s, const auto& q) {
    return contract(d, build_kinetic_matrix(s)) + contract(d, build_nuclear_matrix(s, q));
  });
  expect_gradients_near(got->gradient, fd, 1e-7);
  expect_rows_sum_to_zero(got->gradient, 1e-10);

  // The kinetic part alone, without charges.
  const auto kinetic = contract_hcore_gradient(shells, {}, d, std::nullopt);
  const auto fdk = finite_difference(shells, {}, [&](const auto& s, const auto&) { return contract(d, build_kinetic_matrix(s)); });
  expect_gradients_near(kinetic->gradient, fdk, 1e-7);
}

TEST(HcoreGradient, OneAtomAndScreening) {
  const std::array<double, 3> c{0.3, -0.4, 0.2};
  const std::vector<PositionedShell> atom = {shell(0, c, {2.0, 0.5}, {0.4, 0.7}, true), shell(1, c, {0.8}, {1.0}, true),
                                             shell(2, c, {0.6}, {1.0}, false)};
  const std::size_t n = fixtures::nao(atom);
  const std::vector<double> d = symmetric_density(n, 3);
  const std::vector<PointCharge> nucleus = {{c[0], c[1], c[2], 5.0}};
  const auto g = contract_hcore_gradient(atom, nucleus, d, std::nullopt);
  ASSERT_EQ(g->gradient.size(), 1u);
  for (double v : g->gradient[0]) EXPECT_NEAR(v, 0.0, 1e-12);

  const std::vector<PositionedShell> shells = fixtures::mixed_molecule();
  const std::size_t m = fixtures::nao(shells);
  const std::vector<double> dm = symmetric_density(m, 5);
  const std::vector<double> zeros(shells.size() * shells.size(), 0.0);
  const auto none = contract_hcore_gradient(shells, fixtures::mixed_molecule_nuclei(), dm, PairScreening{zeros, 1e-12});
  EXPECT_EQ(none->hcore_shell_pairs_evaluated, 0u);
  for (const auto& r : none->gradient) EXPECT_EQ(r, (std::array<double, 3>{0.0, 0.0, 0.0}));
  // Bounds of one pass every pair with a non-zero density; a NaN bound fails the screen.
  std::vector<double> ones(shells.size() * shells.size(), 1.0);
  ones[1 * shells.size() + 0] = NAN;
  const auto most = contract_hcore_gradient(shells, fixtures::mixed_molecule_nuclei(), dm, PairScreening{ones, 1e-12});
  EXPECT_EQ(most->hcore_shell_pairs_evaluated, 44u);
}

TEST(HcoreGradient, ValidationOrder) {
  const std::vector<PositionedShell> shells = {shell(0, {0, 0, 0}, {1.0}, {1.0}, true),
                                               shell(1, {0, 0, 1.4}, {0.7}, {1.0}, true)};
  const std::vector<PositionedShell> with_k = {shell(7, {0, 0, 0}, {1.0}, {1.0}, true)};
  const std::vector<double> d16(16, 0.0), d3(3, 0.0);
  const std::vector<PointCharge> on = {{0, 0, 1.4, 1.0}};
  const std::vector<PointCharge> off = {{0, 0, 1.4 + 1e-12, 1.0}};
  auto text = [](const auto& r) { return r.is_err() ? r.error().display() : std::string("ok"); };
  EXPECT_EQ(text(contract_hcore_gradient(with_k, on, d3, std::nullopt)),
            "angular momentum l=7 exceeds the gradient maximum 6 (the derivative raises the shell to l+1)");
  EXPECT_EQ(text(contract_hcore_gradient(shells, off, d3, std::nullopt)),
            "density coefficient array has 3 elements, expected 16");
  EXPECT_EQ(text(contract_hcore_gradient(shells, off, d16, std::nullopt)),
            "gradient center [0.0, 0.0, 1.400000000001] is not a basis atom (point charge off-atom, or aux/orbital basis "
            "atom-list mismatch)");
  EXPECT_EQ(text(contract_hcore_gradient(shells, on, d16, PairScreening{d3, 1e-12})),
            "density coefficient array has 3 elements, expected 4");
  const auto empty = contract_hcore_gradient({}, {}, {}, std::nullopt);
  ASSERT_TRUE(empty.is_ok());
  EXPECT_TRUE(empty->gradient.empty());
  EXPECT_EQ(empty->hcore_shell_pairs_total, 0u);
  EXPECT_EQ(text(contract_hcore_gradient({}, {}, d3, std::nullopt)), "density coefficient array has 3 elements, expected 0");
}

// The compiled plan at the shells' own degrees reproduces the attraction kernel of the matrix
// builder.
TEST(NuclearPlan, UnmodifiedPlanEqualsAttractionKernel) {
  const PositionedShell a = shell(2, {0.1, 0.2, -0.3}, {1.3, 0.4}, {0.5, 0.6}, false);
  const PositionedShell b = shell(3, {-0.6, 0.5, 0.4}, {0.9, 0.25}, {0.7, 0.3}, false);
  const PointCharge q{0.2, -0.5, 0.8, 1.0};
  const std::vector<double> ref = nuclear_pair_block(a, b, std::span<const PointCharge>(&q, 1));
  for (PlanSide side : {PlanSide::Bra, PlanSide::Ket}) {
    const NuclearAttractionPlan plan = build_nuclear_plan(a, b, side, side == PlanSide::Bra ? a.l : b.l, false);
    NuclearPlanScratch scratch;
    std::vector<double> out(60);
    eval_nuclear_plan(plan, {q.x, q.y, q.z}, scratch, out);
    for (std::size_t k = 0; k < 60; ++k) EXPECT_NEAR(-out[k], ref[k], 1e-13);
  }
}

TEST(OverlapGradient, MatchesFiniteDifferencesAndEdgeCases) {
  const std::vector<PositionedShell> shells = fixtures::mixed_molecule();
  const std::size_t n = fixtures::nao(shells);
  const std::vector<double> w = symmetric_density(n, 11);
  const auto got = contract_overlap_gradient(shells, w);
  ASSERT_TRUE(got.is_ok());
  const auto fd = finite_difference(shells, {}, [&](const auto& s, const auto&) { return contract(w, build_overlap_matrix(s)); });
  expect_gradients_near(*got, fd, 1e-7);
  expect_rows_sum_to_zero(*got, 1e-12);

  // Two s primitives on one centre: the derivative block vanishes.
  const PositionedShell s1 = shell(0, {0.2, 0.2, 0.2}, {1.1}, {1.0}, true);
  DerivativeKernelScratch scratch;
  std::vector<double> block(10, 7.0);
  EXPECT_EQ(primitive_pair_derivative_block(s1, s1, overlap_derivative_kernel, scratch, block), 3u);
  EXPECT_EQ(block[0], 0.0);
  EXPECT_EQ(block[1], 0.0);
  EXPECT_EQ(block[2], 0.0);

  // The ket-centre derivative is minus the bra-centre one: the (B, A) block transposed.
  const PositionedShell pa = shell(1, {0.0, 0.1, 0.2}, {0.9}, {1.0}, false);
  const PositionedShell db = shell(2, {0.7, -0.3, 0.5}, {0.6}, {1.0}, false);
  for (PrimitiveDerivativeKernel k : {overlap_derivative_kernel, kinetic_derivative_kernel}) {
    std::vector<double> ab, ba;
    primitive_pair_derivative_block(pa, db, k, scratch, ab);
    primitive_pair_derivative_block(db, pa, k, scratch, ba);
    // d/dB⟨a|O|b⟩ = −d/dA⟨a|O|b⟩ and ⟨a|O|b⟩ = ⟨b|O|a⟩: the bra derivative of (B, A) transposed.
    for (std::size_t t = 0; t < 3; ++t)
      for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t c = 0; c < 6; ++c) EXPECT_NEAR(ab[t * 18 + r * 6 + c], -ba[t * 18 + c * 3 + r], 1e-13);
  }

  auto text = [](const auto& r) { return r.is_err() ? r.error().display() : std::string("ok"); };
  EXPECT_EQ(text(contract_overlap_gradient({}, std::vector<double>(1, 0.0))),
            "density coefficient array has 1 elements, expected 0");
  EXPECT_TRUE(contract_overlap_gradient({}, {})->empty());
  const std::vector<PositionedShell> k = {shell(7, {0, 0, 0}, {1.0}, {1.0}, false)};
  EXPECT_EQ(text(contract_overlap_gradient(k, {})),
            "angular momentum l=7 exceeds the gradient maximum 6 (the derivative raises the shell to l+1)");
  const std::vector<PositionedShell> one_atom = {shell(2, {1, 1, 1}, {0.5}, {1.0}, true), shell(0, {1, 1, 1}, {0.9}, {1.0}, true)};
  const auto zero = contract_overlap_gradient(one_atom, symmetric_density(6, 2));
  for (double v : (*zero)[0]) EXPECT_NEAR(v, 0.0, 1e-13);
}

// A spherical d row shell against a Cartesian p column shell: the Cartesian block contracted with
// Cartesian integrals equals the AO block contracted with AO integrals.
TEST(CartDensityBlock, CartesianViewOfASphericalBlock) {
  const PositionedShell d = shell(2, {0.1, 0.0, 0.3}, {0.8}, {1.0}, true);
  const PositionedShell p = shell(1, {0.5, -0.2, 0.0}, {1.1}, {1.0}, false);
  const std::vector<double> m = symmetric_density(8, 9);  // AO order: d (5) then p (3)
  std::vector<double> x(40, 1.0);
  cart_density_block(x, m, 8, 0, 5, 2, true, 1, false);
  ASSERT_EQ(x.size(), 18u);
  std::vector<double> cart(18, 0.0);
  const PositionedShell dc = shell(2, d.center, {0.8}, {1.0}, false);
  cart = overlap_pair_block(dc, p);
  const std::vector<double> ao = overlap_pair_block(d, p);
  double lhs = 0.0, rhs = 0.0;
  for (std::size_t k = 0; k < 18; ++k) lhs += x[k] * cart[k];
  for (std::size_t r = 0; r < 5; ++r)
    for (std::size_t c = 0; c < 3; ++c) rhs += m[r * 8 + 5 + c] * ao[r * 3 + c];
  EXPECT_NEAR(lhs, rhs, 1e-14);
  // Two Cartesian s shells: the element itself.
  cart_density_block(x, m, 8, 6, 7, 0, false, 0, false);
  EXPECT_EQ(x, std::vector<double>{m[6 * 8 + 7]});
}

// Off-diagonal elements count as the mean of the two magnitudes, diagonal ones alone, NaN is
// passed over.
TEST(PairDensityBound, MeanOfMirrorsAndNaN) {
  const std::vector<PositionedShell> shells = {shell(0, {0, 0, 0}, {1.0}, {1.0}, true),
                                               shell(1, {0, 0, 1}, {1.0}, {1.0}, true)};
  const std::vector<std::size_t> offsets = {0, 1};
  std::vector<double> d(16, 0.0);
  d[0 * 4 + 2] = -3.0;  // (0, 2) and its mirror (2, 0)
  d[2 * 4 + 0] = 1.0;
  d[1 * 4 + 1] = -2.5;
  d[2 * 4 + 3] = NAN;
  EXPECT_EQ(pair_density_bound(d, 4, offsets, shells, 0, 1), 2.0);
  EXPECT_EQ(pair_density_bound(d, 4, offsets, shells, 1, 0), 2.0);
  EXPECT_EQ(pair_density_bound(d, 4, offsets, shells, 1, 1), 2.5);
  EXPECT_EQ(pair_density_bound(d, 4, offsets, shells, 0, 0), 0.0);
}

TEST(FindShellCenter, ExactEquality) {
  const std::vector<PositionedShell> shells = fixtures::mixed_molecule();
  EXPECT_EQ(find_shell_center(shells, {1.4, 0.5, -0.6}), std::optional<std::size_t>(1));
  EXPECT_EQ(find_shell_center(shells, {1.4, 0.5, -0.6 + 1e-15}), std::nullopt);
}

}  // namespace
}  // namespace zephra::qc
