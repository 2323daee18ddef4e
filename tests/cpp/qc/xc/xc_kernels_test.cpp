// The building blocks of the terms, against single-point reference values.
#include <gtest/gtest.h>

#include <cmath>

#include "xc_kernels.hpp"

namespace k = zephra::qc::xc::kernels;
using zephra::qc::xc::SecondOrder3;
using zephra::qc::xc::SecondOrder7;
using zephra::qc::xc::SecondOrder2;

namespace {

void expect_rel(double got, double want, double rel) { EXPECT_NEAR(got, want, rel * std::abs(want)) << want; }

TEST(XcKernels, GgaPieces) {
  expect_rel(k::pw92_g(1.0, 0), -0.05977368580724599, 1e-15);
  expect_rel(k::pw92_g(1.0, 1), -0.03159270882105576, 1e-15);
  expect_rel(k::pw92_g(1.0, 2), -0.04032070033499963, 1e-15);
  expect_rel(k::pz81_correlation(1.0, 0), -0.05963206637891296, 1e-15);
  expect_rel(k::pz81_correlation(1.0, 1), -0.03170126353790614, 1e-15);
  EXPECT_NEAR(k::pz81_correlation(std::nextafter(1.0, 0.0), 0), -0.0596, 1e-4);
  expect_rel(k::b88_enhancement(1.0), 1.0044155063620883, 1e-15);
  expect_rel(k::pbe_exchange_enhancement(1.0, 0.804, 0.6464160000000001, 0.0036121864536509465), 1.0035960303193145, 1e-15);
  // Closed-shell records at rs = 1 (rho = (3/(4 pi))), zeta 0.
  auto record = [](double rs, double xt2) {
    k::GgaTermInput<SecondOrder2> r;
    r.rs = rs;
    r.zeta = 0.0;
    r.opz = 1.0;
    r.omz = 1.0;
    r.rho_a = r.rho_b = 0.1;
    r.xs2_a = r.xs2_b = xt2 * std::pow(2.0, 2.0 / 3.0);
    r.xt2 = xt2;
    return r;
  };
  expect_rel(k::pbe_correlation(record(1.0, 0.0), 0.06672455060314922).v, -0.05977368580724599, 1e-14);
  expect_rel(k::pbe_correlation(record(1.0, 1.0), 0.06672455060314922).v, -0.05725218354351249, 1e-14);
  expect_rel(k::p86_correlation(record(1.0, 0.0)).v, -0.05963206637891296, 1e-14);
  expect_rel(k::p86_correlation(record(1.0, 1.0)).v, -0.05740513443062426, 1e-14);
  // LYP at rho = 1: rs = (3/(4 pi))^(1/3), sigma = 0.
  expect_rel(k::lyp_correlation(record(k::kRsFactor, 0.0)).v, -0.04718200500206386, 1e-14);
}

TEST(XcKernels, R2scanExchangeOfOneSpin) {
  expect_rel(k::r2scan_x_spin(0.5, 0.1, 0.3), -0.4240903531963305, 1e-14);
  expect_rel(k::r2scan_x_spin(0.2, 0.02, 0.3), -0.11027636394746883, 1e-14);
  expect_rel(k::r2scan_x_spin(0.1, 0.005, 0.1), -0.04353533560949982, 1e-14);
  expect_rel(k::r2scan_x_spin(0.05, 0.002, 0.01), -0.019768313413325158, 1e-14);
  // Single-orbital limit tau = tau_W = sigma / (8 rho): F_x = h0x g_x.
  const double r43 = std::pow(0.2, 4.0 / 3.0);
  expect_rel(k::r2scan_x_spin(0.2, 0.05, 0.03125) / (-0.9305257363491 * r43), 1.1739462346392617, 1e-14);
  // Uniform gas: alpha = 1, vanishing gradient.
  const double tau_unif = 4.557799872345596 * std::pow(0.2, 5.0 / 3.0);
  EXPECT_NEAR(k::r2scan_x_spin(0.2, 1e-30, tau_unif), -0.1088349503579343, 2e-13 * 0.11);
  // The second-order member carries the same value and only its own channel's derivatives.
  const SecondOrder7 ra = SecondOrder7::variable(0.2, 0), sa = SecondOrder7::variable(0.02, 2), ta = SecondOrder7::variable(0.3, 5);
  const SecondOrder7 e = k::r2scan_x_spin(ra, sa, ta);
  expect_rel(e.v, -0.11027636394746883, 1e-14);
  expect_rel(e.d1(0), -0.8760805043519334, 1e-14);
  expect_rel(e.d1(2), -0.03960476902151194, 1e-14);
  expect_rel(e.d1(5), 0.06058640657648443, 1e-14);
  for (int i : {1, 3, 4, 6}) EXPECT_EQ(e.d1(i), 0.0);
}

TEST(XcKernels, R2scanCorrelationInDoubles) {
  struct Case {
    double rho, zeta, sigma, tau, eps;
  };
  const Case cases[] = {{0.2, 0.0, 0.3, 0.05, -0.016333915288312344},  {0.05, 0.0, 0.02, 1.0, -0.03130331656388821},
                        {0.1, 0.0, 0.01, 0.05, -0.037220027788308095}, {1.0, 0.0, 0.5, 1.0, -0.037334900988798714},
                        {2.0, 0.3, 1.2, 3.0, -0.03699143373274332},    {0.5, -0.6, 0.2, 0.02, -0.01874921921964967},
                        {0.3, 1.0, 0.1, 0.2, -0.0059703758261212166}};
  for (const Case& c : cases) {
    const double v = k::r2scan_c_eps(c.rho, c.zeta, 1.0 + c.zeta, 1.0 - c.zeta, c.sigma, c.tau);
    expect_rel(v, c.eps, 1e-14);
  }
  // The interpolation seam: alpha = 2.5 takes the polynomial.
  // Horner at 2.5 sums terms near 30 down to 0.26: a few ulps of 30 remain.
  expect_rel(k::r2scan_interp(2.5, k::kR2scanCInterp), -0.2575156087734416, 5e-14);
  expect_rel(k::r2scan_interp(2.5, k::kR2scanXInterp), -0.7274413118984353, 1e-14);
  EXPECT_EQ(k::r2scan_interp(0.0, k::kR2scanXInterp), 1.0);
}

TEST(XcKernels, R2scanCorrelationDerivatives) {
  using D = SecondOrder3;
  const D rho = D::variable(1.0, 0), sigma = D::variable(0.5, 1), tau = D::variable(1.0, 2);
  const D e = k::r2scan_c_eps(rho, D(0.0), D(1.0), D(1.0), sigma, tau);
  expect_rel(e.v, -0.037334900988798714, 1e-14);
  expect_rel(e.d1(0), 0.021183968956100488, 1e-14);
  expect_rel(e.d1(1), 0.0031654695912402284, 1e-14);
  expect_rel(e.d1(2), -0.01687570300623098, 1e-14);
  const double h[6][3] = {{0, 0, -0.05891718}, {0, 1, -0.01037324}, {0, 2, 0.03303479},
                          {1, 1, -0.00056937}, {1, 2, 0.00201},     {2, 2, -0.00609852}};
  for (const auto& r : h) {
    EXPECT_NEAR(e.d2(int(r[0]), int(r[1])), r[2], 1e-8);
    EXPECT_EQ(e.d2(int(r[0]), int(r[1])), e.d2(int(r[1]), int(r[0])));
  }

  // Polarized: eps_c over the seven spin-resolved variables, inputs formed as the evaluator does.
  using P = SecondOrder7;
  auto pol = [](const double (&x)[7]) {
    P v[7];
    for (int i = 0; i < 7; ++i) v[i] = P::variable(x[i], i);
    const P n = v[0] + v[1];
    return k::r2scan_c_eps(n, (v[0] - v[1]) / n, 2.0 * v[0] / n, 2.0 * v[1] / n, v[2] + 2.0 * v[3] + v[4], v[5] + v[6]);
  };
  const P a = pol({0.2, 0.1, 0.02, 0.01, 0.005, 0.3, 0.1});
  expect_rel(a.v, -0.0548884340054929, 1e-14);
  const double ga[7] = {0.1537280148393917, -0.0002892216050685431, 0.07768224580027257, 0.15536449160054513,
                        0.07768224580027257, -0.06954610053687584, -0.06954610053687584};
  for (int i = 0; i < 7; ++i) EXPECT_NEAR(a.d1(i), ga[i], 1e-13 * std::abs(ga[i]) + 1e-16);
  expect_rel(a.d2(0, 0), 0.8654545538, 1e-9);
  expect_rel(a.d2(1, 1), 2.466202064, 1e-9);
  expect_rel(a.d2(0, 1), 0.1320616545, 1e-9);
  expect_rel(a.d2(0, 3), -1.002164001, 1e-9);
  expect_rel(a.d2(2, 2), -0.149508001, 1e-8);
  expect_rel(a.d2(3, 3), 4.0 * a.d2(2, 2), 1e-13);
  expect_rel(a.d2(5, 5), 0.3289039293, 1e-9);
  expect_rel(a.d2(5, 6), 0.3289039293, 1e-9);
  expect_rel(a.d2(2, 6), -0.03941691359, 1e-9);
  const P b = pol({1.0, 0.4, 0.6, 0.2, 0.1, 1.2, 0.3});
  expect_rel(b.v, -0.031794024462636204, 1e-14);
  const double gb[7] = {0.01833728974846364, -0.008492221228256765, 0.0010744117113636459, 0.0021488234227272918,
                        0.0010744117113636459, -0.008047476053877754, -0.008047476053877754};
  for (int i = 0; i < 7; ++i) expect_rel(b.d1(i), gb[i], 1e-13);
  EXPECT_NEAR(b.d2(0, 1), -0.024777548, 1e-9);
  const P c = pol({0.15, 0.15, 0.01, 0.01, 0.01, 0.1, 0.1});
  expect_rel(c.v, -0.03975684302928818, 1e-14);
  expect_rel(c.d1(0), 0.08510537290678315, 1e-13);
  expect_rel(c.d1(1), 0.08510537290678315, 1e-13);
  expect_rel(c.d1(2), 0.07144901872434688, 1e-13);
  expect_rel(c.d1(5), -0.11061232843654663, 1e-13);
  // Nearly fully polarized at the evaluator's floors: finite, with large minority derivatives.
  const P d = pol({0.5, 1e-15, 0.1, 0.0, 1e-40, 0.4, 1e-20});
  expect_rel(d.v, -0.007028454367998604, 1e-13);
  // 1 - zeta is formed as 2 rho_b / n = 4e-15 exactly; taken as 1 - zeta it rounds to a
  // multiple of 2^-53 and the minority derivative, which grows like (1 - zeta)^(-1/3), moves
  // in its fourth digit.
  expect_rel(d.d1(1), 30.847550487857802, 1e-3);
  EXPECT_NEAR(d.d2(1, 1), -1.04e16, 0.01e16);
}

}  // namespace
