// Density-independent screening data of an XC context and the density overlay of one call.
//
// A shell pair is kept for a density when exp(-ovlp_cond) dm_cond exceeds 1e-13: ovlp_cond
// estimates -ln of the pair's overlap, dm_cond is the largest density-matrix element of the pair.
#include <cmath>

#include "zephra/qc/xc/numint.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

EngineError invalid(std::string m) { return EngineError::invalid_input(std::move(m)); }

constexpr double kPairCutoff = 1e-13;

std::uint64_t basis_nao(const GaussianBasis& basis) { return make_ao_loc(basis).back(); }

}  // namespace

std::uint64_t xc_nbins(double grid_cutoff) {
  const double v = 200.0 - std::trunc(-2993.3606208922592 / std::log(grid_cutoff));
  return v > 0.0 ? static_cast<std::uint64_t>(v) : 0;
}

GridResult<XcScreeningCache> build_xc_screening_cache(std::span<const QcAtom> atoms, const GaussianBasis& basis,
                                                      double grid_cutoff) {
  ZTRY_VOID(validate_mol_basis(basis, atoms));
  XcScreeningCache c;
  c.ovlp_cond = ZTRY(get_overlap_cond(atoms, basis));
  c.ovlp_mask = ByteTable(c.ovlp_cond.rows, c.ovlp_cond.cols);
  for (std::size_t k = 0; k < c.ovlp_cond.data.size(); ++k) c.ovlp_mask.data[k] = c.ovlp_cond.data[k] < kOverlapCondKeep;
  c.ao_loc = make_ao_loc(basis);
  c.nbins = xc_nbins(grid_cutoff);
  c.grid_cutoff = grid_cutoff;
  return c;
}

GridResult<Unit> check_xc_screening_cache(const XcScreeningCache& cache, const GaussianBasis& basis,
                                          double grid_cutoff) {
  const std::size_t nbas = basis.shells.size();
  if (cache.ovlp_cond.rows != nbas || cache.ovlp_cond.cols != nbas)
    return make_err(invalid(fmt("qc _gen_rho_evaluator cache overlap shape ({}, {}), expected ({}, {})",
                                cache.ovlp_cond.rows, cache.ovlp_cond.cols, nbas, nbas)));
  const std::uint64_t nao = basis_nao(basis);
  if (cache.ao_loc.empty() || cache.ao_loc.back() != nao)
    return make_err(invalid(fmt("qc _gen_rho_evaluator cache ao_loc final {}, expected {}",
                                cache.ao_loc.empty() ? std::string("None") : fmt("{}", cache.ao_loc.back()), nao)));
  if (!(std::abs(cache.grid_cutoff - grid_cutoff) <= 1e-30))
    return make_err(
        invalid(fmt("qc _gen_rho_evaluator cache grid cutoff {}, expected {}", cache.grid_cutoff, grid_cutoff)));
  return unit;
}

GridResult<GridArray> condense_to_shell(std::span<const std::uint64_t> ao_loc, linalg::ConstMatView dm) {
  const std::size_t nbas = ao_loc.empty() ? 0 : ao_loc.size() - 1;
  const std::size_t nao = ao_loc.empty() ? 0 : ao_loc.back();
  if (dm.rows != nao || dm.cols != nao)
    return make_err(invalid(
        fmt("qc gto.mole.condense_to_shell matrix shape ({}, {}), expected ({}, {})", dm.rows, dm.cols, nao, nao)));
  GridArray out(nbas, nbas);
  for (std::size_t i = 0; i < nbas; ++i)
    for (std::size_t j = 0; j < nbas; ++j) {
      double m = 0.0;
      for (std::size_t mu = ao_loc[i]; mu < ao_loc[i + 1]; ++mu)
        for (std::size_t nu = ao_loc[j]; nu < ao_loc[j + 1]; ++nu) {
          const double v = std::abs(dm(mu, nu));
          if (v > m) m = v;  // NaN never compares greater
        }
      out(i, j) = m;
    }
  return out;
}

ByteTable density_pair_mask(const GridArray& ovlp_cond, const GridArray& dm_cond, double cutoff) {
  ByteTable m(ovlp_cond.rows, ovlp_cond.cols);
  for (std::size_t k = 0; k < m.data.size(); ++k) m.data[k] = std::exp(-ovlp_cond.data[k]) * dm_cond.data[k] > cutoff;
  return m;
}

std::vector<double> offset_fractions(std::span<const std::uint64_t> offsets, double divisor) {
  std::vector<double> f;
  for (std::size_t k = 1; k < offsets.size(); ++k)
    f.push_back(static_cast<double>(offsets[k] - offsets[k - 1]) / divisor);
  return f;
}

double density_route_ratio(std::span<const std::uint64_t> ao_loc, std::size_t nao, const ByteTable& pair_mask,
                           const std::vector<std::vector<double>>& occupations) {
  const auto f = offset_fractions(ao_loc, static_cast<double>(nao));
  double p = 0.0;
  for (std::size_t i = 0; i < f.size(); ++i)
    for (std::size_t j = 0; j < f.size(); ++j)
      if (pair_mask(i, j)) p += f[i] * f[j];
  double total = 0.0;
  for (const auto& set : occupations)
    for (double n : set) total += n;
  const double o = std::max(total * 0.5 / static_cast<double>(nao), 1e-8);
  return p / o;
}

const char* density_route_name(DensityRoute r) {
  return r == DensityRoute::OccupiedOrbitals ? "OccupiedOrbitals" : "SparseDensityMatrix";
}

GridResult<RaggedDensityOverlay> ragged_density_overlay(const RaggedNumIntPlan& plan, const GaussianBasis& basis,
                                                        std::span<const linalg::Matrix> dms,
                                                        const std::vector<std::vector<double>>* occupations) {
  if (dms.empty()) return make_err(invalid("qc ragged density overlay requires at least one density matrix"));
  for (const auto& d : dms)
    if (d.rows != plan.nao || d.cols != plan.nao)
      return make_err(
          invalid(fmt("qc ragged density overlay matrices must all have shape ({}, {})", plan.nao, plan.nao)));
  const std::uint64_t nao = basis_nao(basis);
  if (nao != plan.nao || basis.shells.size() != plan.nshell)
    return make_err(invalid(fmt("qc ragged density overlay basis shape {}/{} differs from plan {}/{}", nao,
                                basis.shells.size(), plan.nao, plan.nshell)));
  if (occupations && occupations->size() != dms.size())
    return make_err(invalid(fmt("qc ragged density overlay has {} occupation sets for {} density matrices",
                                occupations->size(), dms.size())));
  GridArray cond(plan.nshell, plan.nshell);
  for (const auto& d : dms) {
    const GridArray c = ZTRY(condense_to_shell(plan.ao_loc, d.view()));
    for (std::size_t k = 0; k < c.data.size(); ++k) cond.data[k] = std::max(cond.data[k], c.data[k]);
  }
  RaggedDensityOverlay o;
  o.pair_mask = density_pair_mask(plan.overlap_cond, cond, kPairCutoff);
  o.has_occupations = occupations != nullptr;
  o.ratio = occupations ? density_route_ratio(plan.ao_loc, plan.nao, o.pair_mask, *occupations) : 0.0;
  return o;
}

}  // namespace zephra::qc
