#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "one_electron_fixtures.hpp"
#include "zephra/qc/integrals/ecp.hpp"

namespace zephra::qc {
namespace {

using fixtures::shell;

constexpr double kPi = 3.141592653589793;

std::vector<EcpTerm> terms(const std::vector<fixtures::RawEcpTerm>& raw) {
  std::vector<EcpTerm> t;
  for (const auto& r : raw) t.push_back({r.exponent, r.coefficient, r.power});
  return t;
}

Ecp iodine_ecp(std::size_t atom) {
  Ecp e;
  e.local = terms(fixtures::kIodineEcpLocal);
  for (const auto& ch : fixtures::kIodineEcpSemilocal) e.semilocal.push_back(terms(ch));
  e.atom = atom;
  return e;
}

double trace(const std::vector<double>& m, std::size_t n) {
  double t = 0.0;
  for (std::size_t k = 0; k < n; ++k) t += m[k * n + k];
  return t;
}

// HI in def2-SVP with the def2-ECP on iodine, against psi4 (libecpint's Cartesian trace,
// 90.9373603144119, differs from psi4's by 2e-9; this engine follows psi4 to rounding).
TEST(EcpMatrix, HydrogenIodideDef2) {
  const std::vector<Ecp> ecps = {iodine_ecp(0)};
  const std::vector<PositionedShell> sph = fixtures::hydrogen_iodide(true);
  const std::size_t n = fixtures::nao(sph);
  const auto u = build_ecp_matrix(sph, ecps);
  ASSERT_TRUE(u.is_ok()) << u.error().display();
  double fro = 0.0;
  for (double v : *u) fro += v * v;
  EXPECT_NEAR(trace(*u, n), 90.59653064739925, 1e-11 * 90.6);
  EXPECT_NEAR(std::sqrt(fro), 39.77039260016568, 1e-11 * 39.8);

  const std::vector<PositionedShell> cart = fixtures::hydrogen_iodide(false);
  const auto uc = build_ecp_matrix(cart, ecps);
  EXPECT_NEAR(trace(*uc, fixtures::nao(cart)), 90.93736012340585, 1e-11 * 90.9);
}

// The local channel with n = 2 is the Gaussian exp(−ζr²) about C, and with n = 4 its r² moment:
// the GTH polynomial kernel gives both in closed form, for shells anywhere.
TEST(EcpMatrix, LocalChannelAgainstGaussianPolynomial) {
  const std::array<double, 3> c{0.2, -0.1, 0.4};
  const std::vector<PositionedShell> shells = {shell(0, c, {1.5, 0.3}, {0.4, 0.7}, true),
                                               shell(1, {1.1, 0.3, -0.2}, {0.8}, {1.0}, false),
                                               shell(2, {-0.5, 0.9, 0.6}, {0.6, 2.0}, {0.8, 0.3}, true),
                                               shell(3, {0.7, 0.7, 1.5}, {0.9}, {1.0}, false)};
  const std::size_t n = fixtures::nao(shells);
  // Centre index 0 is c; the ECP sits there.
  for (int power : {2, 4}) {
    const Ecp ecp{{{1.7, -2.5, power}}, {}, 0};
    const auto u = build_ecp_matrix(shells, std::vector<Ecp>{ecp});
    ASSERT_TRUE(u.is_ok());
    GaussianLocalPotential v;
    v.x = c[0];
    v.y = c[1];
    v.z = c[2];
    v.charge = 0.0;
    v.omega = 1.0;
    v.gamma = 1.7;
    v.coefficients = power == 2 ? std::vector<double>{-2.5} : std::vector<double>{0.0, -2.5};
    const std::vector<double> ref = *build_gth_local_matrix(shells, std::vector<GaussianLocalPotential>{v});
    for (std::size_t k = 0; k < n * n; ++k) EXPECT_NEAR((*u)[k], ref[k], 1e-9 * (1.0 + std::abs(ref[k]))) << k;
  }
}

// Shells on the ECP centre with l ≤ 4: projectors onto l = 0..4 with one common radial term act
// as the identity, so they equal the same term as a local channel.
TEST(EcpMatrix, CompleteProjectorsOnTheCentreEqualTheLocalChannel) {
  const std::array<double, 3> c{0.0, 0.3, -0.2};
  const std::vector<PositionedShell> shells = {shell(0, c, {1.2, 0.4}, {0.5, 0.6}, true), shell(1, c, {0.7}, {1.0}, true),
                                               shell(2, c, {0.9}, {1.0}, false), shell(4, c, {1.3}, {1.0}, true)};
  const EcpTerm t{2.1, 3.5, 2};
  const Ecp local{{t}, {}, 0};
  const Ecp projected{{}, {{t}, {t}, {t}, {t}, {t}}, 0};
  const auto a = build_ecp_matrix(shells, std::vector<Ecp>{local});
  const auto b = build_ecp_matrix(shells, std::vector<Ecp>{projected});
  for (std::size_t k = 0; k < a->size(); ++k) EXPECT_NEAR((*a)[k], (*b)[k], 1e-11 * (1.0 + std::abs((*a)[k])));
  // Only the s channel: an s shell on the centre sees ⟨s|U|s⟩ = c²·d·(π/p)^(3/2), p = 2α+ζ.
  const std::vector<PositionedShell> s1 = {shell(0, c, {0.8}, {1.0}, true)};
  const double cc = (*s1[0].normalized_coefficients)[0];
  const auto u = build_ecp_matrix(s1, std::vector<Ecp>{Ecp{{}, {{t}}, 0}});
  EXPECT_NEAR((*u)[0], cc * cc * 3.5 * std::pow(kPi / (1.6 + 2.1), 1.5), 1e-12);
  // A zero coefficient contributes nothing; an empty ECP list gives zeros.
  const auto z = build_ecp_matrix(shells, std::vector<Ecp>{Ecp{{{2.0, 0.0, 2}}, {{{1.0, 0.0, 2}}}, 0}});
  EXPECT_EQ(*z, std::vector<double>(z->size(), 0.0));
  EXPECT_EQ(*build_ecp_matrix(shells, {}), std::vector<double>(a->size(), 0.0));
  EXPECT_TRUE(build_ecp_matrix({}, {})->empty());
}

TEST(EcpMatrix, SymmetricIndependentOfThreadsAndRefusesAtomsOutOfRange) {
  const std::vector<PositionedShell> shells = fixtures::mixed_molecule();
  const std::size_t n = fixtures::nao(shells);
  const std::vector<Ecp> ecps = {iodine_ecp(1), Ecp{{{0.9, -1.3, 1}}, {{}, {{1.4, 2.2, 0}}}, 2}};
  std::vector<double> ref;
  tbb::task_arena(1).execute([&] { ref = *build_ecp_matrix(shells, ecps); });
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < r; ++c)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(ref[r * n + c]), std::bit_cast<std::uint64_t>(ref[c * n + r]));
  for (int threads : {4, 16}) {
    std::vector<double> got;
    tbb::task_arena(threads).execute([&] { got = *build_ecp_matrix(shells, ecps); });
    EXPECT_EQ(std::memcmp(got.data(), ref.data(), ref.size() * sizeof(double)), 0) << threads;
  }
  const auto bad = build_ecp_matrix(shells, std::vector<Ecp>{iodine_ecp(3)});
  ASSERT_TRUE(bad.is_err());
  EXPECT_EQ(bad.error().display(), "Ecp::atom index 3 out of range (3 atoms)");
}

// Far-apart primitives are screened out whatever their coefficients.
TEST(EcpMatrix, DistantPairsAreScreened) {
  const std::vector<PositionedShell> shells = {shell(0, {0, 0, 0}, {1.0}, {1.0}, true),
                                               shell(0, {0, 0, 30.0}, {1.0}, {1e30}, true)};
  const auto u = build_ecp_matrix(shells, std::vector<Ecp>{Ecp{{{1.0, 1.0, 2}}, {{{1.0, 1.0, 2}}}, 0}});
  EXPECT_EQ((*u)[1], 0.0);
  EXPECT_EQ((*u)[2], 0.0);
}

TEST(EcpKernels, BesselSeriesMeetsClosedFormsNear100) {
  std::array<double, 8> below{}, above{};
  scaled_bessel_i(7, std::nextafter(100.0, 0.0), below);
  scaled_bessel_i(7, 100.0, above);
  for (std::size_t l = 0; l < 8; ++l) EXPECT_NEAR(below[l], above[l], 1e-14 * above[l]) << l;
  // At 0 only λ = 0 survives, with value 1.
  std::array<double, 4> zero{};
  scaled_bessel_i(3, 0.0, zero);
  EXPECT_EQ(zero, (std::array<double, 4>{1.0, 0.0, 0.0, 0.0}));
  // e^(−x)·i_0(x) = (1 − e^(−2x))/(2x) on the series side too.
  std::array<double, 1> one{};
  scaled_bessel_i(0, 2.5, one);
  EXPECT_NEAR(one[0], (1.0 - std::exp(-5.0)) / 5.0, 1e-15);
}

// The series side against the closed forms of i_0 and i_1 and the recurrence
// i_(λ−1) − i_(λ+1) = (2λ+1)/x·i_λ, which hold at every x.
TEST(EcpKernels, BesselSeriesAgainstClosedFormsAndRecurrence) {
  for (double x : {0.3, 4.0, 17.5, 60.0, 99.0}) {
    std::array<double, 9> v{};
    scaled_bessel_i(8, x, v);
    const double e2 = std::exp(-2.0 * x);
    EXPECT_NEAR(v[0], (1.0 - e2) / (2.0 * x), 1e-15 * v[0]) << x;
    EXPECT_NEAR(v[1], (x - 1.0 + (x + 1.0) * e2) / (2.0 * x * x), 1e-14 * v[1]) << x;
    for (std::size_t l = 1; l < 8; ++l)
      EXPECT_NEAR(v[l - 1] - v[l + 1], static_cast<double>(2 * l + 1) / x * v[l], 1e-13 * v[l - 1]) << x << " " << l;
  }
}

// The real harmonics of the table are orthonormal on the unit sphere: a product rule of the
// 32-point Gauss–Legendre rule in cos θ and 64 equal steps in φ is exact for these degrees.
TEST(EcpKernels, RealHarmonicsAreOrthonormal) {
  const RealHarmonicTable table = real_harmonic_table(4);
  std::vector<std::pair<std::size_t, std::size_t>> lm;
  for (std::size_t l = 0; l <= 4; ++l)
    for (std::size_t m = 0; m < 2 * l + 1; ++m) lm.emplace_back(l, m);
  std::vector<double> gram(lm.size() * lm.size(), 0.0);
  for (const auto& [z, wz] : gauss_legendre_32())
    for (int k = 0; k < 64; ++k) {
      const double phi = 2.0 * kPi * k / 64.0, s = std::sqrt(1.0 - z * z);
      const double x = s * std::cos(phi), y = s * std::sin(phi);
      std::vector<double> y_val;
      for (const auto& [l, m] : lm) {
        double v = 0.0;
        for (const HarmonicTerm& t : table[l][m])
          v += t.coefficient * std::pow(x, t.powers[0]) * std::pow(y, t.powers[1]) * std::pow(z, t.powers[2]);
        y_val.push_back(v);
      }
      for (std::size_t i = 0; i < lm.size(); ++i)
        for (std::size_t j = 0; j < lm.size(); ++j) gram[i * lm.size() + j] += wz * (2.0 * kPi / 64.0) * y_val[i] * y_val[j];
    }
  for (std::size_t i = 0; i < lm.size(); ++i)
    for (std::size_t j = 0; j < lm.size(); ++j) EXPECT_NEAR(gram[i * lm.size() + j], i == j ? 1.0 : 0.0, 1e-13) << i << " " << j;
}

TEST(EcpKernels, GaussLegendreAndBinomials) {
  const auto& rule = gauss_legendre_32();
  double wsum = 0.0, x62 = 0.0;
  for (std::size_t k = 0; k < 32; ++k) {
    wsum += rule[k][1];
    x62 += rule[k][1] * std::pow(rule[k][0], 62);
    if (k > 0) {
      EXPECT_LT(rule[k][0], rule[k - 1][0]);
    }
  }
  EXPECT_NEAR(wsum, 2.0, 1e-14);
  EXPECT_NEAR(x62, 2.0 / 63.0, 1e-14);
  EXPECT_EQ(shifted_binomial(3, 2.0), (std::vector<double>{-8.0, 12.0, -6.0, 1.0}));
  // Real harmonics: Y_00 and the p functions of the unit vector.
  const auto y00 = real_harmonic_terms(0, 0);
  ASSERT_EQ(y00.size(), 1u);
  EXPECT_NEAR(y00[0].coefficient, 0.5 / std::sqrt(kPi), 1e-16);
  const auto y1m1 = real_harmonic_terms(1, -1);
  ASSERT_EQ(y1m1.size(), 1u);
  EXPECT_NEAR(y1m1[0].coefficient, std::sqrt(3.0 / (4.0 * kPi)), 1e-15);
  EXPECT_EQ(y1m1[0].powers, (std::array<unsigned, 3>{0, 1, 0}));
}

std::vector<double> random_matrix(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  std::vector<double> d(n * n);
  for (double& x : d) x = u(rng);
  return d;
}

double contract(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) s += a[k] * b[k];
  return s;
}

// The ECP gradient against central differences of D·U with the matrix rebuilt at displaced atoms
// (the ECP moves with its atom), on a molecule with s to f shells and the ECP on two atoms.
TEST(EcpGradient, MatchesFiniteDifferences) {
  const std::vector<PositionedShell> shells = fixtures::mixed_molecule();
  const std::size_t n = fixtures::nao(shells);
  const std::vector<double> d = random_matrix(n, 17);  // not symmetric on purpose
  const std::vector<Ecp> ecps = {iodine_ecp(0), Ecp{{{0.9, -1.3, 1}}, {{}, {{1.4, 2.2, 0}}, {{0.7, 0.4, 2}}}, 2}};
  const auto g = ecp_grad_contract(shells, ecps, d);
  ASSERT_TRUE(g.is_ok()) << g.error().display();
  std::vector<std::array<double, 3>> centres;
  for (const PositionedShell& s : shells)
    if (std::find(centres.begin(), centres.end(), s.center) == centres.end()) centres.push_back(s.center);
  ASSERT_EQ(g->size(), centres.size());
  const double h = 1e-4;
  double scale = 0.0;
  std::vector<std::array<double, 3>> fd(centres.size());
  for (std::size_t a = 0; a < centres.size(); ++a)
    for (std::size_t t = 0; t < 3; ++t) {
      auto energy = [&](double step) {
        std::vector<PositionedShell> moved = shells;
        for (PositionedShell& s : moved)
          if (s.center == centres[a]) s.center[t] += step;
        return contract(d, *build_ecp_matrix(moved, ecps));
      };
      fd[a][t] = (energy(h) - energy(-h)) / (2.0 * h);
      scale = std::max(scale, std::abs(fd[a][t]));
    }
  for (std::size_t a = 0; a < centres.size(); ++a)
    for (std::size_t t = 0; t < 3; ++t) EXPECT_NEAR((*g)[a][t], fd[a][t], 1e-7 * scale) << a << " " << t;
  for (std::size_t t = 0; t < 3; ++t) EXPECT_NEAR((*g)[0][t] + (*g)[1][t] + (*g)[2][t], 0.0, 1e-10 * scale);

  // A non-symmetric density gives the same as its symmetric part.
  std::vector<double> sym(n * n);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c) sym[r * n + c] = 0.5 * (d[r * n + c] + d[c * n + r]);
  const auto gs = ecp_grad_contract(shells, ecps, sym);
  for (std::size_t a = 0; a < centres.size(); ++a)
    for (std::size_t t = 0; t < 3; ++t) EXPECT_NEAR((*gs)[a][t], (*g)[a][t], 1e-12 * scale);
}

#include "ecp_gradient_reference.inc"

// HI with Cartesian shells against libecpint's first derivatives contracted with the same density.
// libecpint's own integrals differ from psi4's, which this engine follows to rounding, and its
// derivative along the bond agrees with the one here to 3e-6 relative (each side agrees with
// central differences of its own matrix to 3e-7).
TEST(EcpGradient, HydrogenIodideAgainstLibecpint) {
  const std::vector<PositionedShell> shells = fixtures::hydrogen_iodide(false);
  const std::size_t n = fixtures::nao(shells);
  std::vector<double> d(n * n);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c)
      d[r * n + c] = std::sin(double(r + c + 1)) / (1.0 + std::abs(double(r) - double(c))) / 10.0;
  const auto g = ecp_grad_contract(shells, std::vector<Ecp>{iodine_ecp(0)}, d);
  ASSERT_TRUE(g.is_ok());
  ASSERT_EQ(g->size(), 2u);
  for (std::size_t a = 0; a < 2; ++a)
    for (std::size_t t = 0; t < 3; ++t)
      EXPECT_NEAR((*g)[a][t], kHydrogenIodideEcpGradient[a][t], 5e-6 * 0.01) << a << " " << t;
}

TEST(EcpGradient, ValidationAndEdgeCases) {
  auto text = [](const auto& r) { return r.is_err() ? r.error().display() : std::string("ok"); };
  const std::vector<PositionedShell> h_shell = {shell(5, {0, 0, 0}, {1.0}, {1.0}, true),
                                                shell(0, {0, 0, 2.0}, {1.0}, {1.0}, true)};
  const std::vector<double> d144(144, 0.1);
  // No ECP: zeros for every centre, even with an h shell.
  const auto none = ecp_grad_contract(h_shell, {}, d144);
  ASSERT_TRUE(none.is_ok());
  EXPECT_EQ(*none, (std::vector<std::array<double, 3>>(2, {0.0, 0.0, 0.0})));
  const std::vector<Ecp> one = {iodine_ecp(0)};
  EXPECT_EQ(text(ecp_grad_contract(h_shell, one, {})),
            "angular momentum l=5 exceeds the gradient maximum 4 (the derivative raises the shell to l+1)");
  EXPECT_EQ(text(ecp_grad_contract({}, one, std::vector<double>(2, 0.0))),
            "density coefficient array has 2 elements, expected 0");
  EXPECT_EQ(text(ecp_grad_contract({}, {}, std::vector<double>(2, 0.0))),
            "density coefficient array has 2 elements, expected 0");
  EXPECT_TRUE(ecp_grad_contract({}, {}, {})->empty());
  const std::vector<PositionedShell> two = {shell(1, {0, 0, 0}, {1.0}, {1.0}, true), shell(0, {0, 0, 2.0}, {1.0}, {1.0}, true)};
  const std::vector<double> d16(16, 0.1);
  EXPECT_EQ(text(ecp_grad_contract(two, std::vector<Ecp>{iodine_ecp(2)}, d16)), "Ecp::atom index 2 out of range (2 atoms)");
  const EcpTerm t{1.0, 1.0, 2};
  const Ecp five{{}, {{t}, {t}, {t}, {t}, {t}}, 1};
  const Ecp six{{}, {{t}, {t}, {t}, {t}, {t}, {t}}, 1};
  EXPECT_TRUE(ecp_grad_contract(two, std::vector<Ecp>{five}, d16).is_ok());
  EXPECT_EQ(text(ecp_grad_contract(two, std::vector<Ecp>{six}, d16)),
            "ecp_grad_contract supports projector channels l <= 4, got 6 channels");
  // One atom carrying shells and ECP: every contribution cancels on its own row.
  const std::vector<PositionedShell> atom = {shell(0, {0.5, 0.5, 0.5}, {0.8}, {1.0}, true),
                                             shell(2, {0.5, 0.5, 0.5}, {1.1}, {1.0}, false)};
  const auto g = ecp_grad_contract(atom, one, random_matrix(7, 4));
  ASSERT_EQ(g->size(), 1u);
  for (double v : (*g)[0]) EXPECT_NEAR(v, 0.0, 1e-12);
}

}  // namespace
}  // namespace zephra::qc
