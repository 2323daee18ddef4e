// The three-centre context and the (ab|P) bridge through the shell-quartet front.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <thread>

#include "eri_test_support.hpp"
#include "zephra/qc/integrals/rij.hpp"

namespace zephra::qc {
namespace {

struct RawShell {
  std::size_t l;
  std::array<double, 3> center;
  std::vector<double> exponents, coefficients;
};
const RawShell kWaterSvp[] = {
#define ZEPHRA_WATER_DEF2_SVP
#include "water_def2_basis.inc"
#undef ZEPHRA_WATER_DEF2_SVP
};

std::vector<PositionedShell> water_svp() {
  std::vector<PositionedShell> shells;
  for (const RawShell& r : kWaterSvp)
    shells.push_back(*normalize_shell_coefficients(r.l, r.center, r.exponents, r.coefficients, true));
  return shells;
}

PositionedShell shell(std::size_t l, std::array<double, 3> center, std::vector<double> e, std::vector<double> c,
                      bool spherical = true) {
  return *normalize_shell_coefficients(l, center, std::move(e), std::move(c), spherical);
}

// A small fitting set on the water atoms: contracted and single primitives, s to g, one Cartesian.
std::vector<PositionedShell> aux_set() {
  const std::array<double, 3> O{0.0, 0.0, 0.225373}, H{0.0, 1.442312, -0.901495};
  return {shell(0, O, {120.0, 18.0, 3.1}, {0.3, 0.5, 0.4}), shell(1, H, {2.2}, {1.0}),
          shell(2, O, {4.0, 0.9}, {0.6, 0.5}),             shell(2, H, {1.3}, {1.0}, false),
          shell(3, O, {1.1}, {1.0}),                       shell(4, H, {0.8}, {1.0})};
}

std::vector<double> front_block(QuartetBuffers& buf, EriPath path, const Ri3cContext& ctx, std::size_t a,
                                std::size_t b, std::size_t P) {
  const PositionedShell& U = ctx.unit_partner(P);
  const std::size_t n = eval_eri_quartet_block(
      buf, path, {&ctx.orbital_shells()[a], ctx.orbital_coefficients(a)},
      {&ctx.orbital_shells()[b], ctx.orbital_coefficients(b)}, {&ctx.auxiliary_shells()[P], ctx.auxiliary_coefficients(P)},
      {&U, *U.normalized_coefficients}, {ctx.orbital_matrix(a), ctx.orbital_matrix(b), ctx.auxiliary_matrix(P), std::nullopt});
  return {buf.block.begin(), buf.block.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Pair tables of every orbital shell pair (higher l first, as the recursion path wants it) and of
// every auxiliary shell with its unit partner.
struct Tables {
  PrimitivePairTable orbital, aux;
  std::vector<std::array<std::size_t, 2>> pairs;
};
Tables tables(const Ri3cContext& ctx) {
  Tables t;
  for (const auto& [i, j] : ctx.shell_pairs()) {
    std::size_t a = i, b = j;
    if (ctx.orbital_shells()[b].l > ctx.orbital_shells()[a].l) std::swap(a, b);
    const auto p = build_orbital_pair_primitives(ctx, a, b);
    t.orbital.ranges.push_back({t.orbital.pairs.size(), t.orbital.pairs.size() + p.size()});
    t.orbital.pairs.insert(t.orbital.pairs.end(), p.begin(), p.end());
    t.pairs.push_back({a, b});
  }
  for (const auto& p : build_aux_unit_pairs(ctx)) {
    t.aux.ranges.push_back({t.aux.pairs.size(), t.aux.pairs.size() + p.size()});
    t.aux.pairs.insert(t.aux.pairs.end(), p.begin(), p.end());
  }
  return t;
}

std::size_t bridge_block(QuartetBuffers& buf, EriPath path, const Ri3cContext& ctx, const Tables& t,
                         std::size_t pair, std::size_t P) {
  const auto [a, b] = t.pairs[pair];
  const PositionedShell& U = ctx.unit_partner(P);
  return eval_eri3c_block(buf, path, {&ctx.orbital_shells()[a], ctx.orbital_coefficients(a)},
                          {&ctx.orbital_shells()[b], ctx.orbital_coefficients(b)},
                          {&ctx.auxiliary_shells()[P], ctx.auxiliary_coefficients(P)},
                          {&U, *U.normalized_coefficients},
                          {ctx.orbital_matrix(a), ctx.orbital_matrix(b), ctx.auxiliary_matrix(P), std::nullopt},
                          t.orbital, pair, t.aux, P);
}

void expect_close(std::span<const double> got, std::span<const double> want, double rel, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double scale = 0.0;
  for (double w : want) scale = std::max(scale, std::abs(w));
  for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], rel * scale + 1e-300) << what << " " << k;
}

// Every (ab|P) of water def2-SVP with the fitting set, on each engine forced and on the
// automatic rule: the bridge with prebuilt tables, the microtile route and the context block all
// reproduce the quartet front's (ab|P s0).
TEST(Ri3cBridge, AgreesWithQuartetFrontOnEveryTriple) {
  const auto orb = water_svp();
  const auto aux = aux_set();
  Ri3cContext ctx = Ri3cContext::create(orb, aux);
  const Tables t = tables(ctx);
  QuartetBuffers buf, ref;
  for (EriPath path : {EriPath::Automatic, EriPath::Recursion, EriPath::Rys}) {
    ctx.set_path(path);
    for (std::size_t pair = 0; pair < t.pairs.size(); ++pair)
      for (std::size_t P = 0; P < ctx.nauxsh(); ++P) {
        const auto [a, b] = t.pairs[pair];
        const std::vector<double> want = front_block(ref, path, ctx, a, b, P);
        const std::size_t n = bridge_block(buf, path, ctx, t, pair, P);
        ASSERT_EQ(n, ctx.ao_counts()[a] * ctx.ao_counts()[b] * shell_ao_count(aux[P]));
        expect_close({buf.block.data(), n}, want, 1e-13, "bridge");
        const auto pairs = build_orbital_pair_primitives(ctx, a, b);
        const std::size_t m = eval_microtile_quartet(ctx, buf, a, b, P, pairs);
        expect_close({buf.block.data(), m}, want, 1e-13, "microtile");
        const auto dims = ri3c_context_block(ctx, buf, a, b, P);
        EXPECT_EQ(dims[3], 1u);
        expect_close({buf.block.data(), dims[0] * dims[1] * dims[2]}, want, 0.0, "context block");
      }
  }
}

// (ss|s) of single primitives against the closed form
// (ab|c) = 2π^(5/2) / (p c √(p + c)) · exp(−ab/p |AB|²) · F₀(pc/(p + c) |PC|²) · N_a N_b N_c.
TEST(Ri3cBridge, SsSMatchesTheClosedForm) {
  const double a = 1.3, b = 0.4, c = 0.7;
  const std::array<double, 3> A{0.0, 0.0, 0.0}, B{0.0, 0.9, 0.4}, C{1.1, -0.2, 0.5};
  const std::vector<PositionedShell> orb = {shell(0, A, {a}, {1.0}), shell(0, B, {b}, {1.0})};
  const std::vector<PositionedShell> aux = {shell(0, C, {c}, {1.0})};
  const double p = a + b;
  double ab2 = 0.0, pc2 = 0.0;
  for (int k = 0; k < 3; ++k) {
    ab2 += (A[k] - B[k]) * (A[k] - B[k]);
    const double Pk = (a * A[k] + b * B[k]) / p;
    pc2 += (Pk - C[k]) * (Pk - C[k]);
  }
  const double T = p * c / (p + c) * pc2;
  const double f0 = std::sqrt(M_PI / (4.0 * T)) * std::erf(std::sqrt(T));
  const double norm = std::pow(2.0 * a / M_PI, 0.75) * std::pow(2.0 * b / M_PI, 0.75) * std::pow(2.0 * c / M_PI, 0.75);
  const double want = 2.0 * std::pow(M_PI, 2.5) / (p * c * std::sqrt(p + c)) * std::exp(-a * b / p * ab2) * f0 * norm;
  const std::vector<double> got = ri3c_block_coulomb(orb, aux);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NEAR(got[0], want, 1e-14 * want);
  Ri3cContext ctx = Ri3cContext::create(orb, aux);
  Tables t = tables(ctx);
  QuartetBuffers buf;
  for (EriPath path : {EriPath::Recursion, EriPath::Rys}) {
    ASSERT_EQ(bridge_block(buf, path, ctx, t, 1, 0), 1u);
    EXPECT_NEAR(buf.block[0], want, 1e-14 * want);
  }
  EXPECT_TRUE(eri_quartet_uses_recursion(EriPath::Automatic, 0, 0, 0, 0, 1));
}

// An orbital pair whose range is empty (every primitive pair dropped) gives a zero block on both
// engines, even over a buffer that held values before.
TEST(Ri3cBridge, EmptyPairRangeGivesZeroBlock) {
  const auto orb = water_svp();
  const auto aux = aux_set();
  const Ri3cContext ctx = Ri3cContext::create(orb, aux);
  Tables t = tables(ctx);
  const std::size_t pair = 20;  // (5, 5): O d with itself
  ASSERT_EQ(t.pairs[pair][0], 5u);
  t.orbital.ranges[pair] = {t.orbital.ranges[pair][0], t.orbital.ranges[pair][0]};
  QuartetBuffers buf;
  for (EriPath path : {EriPath::Recursion, EriPath::Rys}) {
    buf.block.assign(4096, 7.0);
    const std::size_t n = bridge_block(buf, path, ctx, t, pair, 4);
    ASSERT_EQ(n, 5u * 5u * 7u);
    for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(buf.block[k], 0.0);
  }
}

// L = 17 (orbital i and h shells, an auxiliary i shell) takes Rys quadrature on the automatic
// rule; the recursion path (generic recurrence) gives the same block.
TEST(Ri3cBridge, HighMomentumTripleTakesRys) {
  const std::vector<PositionedShell> orb = {shell(6, {0.0, 0.0, 0.0}, {0.9}, {1.0}),
                                            shell(5, {0.3, -0.4, 0.8}, {0.7}, {1.0})};
  const std::vector<PositionedShell> aux = {shell(6, {-0.5, 0.6, 0.2}, {0.6}, {1.0})};
  EXPECT_FALSE(eri_quartet_uses_recursion(EriPath::Automatic, 6, 5, 6, 0, 1));
  const Ri3cContext ctx = Ri3cContext::create(orb, aux);
  Tables t = tables(ctx);
  QuartetBuffers rys, rec;
  const std::size_t n = bridge_block(rys, EriPath::Automatic, ctx, t, 1, 0);
  ASSERT_EQ(n, 13u * 11u * 13u);
  ASSERT_EQ(bridge_block(rec, EriPath::Recursion, ctx, t, 1, 0), n);
  expect_close({rys.block.data(), n}, {rec.block.data(), n}, 1e-11, "L = 17");
  double largest = 0.0;
  for (std::size_t k = 0; k < n; ++k) largest = std::max(largest, std::abs(rys.block[k]));
  EXPECT_GT(largest, 1e-6);
}

// Two threads asking for the first microtile quartet of a fresh context: the unit-pair lists are
// built once and both get the single-thread block.
TEST(Ri3cBridge, UnitPairsBuiltOnceUnderConcurrentFirstUse) {
  const auto orb = water_svp();
  const auto aux = aux_set();
  for (int round = 0; round < 8; ++round) {
    const Ri3cContext ctx = Ri3cContext::create(orb, aux);
    EXPECT_FALSE(ctx.aux_unit_pairs_built());
    const auto pairs = build_orbital_pair_primitives(ctx, 3, 0);
    std::vector<double> got[2];
    const std::vector<PrimitivePair>* seen[2] = {};
    auto work = [&](int k) {
      QuartetBuffers buf;
      const std::size_t n = eval_microtile_quartet(ctx, buf, 3, 0, 5, pairs);
      got[k].assign(buf.block.begin(), buf.block.begin() + static_cast<std::ptrdiff_t>(n));
      seen[k] = ctx.aux_unit_pairs().data();
    };
    std::thread t0(work, 0), t1(work, 1);
    t0.join();
    t1.join();
    EXPECT_TRUE(ctx.aux_unit_pairs_built());
    EXPECT_EQ(seen[0], seen[1]);
    QuartetBuffers ref;
    EXPECT_EQ(got[0], front_block(ref, EriPath::Automatic, ctx, 3, 0, 5));
    EXPECT_EQ(got[1], got[0]);
  }
}

// ---------------------------------------------------------------------------------------------
// The context
// ---------------------------------------------------------------------------------------------

TEST(Ri3cContext, IdentityFollowsEveryBitOfTheShells) {
  const auto orb = water_svp();
  const auto aux = aux_set();
  const std::uint64_t base = Ri3cContext::create(orb, aux).identity();
  EXPECT_EQ(Ri3cContext::create(water_svp(), aux_set()).identity(), base);
  struct Case {
    const char* what;
    std::vector<PositionedShell> orbital, auxiliary;
  };
  auto bumped = [](double x) { return std::nextafter(x, INFINITY); };
  std::vector<Case> cases;
  {
    auto o = orb;
    std::vector<double> e = *o[7].exponents;
    e[0] = bumped(e[0]);
    o[7] = shell(o[7].l, o[7].center, e, *o[7].coefficients);
    cases.push_back({"one exponent one ulp up", o, aux});
  }
  {
    auto a = aux;
    a[0].center[0] = -0.0;  // 0.0 before
    cases.push_back({"x from 0.0 to -0.0", orb, a});
  }
  {
    auto a = aux;
    a[4].spherical = false;
    cases.push_back({"spherical flag", orb, a});
  }
  {
    auto a = aux;
    std::vector<double> c = *a[0].coefficients;
    c[1] = bumped(c[1]);
    a[0] = shell(a[0].l, a[0].center, *a[0].exponents, c);
    cases.push_back({"one coefficient one ulp up", orb, a});
  }
  cases.push_back({"lists exchanged", aux, orb});
  for (const Case& c : cases) EXPECT_NE(Ri3cContext::create(c.orbital, c.auxiliary).identity(), base) << c.what;
}

TEST(Ri3cContext, CountsOffsetsAndPairs) {
  const std::array<double, 3> O{0.0, 0.0, 0.0};
  struct Case {
    const char* what;
    std::vector<PositionedShell> orbital, auxiliary;
    std::size_t nao, naux;
    std::uint64_t cart_total;
  };
  const PositionedShell d_sph = shell(2, O, {1.0}, {1.0}, true), d_cart = shell(2, O, {1.0}, {1.0}, false);
  const PositionedShell p = shell(1, O, {1.0}, {1.0}), s = shell(0, O, {1.0}, {1.0});
  const Case cases[] = {
      {"empty orbital list", {}, {d_sph}, 0, 5, 6},
      {"empty auxiliary list", {s, p}, {}, 4, 0, 0},
      {"Cartesian auxiliary d", {s}, {d_cart}, 1, 6, 6},
      {"spherical auxiliary d", {s}, {d_sph}, 1, 5, 6},
      {"mixed", {d_cart, p, s}, {s, d_sph, d_cart, p}, 10, 15, 16},
  };
  for (const Case& c : cases) {
    const Ri3cContext ctx = Ri3cContext::create(c.orbital, c.auxiliary);
    EXPECT_EQ(ctx.nao(), c.nao) << c.what;
    EXPECT_EQ(ctx.naux(), c.naux) << c.what;
    EXPECT_EQ(ctx.aux_cartesian_total(), c.cart_total) << c.what;
    EXPECT_EQ(ctx.shell_pairs().size(), c.orbital.size() * (c.orbital.size() + 1) / 2) << c.what;
    for (std::size_t P = 0; P < ctx.nauxsh(); ++P) {
      const PositionedShell& u = ctx.unit_partner(P);
      EXPECT_EQ(u.center, c.auxiliary[P].center);
      EXPECT_EQ(*u.exponents, std::vector<double>{0.0});
      EXPECT_EQ(*u.normalized_coefficients, std::vector<double>{1.0});
      EXPECT_FALSE(u.spherical);
      EXPECT_EQ(ctx.auxiliary_matrix(P).has_value(), c.auxiliary[P].spherical);
    }
  }
  const Ri3cContext mixed = Ri3cContext::create(cases[4].orbital, cases[4].auxiliary);
  EXPECT_EQ(mixed.ao_offsets(), (std::vector<std::size_t>{0, 6, 9}));
  EXPECT_EQ(mixed.aux_offsets(), (std::vector<std::size_t>{0, 1, 6, 12}));
  EXPECT_EQ(mixed.aux_cartesian_offsets(), (std::vector<std::uint64_t>{0, 1, 7, 13}));
  const std::vector<std::array<std::uint64_t, 2>> order = {{0, 0}, {1, 0}, {1, 1}, {2, 0}, {2, 1}, {2, 2}};
  EXPECT_EQ(mixed.shell_pairs(), order);
}

// The bound of a one-primitive s shell of exponent a and normalised coefficient c is
// |c| · sqrt(2π^(5/2) / (a² √(2a))): (P s0|P s0) with the unit partners is the two-centre
// Coulomb self-interaction of the Gaussian.
TEST(Ri3cContext, AuxShellBounds) {
  const struct {
    double a, coef;
  } cases[] = {{0.5, 1.0}, {12.0, -0.3}, {1e-2, 2.0}};
  for (const auto& c : cases) {
    const PositionedShell S = shell(0, {0.1, 0.2, 0.3}, {c.a}, {c.coef});
    const double cn = (*S.normalized_coefficients)[0];
    const double want = std::abs(cn) * std::sqrt(2.0 * std::pow(M_PI, 2.5) / (c.a * c.a * std::sqrt(2.0 * c.a)));
    const auto got = ri_aux_shell_bounds(std::span<const PositionedShell>(&S, 1));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NEAR(got[0], want, 1e-14 * want) << c.a;
  }
  const auto aux = aux_set();
  const auto bounds = ri_aux_shell_bounds(aux);
  ASSERT_EQ(bounds.size(), aux.size());
  for (double b : bounds) EXPECT_GT(b, 0.0);
}

}  // namespace
}  // namespace zephra::qc
