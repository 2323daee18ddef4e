// The dense block route: the grid is cut into blocks of 56 n points, every AO is evaluated on
// a block, the density follows from dense products with the density matrix (or the occupied
// orbitals), and the half-weighted Vxc of the block is one dense product, symmetrised once per
// spin at the end. It needs no screening table and serves as an independent check of the
// streamed route.
#include <algorithm>
#include <cmath>
#include <limits>

#include "zephra/linalg/products.hpp"
#include "zephra/qc/xc/numint.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

EngineError invalid(std::string m) { return EngineError::invalid_input(std::move(m)); }

// Component c of an AO block as an AO-major (nao, ngrids) view.
linalg::ConstMatView ao_major(const AoValues& ao, std::size_t c) {
  return linalg::ConstMatView(ao.data.data() + c * ao.nao * ao.ngrids, ao.nao, ao.ngrids);
}

GridResult<Unit> gemm_into(linalg::ConstMatView a, linalg::ConstMatView b, linalg::MatView c, double beta) {
  auto st = linalg::dgemm_backend(a, b, c, 1.0, beta);
  if (!st) return make_err(EngineError::backend_unavailable(fmt("qc dense XC product failed: {}", st.error().message)));
  return unit;
}

// out (nao, ngrids) = D^T phi, or D phi with `transpose_dm` false.
GridResult<std::vector<double>> dm_times(const AoValues& ao, std::size_t c, linalg::ConstMatView dm, bool dm_transposed) {
  std::vector<double> out(ao.nao * ao.ngrids);
  const linalg::ConstMatView d =
      dm_transposed ? dm.transposed() : dm;
  ZTRY_VOID(gemm_into(d, ao_major(ao, c), linalg::MatView(out.data(), ao.nao, ao.ngrids), 0.0));
  return out;
}

double contract_column(const AoValues& ao, std::size_t c, const std::vector<double>& x, std::size_t g) {
  double s = 0.0;
  for (std::size_t mu = 0; mu < ao.nao; ++mu) s += ao.data[(c * ao.nao + mu) * ao.ngrids + g] * x[mu * ao.ngrids + g];
  return s;
}

GridResult<xc::XcTable> eval_rho_dense(const AoValues& ao, linalg::ConstMatView dm, int hermi, bool meta,
                                       const char* name) {
  if (ao.ncomp < 4 || ao.ngrids == 0 || ao.nao == 0)
    return make_err(invalid(fmt("qc {} AO shape ({}, {}, {}) requires at least 4 derivative components and positive "
                                "grid/AO dimensions",
                                name, ao.ncomp, ao.ngrids, ao.nao)));
  if (dm.rows != ao.nao || dm.cols != ao.nao)
    return make_err(
        invalid(fmt("qc {} density matrix shape ({}, {}), expected ({}, {})", name, dm.rows, dm.cols, ao.nao, ao.nao)));
  if (hermi != 0 && hermi != 1) return make_err(invalid(fmt("qc {} hermi {}, expected 0 or 1", name, hermi)));
  const std::size_t ng = ao.ngrids;
  xc::XcTable rho{meta ? 5u : 4u, ng, std::vector<double>((meta ? 5 : 4) * ng, 0.0)};
  // c0[nu, g] = sum_mu D[mu, nu] phi_mu(g): rho = sum_nu phi_nu c0_nu.
  const std::vector<double> c0 = ZTRY(dm_times(ao, 0, dm, true));
  std::vector<double> c1;
  if (hermi == 0) c1 = ZTRY(dm_times(ao, 0, dm, false));  // sum_nu D[mu, nu] phi_nu
  for (std::size_t g = 0; g < ng; ++g) {
    rho.at(0, g) = contract_column(ao, 0, c0, g);
    for (std::size_t k = 1; k < 4; ++k)
      rho.at(k, g) = hermi == 1 ? 2.0 * contract_column(ao, k, c0, g)
                                : contract_column(ao, k, c0, g) + contract_column(ao, k, c1, g);
  }
  if (meta) {
    for (std::size_t k = 1; k < 4; ++k) {
      const std::vector<double> ck = ZTRY(dm_times(ao, k, dm, true));
      for (std::size_t g = 0; g < ng; ++g) rho.at(4, g) += 0.5 * contract_column(ao, k, ck, g);
    }
  }
  return rho;
}

void symmetrize(linalg::Matrix& m) {
  for (std::size_t i = 0; i < m.rows; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      const double s = m(i, j) + m(j, i);
      m(i, j) = s;
      m(j, i) = s;
    }
}

}  // namespace

GridResult<std::size_t> choose_block_size(std::size_t ngrids, std::size_t nao, std::size_t deriv, double max_memory) {
  if (nao == 0) return make_err(invalid("qc NumInt.block_loop requires at least one AO function"));
  if (!std::isfinite(max_memory)) return make_err(invalid(fmt("qc NumInt.block_loop max_memory {} must be finite", max_memory)));
  const double comp = static_cast<double>((deriv + 1) * (deriv + 2) * (deriv + 3) / 6);
  const double q = max_memory * 1e6 / (static_cast<double>(nao) * (comp + 1.0) * 8.0 * 56.0);
  std::int64_t n = 0;
  if (q >= 9.2e18) n = std::numeric_limits<std::int64_t>::max();
  else if (q <= -9.2e18) n = std::numeric_limits<std::int64_t>::min();
  else n = static_cast<std::int64_t>(q);
  n = std::min<std::int64_t>(n, static_cast<std::int64_t>(ngrids / kBlkSize) + 1);
  n = std::max<std::int64_t>(n, 4);
  n = std::min<std::int64_t>(n, 1200);
  return kBlkSize * static_cast<std::size_t>(n);
}

GridResult<std::vector<GridBlockRange>> block_loop_args(std::size_t ngrids, std::size_t nao, std::size_t deriv,
                                                        std::optional<std::uint64_t> blksize, double max_memory) {
  std::size_t size = 0;
  if (blksize) {
    if (*blksize == 0 || *blksize % kBlkSize != 0)
      return make_err(invalid(
          fmt("qc NumInt.block_loop blksize {} must be a positive multiple of BLKSIZE {}", *blksize, kBlkSize)));
    size = static_cast<std::size_t>(*blksize);
  } else {
    size = ZTRY(choose_block_size(ngrids, nao, deriv, max_memory));
  }
  std::vector<GridBlockRange> out;
  for (std::size_t start = 0; start < ngrids;) {
    const std::size_t end = size > ngrids - start ? ngrids : start + size;
    out.push_back({start, end, start / kBlkSize});
    start = end;
  }
  return out;
}

GridResult<AoGridBlock> block_loop(std::span<const QcAtom> atoms, const GaussianBasis& basis,
                                   linalg::ConstMatView coords, std::span<const double> weights,
                                   const ByteTable* non0tab, const GridBlockRange& range) {
  const std::size_t ngrids = ZTRY(check_eval_ao_coords(coords));
  if (weights.size() != ngrids)
    return make_err(invalid(fmt("qc NumInt.block_loop weight length {}, expected {}", weights.size(), ngrids)));
  const std::size_t nblk = (ngrids + kBlkSize - 1) / kBlkSize;
  if (non0tab && non0tab->rows != nblk)
    return make_err(invalid(fmt("qc NumInt.block_loop non0tab shape ({}, {}), expected ({}, nbas)", non0tab->rows,
                                non0tab->cols, nblk)));
  if (!(range.start < range.end && range.end <= ngrids))
    return make_err(invalid(fmt("qc NumInt.block_loop range {}..{} outside {} grids", range.start, range.end, ngrids)));
  const linalg::ConstMatView rows(coords.data + static_cast<std::ptrdiff_t>(range.start) * coords.rs,
                                  range.end - range.start, coords.cols, coords.rs, coords.cs);
  std::optional<ByteTable> tab;
  if (non0tab) tab = non0tab_rows_from(*non0tab, range.block);
  AoGridBlock b;
  b.ao = ZTRY(eval_ao(atoms, basis, rows, tab ? &*tab : nullptr, 4));
  if (b.ao.ngrids != range.end - range.start)
    return make_err(
        invalid(fmt("qc NumInt.block_loop AO grid count {}, expected {}", b.ao.ngrids, range.end - range.start)));
  b.weights.assign(weights.begin() + static_cast<std::ptrdiff_t>(range.start),
                   weights.begin() + static_cast<std::ptrdiff_t>(range.end));
  b.range = range;
  return b;
}

GridResult<xc::XcTable> eval_rho_gga(const AoValues& ao, linalg::ConstMatView dm, int hermi) {
  return eval_rho_dense(ao, dm, hermi, false, "eval_rho GGA");
}

GridResult<xc::XcTable> eval_rho_mgga(const AoValues& ao, linalg::ConstMatView dm, int hermi) {
  return eval_rho_dense(ao, dm, hermi, true, "eval_rho MGGA");
}

GridResult<Unit> dense_vxc_add(const AoValues& ao, const xc::XcTable& wv, linalg::Matrix& vmat) {
  const std::size_t ng = ao.ngrids, nao = ao.nao;
  if (ao.ncomp < 4 || wv.ngrids != ng || (wv.rows != 4 && wv.rows != 5) || vmat.rows != nao || vmat.cols != nao)
    return make_err(invalid(fmt("qc dense Vxc shapes: AO ({}, {}, {}), wv ({}, {}), vmat ({}, {})", ao.ncomp, ng, nao,
                                wv.rows, wv.ngrids, vmat.rows, vmat.cols)));
  // W[nu, g] = 1/2 wv0 phi_nu + sum_k wv_k dphi_k,nu: the value term is halved because M + M^T
  // counts it twice; the gradient terms are the one-sided halves of phi grad phi + grad phi phi.
  std::vector<double> w(nao * ng);
  for (std::size_t nu = 0; nu < nao; ++nu)
    for (std::size_t g = 0; g < ng; ++g) {
      double s = 0.5 * wv.at(0, g) * ao(0, g, nu);
      for (std::size_t k = 1; k < 4; ++k) s += wv.at(k, g) * ao(k, g, nu);
      w[nu * ng + g] = s;
    }
  const linalg::ConstMatView wt(w.data(), ng, nao, 1, static_cast<std::ptrdiff_t>(ng));
  ZTRY_VOID(gemm_into(ao_major(ao, 0), wt, vmat.view(), 1.0));
  if (wv.rows == 5) {
    // Kinetic term 1/2 w vtau grad phi_mu . grad phi_nu, halved again for the symmetrisation.
    for (std::size_t k = 1; k < 4; ++k) {
      for (std::size_t nu = 0; nu < nao; ++nu)
        for (std::size_t g = 0; g < ng; ++g) w[nu * ng + g] = 0.25 * wv.at(4, g) * ao(k, g, nu);
      ZTRY_VOID(gemm_into(ao_major(ao, k), wt, vmat.view(), 1.0));
    }
  }
  return unit;
}

namespace {

// How the densities of one spin set are made on every block.
struct SpinSource {
  linalg::ConstMatView dm;
  const linalg::Matrix* mo = nullptr;
  const std::vector<double>* occ = nullptr;
  bool orbitals = false;
};

GridResult<xc::XcTable> make_rho(const SpinSource& s, const AoValues& ao, bool meta) {
  if (!s.orbitals) return meta ? eval_rho_mgga(ao, s.dm, 1) : eval_rho_gga(ao, s.dm, 1);
  if (meta) return eval_rho2(ao, s.mo->view(), *s.occ, false);
  xc::XcTable rho{4, ao.ngrids, std::vector<double>(4 * ao.ngrids, 0.0)};
  ZTRY_VOID(packed_eval_rho2_gga(ao, s.mo->view(), *s.occ, false, rho));
  ZTRY_VOID(packed_eval_rho2_gga(ao, s.mo->view(), *s.occ, true, rho));
  return rho;
}

}  // namespace

GridResult<DenseRouteResult> dense_block_route(MolScfContext& ctx, const Grids& grid, const DensityBlocks& density,
                                               SemilocalFunctional functional) {
  const bool meta = functional.is_mgga();
  const char* fam = meta ? "r2SCAN" : "PBE";
  const bool unrestricted = density.spin == SpinTreatment::Unrestricted;
  XcGridCells& cells = meta ? ctx.r2scan : ctx.pbe;
  auto cache = ZTRY(cells.rho_evaluator_cache.lock(meta ? "r2SCAN XC rho-evaluator cache lock poisoned"
                                                        : "PBE XC rho-evaluator cache lock poisoned"));
  if (!cache->has_value()) *cache = ZTRY(build_xc_screening_cache(ctx.atoms, ctx.basis, grid.cutoff));
  ZTRY_VOID(check_xc_screening_cache(**cache, ctx.basis, grid.cutoff));
  const XcScreeningCache& sc = **cache;

  const std::size_t nspin = unrestricted ? 2 : 1;
  if (density.blocks.empty())
    return make_err(invalid(fmt("qc _gen_rho_evaluator requires at least one density matrix")));
  if (unrestricted && density.blocks.size() < 2)
    return make_err(invalid(fmt("qc {} dense UKS route requires two density matrices", fam)));
  if (!unrestricted && density.blocks.size() != 1)
    return make_err(invalid(fmt("qc {} RKS XC dense block expected one density set, got {}", fam, density.blocks.size())));
  if (density.mo_coefficients.has_value() != density.mo_occupations.has_value())
    return make_err(invalid("qc _gen_rho_evaluator MO coefficients and occupations must be paired"));
  const double threshold = meta ? 1.0 : 4.0;
  std::vector<SpinSource> src(nspin);
  for (std::size_t s = 0; s < nspin; ++s) {
    const linalg::Matrix& dm = density.blocks[s];
    if (dm.rows != density.nao || dm.cols != density.nao)
      return make_err(invalid(fmt("qc {} XC density matrix {} shape ({}, {}), expected ({}, {})", fam, s, dm.rows,
                                  dm.cols, density.nao, density.nao)));
    src[s].dm = dm.view();
    if (density.mo_coefficients && density.mo_coefficients->size() > s && density.mo_occupations->size() > s) {
      src[s].mo = &(*density.mo_coefficients)[s];
      src[s].occ = &(*density.mo_occupations)[s];
      // The orbital form pays off when the density keeps many shell pairs against the number of
      // occupied orbitals; both forms give the same density.
      const GridArray dcond = ZTRY(condense_to_shell(sc.ao_loc, dm.view()));
      const ByteTable mask = density_pair_mask(sc.ovlp_cond, dcond, sc.cutoff);
      const double ratio = density_route_ratio(sc.ao_loc, density.nao, mask, {*src[s].occ});
      src[s].orbitals = std::isnan(ratio) || ratio >= threshold;
    }
  }
  if (!grid.coords) return make_err(invalid(fmt("qc {} XC requires built grids.coords", fam)));
  if (!grid.weights) return make_err(invalid(fmt("qc {} XC requires built grids.weights", fam)));
  const std::span<const double> weights = *grid.weights;
  const auto ranges = ZTRY(block_loop_args(weights.size(), density.nao, 1, ctx.block_size, ctx.max_memory));

  DenseRouteResult out;
  for (std::size_t s = 0; s < nspin; ++s) out.vxc.emplace_back(density.nao, density.nao);
  out.nelec.assign(nspin, 0.0);
  PbeXcContext pbe;
  for (const GridBlockRange& range : ranges) {
    const AoGridBlock b = ZTRY(block_loop(ctx.atoms, ctx.basis, grid.coords->view(), weights, nullptr, range));
    if (b.ao.nao != density.nao)
      return make_err(invalid(fmt("qc {} XC block nao {}, expected {}", fam, b.ao.nao, density.nao)));
    std::vector<xc::XcTable> rho;
    for (std::size_t s = 0; s < nspin; ++s) rho.push_back(ZTRY(make_rho(src[s], b.ao, meta)));
    const std::size_t n = b.ao.ngrids;
    SemilocalEffective eff = ZTRY(eval_semilocal_effective(functional, pbe, rho));
    const std::vector<double>& exc = eff.exc;
    const xc::XcTable& wv = eff.wv;  // (nspin * nr, n), unweighted effective derivatives
    const std::size_t nr = meta ? 5 : 4;
    if (exc.size() != n || wv.ngrids != n || wv.rows != nspin * nr)
      return make_err(invalid(fmt("qc {} XC dense block functional shape ({}, {}), expected ({}, {})", fam, wv.rows,
                                  wv.ngrids, nspin * nr, n)));
    for (std::size_t g = 0; g < n; ++g) {
      const double wt = b.weights[g];
      for (std::size_t s = 0; s < nspin; ++s) {
        const double d = rho[s].at(0, g) * wt;
        out.nelec[s] += d;
        out.exc += d * exc[g];
      }
    }
    for (std::size_t s = 0; s < nspin; ++s) {
      xc::XcTable plane{nr, n, std::vector<double>(nr * n)};
      for (std::size_t r = 0; r < nr; ++r)
        for (std::size_t g = 0; g < n; ++g) plane.at(r, g) = wv.at(s * nr + r, g) * b.weights[g];
      ZTRY_VOID(dense_vxc_add(b.ao, plane, out.vxc[s]));
    }
  }
  for (auto& v : out.vxc) symmetrize(v);
  return out;
}

}  // namespace zephra::qc
