// Densities of a block from molecular orbitals without a density matrix: with psi_k the orbital
// values scaled by sqrt|n_k| and s the sign of the pass, rho += s sum psi^2, grad rho += 2s sum
// psi grad psi, lapl rho += 2s sum (psi lapl psi + |grad psi|^2), tau += s/2 sum |grad psi|^2.
#include "zephra/linalg/products.hpp"
#include "zephra/qc/xc/numint.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

EngineError invalid(std::string m) { return EngineError::invalid_input(std::move(m)); }

// Component c of the block as the AO-major (nao, ngrids) view it is stored in.
linalg::ConstMatView ao_major(const AoValues& ao, std::size_t c) { return ao.component(c).transposed(); }

// The rows of one pass: orbital values of components 0..ncomp-1 contracted into rho.
GridResult<Unit> orbital_pass(const AoValues& ao, linalg::ConstMatView mo, std::span<const double> occ,
                              bool negative, std::size_t rows, bool with_lapl, xc::XcTable& rho) {
  const linalg::Matrix c = scaled_occupied_coefficients(mo, occ, negative);
  if (c.cols == 0) return unit;
  const double s = negative ? -1.0 : 1.0;
  const std::size_t n = ao.ngrids, k = c.cols;
  std::vector<double> tmp(n);
  std::array<linalg::Matrix, 4> ci;
  for (std::size_t i = 0; i < 4; ++i) {
    ci[i] = linalg::Matrix(k, n);
    ZTRY_VOID(VXCdot_ao_dm(ci[i].view(), ao_major(ao, i), c.view()));
  }
  ZTRY_VOID(VXC_dcontract_rho(tmp, ci[0].view(), ci[0].view()));
  for (std::size_t g = 0; g < n; ++g) rho.at(0, g) += s * tmp[g];
  std::vector<double> t(n, 0.0);
  for (std::size_t i = 1; i < 4; ++i) {
    ZTRY_VOID(VXC_dcontract_rho(tmp, ci[0].view(), ci[i].view()));
    for (std::size_t g = 0; g < n; ++g) rho.at(i, g) += 2.0 * s * tmp[g];
    ZTRY_VOID(VXC_dcontract_rho(tmp, ci[i].view(), ci[i].view()));
    for (std::size_t g = 0; g < n; ++g) t[g] += tmp[g];
  }
  if (rows == 4) return unit;
  if (with_lapl) {
    linalg::Matrix cl(k, n), part(k, n);
    for (std::size_t comp : {4, 7, 9}) {
      ZTRY_VOID(VXCdot_ao_dm(part.view(), ao_major(ao, comp), c.view()));
      for (std::size_t q = 0; q < cl.data.size(); ++q) cl.data[q] += part.data[q];
    }
    ZTRY_VOID(VXC_dcontract_rho(tmp, ci[0].view(), cl.view()));
    for (std::size_t g = 0; g < n; ++g) rho.at(4, g) += 2.0 * s * (tmp[g] + t[g]);
  }
  const std::size_t tau_row = with_lapl ? 5 : 4;
  for (std::size_t g = 0; g < n; ++g) rho.at(tau_row, g) += 0.5 * s * t[g];
  return unit;
}

}  // namespace

GridResult<Unit> VXCdot_ao_dm(linalg::MatView out, linalg::ConstMatView ao, linalg::ConstMatView dm) {
  if (ao.rows == 0 || ao.cols == 0)
    return make_err(invalid(fmt("qc VXCdot_ao_dm AO shape ({}, {}) requires positive dimensions", ao.rows, ao.cols)));
  if (dm.rows != ao.rows)
    return make_err(invalid(fmt("qc VXCdot_ao_dm dm shape ({}, {}), expected ({}, nocc)", dm.rows, dm.cols, ao.rows)));
  if (out.rows != dm.cols || out.cols != ao.cols)
    return make_err(invalid(
        fmt("qc VXCdot_ao_dm output shape ({}, {}), expected ({}, {})", out.rows, out.cols, dm.cols, ao.cols)));
  auto st = linalg::dgemm_backend(dm.transposed(), ao, out, 1.0, 0.0);
  if (!st) return make_err(invalid(fmt("qc VXCdot_ao_dm matrix product failed: {}", st.error().display())));
  return unit;
}

GridResult<Unit> VXC_dcontract_rho(std::span<double> rho, linalg::ConstMatView bra, linalg::ConstMatView ket) {
  if (bra.rows == 0 || bra.cols == 0)
    return make_err(invalid(fmt("qc VXC_dcontract_rho bra shape ({}, {}) requires positive dimensions", bra.rows, bra.cols)));
  if (ket.rows != bra.rows || ket.cols != bra.cols)
    return make_err(invalid(fmt("qc VXC_dcontract_rho ket shape ({}, {}), expected ({}, {})", ket.rows, ket.cols,
                                bra.rows, bra.cols)));
  if (rho.size() != bra.cols)
    return make_err(invalid(fmt("qc VXC_dcontract_rho rho length {}, expected {}", rho.size(), bra.cols)));
  for (std::size_t g = 0; g < bra.cols; ++g) rho[g] = bra(0, g) * ket(0, g);
  for (std::size_t i = 1; i < bra.rows; ++i)
    for (std::size_t g = 0; g < bra.cols; ++g) rho[g] += bra(i, g) * ket(i, g);
  return unit;
}

GridResult<linalg::Matrix> ao_dot_scaled_occupied(linalg::ConstMatView ao, linalg::ConstMatView mo,
                                                  std::span<const double> occ, bool negative) {
  if (mo.rows != ao.cols || occ.size() != mo.cols)
    return make_err(invalid(fmt("qc eval_rho2 AO/MO shape mismatch: AO ({}, {}), MO ({}, {}), occupations {}", ao.rows,
                                ao.cols, mo.rows, mo.cols, occ.size())));
  const linalg::Matrix c = scaled_occupied_coefficients(mo, occ, negative);
  linalg::Matrix out(ao.rows, c.cols);
  if (ao.rows == 0 || ao.cols == 0 || c.cols == 0) return out;
  auto st = linalg::dgemm_backend(ao, c.view(), out.view(), 1.0, 0.0);
  if (!st) return make_err(invalid(fmt("qc VXCdot_ao_dm matrix product failed: {}", st.error().display())));
  return out;
}

GridResult<Unit> packed_eval_rho2_mgga(const AoValues& ao, linalg::ConstMatView mo, std::span<const double> occ,
                                       bool negative, bool with_lapl, xc::XcTable& rho) {
  const std::size_t need = with_lapl ? 10 : 4;
  if (ao.ncomp < need)
    return make_err(invalid(fmt("qc packed eval_rho2 MGGA AO has {} components, expected at least {}", ao.ncomp, need)));
  return orbital_pass(ao, mo, occ, negative, with_lapl ? 6 : 5, with_lapl, rho);
}

GridResult<Unit> packed_eval_rho2_gga(const AoValues& ao, linalg::ConstMatView mo, std::span<const double> occ,
                                      bool negative, xc::XcTable& rho) {
  if (ao.ncomp < 4)
    return make_err(invalid(fmt("qc packed eval_rho2 GGA AO has {} components, expected at least 4", ao.ncomp)));
  return orbital_pass(ao, mo, occ, negative, 4, false, rho);
}

GridResult<xc::XcTable> eval_rho2(const AoValues& ao, linalg::ConstMatView mo, std::span<const double> occ,
                                  bool with_lapl) {
  const std::size_t need = with_lapl ? 10 : 4;
  if (ao.ncomp < need || ao.ngrids == 0 || ao.nao == 0)
    return make_err(invalid(fmt("qc eval_rho2 MGGA AO shape ({}, {}, {}) requires at least {} derivative components "
                                "and positive grid/AO dimensions",
                                ao.ncomp, ao.ngrids, ao.nao, need)));
  if (mo.rows != ao.nao)
    return make_err(invalid(fmt("qc eval_rho2 MGGA MO coefficients shape ({}, {}), expected ({}, nmo)", mo.rows,
                                mo.cols, ao.nao)));
  if (occ.size() != mo.cols)
    return make_err(invalid(fmt("qc eval_rho2 occupation length {}, expected {}", occ.size(), mo.cols)));
  const std::size_t rows = with_lapl ? 6 : 5;
  xc::XcTable rho{rows, ao.ngrids, std::vector<double>(rows * ao.ngrids, 0.0)};
  ZTRY_VOID(packed_eval_rho2_mgga(ao, mo, occ, false, with_lapl, rho));
  ZTRY_VOID(packed_eval_rho2_mgga(ao, mo, occ, true, with_lapl, rho));
  return rho;
}

}  // namespace zephra::qc
