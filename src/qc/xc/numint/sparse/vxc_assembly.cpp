// The Vxc contribution of one grid block: the AO rows weighted by the XC derivatives, then one
// product with the AO values, screened where the tables allow it.
#include <algorithm>
#include <cmath>

#include "zephra/linalg/products.hpp"
#include "zephra/qc/xc/sparse_ao.hpp"
#include "zephra/support/format.hpp"
#include "sparse_common.hpp"

namespace zephra::qc {
namespace {

using sparse_detail::shape;
using sparse_detail::transposed_copy;

EngineError invalid(std::string m) { return EngineError::invalid_input(std::move(m)); }

std::string shape(std::size_t a, std::size_t b, std::size_t c) { return fmt("({}, {}, {})", a, b, c); }


}  // namespace

GridResult<Unit> VXC_dscale_ao(linalg::MatView out, std::span<const double> ao, std::size_t comp, std::size_t nao,
                               std::size_t ngrids, const xc::XcTable& wv) {
  if (comp == 0 || nao == 0 || ngrids == 0)
    return make_err(invalid(fmt("qc VXC_dscale_ao AO shape {} requires positive dimensions", shape(comp, nao, ngrids))));
  if (wv.rows != comp || wv.ngrids != ngrids)
    return make_err(invalid(fmt("qc VXC_dscale_ao wv shape {}, expected ({}, {})", shape(wv.rows, wv.ngrids), comp, ngrids)));
  if (out.rows != nao || out.cols != ngrids)
    return make_err(invalid(fmt("qc VXC_dscale_ao output shape {}, expected ({}, {})", shape(out.rows, out.cols), nao, ngrids)));
  for (std::size_t i = 0; i < nao; ++i)
    for (std::size_t g = 0; g < ngrids; ++g) {
      double s = ao[i * ngrids + g] * wv.at(0, g);
      for (std::size_t c = 1; c < comp; ++c) s += ao[(c * nao + i) * ngrids + g] * wv.at(c, g);
      out(i, g) = s;
    }
  return unit;
}

GridResult<Unit> VXCdscale_ao_sparse(linalg::MatView out, std::span<const double> ao, std::size_t comp,
                                     std::size_t nao, std::size_t ngrids, const xc::XcTable& wv, std::size_t nbas,
                                     const ByteTable& si, std::span<const std::uint64_t> ao_loc) {
  constexpr std::string_view name = "qc VXCdscale_ao_sparse";
  if (comp == 0 || nao == 0 || ngrids == 0)
    return make_err(invalid(fmt("{} AO shape requires positive dimensions, got ({}, {}, {})", name, comp, nao, ngrids)));
  if (wv.rows != comp || wv.ngrids != ngrids)
    return make_err(invalid(fmt("{} wv shape {}, expected ({}, {})", name, shape(wv.rows, wv.ngrids), comp, ngrids)));
  if (out.rows != nao || out.cols != ngrids)
    return make_err(invalid(fmt("{} output shape {}, expected ({}, {})", name, shape(out.rows, out.cols), nao, ngrids)));
  ZTRY_VOID(check_sparse_screen(name, si.rows, si.cols, std::nullopt, ao_loc, nbas, nao, ngrids));
  if (out.cs != 1 || (out.rs != static_cast<std::ptrdiff_t>(ngrids) && nao > 1))
    return make_err(invalid(fmt("{} output must be standard-layout (nao, ngrids)", name)));
  for (std::size_t i = 0; i < nao; ++i) std::fill(out.ptr(i, 0), out.ptr(i, 0) + ngrids, 0.0);
  const std::size_t nblk = (ngrids + 55) / 56;
  for (std::size_t k = 0; k < nbas; ++k)
    for (std::size_t b = 0; b < nblk; ++b) {
      if (!si(b, k)) continue;
      const std::size_t g1 = std::min(56 * b + 56, ngrids);
      for (std::size_t nu = ao_loc[k]; nu < ao_loc[k + 1]; ++nu)
        for (std::size_t g = 56 * b; g < g1; ++g) {
          double s = ao[nu * ngrids + g] * wv.at(0, g);
          for (std::size_t c = 1; c < comp; ++c) s = std::fma(ao[(c * nao + nu) * ngrids + g], wv.at(c, g), s);
          out(nu, g) = s;
        }
    }
  return unit;
}

GridResult<Unit> VXCdot_ao_ao(linalg::MatView out, linalg::ConstMatView ao, linalg::ConstMatView ao2, double beta) {
  if (ao.rows == 0 || ao.cols == 0)
    return make_err(invalid(fmt("qc VXCdot_ao_ao AO shape {} requires positive dimensions", shape(ao.rows, ao.cols))));
  if (ao2.rows != ao.rows || ao2.cols != ao.cols)
    return make_err(invalid(fmt("qc VXCdot_ao_ao ao2 shape {}, expected ({}, {})", shape(ao2.rows, ao2.cols), ao.rows, ao.cols)));
  if (out.rows != ao.rows || out.cols != ao.rows)
    return make_err(invalid(fmt("qc VXCdot_ao_ao output shape {}, expected ({}, {})", shape(out.rows, out.cols), ao.rows, ao.rows)));
  auto st = linalg::dgemm_backend(ao, ao2.transposed(), out, 1.0, beta);
  if (!st) return make_err(invalid(fmt("qc VXCdot_ao_ao matrix product failed: {}", st.error().message)));
  return unit;
}

GridResult<Unit> VXCdot_ao_ao_hermi(linalg::MatView out, linalg::ConstMatView ao, linalg::ConstMatView ao2, int hermi) {
  ZTRY_VOID(VXCdot_ao_ao(out, ao, ao2, 0.0));
  if (hermi) mirror_lower_triangle(out, hermi);
  return unit;
}

GridResult<Unit> VXCdot_aow_ao_sparse(linalg::MatView out, linalg::ConstMatView bra, linalg::ConstMatView ket,
                                      std::span<const double> wv, std::size_t nbas, int hermi, std::uint64_t nbins,
                                      const ByteTable& si, const ByteTable& pm, std::span<const std::uint64_t> ao_loc) {
  if (wv.size() != bra.cols)
    return make_err(invalid(fmt("qc VXCdot_aow_ao_sparse wv length {}, expected {}", wv.size(), bra.cols)));
  return sparse_ao_dot(out, bra, ket, wv, nbas, hermi, nbins, si, pm, ao_loc);
}

GridResult<linalg::Matrix> _dot_ao_ao_sparse(linalg::ConstMatView ao1, linalg::ConstMatView ao2,
                                             std::optional<std::span<const double>> wv, std::uint64_t nbins,
                                             const ByteTable* si, const ByteTable* pm,
                                             std::optional<std::span<const std::uint64_t>> ao_loc, int hermi) {
  constexpr std::string_view name = "qc _dot_ao_ao_sparse";
  const std::size_t ngrids = ao1.rows, nao = ao1.cols;
  if (ngrids == 0 || nao == 0)
    return make_err(invalid(fmt("{} AO shape {} requires positive grid/AO dimensions", name, shape(ngrids, nao))));
  if (ao2.rows != ngrids || ao2.cols != nao)
    return make_err(invalid(fmt("{} ao2 shape {}, expected ({}, {})", name, shape(ao2.rows, ao2.cols), ngrids, nao)));
  if (wv && wv->size() != ngrids)
    return make_err(invalid(fmt("{} wv length {}, expected {}", name, wv->size(), ngrids)));
  linalg::Matrix m(nao, nao);
  const linalg::Matrix ket = transposed_copy(ao2);
  if (si && pm && ngrids % 8 == 0) {
    if (!ao_loc) return make_err(invalid(fmt("{} requires ao_loc", name)));
    const std::size_t nbas = si->cols;
    ZTRY_VOID(check_ao_loc_slice(name, nbas, nbas, *ao_loc, nao));
    if (pm->rows != nbas || pm->cols != nbas)
      return make_err(invalid(fmt("{} pair_mask shape {}, expected ({}, {})", name, shape(pm->rows, pm->cols), nbas, nbas)));
    const std::size_t need = (ngrids + 55) / 56;
    if (si->rows < need)
      return make_err(invalid(fmt("{} screen_index shape {}, expected at least ({}, nbas)", name, shape(si->rows, si->cols), need)));
    const linalg::Matrix bra = transposed_copy(ao1);
    if (wv) ZTRY_VOID(VXCdot_aow_ao_sparse(m.view(), bra.view(), ket.view(), *wv, nbas, hermi, nbins, *si, *pm, *ao_loc));
    else ZTRY_VOID(sparse_ao_dot(m.view(), bra.view(), ket.view(), std::nullopt, nbas, hermi, nbins, *si, *pm, *ao_loc));
    return m;
  }
  linalg::Matrix bra = transposed_copy(ao1);
  if (wv) {
    xc::XcTable w{1, ngrids, std::vector<double>(wv->begin(), wv->end())};
    const linalg::Matrix raw = bra;
    ZTRY_VOID(VXC_dscale_ao(bra.view(), raw.data, 1, nao, ngrids, w));
  }
  ZTRY_VOID(VXCdot_ao_ao_hermi(m.view(), bra.view(), ket.view(), hermi));
  return m;
}

GridResult<linalg::Matrix> _scale_ao_sparse(const AoValues& ao, const xc::XcTable& wv, const ByteTable* si,
                                            const ByteTable* pm,
                                            std::optional<std::span<const std::uint64_t>> ao_loc, std::uint64_t nbins) {
  const std::size_t comp = ao.ncomp, ngrids = ao.ngrids, nao = ao.nao;
  const linalg::ConstMatView ao0(ao.data.data(), nao, ngrids);  // (nao, ngrids) in place
  if (!si || !pm || !ao_loc) {
    if (comp < 4 || ngrids == 0 || nao == 0)
      return make_err(invalid(fmt("qc GGA Vxc AO shape {} requires at least 4 derivative components and positive "
                                  "grid/AO dimensions",
                                  shape(comp, ngrids, nao))));
    if (wv.rows != 4 || wv.ngrids != ngrids)
      return make_err(invalid(fmt("qc GGA Vxc weighted derivative shape {}, expected (4, {})", shape(wv.rows, wv.ngrids), ngrids)));
    linalg::Matrix aow(nao, ngrids), v(nao, nao);
    ZTRY_VOID(VXC_dscale_ao(aow.view(), std::span(ao.data).first(4 * nao * ngrids), 4, nao, ngrids, wv));
    ZTRY_VOID(VXCdot_ao_ao_hermi(v.view(), ao0, aow.view(), 0));
    return v;
  }
  const std::size_t nw = wv.rows;
  const std::size_t nbas = si->cols;
  if (nw <= comp && wv.ngrids == ngrids && ngrids % 8 == 0) {
    // The AO values are used in place; the screening acts through the zero rows of aow.
    linalg::Matrix aow(nao, ngrids), v(nao, nao);
    ZTRY_VOID(VXCdscale_ao_sparse(aow.view(), std::span(ao.data).first(nw * nao * ngrids), nw, nao, ngrids, wv, nbas,
                                  *si, *ao_loc));
    ZTRY_VOID(VXCdot_ao_ao(v.view(), ao0, aow.view(), 0.0));
    return v;
  }
  if (nw == 0 || ngrids == 0 || nao == 0 || nw > comp)
    return make_err(invalid(fmt("qc _scale_ao_sparse AO shape {} requires positive dimensions", shape(nw, ngrids, nao))));
  if (wv.ngrids != ngrids)
    return make_err(invalid(fmt("qc _scale_ao_sparse wv shape {}, expected ({}, {})", shape(wv.rows, wv.ngrids), nw, ngrids)));
  linalg::Matrix aow(nao, ngrids);
  const std::span<const double> comps = std::span(ao.data).first(nw * nao * ngrids);
  if (ngrids % 8 != 0) {
    ZTRY_VOID(VXC_dscale_ao(aow.view(), comps, nw, nao, ngrids, wv));
  } else {
    ZTRY_VOID(check_ao_loc_slice("qc _scale_ao_sparse", nbas, nbas, *ao_loc, nao));
    const std::size_t need = (ngrids + 55) / 56;
    if (si->rows < need)
      return make_err(invalid(fmt("qc _scale_ao_sparse screen_index shape {}, expected at least ({}, nbas)",
                                  shape(si->rows, si->cols), need)));
    ZTRY_VOID(VXCdscale_ao_sparse(aow.view(), comps, nw, nao, ngrids, wv, nbas, *si, *ao_loc));
  }
  const linalg::Matrix aowt = transposed_copy(aow.view());
  return _dot_ao_ao_sparse(ao.component(0), aowt.view(), std::nullopt, nbins, si, pm, ao_loc, 0);
}

}  // namespace zephra::qc
