// Checks and layout shared by the one-electron gradient contractions.
#pragma once

#include <algorithm>
#include <span>
#include <vector>

#include "zephra/qc/integrals/one_electron_derivatives.hpp"

namespace zephra::qc::detail {

// The AO count nbf, after refusing a shell above the gradient maximum
// (AngularMomentumTooHighForGradient) and a density that is not nbf² long (GammaLengthMismatch).
inline IntegralResult<std::size_t> check_gradient_inputs(std::span<const PositionedShell> shells,
                                                         std::size_t density_length) {
  std::size_t nbf = 0;
  for (const PositionedShell& s : shells) {
    if (s.l > kMaxGradientShellL)
      return make_err(IntegralEngineError(IntegralEngineError::AngularMomentumTooHighForGradient{s.l, kMaxGradientShellL}));
    nbf += shell_ao_count(s);
  }
  if (density_length != nbf * nbf)
    return make_err(IntegralEngineError(IntegralEngineError::GammaLengthMismatch{nbf * nbf, density_length}));
  return nbf;
}

// Number of distinct centres behind a list of centre indices.
inline std::size_t center_count(const std::vector<std::size_t>& centre) {
  std::size_t n = 0;
  for (std::size_t c : centre) n = std::max(n, c + 1);
  return n;
}

}  // namespace zephra::qc::detail
