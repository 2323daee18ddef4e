// Screened density kernels: the AO-density product over passing shell pairs and the per-point
// contraction over the shells that are not negligible on a block.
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

constexpr std::size_t kBlock = 56;
constexpr std::size_t kChunk = 112;


// "{what} shape (r, c), expected (wr, wc)" unless the shape matches.
GridResult<Unit> require_shape(std::string_view what, std::size_t r, std::size_t c, std::size_t wr, std::size_t wc) {
  if (r == wr && c == wc) return unit;
  return make_err(invalid(fmt("{} shape {}, expected ({}, {})", what, shape(r, c), wr, wc)));
}

bool standard(linalg::ConstMatView m) { return (m.cs == 1 || m.cols <= 1) && (m.rs == static_cast<std::ptrdiff_t>(m.cols) || m.rows <= 1); }


}  // namespace

GridResult<Unit> VXCdot_ao_dm_sparse(linalg::MatView out, linalg::ConstMatView ao, linalg::ConstMatView dm,
                                     std::size_t nbas, std::uint64_t nbins, const ByteTable& si,
                                     const ByteTable& pm, std::span<const std::uint64_t> ao_loc) {
  constexpr std::string_view name = "qc VXCdot_ao_dm_sparse";
  const std::size_t nao = ao.rows, ngrids = ao.cols;
  if (nao == 0 || ngrids == 0)
    return make_err(invalid(fmt("{} AO shape {} requires positive dimensions", name, shape(nao, ngrids))));
  ZTRY_VOID(require_shape(fmt("{} density", name), dm.rows, dm.cols, nao, nao));
  ZTRY_VOID(require_shape(fmt("{} output", name), out.rows, out.cols, nao, ngrids));
  ZTRY_VOID(check_sparse_screen(name, si.rows, si.cols, std::pair{pm.rows, pm.cols}, ao_loc, nbas, nao, ngrids));
  if (!standard(ao)) return make_err(invalid(fmt("{} AO must be standard-layout (nao, ngrids)", name)));
  if (!standard(dm)) return make_err(invalid(fmt("{} density matrix must be C-contiguous", name)));
  if (!standard(out)) return make_err(invalid(fmt("{} output must be standard-layout (nao, ngrids)", name)));

  const std::vector<std::size_t> bound = make_shell_groups(ao_loc, nbas);
  const std::size_t ngroups = bound.size() - 1;
  const std::size_t nchunks = (ngrids + kChunk - 1) / kChunk;
  std::vector<std::uint8_t> flags(nchunks * ngroups, 0);
  for (std::size_t c = 0; c < nchunks; ++c)
    for (std::size_t k = 0; k < ngroups; ++k)
      for (std::size_t s = bound[k]; s < bound[k + 1] && !flags[c * ngroups + k]; ++s)
        if (si(2 * c, s) != 0 || (kChunk * c + kBlock < ngrids && si(2 * c + 1, s) != 0)) flags[c * ngroups + k] = 1;
  auto thr_of = [&](std::uint64_t a) { return nbins > a ? nbins - a : std::uint64_t{1}; };
  const std::size_t whole = kBlock * (ngrids / kBlock);
  // Chunks outermost; the values do not depend on the order, as every element sums its ket AOs
  // from zero in ascending order.
  for (std::size_t c = 0; kChunk * c < whole; ++c) {
    const std::size_t g0 = kChunk * c, g1 = std::min(g0 + kChunk, whole);
    for (std::size_t i = 0; i < ngroups; ++i) {
      if (!flags[c * ngroups + i]) continue;
      for (std::size_t mu = ao_loc[bound[i]]; mu < ao_loc[bound[i + 1]]; ++mu)
        std::fill(out.ptr(mu, g0), out.ptr(mu, g0) + (g1 - g0), 0.0);
      for (std::size_t j = 0; j < ngroups; ++j) {
        if (!flags[c * ngroups + j]) continue;
        for (std::size_t p = g0; p < g1; p += kBlock) {
          const std::size_t b = p / kBlock;
          for (std::size_t s = bound[i]; s < bound[i + 1]; ++s) {
            const std::uint64_t a = si(b, s);
            if (!a) continue;
            const std::uint64_t thr = thr_of(a);
            for (std::size_t mu = ao_loc[s]; mu < ao_loc[s + 1]; ++mu) {
              double acc[kBlock];
              double* o = out.ptr(mu, p);
              std::copy(o, o + kBlock, acc);
              for (std::size_t t = bound[j]; t < bound[j + 1]; ++t) {
                if (si(b, t) < thr || !pm(t, s)) continue;
                for (std::size_t nu = ao_loc[t]; nu < ao_loc[t + 1]; ++nu) {
                  const double d = dm(nu, mu);
                  const double* row = ao.ptr(nu, p);
                  for (std::size_t k = 0; k < kBlock; ++k) acc[k] = std::fma(d, row[k], acc[k]);
                }
              }
              std::copy(acc, acc + kBlock, o);
            }
          }
        }
      }
    }
  }
  if (whole < ngrids) {
    const std::size_t len = ngrids - whole, b = whole / kBlock;
    for (std::size_t s = 0; s < nbas; ++s) {
      const std::uint64_t a = si(b, s);
      if (!a) continue;
      const std::uint64_t thr = thr_of(a);
      for (std::size_t mu = ao_loc[s]; mu < ao_loc[s + 1]; ++mu) {
        double acc[kBlock] = {};
        for (std::size_t t = 0; t < nbas; ++t) {
          if (si(b, t) < thr || !pm(t, s)) continue;
          for (std::size_t nu = ao_loc[t]; nu < ao_loc[t + 1]; ++nu) {
            const double d = dm(nu, mu);
            const double* row = ao.ptr(nu, whole);
            for (std::size_t k = 0; k < len; ++k) {
              const double q = d * row[k];
              acc[k] = acc[k] + q;
            }
          }
        }
        std::copy(acc, acc + len, out.ptr(mu, whole));
      }
    }
  }
  return unit;
}

GridResult<linalg::Matrix> _dot_ao_dm_sparse(linalg::ConstMatView ao, linalg::ConstMatView dm, std::uint64_t nbins,
                                             const ByteTable* si, const ByteTable* pm,
                                             std::span<const std::uint64_t> ao_loc) {
  constexpr std::string_view name = "qc _dot_ao_dm_sparse";
  const std::size_t ngrids = ao.rows, nao = ao.cols;
  if (ngrids == 0 || nao == 0)
    return make_err(invalid(fmt("{} AO shape {} requires positive grid and AO dimensions", name, shape(ngrids, nao))));
  ZTRY_VOID(require_shape(fmt("{} density matrix", name), dm.rows, dm.cols, nao, nao));
  if (!si || !pm || ngrids % 8 != 0) {
    linalg::Matrix c(ngrids, nao);
    auto st = linalg::dgemm_backend(ao, dm, c.view(), 1.0, 0.0);
    if (!st) return make_err(EngineError::backend_unavailable(fmt("{} product failed: {}", name, st.error().message)));
    return c;
  }
  const std::size_t nbas = si->cols;
  ZTRY_VOID(check_ao_loc_slice(name, nbas, nbas, ao_loc, nao));
  ZTRY_VOID(require_shape(fmt("{} pair_mask", name), pm->rows, pm->cols, nbas, nbas));
  const std::size_t need = (ngrids + kBlock - 1) / kBlock;
  if (si->rows < need)
    return make_err(invalid(fmt("{} screen_index shape {}, expected at least ({}, nbas)", name, shape(si->rows, si->cols), need)));
  const linalg::Matrix aot = transposed_copy(ao);
  linalg::Matrix d(nao, nao);
  for (std::size_t i = 0; i < nao; ++i)
    for (std::size_t j = 0; j < nao; ++j) d(i, j) = dm(i, j);
  linalg::Matrix out(nao, ngrids);
  ZTRY_VOID(VXCdot_ao_dm_sparse(out.view(), aot.view(), d.view(), nbas, nbins, *si, *pm, ao_loc));
  return transposed_copy(out.view());
}

GridResult<Unit> VXCdcontract_rho_sparse(std::span<double> rho, linalg::ConstMatView bra, linalg::ConstMatView ket,
                                         std::size_t nbas, const ByteTable& si,
                                         std::span<const std::uint64_t> ao_loc) {
  constexpr std::string_view name = "qc VXCdcontract_rho_sparse";
  const auto [nao, ngrids] = ZTRY(validate_sparse_bra_ket(bra.rows, bra.cols, {ket.rows, ket.cols}, si.rows, si.cols,
                                                          std::nullopt, ao_loc, nbas, name));
  if (rho.size() != ngrids) return make_err(invalid(fmt("{} rho length {}, expected {}", name, rho.size(), ngrids)));
  if (!standard(bra)) return make_err(invalid(fmt("{} bra must be standard-layout (nao, ngrids)", name)));
  if (!standard(ket)) return make_err(invalid(fmt("{} ket must be standard-layout (nao, ngrids)", name)));
  const std::size_t whole = kBlock * (ngrids / kBlock);
  for (std::size_t p = 0; p < whole; p += kBlock) {
    double acc[kBlock] = {};
    const std::size_t b = p / kBlock;
    for (std::size_t s = 0; s < nbas; ++s) {
      if (!si(b, s)) continue;
      for (std::size_t mu = ao_loc[s]; mu < ao_loc[s + 1]; ++mu) {
        const double* x = bra.ptr(mu, p);
        const double* y = ket.ptr(mu, p);
        for (std::size_t k = 0; k < kBlock; ++k) acc[k] = std::fma(x[k], y[k], acc[k]);
      }
    }
    std::copy(acc, acc + kBlock, rho.data() + p);
  }
  if (whole < ngrids) {
    const std::size_t len = ngrids - whole, b = whole / kBlock;
    double acc[kBlock] = {};
    for (std::size_t s = 0; s < nbas; ++s) {
      if (!si(b, s)) continue;
      for (std::size_t mu = ao_loc[s]; mu < ao_loc[s + 1]; ++mu) {
        const double* x = bra.ptr(mu, whole);
        const double* y = ket.ptr(mu, whole);
        for (std::size_t k = 0; k < len; ++k) {
          const double q = x[k] * y[k];
          acc[k] = acc[k] + q;
        }
      }
    }
    std::copy(acc, acc + len, rho.data() + whole);
  }
  return unit;
}

GridResult<std::vector<double>> _contract_rho_sparse(linalg::ConstMatView bra, linalg::ConstMatView ket,
                                                     const ByteTable* si, std::span<const std::uint64_t> ao_loc) {
  constexpr std::string_view name = "qc _contract_rho_sparse";
  const std::size_t ngrids = bra.rows, nao = bra.cols;
  if (ngrids == 0 || nao == 0)
    return make_err(invalid(fmt("{} AO shape {} requires positive grid/AO dimensions", name, shape(ngrids, nao))));
  ZTRY_VOID(require_shape(fmt("{} ao2", name), ket.rows, ket.cols, ngrids, nao));
  if (!si || ngrids % 8 != 0) return _contract_rho_dense(bra, ket);
  const std::size_t nbas = si->cols;
  ZTRY_VOID(check_ao_loc_slice(name, nbas, nbas, ao_loc, nao));
  const std::size_t need = (ngrids + kBlock - 1) / kBlock;
  if (si->rows < need)
    return make_err(invalid(fmt("{} screen_index shape {}, expected at least ({}, nbas)", name, shape(si->rows, si->cols), need)));
  std::vector<double> rho(ngrids, 0.0);
  const linalg::Matrix bt = transposed_copy(bra), kt = transposed_copy(ket);
  ZTRY_VOID(VXCdcontract_rho_sparse(rho, bt.view(), kt.view(), nbas, *si, ao_loc));
  return rho;
}

}  // namespace zephra::qc
