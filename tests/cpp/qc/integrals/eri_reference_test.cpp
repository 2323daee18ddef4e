// The recursion path against libint2 2.7.2 (figures committed by
// tools/gen_eri_libint2_reference.cpp) and, for l = 6 and 7, against libint2's two-centre
// integrals through exponent-0 unit s partners.
#include <gtest/gtest.h>

#include <utility>

#include "eri_test_support.hpp"

namespace zephra::qc {
namespace {

using test::TestShell;

struct RefShell {
  std::size_t l;
  std::array<double, 3> center;
  std::vector<double> exponents, coefficients;

  TestShell normalised() const { return test::contraction_normalised(l, center, exponents, coefficients); }
};
using Samples = std::vector<std::pair<std::size_t, double>>;

struct FourCentreCase {
  RefShell s[4];
  Samples samples;
};
struct TwoCentreCase {
  RefShell P, Q;
  Samples samples;
};

const FourCentreCase kFourCentre[] = {
#define ZEPHRA_ERI_FOUR_CENTRE_CASES
#include "eri_libint2_reference.inc"
#undef ZEPHRA_ERI_FOUR_CENTRE_CASES
};
struct ErfCase {
  double omega;
  RefShell s[4];
  Samples samples;
};
const ErfCase kErf[] = {
#define ZEPHRA_ERI_ERF_CASES
#include "eri_libint2_reference.inc"
#undef ZEPHRA_ERI_ERF_CASES
};
const TwoCentreCase kTwoCentre[] = {
#define ZEPHRA_ERI_TWO_CENTRE_CASES
#include "eri_libint2_reference.inc"
#undef ZEPHRA_ERI_TWO_CENTRE_CASES
};

void expect_samples(const std::vector<double>& got, const Samples& samples, const std::string& label) {
  for (const auto& [i, ref] : samples) {
    ASSERT_LT(i, got.size()) << label;
    EXPECT_NEAR(got[i], ref, 1e-12 + 1e-10 * std::fabs(ref)) << label << " element " << i;
  }
}

std::string label_of(const RefShell* s, std::size_t n) {
  std::string text = "(";
  for (std::size_t k = 0; k < n; ++k) text += std::to_string(s[k].l) + (k == 1 ? "|" : " ");
  text += ") nprim";
  for (std::size_t k = 0; k < n; ++k) text += " " + std::to_string(s[k].exponents.size());
  return text + ") centres " + std::to_string(s[0].center[0]) + "," + std::to_string(s[1].center[0]) + "," +
         std::to_string(s[2 % n].center[0]);
}

TEST(EriReference, ContractedCartesianQuartetsMatchLibint2) {
  ASSERT_GT(std::size(kFourCentre), 200u);
  for (const FourCentreCase& c : kFourCentre) {
    const TestShell a = c.s[0].normalised(), b = c.s[1].normalised(), cc = c.s[2].normalised(), d = c.s[3].normalised();
    expect_samples(test::eri_block(a, b, cc, d), c.samples, label_of(c.s, 4));
  }
}

// (P 1|Q 1) with 1 an s function of exponent 0 and coefficient 1 is the two-centre (P|Q).
TEST(EriReference, HighAngularMomentumThroughTwoCentreIntegrals) {
  const TestShell unit_a{0, {0, 0, 0}, {0.0}, {1.0}};
  for (const TwoCentreCase& c : kTwoCentre) {
    const TestShell P = c.P.normalised(), Q = c.Q.normalised();
    TestShell one_p = unit_a, one_q = unit_a;
    one_p.center = {-3.0, 2.0, 7.0};  // the unit function's centre does not matter
    one_q.center = Q.center;
    const RefShell pair[2] = {c.P, c.Q};
    expect_samples(test::eri_block(P, one_p, Q, one_q), c.samples, label_of(pair, 2));
  }
}

// The long-range operator through Rys quadrature against libint2's erf_coulomb.
TEST(EriReference, AttenuatedQuartetsMatchLibint2) {
  ASSERT_EQ(std::size(kErf), 16u);
  for (const ErfCase& c : kErf) {
    RysPrimitive p[4];
    double scale = 1.0;
    std::size_t n = 1;
    for (int k = 0; k < 4; ++k) {
      const TestShell t = c.s[k].normalised();
      p[k] = {t.exponents[0], t.center, t.l};
      scale *= t.coefficients[0];
      n *= ncart(t.l);
    }
    std::vector<double> block(n, 0.0);
    rys_eri_primitive(p[0], p[1], p[2], p[3], RysOperator::ErfAttenuated, block, c.omega, scale);
    expect_samples(block, c.samples, "erf " + label_of(c.s, 4) + " omega " + std::to_string(c.omega));
  }
}

struct MpShell {
  std::size_t l;
  std::array<double, 3> center;
  double exponent;
};
struct MpCase {
  MpShell s[4];
  std::array<std::size_t, 3> comp[4];
  double value;
};
const MpCase kMpmath[] = {
#include "eri_mpmath_reference.inc"
};

// Single components of (k k|k k)-type quartets of unnormalised primitives against 40-digit values
// from an independent (McMurchie-Davidson) evaluation.
TEST(EriReference, HighestAngularMomentaAgainstHighPrecision) {
  for (const MpCase& c : kMpmath) {
    TestShell sh[4];
    for (int k = 0; k < 4; ++k) sh[k] = TestShell{c.s[k].l, c.s[k].center, {c.s[k].exponent}, {1.0}};
    const std::vector<double> block = test::eri_block(sh[0], sh[1], sh[2], sh[3]);
    std::size_t idx = 0;
    for (int k = 0; k < 4; ++k) idx = idx * ncart(sh[k].l) + cart_pos(c.comp[k][0], c.comp[k][1], c.comp[k][2]);
    EXPECT_NEAR(block[idx], c.value, 1e-12 + 1e-10 * std::fabs(c.value)) << c.value;
  }
}

}  // namespace
}  // namespace zephra::qc
