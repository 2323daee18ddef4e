// Nuclear gradient of the core-Hamiltonian energy Σ D (T + V): the kinetic part from the bra
// derivative kernel, the attraction part from four compiled attraction plans per shell pair (bra
// and ket raised and lowered) evaluated at every charge. Ket and charge derivatives follow from
// translational invariance.
#include <algorithm>
#include <cmath>

#include "derivatives/gradient_checks.hpp"
#include "one_electron/obara_saika.hpp"
#include "one_electron/shell_centers.hpp"
#include "zephra/qc/integrals/one_electron_derivatives.hpp"

namespace zephra::qc {

namespace {

std::uint32_t pack(const CartPower& k) {
  return static_cast<std::uint32_t>(k[0] | (k[1] << 8) | (k[2] << 16));
}

std::size_t component(const CartPower& k) { return cart_pos(k[0], k[1], k[2]); }

}  // namespace

std::optional<std::size_t> find_shell_center(std::span<const PositionedShell> shells, const std::array<double, 3>& point) {
  const std::vector<std::array<double, 3>> centres = detail::distinct_centers(shells);
  for (std::size_t k = 0; k < centres.size(); ++k)
    if (centres[k] == point) return k;
  return std::nullopt;
}

double pair_density_bound(std::span<const double> density, std::size_t nbf, std::span<const std::size_t> offsets,
                          std::span<const PositionedShell> shells, std::size_t i, std::size_t j) {
  double best = 0.0;
  const std::size_t ni = shell_ao_count(shells[i]), nj = shell_ao_count(shells[j]);
  for (std::size_t a = 0; a < ni; ++a)
    for (std::size_t b = 0; b < nj; ++b) {
      const std::size_t r = offsets[i] + a, c = offsets[j] + b;
      const double v = r == c ? std::abs(density[r * nbf + r])
                              : (std::abs(density[r * nbf + c]) + std::abs(density[c * nbf + r])) / 2.0;
      if (v > best) best = v;  // NaN never compares greater
    }
  return best;
}

void expand_shifted_monomial(const CartPower& a, const CartPower& b, const std::array<double, 3>& r,
                             std::map<std::uint32_t, double>& terms, double coefficient) {
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (b[axis] == 0) continue;
    // One factor (t + R) taken off b: the t part raises a, the R part scales the coefficient.
    CartPower rest = b;
    rest[axis] -= 1;
    CartPower raised = a;
    raised[axis] += 1;
    expand_shifted_monomial(raised, rest, r, terms, coefficient);
    expand_shifted_monomial(a, rest, r, terms, coefficient * r[axis]);
    return;
  }
  terms[pack(a)] += coefficient;
}

NuclearAttractionPlan build_nuclear_plan(const PositionedShell& a, const PositionedShell& b, PlanSide side,
                                         std::size_t l_modified, bool raised) {
  NuclearAttractionPlan plan;
  const std::vector<double>& ea = *a.exponents;
  const std::vector<double>& eb = *b.exponents;
  const std::vector<double>& ca = *a.normalized_coefficients;
  const std::vector<double>& cb = *b.normalized_coefficients;
  double ab2 = 0.0;
  for (int t = 0; t < 3; ++t) ab2 += (a.center[t] - b.center[t]) * (a.center[t] - b.center[t]);
  plan.pairs.reserve(ea.size() * eb.size());
  for (std::size_t p = 0; p < ea.size(); ++p)
    for (std::size_t q = 0; q < eb.size(); ++q) {
      const double alpha = ea[p], beta = eb[q];
      NuclearPlanPair pr{};
      pr.p = alpha + beta;
      pr.inv2p = 1.0 / (2.0 * pr.p);
      for (int t = 0; t < 3; ++t) {
        pr.P[t] = (alpha * a.center[t] + beta * b.center[t]) / pr.p;
        pr.PA[t] = pr.P[t] - a.center[t];
      }
      double w = ca[p] * cb[q];
      if (raised) w *= side == PlanSide::Bra ? 2.0 * alpha : 2.0 * beta;
      pr.prefactor = w * os::kTwoPi / pr.p * std::exp(-alpha * beta / pr.p * ab2);
      plan.pairs.push_back(pr);
    }
  const std::size_t la = side == PlanSide::Bra ? l_modified : a.l;
  const std::size_t lb = side == PlanSide::Ket ? l_modified : b.l;
  plan.L = la + lb;
  plan.ncart_a = ncart(la);
  plan.ncart_b = ncart(lb);
  // Triples of degree 0..L in cumulative order; triple k owns L − |k| + 1 slots.
  const std::size_t ntriples = ncart_cum(static_cast<std::int64_t>(plan.L));
  std::vector<std::size_t> offset(ntriples);
  std::size_t slot = 0;
  for (std::size_t d = 0; d <= plan.L; ++d)
    for (const CartPower& k : os::powers_of(d)) {
      offset[cart_index(k[0], k[1], k[2])] = slot;
      slot += plan.L - d + 1;
    }
  plan.slot_count = slot;
  for (std::size_t d = 1; d <= plan.L; ++d)
    for (const CartPower& k : os::powers_of(d)) {
      const std::size_t axis = k[0] > 0 ? 0 : (k[1] > 0 ? 1 : 2);
      CartPower k1 = k;
      k1[axis] -= 1;
      NuclearPlanStep step{offset[cart_index(k[0], k[1], k[2])], offset[cart_index(k1[0], k1[1], k1[2])],
                           std::nullopt, axis, static_cast<double>(k[axis] - 1), plan.L - d + 1};
      if (k[axis] >= 2) {
        CartPower k2 = k1;
        k2[axis] -= 1;
        step.source2 = offset[cart_index(k2[0], k2[1], k2[2])];
      }
      plan.steps.push_back(step);
    }
  plan.outputs = offset;
  const std::array<double, 3> r{a.center[0] - b.center[0], a.center[1] - b.center[1], a.center[2] - b.center[2]};
  for (const CartPower& ka : os::powers_of(la))
    for (const CartPower& kb : os::powers_of(lb)) {
      std::map<std::uint32_t, double> terms;
      expand_shifted_monomial(ka, kb, r, terms, 1.0);
      std::vector<std::pair<std::size_t, double>> row;
      row.reserve(terms.size());
      for (const auto& [key, coef] : terms)
        row.emplace_back(cart_index(key & 0xff, (key >> 8) & 0xff, key >> 16), coef);
      std::sort(row.begin(), row.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
      plan.rows.push_back(std::move(row));
    }
  return plan;
}

void eval_nuclear_plan(const NuclearAttractionPlan& plan, const std::array<double, 3>& c, NuclearPlanScratch& scratch,
                       std::span<double> out) {
  const std::size_t L = plan.L;
  scratch.boys.resize(L + 1);
  scratch.slots.resize(plan.slot_count);
  scratch.accumulated.assign(plan.outputs.size(), 0.0);
  double* slots = scratch.slots.data();
  for (const NuclearPlanPair& pr : plan.pairs) {
    const std::array<double, 3> pc{pr.P[0] - c[0], pr.P[1] - c[1], pr.P[2] - c[2]};
    const double T = pr.p * (pc[0] * pc[0] + pc[1] * pc[1] + pc[2] * pc[2]);
    boys_fm(static_cast<unsigned>(L), scratch.boys, T);
    for (std::size_t m = 0; m <= L; ++m) slots[m] = pr.prefactor * scratch.boys[m];
    for (const NuclearPlanStep& s : plan.steps) {
      const double pa = pr.PA[s.axis], pcx = pc[s.axis];
      double* dst = slots + s.target;
      const double* src = slots + s.source;
      if (s.source2) {
        const double* src2 = slots + *s.source2;
        const double f = pr.inv2p * s.coefficient;
        for (std::size_t n = 0; n < s.count; ++n)
          dst[n] = pa * src[n] - pcx * src[n + 1] + f * (src2[n] - src2[n + 1]);
      } else {
        for (std::size_t n = 0; n < s.count; ++n) dst[n] = pa * src[n] - pcx * src[n + 1];
      }
    }
    for (std::size_t t = 0; t < plan.outputs.size(); ++t) scratch.accumulated[t] += slots[plan.outputs[t]];
  }
  for (std::size_t r = 0; r < plan.rows.size(); ++r) {
    double v = 0.0;
    for (const auto& [triple, coef] : plan.rows[r]) v += coef * scratch.accumulated[triple];
    out[r] = v;
  }
}

std::array<double, 3> contract_center_derivative(std::span<const double> density_cart, std::size_t la, std::size_t lb,
                                                 PlanSide side, std::span<const double> raised,
                                                 std::span<const double> lowered) {
  std::array<double, 3> g{0.0, 0.0, 0.0};
  const CartPowerTable& pa = os::powers_of(la);
  const CartPowerTable& pb = os::powers_of(lb);
  const std::size_t nb = pb.size();
  for (std::size_t ia = 0; ia < pa.size(); ++ia)
    for (std::size_t ib = 0; ib < nb; ++ib) {
      const double d = density_cart[ia * nb + ib];
      if (d == 0.0) continue;
      for (std::size_t i = 0; i < 3; ++i) {
        if (side == PlanSide::Bra) {
          CartPower up = pa[ia];
          up[i] += 1;
          double v = raised[component(up) * nb + ib];
          if (pa[ia][i] > 0 && !lowered.empty()) {
            CartPower down = pa[ia];
            down[i] -= 1;
            v -= static_cast<double>(pa[ia][i]) * lowered[component(down) * nb + ib];
          }
          g[i] += d * v;
        } else {
          CartPower up = pb[ib];
          up[i] += 1;
          double v = raised[ia * ncart(lb + 1) + component(up)];
          if (pb[ib][i] > 0 && !lowered.empty()) {
            CartPower down = pb[ib];
            down[i] -= 1;
            v -= static_cast<double>(pb[ib][i]) * lowered[ia * ncart(lb - 1) + component(down)];
          }
          g[i] += d * v;
        }
      }
    }
  return g;
}

IntegralResult<HcoreGradient> contract_hcore_gradient(std::span<const PositionedShell> shells,
                                                      std::span<const PointCharge> charges,
                                                      std::span<const double> density,
                                                      std::optional<PairScreening> screening) {
  const std::size_t nbf = ZTRY(detail::check_gradient_inputs(shells, density.size()));
  std::vector<std::size_t> charge_centre;
  for (const PointCharge& q : charges) {
    const std::optional<std::size_t> k = find_shell_center(shells, {q.x, q.y, q.z});
    if (!k) return make_err(IntegralEngineError(IntegralEngineError::ChargeNotOnAtom{{q.x, q.y, q.z}}));
    charge_centre.push_back(*k);
  }
  const std::size_t nshell = shells.size();
  if (screening && screening->bounds.size() != nshell * nshell)
    return make_err(IntegralEngineError(IntegralEngineError::GammaLengthMismatch{nshell * nshell, screening->bounds.size()}));

  const std::vector<std::size_t> offsets = shell_ao_offsets(shells);
  const std::vector<std::size_t> centre = shell_center_indices(shells);
  HcoreGradient out;
  out.gradient.assign(detail::center_count(centre), {0.0, 0.0, 0.0});
  out.hcore_shell_pairs_total = nshell * (nshell + 1) / 2;
  auto& grad = out.gradient;

  DerivativeKernelScratch kscratch;
  NuclearPlanScratch pscratch;
  std::vector<double> dcart, kblock, bra_up, bra_down, ket_up, ket_down;
  for (std::size_t i = 0; i < nshell; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      const double w = i == j ? 1.0 : 2.0;
      if (screening) {
        const double bij = screening->bounds[i * nshell + j], bji = screening->bounds[j * nshell + i];
        const double b = (std::isnan(bij) || std::isnan(bji)) ? bij + bji : std::max(bij, bji);
        const double dmax = pair_density_bound(density, nbf, offsets, shells, i, j);
        if (!(screening->threshold < b && screening->threshold < 4.0 * b * dmax)) continue;
      }
      ++out.hcore_shell_pairs_evaluated;
      const PositionedShell& A = shells[i];
      const PositionedShell& B = shells[j];
      cart_density_block(dcart, density, nbf, offsets[i], offsets[j], A.l, A.spherical, B.l, B.spherical);

      // Kinetic energy: the bra derivative block contracted with the Cartesian density.
      const std::size_t len = primitive_pair_derivative_block(A, B, kinetic_derivative_kernel, kscratch, kblock);
      const std::size_t n = len / 3;
      for (std::size_t t = 0; t < 3; ++t) {
        double g = 0.0;
        for (std::size_t k = 0; k < n; ++k) g += dcart[k] * kblock[t * n + k];
        grad[centre[i]][t] += w * g;
        grad[centre[j]][t] -= w * g;
      }

      if (charges.empty()) continue;
      // Attraction: raised and lowered plans of both sides, compiled once for all charges.
      const NuclearAttractionPlan pa_up = build_nuclear_plan(A, B, PlanSide::Bra, A.l + 1, true);
      const NuclearAttractionPlan pb_up = build_nuclear_plan(A, B, PlanSide::Ket, B.l + 1, true);
      std::optional<NuclearAttractionPlan> pa_down, pb_down;
      if (A.l > 0) pa_down = build_nuclear_plan(A, B, PlanSide::Bra, A.l - 1, false);
      if (B.l > 0) pb_down = build_nuclear_plan(A, B, PlanSide::Ket, B.l - 1, false);
      bra_up.resize(pa_up.rows.size());
      ket_up.resize(pb_up.rows.size());
      bra_down.resize(pa_down ? pa_down->rows.size() : 0);
      ket_down.resize(pb_down ? pb_down->rows.size() : 0);
      for (std::size_t q = 0; q < charges.size(); ++q) {
        const std::array<double, 3> c{charges[q].x, charges[q].y, charges[q].z};
        eval_nuclear_plan(pa_up, c, pscratch, bra_up);
        eval_nuclear_plan(pb_up, c, pscratch, ket_up);
        if (pa_down) eval_nuclear_plan(*pa_down, c, pscratch, bra_down);
        if (pb_down) eval_nuclear_plan(*pb_down, c, pscratch, ket_down);
        const std::array<double, 3> ga = contract_center_derivative(dcart, A.l, B.l, PlanSide::Bra, bra_up, bra_down);
        const std::array<double, 3> gb = contract_center_derivative(dcart, A.l, B.l, PlanSide::Ket, ket_up, ket_down);
        const double f = -charges[q].charge * w;
        for (std::size_t t = 0; t < 3; ++t) {
          grad[centre[i]][t] += f * ga[t];
          grad[centre[j]][t] += f * gb[t];
          grad[charge_centre[q]][t] -= f * (ga[t] + gb[t]);
        }
      }
    }
  return out;
}

}  // namespace zephra::qc
