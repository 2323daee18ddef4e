#include <type_traits>

#include "zephra/qc/integrals/integrals.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

using E = IntegralEngineError;

std::string center_text(const std::array<double, 3>& c) { return fmt("[{:?}, {:?}, {:?}]", c[0], c[1], c[2]); }

}  // namespace

std::string IntegralEngineError::display() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, E::MismatchedContraction>)
          return fmt("contraction length mismatch: {} exponents but {} coefficients", v.exponents, v.coefficients);
        else if constexpr (std::is_same_v<V, E::AngularMomentumTooHigh>)
          return fmt("angular momentum l={} exceeds supported maximum {}", v.l, v.max);
        else if constexpr (std::is_same_v<V, E::EmptyContraction>)
          return "shell has no primitives";
        else if constexpr (std::is_same_v<V, E::AngularMomentumTooHighForGradient>)
          return fmt("angular momentum l={} exceeds the gradient maximum {} (the derivative raises the shell to l+1)",
                     v.l, v.max);
        else if constexpr (std::is_same_v<V, E::AngularMomentumTooHighForHessian>)
          return fmt(
              "angular momentum l={} exceeds the Hessian maximum {} (the second derivative raises the shell to l+2)",
              v.l, v.max);
        else if constexpr (std::is_same_v<V, E::ChargeNotOnAtom>)
          return fmt(
              "gradient center {} is not a basis atom (point charge off-atom, or aux/orbital basis atom-list "
              "mismatch)",
              center_text(v.center));
        else if constexpr (std::is_same_v<V, E::GammaLengthMismatch>)
          return fmt("density coefficient array has {} elements, expected {}", v.got, v.expected);
        else if constexpr (std::is_same_v<V, E::MetricNotPositiveDefinite>)
          return fmt("auxiliary Coulomb metric is not positive definite at pivot {}: {}", v.pivot, v.value);
        else if constexpr (std::is_same_v<V, E::RiPairBoundNonFinite>)
          return fmt("RI shell-pair Schwarz factor ({},{}) is not finite: {}", v.ish, v.jsh, v.value);
        else if constexpr (std::is_same_v<V, E::OperatorMomentumTooHigh>)
          return fmt(
              "angular momentum l={} is too high for a degree-{} operator (the operator raises the ket to l+{}, "
              "which must stay \u2264 {})",
              v.l, v.degree, v.degree, v.max);
        else if constexpr (std::is_same_v<V, E::CoulombS8SizeOverflow>)
          return fmt("s8 Coulomb store quantity `{}` overflowed at {}", v.what, v.value);
        else if constexpr (std::is_same_v<V, E::RijPredictorSizeOverflow>)
          return fmt("RI-J predictor quantity `{}` overflowed at {}", v.what, v.value);
        else if constexpr (std::is_same_v<V, E::CoulombS8IdentityMismatch>)
          return fmt("s8 Coulomb plan/cache does not belong to this builder: {} differs", v.what);
        else if constexpr (std::is_same_v<V, E::RijReplayIdentityMismatch>)
          return fmt("RI-J replay cache does not belong to this builder: {} differs", v.what);
        else if constexpr (std::is_same_v<V, E::InvalidShellInput>)
          return fmt("invalid input: {} shell {} has {} {:?}", v.list, v.shell, v.quantity, v.value);
        else if constexpr (std::is_same_v<V, E::ErfOmegaInvalid>)
          return fmt("EriKernel::Erf requires a finite omega > 0, got {:?}", v.omega);
        else
          return fmt("s8 Coulomb block ({}, {}) holds {:e}, which does not cast to a finite binary32 value", v.p, v.q,
                     v.value);
      },
      payload_);
}

std::string IntegralEngineError::debug() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, E::MismatchedContraction>)
          return fmt("MismatchedContraction { exponents: {}, coefficients: {} }", v.exponents, v.coefficients);
        else if constexpr (std::is_same_v<V, E::AngularMomentumTooHigh>)
          return fmt("AngularMomentumTooHigh { l: {}, max: {} }", v.l, v.max);
        else if constexpr (std::is_same_v<V, E::EmptyContraction>)
          return "EmptyContraction";
        else if constexpr (std::is_same_v<V, E::AngularMomentumTooHighForGradient>)
          return fmt("AngularMomentumTooHighForGradient { l: {}, max: {} }", v.l, v.max);
        else if constexpr (std::is_same_v<V, E::AngularMomentumTooHighForHessian>)
          return fmt("AngularMomentumTooHighForHessian { l: {}, max: {} }", v.l, v.max);
        else if constexpr (std::is_same_v<V, E::ChargeNotOnAtom>)
          return fmt("ChargeNotOnAtom { center: {} }", center_text(v.center));
        else if constexpr (std::is_same_v<V, E::GammaLengthMismatch>)
          return fmt("GammaLengthMismatch { expected: {}, got: {} }", v.expected, v.got);
        else if constexpr (std::is_same_v<V, E::MetricNotPositiveDefinite>)
          return fmt("MetricNotPositiveDefinite { pivot: {}, value: {:?} }", v.pivot, v.value);
        else if constexpr (std::is_same_v<V, E::RiPairBoundNonFinite>)
          return fmt("RiPairBoundNonFinite { ish: {}, jsh: {}, value: {:?} }", v.ish, v.jsh, v.value);
        else if constexpr (std::is_same_v<V, E::OperatorMomentumTooHigh>)
          return fmt("OperatorMomentumTooHigh { l: {}, degree: {}, max: {} }", v.l, v.degree, v.max);
        else if constexpr (std::is_same_v<V, E::CoulombS8SizeOverflow>)
          return fmt("CoulombS8SizeOverflow { what: {:?}, value: {} }", v.what, v.value);
        else if constexpr (std::is_same_v<V, E::RijPredictorSizeOverflow>)
          return fmt("RijPredictorSizeOverflow { what: {:?}, value: {} }", v.what, v.value);
        else if constexpr (std::is_same_v<V, E::CoulombS8IdentityMismatch>)
          return fmt("CoulombS8IdentityMismatch { what: {:?} }", v.what);
        else if constexpr (std::is_same_v<V, E::RijReplayIdentityMismatch>)
          return fmt("RijReplayIdentityMismatch { what: {:?} }", v.what);
        else if constexpr (std::is_same_v<V, E::InvalidShellInput>)
          return fmt("InvalidShellInput { list: {:?}, shell: {}, quantity: {:?}, value: {:?} }", v.list, v.shell,
                     v.quantity, v.value);
        else if constexpr (std::is_same_v<V, E::ErfOmegaInvalid>)
          return fmt("ErfOmegaInvalid { omega: {:?} }", v.omega);
        else
          return fmt("CoulombS8NonFiniteStorage { p: {}, q: {}, value: {:?} }", v.p, v.q, v.value);
      },
      payload_);
}

}  // namespace zephra::qc
