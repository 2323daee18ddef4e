// Density rows of a slab and its Vxc products on the rows of a ragged plan.
//
// Within a plan row the AOs are the row's surviving AOs (local index = position in the row's AO
// list, shell after shell in ascending shell order, so local and global orders agree). A shell
// pair (s, t) contributes to the density of the row when t's screen value reaches the bound
// max(1, nbins - screen[s]) and the density pair mask keeps (s, t); the Vxc products keep the
// pairs the plan's mixed and tau bit sets mark.
#include <cmath>

#include "zephra/linalg/products.hpp"
#include "zephra/qc/xc/numint.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

EngineError invalid(std::string m) { return EngineError::invalid_input(std::move(m)); }

std::int64_t pair_bound(std::int64_t bins, std::uint8_t v) { return v < bins ? bins - v : 1; }

bool test_bit(const std::uint64_t* words, std::uint64_t bit) { return (words[bit / 64] >> (bit % 64)) & 1u; }

// One plan row of a slab: its shells, AOs, segment and column offset within the slab.
struct RowView {
  std::size_t row;
  std::span<const std::uint32_t> shells;
  std::span<const std::uint32_t> aos;
  const double* seg;
  std::size_t npts;
  std::size_t col;  // first slab column of the row
};

GridResult<std::vector<RowView>> row_views(const RaggedAoSegments& slab, const RaggedNumIntPlan& plan,
                                           const char* reshape_label) {
  std::vector<RowView> v;
  std::size_t col = 0;
  for (std::size_t b = slab.first_block; b < slab.end_block; ++b) {
    const std::size_t j = b - slab.first_block;
    RowView r;
    r.row = b;
    r.shells = std::span<const std::uint32_t>(plan.row_shells.data() + plan.row_shell_offsets[b],
                                              plan.row_shell_offsets[b + 1] - plan.row_shell_offsets[b]);
    r.aos = std::span<const std::uint32_t>(plan.row_aos.data() + plan.row_ao_offsets[b],
                                           plan.row_ao_offsets[b + 1] - plan.row_ao_offsets[b]);
    r.npts = plan.row_grid_counts[b];
    r.col = col;
    r.seg = slab.values.data() + slab.offsets[j];
    if (slab.offsets[j + 1] - slab.offsets[j] != r.aos.size() * 4 * r.npts)
      return make_err(invalid(fmt("{}: out of bounds", reshape_label)));
    col += r.npts;
    v.push_back(r);
  }
  return v;
}

std::size_t slab_points(const RaggedAoSegments& slab, const RaggedNumIntPlan& plan) {
  std::size_t p = 0;
  for (std::size_t b = slab.first_block; b < slab.end_block; ++b) p += plan.row_grid_counts[b];
  return p;
}

// Local AO range of every listed shell of a row.
void shell_ranges(const RaggedNumIntPlan& plan, const RowView& r, std::vector<std::size_t>& start) {
  start.assign(r.shells.size() + 1, 0);
  for (std::size_t i = 0; i < r.shells.size(); ++i)
    start[i + 1] = start[i] + (plan.ao_loc[r.shells[i] + 1] - plan.ao_loc[r.shells[i]]);
}

GridResult<Unit> product(linalg::ConstMatView a, linalg::ConstMatView b, linalg::MatView c, const char* label) {
  auto st = linalg::dgemm_backend(a, b, c, 1.0, 0.0);
  if (!st) return make_err(invalid(fmt("{}: {}", label, st.error().display())));
  return unit;
}

}  // namespace

linalg::Matrix scaled_occupied_coefficients(linalg::ConstMatView mo_coeff, std::span<const double> mo_occ,
                                            bool negative) {
  std::vector<std::pair<std::size_t, double>> keep;
  for (std::size_t k = 0; k < mo_occ.size(); ++k) {
    const double n = mo_occ[k];
    if (!negative && n > 1e-12) keep.emplace_back(k, std::sqrt(n));
    if (negative && n < -1e-12) keep.emplace_back(k, std::sqrt(-n));
  }
  linalg::Matrix out(mo_coeff.rows, keep.size());
  for (std::size_t j = 0; j < mo_coeff.rows; ++j)
    for (std::size_t c = 0; c < keep.size(); ++c) out(j, c) = keep[c].second * mo_coeff(j, keep[c].first);
  return out;
}

GridResult<xc::XcTable> ragged_density(const RaggedAoSegments& slab, const RaggedNumIntPlan& plan,
                                       const ByteTable& pair_mask, linalg::ConstMatView dm, bool meta_gga) {
  if (dm.rows != plan.nao || dm.cols != plan.nao)
    return make_err(invalid(
        fmt("qc ragged density shape ({}, {}), expected ({}, {})", dm.rows, dm.cols, plan.nao, plan.nao)));
  const std::size_t P = slab_points(slab, plan);
  const std::size_t nr = meta_gga ? 5 : 4, nc = meta_gga ? 4 : 1;
  xc::XcTable rho{nr, P, std::vector<double>(nr * P, 0.0)};
  const auto rows = ZTRY(row_views(slab, plan, "qc ragged density AO reshape failed"));
  std::vector<double> panel, x;
  std::vector<std::size_t> start;
  for (const auto& r : rows) {
    const std::size_t n = r.aos.size(), npts = r.npts;
    if (n == 0 || npts == 0) continue;
    shell_ranges(plan, r, start);
    // panel[mu][nu] = D[nu, mu] over the significant pairs (shell of mu, shell of nu).
    panel.assign(n * n, 0.0);
    const std::uint8_t* screen = &plan.screen_index.data[r.row * plan.screen_index.cols];
    for (std::size_t i = 0; i < r.shells.size(); ++i) {
      const std::uint32_t s = r.shells[i];
      const std::int64_t bound = pair_bound(plan.screen_bins, screen[s]);
      for (std::size_t v = 0; v < r.shells.size(); ++v) {
        const std::uint32_t t = r.shells[v];
        if (screen[t] < bound || !pair_mask(s, t)) continue;
        for (std::size_t mu = start[i]; mu < start[i + 1]; ++mu)
          for (std::size_t nu = start[v]; nu < start[v + 1]; ++nu) panel[mu * n + nu] = dm(r.aos[nu], r.aos[mu]);
      }
    }
    x.assign(n * nc * npts, 0.0);
    const auto phi = meta_gga ? linalg::ConstMatView(r.seg, n, 4 * npts)
                              : linalg::ConstMatView(r.seg, n, npts, static_cast<std::ptrdiff_t>(4 * npts), 1);
    ZTRY_VOID(product(linalg::ConstMatView(panel.data(), n, n), phi, linalg::MatView(x.data(), n, nc * npts),
                      "qc screened density panel failed"));
    for (std::size_t mu = 0; mu < n; ++mu) {
      const double* f = r.seg + mu * 4 * npts;
      const double* xm = x.data() + mu * nc * npts;
      for (std::size_t p = 0; p < npts; ++p) {
        rho.at(0, r.col + p) += f[p] * xm[p];
        for (std::size_t c = 1; c < 4; ++c) rho.at(c, r.col + p) += 2.0 * f[c * npts + p] * xm[p];
        if (meta_gga) {
          double t = 0.0;
          for (std::size_t c = 1; c < 4; ++c) t += f[c * npts + p] * xm[c * npts + p];
          rho.at(4, r.col + p) += 0.5 * t;
        }
      }
    }
  }
  return rho;
}

GridResult<xc::XcTable> ragged_mgga_projection(const RaggedAoSegments& slab, const RaggedNumIntPlan& plan,
                                               const linalg::Matrix& c_pos, const linalg::Matrix& c_neg,
                                               std::size_t nrows) {
  const std::size_t P = slab_points(slab, plan);
  xc::XcTable rho{nrows, P, std::vector<double>(nrows * P, 0.0)};
  const auto rows = ZTRY(row_views(slab, plan, "qc ragged MGGA AO reshape failed"));
  std::vector<double> cloc, psi;
  for (const auto& r : rows) {
    const std::size_t n = r.aos.size(), npts = r.npts;
    if (n == 0 || npts == 0) continue;
    for (int pass = 0; pass < 2; ++pass) {
      const linalg::Matrix& c = pass == 0 ? c_pos : c_neg;
      const double w = pass == 0 ? 1.0 : -1.0;
      const std::size_t k = c.cols;
      if (k == 0) continue;
      cloc.resize(n * k);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t q = 0; q < k; ++q) cloc[i * k + q] = c(r.aos[i], q);
      psi.assign(k * 4 * npts, 0.0);
      ZTRY_VOID(product(linalg::ConstMatView(cloc.data(), n, k).transposed(), linalg::ConstMatView(r.seg, n, 4 * npts),
                        linalg::MatView(psi.data(), k, 4 * npts), "qc ragged MGGA MO product failed"));
      for (std::size_t i = 0; i < k; ++i) {
        const double* s = psi.data() + i * 4 * npts;
        for (std::size_t p = 0; p < npts; ++p) {
          const double p0 = s[p], px = s[npts + p], py = s[2 * npts + p], pz = s[3 * npts + p];
          rho.at(0, r.col + p) += w * p0 * p0;
          rho.at(1, r.col + p) += 2.0 * w * p0 * px;
          rho.at(2, r.col + p) += 2.0 * w * p0 * py;
          rho.at(3, r.col + p) += 2.0 * w * p0 * pz;
          if (nrows == 5) rho.at(4, r.col + p) += 0.5 * w * (px * px + py * py + pz * pz);
        }
      }
    }
  }
  return rho;
}

GridResult<Unit> ragged_row_vxc(const RaggedNumIntPlan& plan, const RaggedAoSegments& slab, std::span<const double> wv,
                                std::size_t wv_cols, bool meta_gga, std::span<double> packed, VxcRunWorkspace& ws) {
  const auto rows = ZTRY(row_views(slab, plan, "qc ragged mixed AO reshape failed"));
  const RaggedNumIntPlan::TauTable* tau = meta_gga ? &plan.tau_table() : nullptr;
  std::vector<std::size_t> start;
  std::size_t k = 0;
  while (k < rows.size()) {
    // A run: consecutive rows with the same AO list and pair bits, up to 224 points for GGA and
    // one row for meta-GGA (whose tau product is row-local).
    const RowView& r0 = rows[k];
    const std::uint64_t* bits0 = plan.row_mixed_words.data() + plan.row_mixed_offsets[r0.row];
    const std::size_t nbits = plan.row_mixed_offsets[r0.row + 1] - plan.row_mixed_offsets[r0.row];
    std::size_t e = k + 1, P = r0.npts;
    while (!meta_gga && e < rows.size() && P + rows[e].npts <= 224) {
      const RowView& r = rows[e];
      const std::size_t nb = plan.row_mixed_offsets[r.row + 1] - plan.row_mixed_offsets[r.row];
      if (!std::equal(r.aos.begin(), r.aos.end(), r0.aos.begin(), r0.aos.end()) || nb != nbits ||
          !std::equal(bits0, bits0 + nbits, plan.row_mixed_words.data() + plan.row_mixed_offsets[r.row]))
        break;
      P += r.npts;
      ++e;
    }
    const std::size_t n = r0.aos.size();
    if (n == 0 || P == 0) {
      k = e;
      continue;
    }
    ws.weighted.resize(n * P);
    ws.values.resize(n * P);
    ws.compact.resize(n * n);
    std::size_t Q = 0;
    for (std::size_t q = k; q < e; ++q) {
      const RowView& r = rows[q];
      for (std::size_t mu = 0; mu < n; ++mu) {
        const double* f = r.seg + mu * 4 * r.npts;
        double* w = ws.weighted.data() + mu * P + Q;
        double* a = ws.values.data() + mu * P + Q;
        for (std::size_t p = 0; p < r.npts; ++p) {
          const std::size_t g = r.col + p;
          w[p] = 0.5 * f[p] * wv[g] + f[r.npts + p] * wv[wv_cols + g] + f[2 * r.npts + p] * wv[2 * wv_cols + g] +
                 f[3 * r.npts + p] * wv[3 * wv_cols + g];
          a[p] = f[p];
        }
      }
      Q += r.npts;
    }
    ZTRY_VOID(product(linalg::ConstMatView(ws.values.data(), n, P),
                      linalg::ConstMatView(ws.weighted.data(), n, P).transposed(),
                      linalg::MatView(ws.compact.data(), n, n), "qc ragged mixed row Vxc product failed"));
    // Scatter: V[mu][nu] = sum_q phi_mu W_nu; a marked pair (i, v) adds V[mu][nu], (v, i) V[nu][mu].
    shell_ranges(plan, r0, start);
    const std::size_t m = r0.shells.size();
    const double* V = ws.compact.data();
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t v = 0; v <= i; ++v) {
        const bool a = test_bit(bits0, i * m + v), b = test_bit(bits0, v * m + i);
        if (!a && !b) continue;
        for (std::size_t mu = start[i]; mu < start[i + 1]; ++mu) {
          const std::size_t gm = r0.aos[mu];
          const std::size_t nu_end = i == v ? mu + 1 : start[v + 1];
          for (std::size_t nu = start[v]; nu < nu_end; ++nu) {
            const double add = i == v ? V[mu * n + nu] + V[nu * n + mu]
                                      : (a ? V[mu * n + nu] : 0.0) + (b ? V[nu * n + mu] : 0.0);
            packed[gm * (gm + 1) / 2 + r0.aos[nu]] += add;
          }
        }
      }
    if (meta_gga) {
      // Kinetic term: 1/2 w vtau grad phi_mu . grad phi_nu over the pairs the tau bits mark.
      const std::size_t np = r0.npts;
      ws.tau_weighted.resize(n * 3 * np);
      for (std::size_t mu = 0; mu < n; ++mu)
        for (std::size_t c = 0; c < 3; ++c)
          for (std::size_t p = 0; p < np; ++p)
            ws.tau_weighted[mu * 3 * np + c * np + p] =
                0.5 * wv[4 * wv_cols + r0.col + p] * r0.seg[mu * 4 * np + (c + 1) * np + p];
      const linalg::ConstMatView g(r0.seg + np, n, 3 * np, static_cast<std::ptrdiff_t>(4 * np), 1);
      ZTRY_VOID(product(linalg::ConstMatView(ws.tau_weighted.data(), n, 3 * np), g.transposed(),
                        linalg::MatView(ws.compact.data(), n, n), "qc ragged triangular tau row product failed"));
      const std::uint64_t* tw = tau->words.data() + tau->offsets[r0.row];
      for (std::size_t j = 0; j < m; ++j)
        for (std::size_t kk = 0; kk <= j; ++kk) {
          if (!test_bit(tw, j * (j + 1) / 2 + kk)) continue;
          for (std::size_t mu = start[j]; mu < start[j + 1]; ++mu) {
            const std::size_t gm = r0.aos[mu];
            const std::size_t nu_end = j == kk ? mu + 1 : start[kk + 1];
            for (std::size_t nu = start[kk]; nu < nu_end; ++nu) packed[gm * (gm + 1) / 2 + r0.aos[nu]] += V[mu * n + nu];
          }
        }
    }
    k = e;
  }
  return unit;
}

}  // namespace zephra::qc
