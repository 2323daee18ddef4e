// First and second nuclear derivatives of the GTH pseudopotential integrals: the local potential
// of one shell pair, and the radial moments ⟨p| |r−C|^(2u) |ν⟩ that build the nonlocal projectors.
// A moment depends only on the orbital centre B relative to C (the projector shells and the
// operator both sit on C), so only ∂/∂B is formed and ∂/∂C = −∂/∂B.
#include <cmath>
#include <map>

#include "gradient_checks.hpp"
#include "zephra/qc/integrals/derivative_blocks.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

using E = IntegralEngineError;

// Adds c_a·c_b·∂/∂X of the contracted pair (a, b) into three Cartesian blocks (x, y, z), X the
// centre of `side`; fill(bra primitive, ket primitive, block, weight) adds one primitive block of
// the operator. Shells of l ≤ 6, so the raised degree stays within the angular tables.
template <class Fill>
void add_pair_center_derivative(const PositionedShell& a, const PositionedShell& b, PlanSide side, Fill&& fill,
                                std::array<std::vector<double>, 3>& out) {
  const bool bra = side == PlanSide::Bra;
  const std::size_t l = bra ? a.l : b.l;
  const std::size_t other = ncart(bra ? b.l : a.l);
  const CartDerivativeAxis base{l, 0, bra ? 1 : ncart(a.l), bra ? other : 1};
  std::vector<double> raised(ncart(l + 1) * other), lowered(l > 0 ? ncart(l - 1) * other : 0);
  const std::vector<double>& ea = *a.exponents;
  const std::vector<double>& eb = *b.exponents;
  const std::vector<double>& ca = *a.normalized_coefficients;
  const std::vector<double>& cb = *b.normalized_coefficients;
  for (std::size_t p = 0; p < ea.size(); ++p)
    for (std::size_t q = 0; q < eb.size(); ++q) {
      const double zeta = bra ? ea[p] : eb[q];
      GaussianPrimitive pa{ea[p], a.center, a.l}, pb{eb[q], b.center, b.l};
      GaussianPrimitive& moved = bra ? pa : pb;
      std::fill(raised.begin(), raised.end(), 0.0);
      moved.l = l + 1;
      fill(pa, pb, std::span<double>(raised), 2.0 * zeta);
      std::optional<std::span<const double>> low;
      if (l > 0) {
        std::fill(lowered.begin(), lowered.end(), 0.0);
        moved.l = l - 1;
        fill(pa, pb, std::span<double>(lowered), 1.0);
        low = std::span<const double>(lowered);
      }
      const double w = ca[p] * cb[q];
      for (std::uint64_t t = 0; t < 3; ++t) {
        CartDerivativeAxis d = base;
        d.axis = t;
        // The sizes match the descriptor and l ≤ 6, so this cannot be refused.
        (void)cart_derivative_along_axis(d, raised, low, out[t], w);
      }
    }
}

bool finite_center(const std::array<double, 3>& c) {
  return std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2]);
}

PseudoDerivativeError non_finite_center(const std::array<double, 3>& c, std::string_view what) {
  return EngineError::invalid_input(
      fmt("radial moment derivatives require a finite {}, got [{}, {}, {}]", what, c[0], c[1], c[2]));
}

std::size_t ao_total(std::span<const PositionedShell> shells) {
  std::size_t n = 0;
  for (const PositionedShell& s : shells) n += shell_ao_count(s);
  return n;
}

// The checks every radial-moment derivative makes, in their order; returns the index of C among
// the distinct orbital centres. `gamma_length` is checked only when given.
PseudoDerivativeResult<std::size_t> check_radial_moment_inputs(std::span<const PositionedShell> projectors,
                                                               std::span<const PositionedShell> orbitals,
                                                               const std::array<double, 3>& c, std::size_t max_l,
                                                               bool hessian, std::optional<std::size_t> gamma_length) {
  if (!finite_center(c)) return make_err(non_finite_center(c, "pseudopotential centre"));
  for (auto list : {projectors, orbitals})
    for (const PositionedShell& s : list)
      if (s.l > max_l)
        return make_err(PseudoDerivativeError(hessian ? E(E::AngularMomentumTooHighForHessian{s.l, max_l})
                                                      : E(E::AngularMomentumTooHighForGradient{s.l, max_l})));
  if (gamma_length) {
    const std::size_t expected = ao_total(projectors) * ao_total(orbitals);
    if (*gamma_length != expected)
      return make_err(PseudoDerivativeError(E(E::GammaLengthMismatch{expected, *gamma_length})));
  }
  for (const PositionedShell& s : projectors)
    if (s.center != c) return make_err(PseudoDerivativeError(E(E::ChargeNotOnAtom{s.center})));
  // The distinct-centre bookkeeping compares coordinates exactly; a non-finite orbital centre
  // would never equal itself.
  for (const PositionedShell& s : orbitals)
    if (!finite_center(s.center)) return make_err(non_finite_center(s.center, "orbital shell centre"));
  const std::optional<std::size_t> k = find_shell_center(orbitals, c);
  if (!k) return make_err(PseudoDerivativeError(E(E::ChargeNotOnAtom{c})));
  return *k;
}

// Visits every (projector shell, orbital shell) pair with the three AO blocks (x, y, z) of
// ∂/∂B⟨p| |r−C|^(2u) |ν⟩, B the orbital centre: visit(ip, jv, blocks).
template <class Visit>
void for_each_radial_moment_derivative(std::span<const PositionedShell> projectors,
                                       std::span<const PositionedShell> orbitals, const std::array<double, 3>& c,
                                       std::size_t u, Visit&& visit) {
  const auto moment = [&](const GaussianPrimitive& pa, const GaussianPrimitive& pb, std::span<double> block, double w) {
    add_primitive_radial_moment(pa, pb, c, u, block, w);
  };
  for (std::size_t i = 0; i < projectors.size(); ++i)
    for (std::size_t j = 0; j < orbitals.size(); ++j) {
      const PositionedShell& p = projectors[i];
      const PositionedShell& v = orbitals[j];
      std::array<std::vector<double>, 3> blocks;
      for (auto& b : blocks) b.assign(ncart(p.l) * ncart(v.l), 0.0);
      add_pair_center_derivative(p, v, PlanSide::Ket, moment, blocks);
      for (auto& b : blocks) b = cart2sph_pair_block(std::move(b), p.l, p.spherical, v.l, v.spherical);
      visit(i, j, blocks);
    }
}

}  // namespace

std::string PseudoDerivativeError::display() const {
  if (const auto* e = std::get_if<IntegralEngineError>(&payload_)) return e->display();
  return std::get<EngineError>(payload_).display();
}

Result<std::array<std::vector<double>, 3>, EngineError> gth_local_pair_derivative(
    const PositionedShell& a, const PositionedShell& b, PlanSide side, const GaussianLocalPotential& potential) {
  for (std::size_t l : {a.l, b.l})
    if (l > kMaxGradientShellL)
      return make_err(
          EngineError::invalid_input(E(E::AngularMomentumTooHighForGradient{l, kMaxGradientShellL}).display()));
  if (potential.coefficients.size() > 4)
    return make_err(EngineError::invalid_input("Gaussian radial polynomials support the four published GTH/HGH terms"));
  const AttenuatedCharge charge{potential.x, potential.y, potential.z, potential.charge, potential.omega};
  const std::array<double, 3> centre{potential.x, potential.y, potential.z};
  std::array<std::vector<double>, 3> out;
  for (auto& blk : out) blk.assign(ncart(a.l) * ncart(b.l), 0.0);
  add_pair_center_derivative(
      a, b, side,
      [&](const GaussianPrimitive& pa, const GaussianPrimitive& pb, std::span<double> block, double w) {
        add_primitive_attenuated_nuclear(pa, pb, std::span<const AttenuatedCharge>(&charge, 1), block, w);
        // At most four coefficients, checked above: the polynomial kernel cannot refuse.
        (void)add_primitive_gaussian_polynomial(pa, pb, centre, potential.coefficients, potential.gamma, block, w);
      },
      out);
  return out;
}

PseudoDerivativeResult<RadialMomentGradient> radial_moment_gradient_blocks(
    std::span<const PositionedShell> projectors, std::span<const PositionedShell> orbitals,
    const std::array<double, 3>& c, std::size_t u) {
  const std::size_t cc = ZTRY(check_radial_moment_inputs(projectors, orbitals, c, kMaxGradientShellL, false, std::nullopt));
  const std::vector<std::size_t> off_p = shell_ao_offsets(projectors);
  const std::vector<std::size_t> off_v = shell_ao_offsets(orbitals);
  const std::vector<std::size_t> centre = shell_center_indices(orbitals);
  RadialMomentGradient g;
  g.ncentres = detail::center_count(centre);
  g.nao_p = ao_total(projectors);
  g.nao_orb = ao_total(orbitals);
  const std::size_t mat = g.nao_p * g.nao_orb;
  g.blocks.assign(3 * g.ncentres * mat, 0.0);
  for_each_radial_moment_derivative(
      projectors, orbitals, c, u, [&](std::size_t i, std::size_t j, const std::array<std::vector<double>, 3>& blocks) {
        const std::size_t np = shell_ao_count(projectors[i]), nv = shell_ao_count(orbitals[j]);
        for (std::size_t t = 0; t < 3; ++t) {
          double* plus = g.blocks.data() + (3 * centre[j] + t) * mat;
          double* minus = g.blocks.data() + (3 * cc + t) * mat;
          for (std::size_t r = 0; r < np; ++r)
            for (std::size_t s = 0; s < nv; ++s) {
              const double x = blocks[t][r * nv + s];
              const std::size_t at = (off_p[i] + r) * g.nao_orb + off_v[j] + s;
              plus[at] += x;
              minus[at] -= x;
            }
        }
      });
  return g;
}

PseudoDerivativeResult<std::vector<std::array<double, 3>>> radial_moment_gradient_contract(
    std::span<const PositionedShell> projectors, std::span<const PositionedShell> orbitals,
    const std::array<double, 3>& c, std::size_t u, std::span<const double> gamma) {
  const std::size_t cc = ZTRY(check_radial_moment_inputs(projectors, orbitals, c, kMaxGradientShellL, false, gamma.size()));
  const std::vector<std::size_t> off_p = shell_ao_offsets(projectors);
  const std::vector<std::size_t> off_v = shell_ao_offsets(orbitals);
  const std::vector<std::size_t> centre = shell_center_indices(orbitals);
  const std::size_t nao_orb = ao_total(orbitals);
  std::vector<std::array<double, 3>> g(detail::center_count(centre), {0.0, 0.0, 0.0});
  for_each_radial_moment_derivative(
      projectors, orbitals, c, u, [&](std::size_t i, std::size_t j, const std::array<std::vector<double>, 3>& blocks) {
        const std::size_t np = shell_ao_count(projectors[i]), nv = shell_ao_count(orbitals[j]);
        for (std::size_t t = 0; t < 3; ++t) {
          double sum = 0.0;
          for (std::size_t r = 0; r < np; ++r) {
            const double* row = gamma.data() + (off_p[i] + r) * nao_orb + off_v[j];
            double dot = 0.0;
            for (std::size_t s = 0; s < nv; ++s) dot += row[s] * blocks[t][r * nv + s];
            sum += dot;
          }
          g[centre[j]][t] += sum;
          g[cc][t] -= sum;
        }
      });
  return g;
}

PseudoDerivativeResult<RadialMomentHessian> radial_moment_hessian_contract(
    std::span<const PositionedShell> projectors, std::span<const PositionedShell> orbitals,
    const std::array<double, 3>& c, std::size_t u, std::span<const double> gamma) {
  constexpr std::size_t kMaxHessianShellL = 5;
  const std::size_t cc = ZTRY(check_radial_moment_inputs(projectors, orbitals, c, kMaxHessianShellL, true, gamma.size()));
  const std::vector<std::size_t> off_p = shell_ao_offsets(projectors);
  const std::vector<std::size_t> off_v = shell_ao_offsets(orbitals);
  const std::vector<std::size_t> centre = shell_center_indices(orbitals);
  const std::size_t nao_orb = ao_total(orbitals);
  RadialMomentHessian h;
  h.ncentres = detail::center_count(centre);
  const std::size_t d = h.ncentres;
  h.values.assign(9 * d * d, 0.0);

  std::vector<double> gamma_cart;
  for (std::size_t ip = 0; ip < projectors.size(); ++ip)
    for (std::size_t jv = 0; jv < orbitals.size(); ++jv) {
      const PositionedShell& p = projectors[ip];
      const PositionedShell& v = orbitals[jv];
      cart_density_block(gamma_cart, gamma, nao_orb, off_p[ip], off_v[jv], p.l, p.spherical, v.l, v.spherical);
      const std::size_t na = ncart(p.l), nb = ncart(v.l);
      const CartPowerTable& kets = cart_powers_cache()[v.l];
      std::array<std::vector<double>, 9> acc;
      for (auto& x : acc) x.assign(na * nb, 0.0);
      // Moment blocks of the ket degrees lν−2 .. lν+2 that the second derivative reaches, each
      // formed once per primitive pair: cache[k] has ket degree lν + k − 2.
      std::array<std::vector<double>, 5> cache;
      std::array<bool, 5> ready{};
      for (std::size_t pa = 0; pa < p.nprim(); ++pa)
        for (std::size_t pb = 0; pb < v.nprim(); ++pb) {
          const double alpha = (*p.exponents)[pa], beta = (*v.exponents)[pb];
          const double w = (*p.normalized_coefficients)[pa] * (*v.normalized_coefficients)[pb];
          ready.fill(false);
          const auto moment = [&](const CartPower& b) -> const std::vector<double>& {
            const std::size_t deg = b[0] + b[1] + b[2];
            const std::size_t k = deg + 2 - v.l;
            if (!ready[k]) {
              cache[k].assign(na * ncart(deg), 0.0);
              add_primitive_radial_moment({alpha, p.center, p.l}, {beta, v.center, deg}, c, u, cache[k], 1.0);
              ready[k] = true;
            }
            return cache[k];
          };
          const auto value = [&](std::size_t ia, const CartPower& b) {
            const std::size_t deg = b[0] + b[1] + b[2];
            return moment(b)[ia * ncart(deg) + cart_pos(b[0], b[1], b[2])];
          };
          for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t j = 0; j < 3; ++j) {
              std::vector<double>& hij = acc[3 * i + j];
              for (std::size_t ia = 0; ia < na; ++ia)
                for (std::size_t ib = 0; ib < nb; ++ib) {
                  // ∂²/∂B_i∂B_j of the ket component, expanded by the derivative rule twice.
                  const CartPower b = kets[ib];
                  std::array<std::pair<CartPower, double>, 2> first{};
                  std::size_t nfirst = 0;
                  CartPower up = b;
                  up[i] += 1;
                  first[nfirst++] = {up, 2.0 * beta};
                  if (b[i] > 0) {
                    CartPower down = b;
                    down[i] -= 1;
                    first[nfirst++] = {down, -static_cast<double>(b[i])};
                  }
                  double sum = 0.0;
                  for (std::size_t f = 0; f < nfirst; ++f) {
                    const auto& [bf, wf] = first[f];
                    CartPower up2 = bf;
                    up2[j] += 1;
                    sum += 2.0 * beta * wf * value(ia, up2);
                    if (bf[j] > 0) {
                      CartPower down2 = bf;
                      down2[j] -= 1;
                      sum += -static_cast<double>(bf[j]) * wf * value(ia, down2);
                    }
                  }
                  hij[ia * nb + ib] += w * sum;
                }
            }
        }
      const std::size_t q = centre[jv];
      for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) {
          double hv = 0.0;
          for (std::size_t k = 0; k < na * nb; ++k) hv += gamma_cart[k] * acc[3 * i + j][k];
          const std::size_t e = 3 * i + j;
          // ∂_C = −∂_B: the (B, B) derivative lands on (q, q), (q, c), (c, q) and (c, c).
          h.values[(d * q + q) * 9 + e] += hv;
          h.values[(d * q + cc) * 9 + e] -= hv;
          h.values[(d * cc + q) * 9 + e] -= hv;
          h.values[(d * cc + cc) * 9 + e] += hv;
        }
    }
  return h;
}

}  // namespace zephra::qc
