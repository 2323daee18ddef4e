#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zephra/qc/integrals/integrals.hpp"

namespace zephra::qc {
namespace {

using E = IntegralEngineError;
constexpr double kInf = std::numeric_limits<double>::infinity();

struct DisplayCase {
  IntegralEngineError error;
  const char* text;
};

TEST(IntegralEngineError, DisplaysEveryVariant) {
  const DisplayCase cases[] = {
      {E::MismatchedContraction{3, 2}, "contraction length mismatch: 3 exponents but 2 coefficients"},
      {E::AngularMomentumTooHigh{8, 7}, "angular momentum l=8 exceeds supported maximum 7"},
      {E::EmptyContraction{}, "shell has no primitives"},
      {E::AngularMomentumTooHighForGradient{7, 6},
       "angular momentum l=7 exceeds the gradient maximum 6 (the derivative raises the shell to l+1)"},
      {E::AngularMomentumTooHighForHessian{6, 5},
       "angular momentum l=6 exceeds the Hessian maximum 5 (the second derivative raises the shell to l+2)"},
      {E::ChargeNotOnAtom{{0.0, 0.0, 1.4}},
       "gradient center [0.0, 0.0, 1.4] is not a basis atom (point charge off-atom, or aux/orbital basis "
       "atom-list mismatch)"},
      {E::GammaLengthMismatch{4, 3}, "density coefficient array has 3 elements, expected 4"},
      {E::MetricNotPositiveDefinite{12, -0.000125},
       "auxiliary Coulomb metric is not positive definite at pivot 12: -0.000125"},
      {E::RiPairBoundNonFinite{3, 1, kInf}, "RI shell-pair Schwarz factor (3,1) is not finite: inf"},
      {E::OperatorMomentumTooHigh{5, 2, 6},
       "angular momentum l=5 is too high for a degree-2 operator (the operator raises the ket to l+2, which "
       "must stay \u2264 6)"},
      {E::CoulombS8SizeOverflow{"pair count", 18446744073709551615ull},
       "s8 Coulomb store quantity `pair count` overflowed at 18446744073709551615"},
      {E::RijPredictorSizeOverflow{"tile bytes", 7}, "RI-J predictor quantity `tile bytes` overflowed at 7"},
      {E::CoulombS8IdentityMismatch{"shell count"},
       "s8 Coulomb plan/cache does not belong to this builder: shell count differs"},
      {E::RijReplayIdentityMismatch{"aux basis"},
       "RI-J replay cache does not belong to this builder: aux basis differs"},
      {E::CoulombS8NonFiniteStorage{2, 5, 4e39},
       "s8 Coulomb block (2, 5) holds 4e39, which does not cast to a finite binary32 value"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(IntegralEngineError, ValueFormsFollowTheirFields) {
  // Shortest decimals without exponent for the metric and Schwarz values, NaN and -inf by name.
  EXPECT_EQ(IntegralEngineError(E::MetricNotPositiveDefinite{0, 1e-20}).display(),
            "auxiliary Coulomb metric is not positive definite at pivot 0: 0.00000000000000000001");
  EXPECT_EQ(IntegralEngineError(E::RiPairBoundNonFinite{0, 0, std::nan("")}).display(),
            "RI shell-pair Schwarz factor (0,0) is not finite: NaN");
  EXPECT_EQ(IntegralEngineError(E::MetricNotPositiveDefinite{1, -kInf}).display(),
            "auxiliary Coulomb metric is not positive definite at pivot 1: -inf");
  // Debug form of the centre: exponent form below 1e-4 and from 1e16.
  EXPECT_EQ(IntegralEngineError(E::ChargeNotOnAtom{{1e-5, -2.0, 1e16}}).display().substr(0, 34),
            "gradient center [1e-5, -2.0, 1e16]");
  EXPECT_EQ(IntegralEngineError(E::CoulombS8NonFiniteStorage{0, 1, -3.5e-46}).display(),
            "s8 Coulomb block (0, 1) holds -3.5e-46, which does not cast to a finite binary32 value");
}

TEST(IntegralEngineError, DebugFormNamesTheFields) {
  EXPECT_EQ(IntegralEngineError(E::MismatchedContraction{3, 2}).debug(),
            "MismatchedContraction { exponents: 3, coefficients: 2 }");
  EXPECT_EQ(IntegralEngineError(E::EmptyContraction{}).debug(), "EmptyContraction");
  EXPECT_EQ(IntegralEngineError(E::ChargeNotOnAtom{{0.0, 0.0, 1.4}}).debug(),
            "ChargeNotOnAtom { center: [0.0, 0.0, 1.4] }");
  EXPECT_EQ(IntegralEngineError(E::CoulombS8IdentityMismatch{"shell count"}).debug(),
            "CoulombS8IdentityMismatch { what: \"shell count\" }");
}

TEST(IntegralEngineError, ComparesVariantAndFields) {
  EXPECT_EQ(IntegralEngineError(E::AngularMomentumTooHigh{8, 7}), IntegralEngineError(E::AngularMomentumTooHigh{8, 7}));
  EXPECT_NE(IntegralEngineError(E::AngularMomentumTooHigh{8, 7}),
            IntegralEngineError(E::AngularMomentumTooHighForGradient{8, 7}));
  EXPECT_NE(IntegralEngineError(E::AngularMomentumTooHigh{8, 7}), IntegralEngineError(E::AngularMomentumTooHigh{9, 7}));
}

}  // namespace
}  // namespace zephra::qc
