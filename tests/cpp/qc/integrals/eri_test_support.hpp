// Shells and quartet evaluation for the tests of the recursion path.
#pragma once

#include <array>
#include <cmath>
#include <vector>

#include "zephra/qc/integrals/integrals.hpp"

namespace zephra::qc::test {

// A shell with the coefficients the engine multiplies by (primitive norms included).
struct TestShell {
  std::size_t l;
  std::array<double, 3> center;
  std::vector<double> exponents;
  std::vector<double> coefficients;

  EriShellRef ref() const { return {exponents, coefficients, center, l}; }
};

// The primitive-normalised shell, as normalize_shell_coefficients builds it.
inline TestShell primitive_normalised(std::size_t l, std::array<double, 3> center, std::vector<double> exps,
                                      std::vector<double> coefs) {
  PositionedShell s = *normalize_shell_coefficients(l, center, exps, coefs, false);
  return {l, center, *s.exponents, *s.normalized_coefficients};
}

// The same shell scaled so that its x^l component has unit self-overlap.
inline TestShell contraction_normalised(std::size_t l, std::array<double, 3> center, std::vector<double> exps,
                                        std::vector<double> coefs) {
  TestShell s = primitive_normalised(l, center, std::move(exps), std::move(coefs));
  double df = 1.0;
  for (std::size_t k = 3; k + 1 <= 2 * l; k += 2) df *= static_cast<double>(k);  // (2l − 1)!!
  double self = 0.0;
  for (std::size_t i = 0; i < s.exponents.size(); ++i)
    for (std::size_t j = 0; j < s.exponents.size(); ++j) {
      const double g = s.exponents[i] + s.exponents[j];
      self += s.coefficients[i] * s.coefficients[j] * std::pow(M_PI / g, 1.5) * df /
              std::pow(2.0 * g, static_cast<double>(l));
    }
  for (double& c : s.coefficients) c /= std::sqrt(self);
  return s;
}

inline std::size_t block_size(const TestShell& a, const TestShell& b, const TestShell& c, const TestShell& d) {
  return ncart(a.l) * ncart(b.l) * ncart(c.l) * ncart(d.l);
}

// (ab|cd) through pair lists at threshold 0 and the driver, on a scratch of the thread.
inline std::vector<double> eri_block(const TestShell& a, const TestShell& b, const TestShell& c, const TestShell& d) {
  EriScratchLease lease;
  EriScratch& s = *lease;
  s.bra_pairs.clear();
  s.ket_pairs.clear();
  build_primitive_pairs(s.bra_pairs, a.ref(), b.ref(), 0.0);
  build_primitive_pairs(s.ket_pairs, c.ref(), d.ref(), 0.0);
  std::vector<double> out(block_size(a, b, c, d), 0.0);
  eri_vrr_dispatch(s, a.ref(), b.ref(), c.ref(), d.ref(), s.bra_pairs, s.ket_pairs, out);
  return out;
}

}  // namespace zephra::qc::test
