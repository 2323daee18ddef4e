// STO-nG expansion of Slater shells into normalised Gaussian contractions.
#include <cmath>
#include <span>

#include "sto_ng_tables.hpp"
#include "zephra/support/format.hpp"
#include "zephra/tb/gfn2_data.hpp"

namespace zephra::tb {
namespace {

// Six-primitive fits of the 6s and 6p Slater functions (exponent 1), taken as published.
constexpr std::array<double, 6> k6sExponents = {0.5800292686, 0.2718262251, 0.07938523262,
                                                0.04975088254, 0.02983643556, 0.01886067216};
constexpr std::array<double, 6> k6sCoefficients = {0.004554359511, 0.05286443143, -0.7561016358,
                                                   -0.226980382,   1.332494651,   0.3622518293};
constexpr std::array<double, 6> k6pExponents = {0.6696537714, 0.1395089793, 0.0816389496,
                                                0.04586329272, 0.02961305556, 0.01882221321};
constexpr std::array<double, 6> k6pCoefficients = {0.00278272368, -0.128288778, -0.2266255943,
                                                   0.4682259383,  0.6752048848, 0.1091534212};

// (2k - 1)!! for k = 0 .. 7.
constexpr std::array<double, 8> kDoubleFactorial = {1.0, 1.0, 3.0, 15.0, 105.0, 945.0, 10395.0, 135135.0};

template <std::size_t G>
void take_row(const std::array<detail::StoNgRow<G>, 15>& table, std::size_t index, StoNgShell& out) {
  const auto& row = table[index];
  out.exponents.assign(row.exponents.begin(), row.exponents.end());
  out.coefficients.assign(row.coefficients.begin(), row.coefficients.end());
}

}  // namespace

StructureResult<StoNgShell> expand_slater_sto_ng(unsigned n, unsigned l, unsigned nprim, double zeta) {
  if (l >= 5 || n == 0)
    return make_err(StructureError::invalid_input(
        fmt("invalid principal- or azimuthal quantum number pair (n = {}, l = {})", n, l)));
  const char* kZeta = "Slater exponent must be positive for Gaussian expansion";
  if (l < n && n <= 5) {
    if (zeta <= 0.0) return make_err(StructureError::invalid_input(kZeta));
    if (nprim == 0 || nprim >= 7)
      return make_err(StructureError::invalid_input(fmt("unsupported number of primitives: {}; must be in 1..=6", nprim)));
  } else {
    if (!(n == 6 && nprim == 6))
      return make_err(StructureError::invalid_input(fmt(
          "invalid Slater basis expansion for principal quantum number {} and angular momentum {} with {} primitives", n,
          l, nprim)));
    if (zeta <= 0.0) return make_err(StructureError::invalid_input(kZeta));
  }
  const std::size_t index = l == 0 ? n : l == 1 ? n + 4 : l == 2 ? n + 7 : l == 3 ? n + 9 : n + 10;
  if (l == 4 && n >= 6) return make_err(StructureError::invalid_input(fmt("unsupported STO-NG index {}", index)));

  StoNgShell out;
  switch (nprim) {
    case 1: take_row(detail::kStoNg1, index - 1, out); out.coefficients.assign(1, 1.0); break;
    case 2: take_row(detail::kStoNg2, index - 1, out); break;
    case 3: take_row(detail::kStoNg3, index - 1, out); break;
    case 4: take_row(detail::kStoNg4, index - 1, out); break;
    case 5: take_row(detail::kStoNg5, index - 1, out); break;
    default:
      if (n <= 5) {
        take_row(detail::kStoNg6, index - 1, out);
      } else if (l == 0) {
        out.exponents.assign(k6sExponents.begin(), k6sExponents.end());
        out.coefficients.assign(k6sCoefficients.begin(), k6sCoefficients.end());
      } else if (l == 1) {
        out.exponents.assign(k6pExponents.begin(), k6pExponents.end());
        out.coefficients.assign(k6pCoefficients.begin(), k6pCoefficients.end());
      } else {
        return make_err(StructureError::invalid_input(fmt("n = 6 expansions with l = {} are unsupported for nprim = 6", l)));
      }
  }
  const double s = zeta * zeta;
  for (double& a : out.exponents) {
    a *= s;
    if (a <= 0.0) return make_err(StructureError::numerical("negative or zero Gaussian exponent"));
  }
  constexpr double kTwoOverPi = 0.6366197723675814;
  for (std::size_t i = 0; i < out.exponents.size(); ++i) {
    const double a = out.exponents[i];
    out.coefficients[i] *= std::pow(kTwoOverPi * a, 0.75) * std::pow(4.0 * a, static_cast<double>(l) * 0.5) /
                           std::sqrt(kDoubleFactorial[l]);
  }
  return out;
}

}  // namespace zephra::tb
