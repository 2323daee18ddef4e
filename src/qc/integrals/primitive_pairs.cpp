// Primitive pairs of a shell pair and the record of one primitive quartet.
#include <cmath>

#include "zephra/qc/integrals/integrals.hpp"
#include "zephra/support/checked.hpp"

namespace zephra::qc {

EriShellRef eri_shell_ref(const PositionedShell& shell) {
  EriShellRef ref;
  if (shell.exponents) ref.exponents = *shell.exponents;
  if (shell.normalized_coefficients) ref.coefficients = *shell.normalized_coefficients;
  ref.center = shell.center;
  ref.l = shell.l;
  return ref;
}

std::pair<std::size_t, std::size_t> build_primitive_pairs(std::vector<PrimitivePair>& pairs, const EriShellRef& A,
                                                          const EriShellRef& B, double threshold) {
  const std::size_t start = pairs.size();
  const std::size_t na = std::min(A.exponents.size(), A.coefficients.size());
  const std::size_t nb = std::min(B.exponents.size(), B.coefficients.size());
  // One reservation covers every record the call can append. A product that does not fit a
  // size cannot be allocated anyway; the appends then grow the array as they go.
  if (const auto room = checked_mul(na, nb)) {
    if (const auto want = checked_add(start, *room); want && *want > pairs.capacity()) pairs.reserve(*want);
  }

  double ab[3], ab2 = 0.0;
  for (int k = 0; k < 3; ++k) {
    ab[k] = A.center[k] - B.center[k];
    ab2 += ab[k] * ab[k];
  }
  // maxNum: a threshold that is not a number leaves the floor.
  const double tau = std::isnan(threshold) ? kPrimitivePairFloor : std::max(threshold, kPrimitivePairFloor);

  for (std::size_t i = 0; i < na; ++i) {
    const double a = A.exponents[i];
    const double ci = A.coefficients[i];
    for (std::size_t j = 0; j < nb; ++j) {
      const double b = B.exponents[j];
      const double cj = B.coefficients[j];
      const double p = a + b;
      const double K = std::exp((-(b * a) / p) * ab2);
      // A product that is not a number fails the comparison and is kept.
      if (std::fabs(ci * cj) * K < tau) continue;
      PrimitivePair pp;
      pp.i = i;
      pp.j = j;
      pp.a = a;
      pp.b = b;
      pp.p = p;
      for (int k = 0; k < 3; ++k) pp.P[k] = (A.center[k] * a + B.center[k] * b) / p;
      pp.K = K;
      pp.ci = ci;
      pp.cj = cj;
      pp.inv_2p = 0.5 / p;
      for (int k = 0; k < 3; ++k) pp.PA[k] = pp.P[k] - A.center[k];
      pairs.push_back(pp);
    }
  }
  return {start, pairs.size()};
}

QuartetRecord make_quartet_record(const PrimitivePair& bra, const PrimitivePair& ket) {
  const double p = bra.p, q = ket.p;
  const double s = p + q;
  QuartetRecord r;
  for (int k = 0; k < 3; ++k) {
    const double w = ((p * bra.P[k]) + (q * ket.P[k])) / s;
    r.WP[k] = w - bra.P[k];
    r.WQ[k] = w - ket.P[k];
  }
  r.prefactor = (bra.K * (kTwoPiToFiveHalves / ((p * q) * std::sqrt(s)))) * ket.K;
  r.inv_2s = 0.5 / s;
  r.q_over_s = q / s;
  r.p_over_s = p / s;
  r.coef = ((bra.ci * bra.cj) * ket.ci) * ket.cj;
  const double dx = bra.P[0] - ket.P[0], dy = bra.P[1] - ket.P[1], dz = bra.P[2] - ket.P[2];
  r.T = ((p * q) / s) * ((dx * dx + dy * dy) + dz * dz);
  return r;
}

}  // namespace zephra::qc
