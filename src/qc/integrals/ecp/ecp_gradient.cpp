// Nuclear gradient of the ECP energy Σ D_μν⟨μ|U|ν⟩: bra derivatives from the ECP pair kernel on
// shells raised and lowered by one, ∂/∂A_t = 2α·(l+1 part) − n_t·(l−1 part), contracted at once
// with the symmetrised density. Visiting every ordered pair covers the ket derivatives; the ECP
// centre takes minus the sum (translational invariance).
#include <algorithm>

#include "ecp/ecp_support.hpp"
#include "zephra/qc/integrals/ecp.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {

namespace {

constexpr std::size_t kMaxEcpGradientShellL = 4;
constexpr std::size_t kMaxEcpGradientChannels = 5;

}  // namespace

EcpResult<std::vector<std::array<double, 3>>> ecp_grad_contract(std::span<const PositionedShell> shells,
                                                                std::span<const Ecp> ecps,
                                                                std::span<const double> density) {
  // With no ECP there is nothing to differentiate, whatever the shells' l.
  if (!ecps.empty())
    for (const PositionedShell& s : shells)
      if (s.l > kMaxEcpGradientShellL)
        return make_err(EcpError(
            IntegralEngineError(IntegralEngineError::AngularMomentumTooHighForGradient{s.l, kMaxEcpGradientShellL})));
  std::size_t nao = 0, lmax = 0, nch = 0;
  for (const PositionedShell& s : shells) {
    nao += shell_ao_count(s);
    lmax = std::max(lmax, s.l);
  }
  if (density.size() != nao * nao)
    return make_err(EcpError(IntegralEngineError(IntegralEngineError::GammaLengthMismatch{nao * nao, density.size()})));
  const std::vector<std::array<double, 3>> centres = detail::distinct_centers(shells);
  for (const Ecp& e : ecps) {
    if (auto err = detail::check_ecp_atoms(std::span<const Ecp>(&e, 1), centres.size())) return make_err(std::move(*err));
    if (e.semilocal.size() > kMaxEcpGradientChannels)
      return make_err(EcpError(EcpError::InvalidRecord{
          fmt("ecp_grad_contract supports projector channels l <= 4, got {} channels", e.semilocal.size())}));
    nch = std::max(nch, e.semilocal.size());
  }
  std::vector<std::array<double, 3>> grad(centres.size(), {0.0, 0.0, 0.0});
  if (ecps.empty()) return grad;

  const std::vector<std::size_t> offsets = shell_ao_offsets(shells);
  const std::vector<std::size_t> centre = shell_center_indices(shells);
  const RealHarmonicTable table = real_harmonic_table(std::max(2 * lmax + 2, lmax + std::max<std::size_t>(nch, 1)));
  // Raised shells carry 2α·c.
  std::vector<std::vector<double>> raised(shells.size());
  for (std::size_t s = 0; s < shells.size(); ++s) {
    const std::vector<double>& e = *shells[s].exponents;
    const std::vector<double>& c = *shells[s].normalized_coefficients;
    for (std::size_t k = 0; k < e.size(); ++k) raised[s].push_back(2.0 * e[k] * c[k]);
  }
  std::vector<double> sym, up, down;
  for (std::size_t ia = 0; ia < shells.size(); ++ia)
    for (std::size_t ib = 0; ib < shells.size(); ++ib) {
      const PositionedShell& A = shells[ia];
      const PositionedShell& B = shells[ib];
      const std::size_t na = shell_ao_count(A), nb = shell_ao_count(B);
      sym.assign(na * nb, 0.0);
      bool any = false;
      for (std::size_t r = 0; r < na; ++r)
        for (std::size_t c = 0; c < nb; ++c) {
          const std::size_t mu = offsets[ia] + r, nu = offsets[ib] + c;
          sym[r * nb + c] = density[mu * nao + nu] + density[nu * nao + mu];
          any = any || sym[r * nb + c] != 0.0;
        }
      if (!any) continue;
      const CartPowerTable& comps = cart_powers_cache().at(A.l);
      const std::size_t ncb = ncart(B.l);
      for (const Ecp& e : ecps) {
        const std::array<double, 3>& c = centres[e.atom];
        up.assign(ncart(A.l + 1) * ncb, 0.0);
        ecp_pair_block(detail::ecp_view(A, raised[ia], A.l + 1, c),
                       detail::ecp_view(B, *B.normalized_coefficients, B.l, c), e, table, up);
        down.assign(A.l > 0 ? ncart(A.l - 1) * ncb : 0, 0.0);
        if (A.l > 0)
          ecp_pair_block(detail::ecp_view(A, *A.normalized_coefficients, A.l - 1, c),
                         detail::ecp_view(B, *B.normalized_coefficients, B.l, c), e, table, down);
        for (std::size_t t = 0; t < 3; ++t) {
          std::vector<double> g(comps.size() * ncb, 0.0);
          for (std::size_t k = 0; k < comps.size(); ++k) {
            CartPower plus = comps[k];
            plus[t] += 1;
            const std::size_t rp = cart_pos(plus[0], plus[1], plus[2]);
            for (std::size_t j = 0; j < ncb; ++j) g[k * ncb + j] = up[rp * ncb + j];
            if (comps[k][t] > 0) {
              CartPower minus = comps[k];
              minus[t] -= 1;
              const std::size_t rm = cart_pos(minus[0], minus[1], minus[2]);
              const double n = static_cast<double>(comps[k][t]);
              for (std::size_t j = 0; j < ncb; ++j) g[k * ncb + j] -= n * down[rm * ncb + j];
            }
          }
          const std::vector<double> ao = cart2sph_pair_block(std::move(g), A.l, A.spherical, B.l, B.spherical);
          double y = 0.0;
          for (std::size_t k = 0; k < na * nb; ++k) y += sym[k] * ao[k];
          grad[centre[ia]][t] += y;
          grad[e.atom][t] -= y;
        }
      }
    }
  return grad;
}

}  // namespace zephra::qc
