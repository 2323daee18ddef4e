// The shell-pair table of the four-centre workers, the evaluation of one AO quartet block, and the
// two-pass (count, then fill) build of the double-precision in-core store.
#include <cmath>
#include <new>

#include "../coulomb/ordered_threads.hpp"
#include "zephra/qc/integrals/four_centre.hpp"

namespace zephra::qc {

using detail::saturating_add;
using detail::saturating_mul;

OrbitalPairTable build_orbital_pair_table(std::span<const PositionedShell> shells) {
  OrbitalPairTable t;
  const std::size_t n = shells.size();
  std::uint64_t offset = 0;
  t.coefficients = shell_coefficient_lists(shells);
  for (const PositionedShell& s : shells) {
    t.ao_offsets.push_back(offset);
    t.ao_counts.push_back(shell_ao_count(s));
    offset += shell_ao_count(s);
    t.spherical_matrices.push_back(s.spherical ? std::optional<std::span<const double>>(cart2sph_table()[s.l])
                                               : std::nullopt);
  }
  t.pairs.reserve(n * (n + 1) / 2);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j <= i; ++j) t.pairs.emplace_back(i, j);
  return t;
}

FourCentreContext make_four_centre_context(std::span<const PositionedShell> shells, const OrbitalPairTable& pairs) {
  FourCentreContext ctx;
  ctx.shells = shells;
  ctx.nshell = shells.size();
  ctx.pairs = &pairs;
  ctx.nao = 0;
  for (std::uint64_t n : pairs.ao_counts) ctx.nao += n;
  return ctx;
}

IntegralResult<Unit> check_pair_bounds_length(std::span<const double> bounds, std::uint64_t nshell) {
  const std::uint64_t square = saturating_mul(nshell, nshell);
  const std::uint64_t packed = nshell * (nshell + 1) / 2;
  if (bounds.size() != square && bounds.size() != packed)
    return make_err(IntegralEngineError(IntegralEngineError::GammaLengthMismatch{square, bounds.size()}));
  return unit;
}

double pair_bound(std::span<const double> bounds, std::uint64_t nshell, std::uint64_t i, std::uint64_t j) {
  if (bounds.size() == nshell * nshell && nshell * nshell != nshell * (nshell + 1) / 2) return bounds[i * nshell + j];
  return bounds[i * (i + 1) / 2 + j];
}

std::span<const double> four_centre_block(const FourCentreContext& ctx, QuartetBlockScratch& scratch, std::uint64_t a,
                                          std::uint64_t b, std::uint64_t c, std::uint64_t d) {
  const OrbitalPairTable& t = *ctx.pairs;
  const bool swap_bra = ctx.shells[b].l > ctx.shells[a].l;
  const bool swap_ket = ctx.shells[d].l > ctx.shells[c].l;
  const std::uint64_t ord[4] = {swap_bra ? b : a, swap_bra ? a : b, swap_ket ? d : c, swap_ket ? c : d};
  QuartetShell q[4];
  std::array<std::optional<std::span<const double>>, 4> mats;
  for (int s = 0; s < 4; ++s) {
    q[s] = {&ctx.shells[ord[s]], t.coefficients[ord[s]]};
    mats[s] = t.spherical_matrices[ord[s]];
  }
  const std::size_t n = ctx.kernel == 1
                            ? eval_erf_quartet_block(scratch.buffers, q[0], q[1], q[2], q[3], mats, ctx.omega)
                            : eval_eri_quartet_block(scratch.buffers, ctx.path, q[0], q[1], q[2], q[3], mats);
  const double* src = scratch.buffers.block.data();
  if (!swap_bra && !swap_ket) return {src, n};
  const std::uint64_t na = t.ao_counts[a], nb = t.ao_counts[b], nc = t.ao_counts[c], nd = t.ao_counts[d];
  const std::uint64_t m1 = t.ao_counts[ord[1]], m2 = t.ao_counts[ord[2]], m3 = t.ao_counts[ord[3]];
  scratch.permuted.resize(n);
  double* dst = scratch.permuted.data();
  for (std::uint64_t r = 0; r < na; ++r)
    for (std::uint64_t s = 0; s < nb; ++s)
      for (std::uint64_t u = 0; u < nc; ++u)
        for (std::uint64_t v = 0; v < nd; ++v) {
          const std::uint64_t x0 = swap_bra ? s : r, x1 = swap_bra ? r : s;
          const std::uint64_t x2 = swap_ket ? v : u, x3 = swap_ket ? u : v;
          *dst++ = src[((x0 * m1 + x1) * m2 + x2) * m3 + x3];
        }
  return scratch.permuted;
}

namespace {

std::uint64_t pair_values(const OrbitalPairTable& t, std::uint64_t p) {
  return t.ao_counts[t.pairs[p].first] * t.ao_counts[t.pairs[p].second];
}

// NaN and +∞ products are kept: only a finite product below the threshold proves a block negligible.
bool retained(double product, double threshold) { return !(product < threshold); }

}  // namespace

std::pair<std::uint64_t, std::uint64_t> count_incore_quartets(std::uint64_t nshell, const OrbitalPairTable& pairs,
                                                              std::span<const double> bounds, std::uint64_t start,
                                                              std::uint64_t end, double threshold) {
  std::uint64_t entries = 0, values = 0;
  for (std::uint64_t p = start; p < end; ++p) {
    const auto [i, j] = pairs.pairs[p];
    const double qp = pair_bound(bounds, nshell, i, j);
    const std::uint64_t np = pair_values(pairs, p);
    for (std::uint64_t q = 0; q <= p; ++q) {
      const auto [k, l] = pairs.pairs[q];
      if (!retained(qp * pair_bound(bounds, nshell, k, l), threshold)) continue;
      entries = saturating_add(entries, 1);
      values = saturating_add(values, saturating_mul(np, pair_values(pairs, q)));
    }
  }
  return {entries, values};
}

InCoreFillStats fill_incore_quartets(const FourCentreContext& ctx, std::span<const double> bounds,
                                     std::span<InCoreEntry> entries, std::span<double> values, double threshold,
                                     std::uint64_t start, std::uint64_t end, std::uint64_t value_base) {
  const OrbitalPairTable& t = *ctx.pairs;
  InCoreFillStats stats;
  stats.threshold = threshold;
  QuartetBlockScratch scratch;
  for (std::uint64_t p = start; p < end; ++p) {
    const auto [i, j] = t.pairs[p];
    const double qp = pair_bound(bounds, ctx.nshell, i, j);
    for (std::uint64_t q = 0; q <= p; ++q) {
      const auto [k, l] = t.pairs[q];
      ++stats.considered;
      if (!retained(qp * pair_bound(bounds, ctx.nshell, k, l), threshold)) {
        ++stats.skipped;
        continue;
      }
      const std::span<const double> block = four_centre_block(ctx, scratch, i, j, k, l);
      if (stats.entries >= entries.size()) detail::four_centre_internal_fault("incore Coulomb counting/fill entry mismatch");
      if (block.size() > values.size() - stats.values)
        detail::four_centre_internal_fault("incore Coulomb counting/fill value mismatch");
      entries[stats.entries] = {static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(q), value_base + stats.values};
      std::copy(block.begin(), block.end(), values.begin() + static_cast<std::ptrdiff_t>(stats.values));
      ++stats.entries;
      stats.values += block.size();
    }
  }
  if (stats.entries != entries.size()) detail::four_centre_internal_fault("incore Coulomb counting/fill entry mismatch");
  if (stats.values != values.size()) detail::four_centre_internal_fault("incore Coulomb counting/fill value mismatch");
  return stats;
}

std::uint64_t InCoreEriStore::bytes() const {
  return saturating_add(saturating_mul(16, entries.size()), saturating_mul(8, values.size()));
}

std::vector<std::uint64_t> incore_row_boundaries(std::uint64_t pair_count, std::uint64_t workers) {
  const std::uint64_t n =
      std::max<std::uint64_t>(1, std::min({pair_count, workers, detail::four_centre_thread_cap()}));
  std::vector<std::uint64_t> b(n + 1, pair_count);
  const double P = static_cast<double>(pair_count);
  for (std::uint64_t i = 0; i < n; ++i) {
    const double x = std::round(P * std::sqrt(static_cast<double>(i) / static_cast<double>(n)));
    b[i] = std::min(pair_count, static_cast<std::uint64_t>(x));
  }
  return b;
}

Result<InCoreEriStore, EngineError> build_incore_eri_store(const FourCentreContext& ctx,
                                                           std::span<const double> bounds,
                                                           std::span<const std::uint64_t> boundaries) {
  if (auto ok = check_pair_bounds_length(bounds, ctx.nshell); !ok) return make_err(detail::rejected_input(ok.error()));
  const std::uint64_t P = ctx.pairs->pairs.size();
  if (boundaries.empty() || boundaries.front() != 0)
    detail::four_centre_internal_fault("incore Coulomb boundaries must begin at zero");
  if (boundaries.back() != P) detail::four_centre_internal_fault("incore Coulomb boundaries must end at the bra-pair task count");
  for (std::size_t k = 1; k < boundaries.size(); ++k)
    if (boundaries[k - 1] > boundaries[k]) detail::four_centre_internal_fault("incore Coulomb boundaries must be nondecreasing");
  const std::uint64_t ranges = boundaries.size() - 1;

  using Count = std::pair<std::uint64_t, std::uint64_t>;
  auto counts = detail::run_ordered_threads<Count>(
      ranges,
      [&](std::uint64_t k) -> IntegralResult<Count> {
        return count_incore_quartets(ctx.nshell, *ctx.pairs, bounds, boundaries[k], boundaries[k + 1],
                                     kFourCentreScreenThreshold);
      },
      "parallel incore Coulomb counting worker panicked");
  if (!counts) return make_err(std::move(counts).error());
  std::uint64_t E = 0, V = 0;
  for (const Count& c : *counts) {
    E = saturating_add(E, c.first);
    V = saturating_add(V, c.second);
  }
  // A saturated count was never a real size: refuse it by name instead of trying to allocate it.
  const std::uint64_t limit = std::vector<double>().max_size();
  if (E == UINT64_MAX || E > std::vector<InCoreEntry>().max_size())
    return make_err(EngineError::backend_unavailable("incore Coulomb store quantity `entries` overflowed at " +
                                                     std::to_string(E)));
  if (V == UINT64_MAX || V > limit)
    return make_err(EngineError::backend_unavailable("incore Coulomb store quantity `values` overflowed at " +
                                                     std::to_string(V)));
  InCoreEriStore store;
  try {
    store.entries.assign(E, InCoreEntry{});
    store.values.assign(V, 0.0);
  } catch (const std::bad_alloc&) {
    return make_err(EngineError::backend_unavailable("incore Coulomb store of " + std::to_string(E) + " entries and " +
                                                     std::to_string(V) + " values cannot be allocated"));
  }
  std::vector<std::uint64_t> entry_base(ranges + 1, 0), value_base(ranges + 1, 0);
  for (std::uint64_t k = 0; k < ranges; ++k) {
    entry_base[k + 1] = entry_base[k] + (*counts)[k].first;
    value_base[k + 1] = value_base[k] + (*counts)[k].second;
  }
  if (entry_base[ranges] != E || value_base[ranges] != V)
    detail::four_centre_internal_fault("incore Coulomb store split left entries or values over");

  auto fills = detail::run_ordered_threads<InCoreFillStats>(
      ranges,
      [&](std::uint64_t k) -> IntegralResult<InCoreFillStats> {
        std::span<InCoreEntry> es(store.entries.data() + entry_base[k], (*counts)[k].first);
        std::span<double> vs(store.values.data() + value_base[k], (*counts)[k].second);
        return fill_incore_quartets(ctx, bounds, es, vs, kFourCentreScreenThreshold, boundaries[k],
                                    boundaries[k + 1], value_base[k]);
      },
      "parallel incore Coulomb fill worker panicked");
  if (!fills) return make_err(std::move(fills).error());
  for (const InCoreFillStats& s : *fills) {
    store.considered += s.considered;
    store.skipped += s.skipped;
  }
  store.threshold = kFourCentreScreenThreshold;
  return store;
}

}  // namespace zephra::qc
