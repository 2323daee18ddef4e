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
  Ri3cContext ctx = *Ri3cContext::create(orb, aux);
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
  Ri3cContext ctx = *Ri3cContext::create(orb, aux);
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
  const Ri3cContext ctx = *Ri3cContext::create(orb, aux);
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
  const Ri3cContext ctx = *Ri3cContext::create(orb, aux);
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
    const Ri3cContext ctx = *Ri3cContext::create(orb, aux);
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
  const std::uint64_t base = (*Ri3cContext::create(orb, aux)).identity();
  EXPECT_EQ((*Ri3cContext::create(water_svp(), aux_set())).identity(), base);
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
  for (const Case& c : cases) EXPECT_NE((*Ri3cContext::create(c.orbital, c.auxiliary)).identity(), base) << c.what;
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
    const Ri3cContext ctx = *Ri3cContext::create(c.orbital, c.auxiliary);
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
  const Ri3cContext mixed = *Ri3cContext::create(cases[4].orbital, cases[4].auxiliary);
  EXPECT_EQ(mixed.ao_offsets(), (std::vector<std::size_t>{0, 6, 9}));
  EXPECT_EQ(mixed.aux_offsets(), (std::vector<std::size_t>{0, 1, 6, 12}));
  EXPECT_EQ(mixed.aux_cartesian_offsets(), (std::vector<std::uint64_t>{0, 1, 7, 13}));
  const std::vector<std::array<std::uint64_t, 2>> order = {{0, 0}, {1, 0}, {1, 1}, {2, 0}, {2, 1}, {2, 2}};
  EXPECT_EQ(mixed.shell_pairs(), order);
}

// A shell with a non-finite centre, a non-positive or non-finite exponent or a non-finite
// coefficient is refused by list and index before anything is built; the unit partners (exponent
// 0) are the context's own and exempt.
TEST(Ri3cContext, RefusesNonFiniteShells) {
  const double nan = std::nan(""), inf = INFINITY;
  using E = IntegralEngineError;
  auto raw = [](std::array<double, 3> c, std::vector<double> e, std::vector<double> k) {
    // Built field by field: normalize_shell_coefficients would already propagate the NaN.
    PositionedShell s = shell(0, {0.0, 0.0, 0.0}, {1.0}, {1.0});
    s.center = c;
    s.exponents = std::make_shared<const std::vector<double>>(std::move(e));
    s.coefficients = std::make_shared<const std::vector<double>>(k);
    s.normalized_coefficients = std::make_shared<const std::vector<double>>(std::move(k));
    return s;
  };
  const PositionedShell good = shell(1, {0.0, 0.0, 0.0}, {1.0}, {1.0});
  const struct {
    bool in_orbital;
    PositionedShell bad;
    E want;
    const char* text;
  } cases[] = {
      {true, raw({0.0, nan, 0.0}, {1.0}, {1.0}), E::InvalidShellInput{"orbital", 1, "centre coordinate", nan},
       "invalid input: orbital shell 1 has centre coordinate NaN"},
      {true, raw({0.0, 0.0, 0.0}, {1.0, 0.0}, {1.0, 1.0}), E::InvalidShellInput{"orbital", 1, "exponent", 0.0},
       "invalid input: orbital shell 1 has exponent 0.0"},
      {false, raw({0.0, 0.0, 0.0}, {-2.0}, {1.0}), E::InvalidShellInput{"auxiliary", 1, "exponent", -2.0},
       "invalid input: auxiliary shell 1 has exponent -2.0"},
      {false, raw({0.0, 0.0, 0.0}, {inf}, {1.0}), E::InvalidShellInput{"auxiliary", 1, "exponent", inf},
       "invalid input: auxiliary shell 1 has exponent inf"},
      {false, raw({0.0, 0.0, -inf}, {1.0}, {1.0}), E::InvalidShellInput{"auxiliary", 1, "centre coordinate", -inf},
       "invalid input: auxiliary shell 1 has centre coordinate -inf"},
      {true, raw({0.0, 0.0, 0.0}, {1.0}, {nan}), E::InvalidShellInput{"orbital", 1, "coefficient", nan},
       "invalid input: orbital shell 1 has coefficient NaN"},
  };
  for (const auto& c : cases) {
    const std::vector<PositionedShell> with_bad = {good, c.bad};
    const std::vector<PositionedShell> fine = {good};
    const auto r = c.in_orbital ? Ri3cContext::create(with_bad, fine) : Ri3cContext::create(fine, with_bad);
    ASSERT_TRUE(r.is_err()) << c.text;
    const auto* got = r.error().get_if<E::InvalidShellInput>();
    ASSERT_NE(got, nullptr);
    const auto* want = c.want.get_if<E::InvalidShellInput>();
    EXPECT_EQ(got->list, want->list);
    EXPECT_EQ(got->shell, want->shell);
    EXPECT_EQ(got->quantity, want->quantity);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got->value), std::bit_cast<std::uint64_t>(want->value)) << c.text;
    EXPECT_EQ(r.error().display(), c.text);
  }
  EXPECT_TRUE(Ri3cContext::create(std::vector<PositionedShell>{good}, std::vector<PositionedShell>{good}).is_ok());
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

std::size_t ctx_offset(std::span<const PositionedShell> shells, std::size_t k) {
  return shell_ao_offsets(shells)[k];
}

// ---------------------------------------------------------------------------------------------
// The auxiliary metric and its factor
// ---------------------------------------------------------------------------------------------

std::size_t function_count(std::span<const PositionedShell> shells) {
  std::size_t n = 0;
  for (const auto& s : shells) n += shell_ao_count(s);
  return n;
}

// (P|Q) of one-primitive s shells against the closed form 2π^(5/2)/(ab√(a+b)) F₀(ab/(a+b) R²) N_a N_b.
TEST(RiMetric, SShellsMatchTheClosedForm) {
  const std::vector<PositionedShell> s = {shell(0, {0.0, 0.0, 0.0}, {0.7}, {1.0}),
                                          shell(0, {0.0, 0.0, 0.0}, {3.5}, {1.0}),
                                          shell(0, {1.2, -0.3, 0.4}, {0.2}, {1.0})};
  const std::vector<double> V = assemble_ri_metric(s, 0.0);
  ASSERT_EQ(V.size(), 6u);
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c <= r; ++c) {
      const double a = (*s[r].exponents)[0], b = (*s[c].exponents)[0];
      double R2 = 0.0;
      for (int k = 0; k < 3; ++k) R2 += (s[r].center[k] - s[c].center[k]) * (s[r].center[k] - s[c].center[k]);
      const double T = a * b / (a + b) * R2;
      const double f0 = T == 0.0 ? 1.0 : std::sqrt(M_PI / (4.0 * T)) * std::erf(std::sqrt(T));
      const double want = 2.0 * std::pow(M_PI, 2.5) / (a * b * std::sqrt(a + b)) * f0 *
                          (*s[r].normalized_coefficients)[0] * (*s[c].normalized_coefficients)[0];
      EXPECT_NEAR(V[r * (r + 1) / 2 + c], want, 1e-14 * want) << r << c;
    }
  const auto shifted = assemble_ri_metric(s, 0.25);
  for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(shifted[r * (r + 1) / 2 + r], V[r * (r + 1) / 2 + r] + 0.25);
}

// The factor reproduces the metric (every element of L Lᵀ against the quartet front's (P s0|Q s0)),
// is zero above the diagonal, and fits solve V x = b for one and several right-hand sides.
TEST(RiMetric, FactorReproducesTheMetricAndSolvesFit) {
  const auto aux = aux_set();
  const std::size_t n = function_count(aux);
  const auto f = ri_metric_factor(aux, 1e-12, 1e-14);
  ASSERT_TRUE(f.is_ok()) << f.error().display();
  EXPECT_EQ(f->kind, RiMetricFactor::Kind::Plain);
  EXPECT_EQ(f->shift, 0.0);
  EXPECT_EQ(f->naux, n);
  EXPECT_EQ(f->stride % 8, 0u);
  const Ri3cContext ctx = *Ri3cContext::create({}, aux);
  std::vector<double> V(n * n);
  QuartetBuffers buf;
  for (std::size_t a = 0; a < aux.size(); ++a)
    for (std::size_t b = 0; b < aux.size(); ++b) {
      const PositionedShell &ua = ctx.unit_partner(a), &ub = ctx.unit_partner(b);
      eval_eri_quartet_block(buf, EriPath::Automatic, {&aux[a], ctx.auxiliary_coefficients(a)},
                             {&ua, *ua.normalized_coefficients}, {&aux[b], ctx.auxiliary_coefficients(b)},
                             {&ub, *ub.normalized_coefficients},
                             {ctx.auxiliary_matrix(a), std::nullopt, ctx.auxiliary_matrix(b), std::nullopt});
      const std::size_t na = shell_ao_count(aux[a]), nb = shell_ao_count(aux[b]);
      for (std::size_t r = 0; r < na; ++r)
        for (std::size_t c = 0; c < nb; ++c) V[(ctx.aux_offsets()[a] + r) * n + ctx.aux_offsets()[b] + c] = buf.block[r * nb + c];
    }
  double vmax = 0.0;
  for (double v : V) vmax = std::max(vmax, std::abs(v));
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c) {
      double llt = 0.0;
      for (std::size_t k = 0; k <= std::min(r, c); ++k) llt += f->at(r, k) * f->at(c, k);
      EXPECT_NEAR(llt, V[r * n + c], 1e-13 * vmax) << r << " " << c;
      if (c > r) EXPECT_EQ(f->at(r, c), 0.0);
    }
  for (std::size_t ncol : {1u, 3u, 7u}) {
    std::vector<double> b(n * ncol);
    for (std::size_t k = 0; k < b.size(); ++k) b[k] = std::sin(0.37 * static_cast<double>(k) + 0.1);
    const auto x = ri_metric_solve_copy(*f, b, ncol);
    ASSERT_TRUE(x.is_ok());
    for (std::size_t P = 0; P < n; ++P)
      for (std::size_t s = 0; s < ncol; ++s) {
        double vx = 0.0;
        for (std::size_t Q = 0; Q < n; ++Q) vx += V[P * n + Q] * (*x)[Q * ncol + s];
        EXPECT_NEAR(vx, b[P * ncol + s], 1e-9) << ncol;
      }
    std::vector<double> in_place = b;
    ASSERT_TRUE(ri_metric_solve(*f, in_place, ncol).is_ok());
    EXPECT_EQ(in_place, *x);
  }
}

// A zero diagonal element fails at its pivot with value 0 before any factorisation; the
// packed metric is left as it was.
TEST(RiMetric, ZeroDiagonalFailsAtItsPivot) {
  // 3 × 3 packed: (0,0) (1,0) (1,1) (2,0) (2,1) (2,2); row 1 has a zero diagonal.
  std::vector<double> packed = {2.0, 0.0, 0.0, 0.5, 0.0, 3.0};
  const std::vector<double> before = packed;
  const auto r = factor_packed_metric(packed, 3);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), IntegralEngineError(IntegralEngineError::MetricNotPositiveDefinite{1, 0.0}));
  EXPECT_EQ(packed, before);
  // An auxiliary p shell with a zero coefficient after an s shell: pivot 1 (its first function).
  const std::vector<PositionedShell> aux = {shell(0, {0.0, 0.0, 0.0}, {1.0}, {1.0}),
                                            shell(1, {0.0, 0.0, 1.0}, {1.0}, {0.0})};
  const auto f = ri_metric_factor(aux, 0.0, 0.0);
  ASSERT_TRUE(f.is_err());
  EXPECT_EQ(f.error(), IntegralEngineError(IntegralEngineError::MetricNotPositiveDefinite{1, 0.0}));
}

// One shell of the fitting set duplicated on the same centre makes V singular. The scaled
// pivot of the copy sits at the rounding level of the unit diagonal, which the tolerance
// 64·n·ε catches even where a test for ≤ 0 would let the factor through; the shift rule then
// decides. Negative, NaN or infinite regularisation values count as 0.
TEST(RiMetric, DuplicatedShellTakesTheShiftRetry) {
  auto aux = aux_set();
  for (std::size_t dup : {0u, 2u, 4u}) {
    std::vector<PositionedShell> twice = aux;
    twice.insert(twice.begin() + static_cast<std::ptrdiff_t>(dup) + 1, aux[dup]);
    const std::size_t n = function_count(twice);
    std::vector<double> packed = assemble_ri_metric(twice, 0.0);
    const auto plain = factor_packed_metric(packed, n);
    ASSERT_TRUE(plain.is_err()) << dup;
    ASSERT_TRUE(plain.error().is<IntegralEngineError::MetricNotPositiveDefinite>());
    const std::size_t first_copy = ctx_offset(twice, dup + 1);
    EXPECT_EQ(plain.error().get_if<IntegralEngineError::MetricNotPositiveDefinite>()->pivot, first_copy) << dup;

    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) largest = std::max(largest, packed[i * (i + 1) / 2 + i]);
    const double nan = std::nan(""), inf = INFINITY;
    const struct {
      double relative, absolute;
      double shift;  // 0: refused
    } cases[] = {{0.0, 0.0, 0.0},    {-1.0, 0.0, 0.0},   {nan, nan, 0.0},   {inf, -inf, 0.0},
                 {0.0, 1e-6, 1e-6},  {nan, 1e-6, 1e-6},  {1e-6, 0.0, 1e-6 * largest},
                 {1e-6, 1e-3, std::max(1e-6 * largest, 1e-3)}};
    for (const auto& c : cases) {
      const auto f = ri_metric_factor(twice, c.relative, c.absolute);
      if (c.shift == 0.0) {
        ASSERT_TRUE(f.is_err()) << c.relative << " " << c.absolute;
        EXPECT_EQ(f.error(), plain.error());
        continue;
      }
      ASSERT_TRUE(f.is_ok()) << f.error().display();
      EXPECT_EQ(f->kind, RiMetricFactor::Kind::Shifted);
      EXPECT_EQ(f->shift, c.shift);
    }
  }
}

TEST(RiMetric, EmptyBasisAndLengthRefusals) {
  const auto empty = ri_metric_factor({}, 1e-12, 1e-14);
  ASSERT_TRUE(empty.is_ok());
  EXPECT_EQ(empty->naux, 0u);
  EXPECT_EQ(empty->kind, RiMetricFactor::Kind::Plain);
  std::vector<double> none;
  EXPECT_TRUE(ri_metric_solve(*empty, none, 3).is_ok());
  std::vector<double> one = {1.0};
  EXPECT_EQ(ri_metric_solve(*empty, one, 1).error(),
            IntegralEngineError(IntegralEngineError::GammaLengthMismatch{0, 1}));

  const auto f = ri_metric_factor(aux_set(), 1e-12, 1e-14);
  ASSERT_TRUE(f.is_ok());
  const std::size_t n = f->naux;
  for (std::size_t ncol : {1u, 4u}) {
    std::vector<double> b(n * ncol + 1, 1.0);
    const std::vector<double> before = b;
    EXPECT_EQ(ri_metric_solve(*f, b, ncol).error(),
              IntegralEngineError(IntegralEngineError::GammaLengthMismatch{n * ncol, n * ncol + 1}));
    EXPECT_EQ(b, before);
    EXPECT_EQ(ri_metric_solve_copy(*f, b, ncol).error(),
              IntegralEngineError(IntegralEngineError::GammaLengthMismatch{n * ncol, n * ncol + 1}));
  }
}

// The erf-attenuated builders: ω must be finite and positive; the metric is exactly symmetric;
// at a large ω the kernel erf(ω r)/r is 1/r but for a sliver near r = 0, so both blocks approach
// the plain Coulomb ones, and at a small ω they shrink with ω.
TEST(RiErf, OmegaRefusalsSymmetryAndLimits) {
  const auto aux = aux_set();
  const auto orb = water_svp();
  const std::vector<PositionedShell> pair = {orb[5], orb[8]};  // O d, H p
  const std::vector<PositionedShell> fit = {aux[3]};             // Cartesian d on H
  for (double omega : {0.0, -1.0, std::nan(""), double(INFINITY)}) {
    const auto m = ri_metric_erf(aux, omega);
    ASSERT_TRUE(m.is_err());
    ASSERT_TRUE(m.error().is<IntegralEngineError::ErfOmegaInvalid>());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(m.error().get_if<IntegralEngineError::ErfOmegaInvalid>()->omega),
              std::bit_cast<std::uint64_t>(omega));
    EXPECT_EQ(ri3c_block_erf(pair, fit, omega).error().display(),
              "EriKernel::Erf requires a finite omega > 0, got " +
                  std::string(omega == 0.0 ? "0.0" : omega < 0.0 ? "-1.0" : std::isnan(omega) ? "NaN" : "inf"));
  }
  const std::size_t n = function_count(aux);
  const auto far = ri_metric_erf(aux, 2e3);
  ASSERT_TRUE(far.is_ok());
  const auto V = assemble_ri_metric(aux, 0.0);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c) {
      EXPECT_EQ((*far)[r * n + c], (*far)[c * n + r]);
      const double v = V[std::max(r, c) * (std::max(r, c) + 1) / 2 + std::min(r, c)];
      EXPECT_NEAR((*far)[r * n + c], v, 1e-5 * std::abs(V[0]) + 1e-6 * std::abs(v));
    }
  const auto block = ri3c_block_coulomb(pair, fit);
  const auto erf_far = ri3c_block_erf(pair, fit, 2e3);
  const auto erf_near = ri3c_block_erf(pair, fit, 1e-4);
  ASSERT_TRUE(erf_far.is_ok() && erf_near.is_ok());
  double scale = 0.0;
  for (double x : block) scale = std::max(scale, std::abs(x));
  ASSERT_EQ(erf_far->size(), block.size());
  for (std::size_t k = 0; k < block.size(); ++k) {
    EXPECT_NEAR((*erf_far)[k], block[k], 1e-5 * scale);
    EXPECT_LT(std::abs((*erf_near)[k]), 1e-3 * scale);
  }
}

}  // namespace
}  // namespace zephra::qc
