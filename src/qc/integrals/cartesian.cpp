// Cartesian component tables and the positioned, primitive-normalised shell.
#include <cmath>

#include "zephra/qc/integrals/integrals.hpp"

namespace zephra::qc {

CartPowerTable eri_cart_powers(std::size_t l) {
  CartPowerTable rows;
  rows.reserve(ncart(l));
  for (std::size_t x = l + 1; x-- > 0;)
    for (std::size_t y = l - x + 1; y-- > 0;) rows.push_back({x, y, l - x - y});
  return rows;
}

std::vector<CartPowerTable> eri_cart_power_tables(std::size_t first, std::size_t last) {
  std::vector<CartPowerTable> tables;
  if (last < first) return tables;
  tables.reserve(last - first + 1);
  for (std::size_t l = first; l <= last; ++l) tables.push_back(eri_cart_powers(l));
  return tables;
}

const std::vector<CartPowerTable>& cart_powers_cache() {
  static const std::vector<CartPowerTable> cache = eri_cart_power_tables(0, kCartPowersCacheMaxDegree);
  return cache;
}

namespace {

constexpr double kPi = 3.141592653589793;

// x^n by repeated squaring.
double int_power(double x, std::size_t n) {
  double result = 1.0;
  while (n > 0) {
    if (n & 1) result *= x;
    n >>= 1;
    if (n > 0) x *= x;
  }
  return result;
}

// Norm of the primitive x^l exp(-α r²): (2α/π)^(3/4) · sqrt((4α)^l) / sqrt((2l−1)!!).
double primitive_norm(double alpha, std::size_t l) {
  double n = std::pow(2.0 * alpha / kPi, 0.75) * std::sqrt(int_power(4.0 * alpha, l));
  if (l >= 2) {
    double double_factorial = 1.0;
    for (std::size_t k = 2 * l - 1; k >= 3; k -= 2) double_factorial *= static_cast<double>(k);
    n /= std::sqrt(double_factorial);
  }
  return n;
}

}  // namespace

IntegralResult<PositionedShell> normalize_shell_coefficients(std::size_t l, std::array<double, 3> center,
                                                             std::vector<double> exponents,
                                                             std::vector<double> coefficients, bool spherical) {
  if (exponents.empty()) return make_err(IntegralEngineError(IntegralEngineError::EmptyContraction{}));
  if (coefficients.size() != exponents.size())
    return make_err(
        IntegralEngineError(IntegralEngineError::MismatchedContraction{exponents.size(), coefficients.size()}));
  if (l > kMaxShellL) return make_err(IntegralEngineError(IntegralEngineError::AngularMomentumTooHigh{l, kMaxShellL}));

  std::vector<double> normalized(coefficients.size());
  for (std::size_t k = 0; k < exponents.size(); ++k)
    normalized[k] = exponents[k] == 0.0 ? coefficients[k] : coefficients[k] * primitive_norm(exponents[k], l);

  PositionedShell shell;
  shell.exponents = std::make_shared<const std::vector<double>>(std::move(exponents));
  shell.coefficients = std::make_shared<const std::vector<double>>(std::move(coefficients));
  shell.normalized_coefficients = std::make_shared<const std::vector<double>>(std::move(normalized));
  shell.l = l;
  shell.center = center;
  shell.spherical = spherical;
  return shell;
}

}  // namespace zephra::qc
