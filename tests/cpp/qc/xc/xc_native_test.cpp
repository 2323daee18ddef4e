// The native terms against reference rows, derivative properties, and the input checks.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <limits>
#include <vector>

#include "zephra/linalg/threads.hpp"
#include "zephra/qc/xc/dual.hpp"
#include "zephra/qc/xc/functional.hpp"

namespace xc = zephra::qc::xc;
using xc::NativeXcFunctional;
using F = NativeXcFunctional;

namespace {

void expect_rel(double got, double want, double rel, const char* what) {
  const double tol = rel * std::max(std::abs(want), 1e-300) + 1e-300;
  EXPECT_NEAR(got, want, std::max(tol, std::abs(want) < 1e-12 ? 1e-16 : tol)) << what;
}

xc::NativeXcOutput eval(F f, unsigned spin, unsigned order, const std::vector<double>& rho,
                        const std::vector<double>* sigma = nullptr, const std::vector<double>* tau = nullptr) {
  xc::NativeXcInput in;
  in.rho = rho;
  in.ngrids = rho.size() >> spin;
  if (sigma) in.sigma = std::span<const double>(*sigma);
  if (tau) in.tau = std::span<const double>(*tau);
  auto r = xc::eval_native_xc(f, spin, order, in);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : xc::NativeXcOutput{};
}

// ---- dual numbers ---------------------------------------------------------------------------

TEST(XcDual, PresenceRulesAndElementaryDerivatives) {
  using D = xc::SecondOrder2;
  const D c1(2.0), c2(3.0);
  const D cc = c1 * c2;
  EXPECT_FALSE(cc.has_g);
  EXPECT_FALSE(cc.has_h);
  const D x = D::variable(2.0, 0), y = D::variable(5.0, 1);
  const D cx = c1 * x;
  EXPECT_TRUE(cx.has_g);
  EXPECT_FALSE(cx.has_h);
  const D xy = x * y;
  EXPECT_EQ(xy.d1(0), 5.0);
  EXPECT_EQ(xy.d1(1), 2.0);
  EXPECT_EQ(xy.d2(0, 0), 0.0);
  EXPECT_EQ(xy.d2(0, 1), 1.0);
  EXPECT_EQ(xy.d2(1, 0), 1.0);
  const D q = x / y;
  EXPECT_DOUBLE_EQ(q.d1(0), 1.0 / 5.0);
  EXPECT_DOUBLE_EQ(q.d1(1), -2.0 / 25.0);
  EXPECT_DOUBLE_EQ(q.d2(0, 1), -1.0 / 25.0);
  EXPECT_DOUBLE_EQ(q.d2(1, 1), 2.0 * 2.0 / 125.0);
  const D inv = 1.0 / y;
  EXPECT_TRUE(inv.has_h);
  EXPECT_DOUBLE_EQ(inv.d2(1, 1), 2.0 / 125.0);
  const D both = x * x;
  const D neg = 1.0 - both;
  EXPECT_EQ(neg.d1(0), -4.0);
  EXPECT_EQ(neg.d2(0, 0), -2.0);
  const D p = xc::rpow(D::variable(1.0, 0), 8.0 / 3.0);
  EXPECT_DOUBLE_EQ(p.v, 1.0);
  EXPECT_DOUBLE_EQ(p.d1(0), 8.0 / 3.0);
  EXPECT_DOUBLE_EQ(p.d2(0, 0), 40.0 / 9.0);
  EXPECT_EQ(cc.d1(1), 0.0);
  EXPECT_EQ(cx.d2(0, 0), 0.0);
}

// Each elementary function's first and second derivatives against central differences.
TEST(XcDual, ElementaryFunctionsMatchFiniteDifferences) {
  using D = xc::SecondOrder1;
  using D1 = xc::FirstOrder1;
  struct Case {
    const char* name;
    D (*f)(const D&);
    D1 (*f1)(const D1&);
    double x;
  };
  const Case cases[] = {
      {"sqrt", [](const D& x) { return sqrt(x); }, [](const D1& x) { return sqrt(x); }, 0.7},
      {"cbrt", [](const D& x) { return cbrt(x); }, [](const D1& x) { return cbrt(x); }, 0.7},
      {"pow", [](const D& x) { return xc::rpow(x, 2.0 / 3.0); }, [](const D1& x) { return xc::rpow(x, 2.0 / 3.0); }, 0.7},
      {"ipow", [](const D& x) { return xc::ipow(x, 4); }, [](const D1& x) { return xc::ipow(x, 4); }, -0.7},
      {"exp", [](const D& x) { return exp(x); }, [](const D1& x) { return exp(x); }, 0.7},
      {"expm1", [](const D& x) { return expm1(x); }, [](const D1& x) { return expm1(x); }, -0.3},
      {"log", [](const D& x) { return log(x); }, [](const D1& x) { return log(x); }, 0.7},
      {"log1p", [](const D& x) { return log1p(x); }, [](const D1& x) { return log1p(x); }, 0.7},
      {"asinh", [](const D& x) { return asinh(x); }, [](const D1& x) { return asinh(x); }, 0.7},
      {"atan", [](const D& x) { return atan(x); }, [](const D1& x) { return atan(x); }, 0.7},
      {"recip", [](const D& x) { return xc::recip(x); }, [](const D1& x) { return xc::recip(x); }, 0.7},
  };
  for (const Case& c : cases) {
    const double h = 1e-5;
    const D r = c.f(D::variable(c.x, 0));
    const D rp = c.f(D::variable(c.x + h, 0)), rm = c.f(D::variable(c.x - h, 0));
    expect_rel(r.d1(0), (rp.v - rm.v) / (2 * h), 1e-8, c.name);
    expect_rel(r.d2(0, 0), (rp.d1(0) - rm.d1(0)) / (2 * h), 1e-7, c.name);
    const D1 r1 = c.f1(D1::variable(c.x, 0));
    EXPECT_EQ(r1.v, r.v) << c.name;
    EXPECT_EQ(r1.d1(0), r.d1(0)) << c.name;
  }
}

// ---- LDA ------------------------------------------------------------------------------------

TEST(XcLda, ReferenceRows) {
  struct Row {
    F f;
    unsigned spin;
    std::vector<double> rho, exc, vxc, fxc;
  };
  const std::vector<Row> rows = {
      {F::LdaX, 0, {0.3}, {-0.49441557378816514}, {-0.6592207650508869}, {-0.7324675167232078}},
      {F::LdaCVwn, 0, {0.3}, {-0.061810756743353}, {-0.06970249333275724}, {-0.02766152165535404}},
      {F::LdaCVwn3, 0, {0.3}, {-0.061810756743353}, {-0.06970249333275724}, {-0.02766152165535404}},
      {F::LdaCVwnRpa, 0, {0.3}, {-0.08125952437559057}, {-0.08982494914661973}, {-0.029658498892382472}},
      {F::LdaX, 1, {0.2, 0.1}, {-0.506753763434024}, {-0.725566335719562, -0.5758823822969723},
       {-1.2092772261992704, 0.0, -1.9196079409899074}},
      {F::LdaCVwn, 1, {0.2, 0.1}, {-0.059513039352936455}, {-0.05778565642149398, -0.08581793978100888},
       {0.04796669954430231, -0.16485419614718988, 0.22711893379452003}},
      {F::LdaCVwn3, 1, {0.2, 0.1}, {-0.059490605774373415}, {-0.05767268456190085, -0.08597039663492285},
       {0.048551, -0.16593173710665948, 0.22912065988488226}},
      {F::LdaCVwnRpa, 1, {0.2, 0.1}, {-0.07854208173650963}, {-0.07574511766592423, -0.10871247909347959},
       {0.05828956945217368, -0.18651373565017162, 0.2578088529284511}},
  };
  for (const Row& r : rows) {
    for (unsigned order : {1u, 2u}) {
      const auto out = eval(r.f, r.spin, order, r.rho);
      expect_rel(out.exc[0], r.exc[0], 1e-14, "exc");
      for (std::size_t i = 0; i < r.vxc.size(); ++i) expect_rel(out.vxc[i], r.vxc[i], 1e-14, "vxc");
      if (order == 1) {
        EXPECT_TRUE(out.fxc.empty());
        continue;
      }
      ASSERT_EQ(out.fxc.size(), r.fxc.size());
      for (std::size_t i = 0; i < r.fxc.size(); ++i) {
        if (r.fxc[i] == 0.0) {
          EXPECT_NEAR(out.fxc[i], 0.0, 1e-14);
        } else {
          expect_rel(out.fxc[i], r.fxc[i], r.fxc[i] == 0.048551 ? 1e-5 : 1e-14, "fxc");
        }
      }
    }
  }
}

TEST(XcLda, ThresholdsFloorsAndSkippedPoints) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto x0 = eval(F::LdaX, 0, 2, {1e-16, nan, 1e-15, 1.5e-15, 2.5e-15});
  for (int g = 0; g < 4; ++g) {
    EXPECT_EQ(x0.exc[g], 0.0);
    EXPECT_EQ(x0.vxc[g], 0.0);
    EXPECT_EQ(x0.fxc[g], 0.0);
  }
  EXPECT_LT(x0.exc[4], 0.0);
  const auto c0 = eval(F::LdaCVwn, 0, 1, {1e-16, 1e-15, 1.5e-15});
  EXPECT_EQ(c0.exc[0], 0.0);
  EXPECT_LT(c0.exc[1], 0.0);
  EXPECT_LT(c0.exc[2], 0.0);
  // (1e-16, 3e-16) skipped; (1e-15, 0) and (5e-16, 5e-16) evaluated at the floors, no exchange.
  const auto x1 = eval(F::LdaX, 1, 1, {1e-16, 3e-16, 1e-15, 0.0, 5e-16, 5e-16, nan, 0.3});
  for (double v : x1.exc) EXPECT_EQ(v, 0.0);
  const auto c1 = eval(F::LdaCVwn, 1, 1, {1e-16, 3e-16, 1e-15, 0.0, 5e-16, 5e-16, nan, 0.3});
  EXPECT_EQ(c1.exc[0], 0.0);
  EXPECT_LT(c1.exc[1], 0.0);
  EXPECT_LT(c1.exc[2], 0.0);
  EXPECT_EQ(c1.exc[3], 0.0);
  const auto half = eval(F::LdaCVwn, 1, 2, {0.05, 0.0});
  expect_rel(half.vxc[1], -0.2062459232, 1e-8, "vrho_b at the floor");
  EXPECT_GT(std::abs(half.fxc[2]), 1e8);
  const auto xhalf = eval(F::LdaX, 1, 1, {0.05, 0.0});
  EXPECT_NEAR(xhalf.vxc[1], 0.0, 1e-15);
}

// ---- GGA ------------------------------------------------------------------------------------

struct GgaRef {
  F f;
  double v[6];
};

TEST(XcGga, ClosedShellReferenceRows) {
  const GgaRef refs[] = {
      {F::GgaXPbe, {-0.497899263416, -0.654657259615, -0.0207189561135, -0.766888611343, 0.0888562264852, 0.00726305154341}},
      {F::GgaCPbe, {-0.0582115715604, -0.0733527103175, 0.0189277651235, -0.000554371683535, -0.06887265311, -0.0391297248806}},
      {F::GgaXPbeSol, {-0.496382368331, -0.656624322397, -0.011742379601, -0.752318352354, 0.0511554868045, 0.00232395070036}},
      {F::GgaCPbeSol, {-0.0592074348715, -0.0722305068359, 0.0134803153627, -0.00701910020456, -0.0522285246158, -0.0197289232679}},
      {F::GgaXRevPbe, {-0.497910111429, -0.654614285307, -0.0208481923476, -0.767595648207, 0.0905544951993, 0.0047343092778}},
      {F::GgaXRpbe, {-0.497914573046, -0.654596619338, -0.0209013256266, -0.767886095702, 0.0912521669843, 0.00369588055161}},
      {F::GgaXB88, {-0.49863700855, -0.653965907671, -0.0244877333901, -0.76931177536, 0.096036725382, 0.0287947017919}},
      {F::GgaCLyp, {-0.0403140703599, -0.0470773241401, 0.00242995797578, -0.0119311845938, -0.0129705767259, 0}},
      {F::GgaCP86, {-0.0583409162798, -0.0718637964113, 0.0159618047577, -0.00670486680043, -0.0532088879607, -0.0436320668116}},
  };
  const std::vector<double> rho{0.3}, sigma{0.05};
  for (const GgaRef& r : refs) {
    const auto o1 = eval(r.f, 0, 1, rho, &sigma);
    const auto o = eval(r.f, 0, 2, rho, &sigma);
    const double got[6] = {o.exc[0], o.vxc[0], o.vxc[1], o.fxc[0], o.fxc[1], o.fxc[2]};
    for (int i = 0; i < 3; ++i) expect_rel(i == 0 ? o1.exc[0] : o1.vxc[i - 1], r.v[i], 5e-12, "order 1");
    for (int i = 0; i < 6; ++i) {
      if (r.v[i] == 0.0) {
        EXPECT_NEAR(got[i], 0.0, 1e-15);
      } else {
        expect_rel(got[i], r.v[i], 5e-12, xc::native_xc_name(r.f).c_str());
      }
    }
  }
}

TEST(XcGga, SpinPolarizedReferenceRows) {
  const GgaRef refs[] = {
      {F::GgaXPbe, {-0.514233953687, -0.719985846256, -0.558829117324, -0.0281800974389, 0, -0.0667329880533}},
      {F::GgaCPbe, {-0.0547123838526, -0.0627713382581, -0.0903441977747, 0.0178771718809, 0.0357543437619, 0.0178771718809}},
      {F::GgaXPbeSol, {-0.5110140174, -0.72238707313, -0.565757164447, -0.0159848889003, 0, -0.0388815895756}},
      {F::GgaCPbeSol, {-0.0560376180816, -0.0612978075275, -0.089133968743, 0.0128958832084, 0.0257917664168, 0.0128958832084}},
      {F::GgaXRevPbe, {-0.514310492949, -0.719927267336, -0.558064416612, -0.0283758894488, 0, -0.068666829283}},
      {F::GgaXRpbe, {-0.51434187981, -0.719903190184, -0.557752077961, -0.0284563753211, 0, -0.0694574262275}},
      {F::GgaXB88, {-0.515480864095, -0.719183150213, -0.558692490598, -0.0331528853258, 0, -0.071891919553}},
      {F::GgaCLyp, {-0.0373179040184, -0.0323105137753, -0.0693541489655, -0.00063849708412, 0.00646715408179, 0.00844766916061}},
      {F::GgaCP86, {-0.0546676419036, -0.0589734124161, -0.0910259419614, 0.0147299750727, 0.0294599501455, 0.0147299750727}},
  };
  const std::vector<double> rho{0.2, 0.1}, sigma{0.03, 0.01, 0.02};
  for (const GgaRef& r : refs) {
    for (unsigned order : {1u, 2u}) {
      const auto o = eval(r.f, 1, order, rho, &sigma);
      const double got[6] = {o.exc[0], o.vxc[0], o.vxc[1], o.vxc[2], o.vxc[3], o.vxc[4]};
      for (int i = 0; i < 6; ++i) {
        if (r.v[i] == 0.0) {
          EXPECT_EQ(got[i], 0.0);
        } else {
          expect_rel(got[i], r.v[i], 5e-12, xc::native_xc_name(r.f).c_str());
        }
      }
    }
  }
  const double pbe_x[15] = {-1.27219063072, 0, -2.26131124545, 0.18053555073, 0, 0, 0, 0, 0.747276601947, 0.018329413824,
                            0, 0, 0, 0, 0.26718107268};
  const double lyp[15] = {0.0978765900849, -0.224545607543, 0.437792351816, -0.0154293802661, 0.00426652557027,
                          -0.000999408420304, 0.0360053109037, -0.108335647449, -0.122091696778, 0, 0, 0, 0, 0, 0};
  const auto ox = eval(F::GgaXPbe, 1, 2, rho, &sigma);
  const auto ol = eval(F::GgaCLyp, 1, 2, rho, &sigma);
  for (int k = 0; k < 15; ++k) {
    if (pbe_x[k] == 0.0) EXPECT_NEAR(ox.fxc[k], 0.0, 1e-15); else expect_rel(ox.fxc[k], pbe_x[k], 5e-12, "pbe x fxc");
    if (lyp[k] == 0.0) EXPECT_NEAR(ol.fxc[k], 0.0, 1e-15); else expect_rel(ol.fxc[k], lyp[k], 5e-12, "lyp fxc");
  }
}

TEST(XcGga, FloorsClampAndThresholds) {
  // sigma = -1, 0, NaN give the results of sigma at its floor.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> rho{0.3, 0.3, 0.3, 0.3}, sigma{-1.0, 0.0, nan, 1.0000000000000052e-40};
  for (F f : {F::GgaXPbe, F::GgaXB88, F::GgaCLyp, F::GgaCP86}) {
    const auto o = eval(f, 0, 2, rho, &sigma);
    for (int g = 0; g < 3; ++g) {
      EXPECT_EQ(o.exc[g], o.exc[3]);
      EXPECT_EQ(o.vxc[2 * g], o.vxc[6]);
    }
  }
  // rho from 1e-15 to 2e-15: exchange gives 0, correlation values; just below 1e-15 skipped.
  const std::vector<double> small{1e-15, 2e-15, 3e-15, std::nextafter(1e-15, 0.0)}, s4{1e-30, 1e-30, 1e-30, 1e-30};
  const auto x = eval(F::GgaXPbe, 0, 1, small, &s4);
  const auto c = eval(F::GgaCPbe, 0, 1, small, &s4);
  EXPECT_EQ(x.exc[0], 0.0);
  EXPECT_EQ(x.exc[1], 0.0);
  EXPECT_NE(x.exc[2], 0.0);
  EXPECT_NE(c.exc[0], 0.0);
  EXPECT_EQ(c.exc[3], 0.0);
  // Clamp of sigma_ab to +-(sigma_aa + sigma_bb)/2.
  const std::vector<double> r2{0.2, 0.1, 0.2, 0.1, 0.2, 0.1, 0.2, 0.1};
  const std::vector<double> s2{0.1, 0.5, 0.1, 0.1, 0.1, 0.1, 0.1, -0.5, 0.1, 0.1, -0.1, 0.1};
  for (F f : {F::GgaCPbe, F::GgaCLyp, F::GgaCP86}) {
    const auto o = eval(f, 1, 2, r2, &s2);
    EXPECT_EQ(o.exc[0], o.exc[1]);
    EXPECT_EQ(o.exc[2], o.exc[3]);
    EXPECT_TRUE(std::isfinite(o.exc[2]));
    for (int k = 0; k < 15; ++k) EXPECT_TRUE(std::isfinite(o.fxc[45 + k]));
  }
}

// ---- r2SCAN ---------------------------------------------------------------------------------

xc::NativeXcOutput r2(F f, unsigned spin, unsigned order, const std::vector<double>& rho,
                      const std::vector<double>& sigma, const std::vector<double>& tau) {
  return eval(f, spin, order, rho, &sigma, &tau);
}

TEST(XcR2scan, UnpolarizedReferenceRows) {
  const double x_rows[10] = {-0.5642447828071998, -0.7820966767738149, -0.02588350506225676, 0.06186926107550937,
                             -0.8087969915541438, 0.15359612066643513, 0.02861679278037348, -0.15750952736342977,
                             -0.07856235039124873, 0.1849185792283547};
  const double c_rows[10] = {-0.03063667439483543, -0.020238275337491205, 0.01540936891404789, -0.02767232411559239,
                             -0.030538151033162556, -0.1109360303315565, -0.06114361292983043, 0.09023894676748113,
                             0.0842141431809488, -0.10724201316781502};
  for (unsigned order : {1u, 2u}) {
    const auto ox = r2(F::MggaXR2scan, 0, order, {0.3}, {0.02}, {0.1});
    const auto oc = r2(F::MggaCR2scan, 0, order, {0.3}, {0.02}, {0.1});
    expect_rel(ox.exc[0], x_rows[0], 1e-14, "x exc");
    expect_rel(oc.exc[0], c_rows[0], 1e-14, "c exc");
    for (int i = 0; i < 3; ++i) {
      expect_rel(ox.vxc[i], x_rows[1 + i], 1e-14, "x vxc");
      expect_rel(oc.vxc[i], c_rows[1 + i], 1e-14, "c vxc");
    }
    if (order == 2) {
      for (int i = 0; i < 6; ++i) {
        expect_rel(ox.fxc[i], x_rows[4 + i], 1e-14, "x fxc");
        expect_rel(oc.fxc[i], c_rows[4 + i], 1e-14, "c fxc");
      }
    }
  }
}

TEST(XcR2scan, PolarizedReferenceRows) {
  const std::vector<double> rho{0.2, 0.1}, sigma{0.03, 0.01, 0.02}, tau{0.15, 0.05};
  const double x1[8] = {-0.5665386757638969, -0.8697913566853608, -0.6646239494931956, -0.04226768012617024, 0,
                        -0.0904514397148689, 0.06559452393350972, 0.06734467430810524};
  const double c1[8] = {-0.034924063627750815, -0.0065671860576216184, -0.03908839051872806, 0.017938365827043636,
                        0.03587673165408727, 0.017938365827043636, -0.028493437759287137, -0.028493437759287137};
  const double x2[3] = {-1.3318932261577996, 0, -2.6353983694774876};
  const double c2[3] = {0.024937472962475865, -0.09962202994737536, 0.36973259518910767};
  for (unsigned order : {1u, 2u}) {
    const auto ox = r2(F::MggaXR2scan, 1, order, rho, sigma, tau);
    const auto oc = r2(F::MggaCR2scan, 1, order, rho, sigma, tau);
    expect_rel(ox.exc[0], x1[0], 1e-14, "x exc");
    expect_rel(oc.exc[0], c1[0], 1e-14, "c exc");
    for (int i = 0; i < 7; ++i) {
      if (x1[1 + i] == 0.0) EXPECT_EQ(ox.vxc[i], 0.0); else expect_rel(ox.vxc[i], x1[1 + i], 1e-14, "x vxc");
      expect_rel(oc.vxc[i], c1[1 + i], 1e-14, "c vxc");
    }
    if (order == 2) {
      for (int i = 0; i < 3; ++i) {
        if (x2[i] == 0.0) EXPECT_EQ(ox.fxc[i], 0.0); else expect_rel(ox.fxc[i], x2[i], 1e-14, "x fxc");
        expect_rel(oc.fxc[i], c2[i], 1e-14, "c fxc");
      }
      // Exchange: every pair mixing the spin channels or holding sigma_ab is exactly zero.
      for (int k : {1, 4, 5, 6, 7, 10, 11, 12, 13, 16, 17, 20, 21, 22, 23, 26}) EXPECT_EQ(ox.fxc[k], 0.0) << k;
    }
  }
}

// Polarized r2SCAN correlation eps_c derivatives against the single-point references: eps_c is
// recovered from the energy-density rows (E = n eps) at one point.
TEST(XcR2scan, PolarizedCorrelationGradientReference) {
  const std::vector<double> rho{0.2, 0.1}, sigma{0.02, 0.01, 0.005}, tau{0.3, 0.1};
  const auto o = r2(F::MggaCR2scan, 1, 2, rho, sigma, tau);
  const double n = 0.3, eps = -0.0548884340054929;
  expect_rel(o.exc[0], eps, 1e-14, "eps");
  const double grad[7] = {0.1537280148393917, -0.0002892216050685431, 0.07768224580027257, 0.15536449160054513,
                          0.07768224580027257, -0.06954610053687584, -0.06954610053687584};
  for (int i = 0; i < 7; ++i) {
    const double de = (i < 2 ? eps : 0.0) + n * grad[i];
    expect_rel(o.vxc[i], de, 1e-13, "vxc");
  }
  // (rho_a, rho_b) of E = n eps: eps_a + eps_b + n eps_ab.
  expect_rel(o.fxc[1], grad[0] + grad[1] + n * 0.1320616545, 1e-9, "fxc ab");
  // (sigma_ab, sigma_ab) = n * 4 (sigma_aa, sigma_aa).
  expect_rel(o.fxc[12], 4.0 * o.fxc[9], 1e-12, "sigma_ab^2");
}

TEST(XcR2scan, SkippedPointsFloorsAndThresholds) {
  // Exchange threshold 1e-11, correlation 1e-15; tau = 0 as tau = 1e-20; sigma = 0 as the floor.
  const std::vector<double> rho{5e-12, 1e-16, 0.3, 0.3, 0.3, 0.3};
  const std::vector<double> sigma{0.01, 0.01, 0.0, 1.0000000000000052e-40, 0.02, 0.02};
  const std::vector<double> tau{0.1, 0.1, 0.1, 0.1, 0.0, 1e-20};
  const auto x = r2(F::MggaXR2scan, 0, 2, rho, sigma, tau);
  const auto c = r2(F::MggaCR2scan, 0, 2, rho, sigma, tau);
  EXPECT_EQ(x.exc[0], 0.0);
  EXPECT_NE(c.exc[0], 0.0);
  EXPECT_EQ(c.exc[1], 0.0);
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(c.fxc[6 * 2 + k], c.fxc[6 * 3 + k]);
    EXPECT_EQ(x.fxc[6 * 4 + k], x.fxc[6 * 5 + k]);
  }
}

// A spin density at its floor beside a large one: zeta rounds to +-1, yet every row stays finite.
TEST(XcR2scan, FullyPolarizedPointStaysFinite) {
  const std::vector<double> rho{50.0, 0.0}, sigma{1.0, 0.0, 0.0}, tau{80.0, 0.0};
  for (F f : {F::MggaCR2scan, F::MggaXR2scan}) {
    for (unsigned order : {1u, 2u}) {
      const auto o = r2(f, 1, order, rho, sigma, tau);
      EXPECT_TRUE(std::isfinite(o.exc[0]));
      for (double v : o.vxc) EXPECT_TRUE(std::isfinite(v));
      for (double v : o.fxc) EXPECT_TRUE(std::isfinite(v));
    }
  }
  const std::vector<double> s3{1.0, 0.0, 0.0};
  for (F f : {F::GgaCLyp, F::GgaCP86, F::GgaCPbe}) {
    for (unsigned order : {1u, 2u}) {
      const auto o = eval(f, 1, order, rho, &s3);
      EXPECT_TRUE(std::isfinite(o.exc[0])) << xc::native_xc_name(f);
      for (double v : o.vxc) EXPECT_TRUE(std::isfinite(v)) << xc::native_xc_name(f);
      for (double v : o.fxc) EXPECT_TRUE(std::isfinite(v)) << xc::native_xc_name(f);
    }
  }
}

// ---- properties of every term ---------------------------------------------------------------

struct PointSet {
  std::vector<double> rho, sigma, tau;
};

PointSet polarized_points() {
  return {{0.2, 0.1, 0.7, 0.65, 0.05, 0.31, 1.3, 0.02},
          {0.03, 0.01, 0.02, 0.4, 0.3, 0.35, 0.002, 0.001, 0.003, 0.9, -0.2, 0.4},
          {0.15, 0.05, 0.9, 0.8, 0.04, 0.3, 3.0, 0.05}};
}

// Second derivatives equal central differences of the first derivatives (all fifteen terms).
TEST(XcProperties, SecondDerivativesMatchDifferencesOfFirst) {
  const PointSet p = polarized_points();
  const std::size_t ng = p.rho.size() / 2;
  const int pairs[28][2] = {{0, 0}, {0, 1}, {1, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 2}, {1, 3}, {1, 4}, {2, 2},
                            {2, 3}, {2, 4}, {3, 3}, {3, 4}, {4, 4}, {0, 5}, {0, 6}, {1, 5}, {1, 6}, {2, 5},
                            {2, 6}, {3, 5}, {3, 6}, {4, 5}, {4, 6}, {5, 5}, {5, 6}, {6, 6}};
  for (int id = 0; id < 15; ++id) {
    const F f = static_cast<F>(id);
    const int nv = id < 4 ? 2 : (id < 13 ? 5 : 7);
    const int np = id < 4 ? 3 : (id < 13 ? 15 : 28);
    auto run = [&](const PointSet& q, unsigned order) {
      return eval(f, 1, order, q.rho, nv >= 5 ? &q.sigma : nullptr, nv == 7 ? &q.tau : nullptr);
    };
    const auto base = run(p, 2);
    for (int j = 0; j < nv; ++j) {
      for (std::size_t g = 0; g < ng; ++g) {
        PointSet up = p, dn = p;
        double* slot = j < 2 ? &up.rho[2 * g + j] : (j < 5 ? &up.sigma[3 * g + j - 2] : &up.tau[2 * g + j - 5]);
        double* slot_dn = j < 2 ? &dn.rho[2 * g + j] : (j < 5 ? &dn.sigma[3 * g + j - 2] : &dn.tau[2 * g + j - 5]);
        const double h = 1e-5 * std::max(std::abs(*slot), 1e-3);
        *slot += h;
        *slot_dn -= h;
        const auto a = run(up, 1), b = run(dn, 1);
        for (int k = 0; k < np; ++k) {
          const int i0 = pairs[k][0], i1 = pairs[k][1];
          if (i0 != j && i1 != j) continue;
          const int other = i0 == j ? i1 : i0;
          const double fd = (a.vxc[nv * g + other] - b.vxc[nv * g + other]) / (2 * h);
          const double an = base.fxc[np * g + k];
          EXPECT_NEAR(an, fd, 1e-7 * std::abs(fd) + 1e-8)
              << xc::native_xc_name(f) << " point " << g << " pair " << i0 << "," << i1;
        }
      }
    }
  }
}

// Equal spins reproduce the closed-shell rows; order 1 and order 2 agree in their common rows.
TEST(XcProperties, SpinScalingAndOrderAgreement) {
  const std::vector<double> rho{0.3, 1.7, 0.05}, sigma{0.05, 0.9, 0.001}, tau{0.2, 2.5, 0.02};
  std::vector<double> rho2, sigma2, tau2;
  for (std::size_t g = 0; g < rho.size(); ++g) {
    rho2.insert(rho2.end(), {rho[g] / 2, rho[g] / 2});
    sigma2.insert(sigma2.end(), {sigma[g] / 4, sigma[g] / 4, sigma[g] / 4});
    tau2.insert(tau2.end(), {tau[g] / 2, tau[g] / 2});
  }
  for (int id = 0; id < 15; ++id) {
    const F f = static_cast<F>(id);
    const bool gga = id >= 4, mgga = id >= 13;
    const int nv = id < 4 ? 2 : (id < 13 ? 5 : 7);
    const int nv0 = id < 4 ? 1 : (id < 13 ? 2 : 3);
    const auto c2 = eval(f, 0, 2, rho, gga ? &sigma : nullptr, mgga ? &tau : nullptr);
    const auto c1 = eval(f, 0, 1, rho, gga ? &sigma : nullptr, mgga ? &tau : nullptr);
    const auto p2 = eval(f, 1, 2, rho2, gga ? &sigma2 : nullptr, mgga ? &tau2 : nullptr);
    const auto p1 = eval(f, 1, 1, rho2, gga ? &sigma2 : nullptr, mgga ? &tau2 : nullptr);
    const char* name = xc::native_xc_name(f).c_str();
    for (std::size_t g = 0; g < rho.size(); ++g) {
      expect_rel(p2.exc[g], c2.exc[g], 1e-13, name);
      expect_rel(c1.exc[g], c2.exc[g], 1e-14, name);
      expect_rel(p1.exc[g], p2.exc[g], 1e-14, name);
      for (int i = 0; i < nv0; ++i) expect_rel(c1.vxc[nv0 * g + i], c2.vxc[nv0 * g + i], 1e-13, name);
      for (int i = 0; i < nv; ++i) expect_rel(p1.vxc[nv * g + i], p2.vxc[nv * g + i], 1e-13, name);
      expect_rel(p2.vxc[nv * g], c2.vxc[nv0 * g], 1e-12, name);
      expect_rel(p2.vxc[nv * g + 1], c2.vxc[nv0 * g], 1e-12, name);
      if (gga) {
        const double vs = (p2.vxc[nv * g + 2] + p2.vxc[nv * g + 3] + p2.vxc[nv * g + 4]) / 4.0;
        expect_rel(vs, c2.vxc[nv0 * g + 1], 1e-12, name);
      }
      const int np = id < 4 ? 3 : (id < 13 ? 15 : 28);
      const int np0 = id < 4 ? 1 : (id < 13 ? 3 : 6);
      const double rr = (p2.fxc[np * g] + 2.0 * p2.fxc[np * g + 1] + p2.fxc[np * g + 2]) / 4.0;
      expect_rel(rr, c2.fxc[np0 * g], 1e-11, name);
    }
  }
}

TEST(XcR2scan, ThreadCountAndSerialRegionGiveIdenticalTables) {
  const std::size_t ng = 1000;
  std::vector<double> rho(2 * ng), sigma(3 * ng), tau(2 * ng);
  for (std::size_t g = 0; g < ng; ++g) {
    const double t = 0.001 * static_cast<double>(g);
    rho[2 * g] = 0.1 + t;
    rho[2 * g + 1] = 0.05 + 0.5 * t;
    sigma[3 * g] = 0.01 + t * t;
    sigma[3 * g + 1] = 0.002;
    sigma[3 * g + 2] = 0.005 + 0.1 * t;
    tau[2 * g] = 0.2 + t;
    tau[2 * g + 1] = 0.1 + t;
  }
  auto base = xc::eval_r2scan_xc_table_polarized(rho, sigma, tau, ng, 2);
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(base->rows, 36u);
  {
    zephra::linalg::SerialRegionGuard guard;
    EXPECT_EQ(zephra::linalg::serial_region_depth(), 1u);
    auto serial = xc::eval_r2scan_xc_table_polarized(rho, sigma, tau, ng, 2);
    EXPECT_EQ(serial->data, base->data);
  }
  EXPECT_EQ(zephra::linalg::serial_region_depth(), 0u);
  for (int threads : {1, 16}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      auto t = xc::eval_r2scan_xc_table_polarized(rho, sigma, tau, ng, 2);
      EXPECT_EQ(t->data, base->data) << threads;
    });
  }
  // Row 0 of the table is exchange plus correlation.
  xc::NativeXcInput in{rho, ng, std::span<const double>(sigma), std::span<const double>(tau)};
  auto x = xc::eval_native_xc(F::MggaXR2scan, 1, 2, in);
  auto c = xc::eval_native_xc(F::MggaCR2scan, 1, 2, in);
  for (std::size_t g = 0; g < ng; g += 97) EXPECT_DOUBLE_EQ(base->at(0, g), x->exc[g] + c->exc[g]);
  auto u = xc::eval_r2scan_xc_table_unpolarized(std::span<const double>(rho).first(ng),
                                                std::span<const double>(sigma).first(ng),
                                                std::span<const double>(tau).first(ng), ng, 1);
  EXPECT_EQ(u->rows, 4u);
}

// ---- checks and messages --------------------------------------------------------------------

TEST(XcNative, InputChecksInOrder) {
  const std::vector<double> r100(100, 0.1), r200(200, 0.1), s99(99, 0.1), s100(100, 0.1), s300(300, 0.1);
  struct Case {
    F f;
    unsigned spin, order;
    const std::vector<double>* rho;
    std::size_t ngrids;
    const std::vector<double>* sigma;
    const std::vector<double>* tau;
    const char* message;
    bool unsupported;
  };
  const Case cases[] = {
      {F::LdaX, 1, 1, &r100, 100, nullptr, nullptr, "rho length 100, expected 200", false},
      {F::GgaXPbe, 0, 1, &r100, 100, nullptr, nullptr, "missing XC input field sigma", false},
      {F::GgaXPbe, 1, 1, &r200, 100, &s100, nullptr, "sigma length 100, expected 300", false},
      {F::MggaXR2scan, 0, 1, &r100, 100, nullptr, nullptr, "missing XC input field sigma", false},
      {F::MggaXR2scan, 0, 1, &r100, 100, &s99, nullptr, "missing XC input field tau", false},
      {F::MggaXR2scan, 0, 1, &r100, 100, &s100, &s99, "tau length 99, expected 100", false},
      {F::LdaX, 0, 3, &r100, 100, nullptr, nullptr, "unsupported XC derivative order 3", true},
      {F::LdaX, 0, 0, &r100, 100, nullptr, nullptr, "unsupported XC derivative order 0", true},
      {F::LdaX, 2, 1, &r100, 25, nullptr, nullptr, "XC spin flag 2 must be 0 or 1", false},
  };
  for (const Case& c : cases) {
    xc::NativeXcInput in{*c.rho, c.ngrids, std::nullopt, std::nullopt};
    if (c.sigma) in.sigma = std::span<const double>(*c.sigma);
    if (c.tau) in.tau = std::span<const double>(*c.tau);
    auto r = xc::eval_native_xc(c.f, c.spin, c.order, in);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().display(), c.message);
    const auto e = xc::xc_error_to_message(r.error());
    EXPECT_EQ(e.kind, c.unsupported ? zephra::EngineError::Kind::Unsupported : zephra::EngineError::Kind::InvalidInput);
    EXPECT_EQ(e.message, c.message);
  }
  // An LDA id ignores a sigma of any length; ngrids = 0 gives empty vectors.
  xc::NativeXcInput in{r100, 100, std::span<const double>(s99), std::nullopt};
  EXPECT_TRUE(xc::eval_native_xc(F::LdaX, 0, 1, in).has_value());
  xc::NativeXcInput empty{{}, 0, std::span<const double>(), std::span<const double>()};
  for (int id = 0; id < 15; ++id) {
    auto r = xc::eval_native_xc(static_cast<F>(id), 0, 2, empty);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->exc.empty() && r->vxc.empty() && r->fxc.empty());
  }
  // r2SCAN messages.
  xc::NativeXcInput bad{r100, 100, std::span<const double>(s100), std::span<const double>(s100)};
  std::vector<double> nan_tau = s100;
  nan_tau[7] = std::numeric_limits<double>::quiet_NaN();
  bad.tau = std::span<const double>(nan_tau);
  EXPECT_EQ(xc::eval_native_xc(F::MggaCR2scan, 0, 1, bad).error().display(),
            "r2SCAN unpolarized component xc input contains non-finite values");
  const std::vector<double> r10(10, 0.1), s30(30, 0.1), t20(20, 0.1);
  EXPECT_EQ(xc::eval_r2scan_xc_table_polarized(r10, s30, t20, 10, 1).error().display(),
            "r2SCAN polarized expects rho/tau length 20 and sigma length 30, got 10/30/20");
  EXPECT_EQ(xc::eval_r2scan_xc_table_unpolarized(r100, s99, r100, 100, 1).error().display(),
            "r2SCAN unpolarized xc expects rho/sigma/tau length 100, got 100/99/100");
  EXPECT_EQ(xc::XcError(xc::XcError::NotTranslated{F::GgaCP86}).display(),
            "native XC functional GgaCP86 is not translated");
  EXPECT_EQ(xc::eval_gga_family(F::LdaX, 0, 1, in).error().display(), "native XC functional LdaX is not translated");
  EXPECT_EQ(xc::eval_r2scan_family(F::GgaXB88, 0, 1, in).error().display(),
            "native XC functional GgaXB88 is not translated");
  EXPECT_EQ(xc::eval_lda_family(F::GgaXB88, 0, 1, in).error().display(),
            "native XC functional GgaXB88 is not translated");
}

TEST(XcNative, KohnShamR2scanAndTransforms) {
  const std::size_t ng = 3;
  // Rows: rho, dx, dy, dz, tau, extra row ignored.
  std::vector<double> rows = {0.3, 1e-12, 1e-16, 0.02, 0.01, 0.0, 0.01, 0.05, 0.1, 0.0, 0.0, 0.01,
                              0.1, 1e-12, 0.02, 9.0, 9.0, 9.0};
  const xc::DensityRows d{rows.data(), 6, ng, static_cast<std::ptrdiff_t>(ng), 1};
  auto raw = xc::eval_r2scan_rks(d);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->vxc.rows, 3u);
  EXPECT_EQ(raw->exc[2], 0.0);  // below both thresholds
  EXPECT_NE(raw->exc[1], 0.0);  // below the exchange threshold only: correlation alone
  auto eff = xc::transform_vxc_mgga_rks(d, raw->exc, raw->vxc);
  ASSERT_TRUE(eff.has_value());
  EXPECT_EQ(eff->wv.at(4, 0), raw->vxc.at(2, 0));
  EXPECT_DOUBLE_EQ(eff->wv.at(2, 0), 2.0 * raw->vxc.at(1, 0) * 0.01);
  const xc::DensityRows short_rows{rows.data(), 4, 100, 100, 1};
  EXPECT_EQ(xc::eval_r2scan_rks(short_rows).error().message,
            "qc r2scan RKS MGGA rho shape [4, 100], expected at least (5, ngrids>0)");
  xc::XcTable wrong{4, ng, std::vector<double>(4 * ng)};
  EXPECT_EQ(xc::transform_vxc_mgga_rks(d, raw->exc, wrong).error().message,
            "qc RKS MGGA eval_xc_eff shapes exc/vxc/rho = 3/[4, 3]/[6, 3], expected 3/(3, 3)/(>=5, 3)");
  const xc::DensityRows a{rows.data(), 5, ng, static_cast<std::ptrdiff_t>(ng), 1};
  const xc::DensityRows b99{rows.data(), 5, 2, static_cast<std::ptrdiff_t>(ng), 1};
  EXPECT_EQ(xc::eval_r2scan_uks(a, b99).error().message,
            "qc r2scan UKS MGGA rho beta shape [5, 2], expected at least (5, 3)");
  // Open shell with beta's gradient zero: the beta potential's gradient rows are vsigma_ab * grad a.
  std::vector<double> brows = rows;
  for (std::size_t k = 3; k < 12; ++k) brows[k] = 0.0;
  const xc::DensityRows b{brows.data(), 5, ng, static_cast<std::ptrdiff_t>(ng), 1};
  auto uraw = xc::eval_r2scan_uks(a, b);
  ASSERT_TRUE(uraw.has_value());
  auto ueff = xc::transform_vxc_mgga_uks(a, b, uraw->exc, uraw->vxc);
  ASSERT_TRUE(ueff.has_value());
  EXPECT_DOUBLE_EQ(ueff->wv.at(5 + 2, 0), uraw->vxc.at(3, 0) * 0.01);
  EXPECT_EQ(ueff->wv.at(9, 0), uraw->vxc.at(6, 0));
}

}  // namespace
