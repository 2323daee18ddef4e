// J_μν = Σ_λσ (μν|λσ) D_λσ from the in-core store (each unique block serves both of its pairs) and
// from screened bra-pair tasks evaluated on the fly (the direct route), with their thread drivers.
#include <algorithm>
#include <string>

#include "ordered_threads.hpp"
#include "zephra/qc/integrals/four_centre.hpp"

namespace zephra::qc {

namespace {

// D_ij + D_jiᵀ of a pair (D_ii for a diagonal pair) for nset interleaved densities: value (r, c) of
// set s at (r·nj + c)·nset + s.
void gather_block_sets(std::span<const double> d, std::uint64_t nao, std::uint64_t nset, std::uint64_t oi,
                       std::uint64_t ni, std::uint64_t oj, std::uint64_t nj, bool symmetric, double* out) {
  for (std::uint64_t r = 0; r < ni; ++r)
    for (std::uint64_t c = 0; c < nj; ++c)
      for (std::uint64_t s = 0; s < nset; ++s) {
        double v = d[((oi + r) * nao + oj + c) * nset + s];
        if (symmetric) v += d[((oj + c) * nao + oi + r) * nset + s];
        out[(r * nj + c) * nset + s] = v;
      }
}

void scatter_block_sets(std::span<double> j, std::uint64_t nao, std::uint64_t nset, std::uint64_t oi, std::uint64_t ni,
                        std::uint64_t oj, std::uint64_t nj, bool symmetric, const double* block) {
  for (std::uint64_t r = 0; r < ni; ++r)
    for (std::uint64_t c = 0; c < nj; ++c)
      for (std::uint64_t s = 0; s < nset; ++s) {
        const double x = block[(r * nj + c) * nset + s];
        j[((oi + r) * nao + oj + c) * nset + s] += x;
        if (symmetric) j[((oj + c) * nao + oi + r) * nset + s] += x;
      }
}

std::uint64_t max_ao_count(const OrbitalPairTable& t) {
  std::uint64_t g = 0;
  for (std::uint64_t n : t.ao_counts) g = std::max(g, n);
  return g;
}

}  // namespace

void gather_density_block(std::span<const double> density, std::uint64_t nao, std::uint64_t oi, std::uint64_t ni,
                          std::uint64_t oj, std::uint64_t nj, bool symmetric, std::span<double> out) {
  gather_block_sets(density, nao, 1, oi, ni, oj, nj, symmetric, out.data());
}

void scatter_coulomb_block(std::span<double> j, std::uint64_t nao, std::uint64_t oi, std::uint64_t ni,
                           std::uint64_t oj, std::uint64_t nj, bool symmetric, std::span<const double> block) {
  scatter_block_sets(j, nao, 1, oi, ni, oj, nj, symmetric, block.data());
}

IntegralResult<std::vector<double>> contract_incore_entry_range(const OrbitalPairTable& t, std::uint64_t nao,
                                                                const InCoreEriStore& store,
                                                                std::span<const double> density, std::uint64_t first,
                                                                std::uint64_t last) {
  if (density.size() != nao * nao)
    return make_err(IntegralEngineError(IntegralEngineError::GammaLengthMismatch{nao * nao, density.size()}));
  if (first > last || last > store.entries.size())
    detail::four_centre_internal_fault("incore Coulomb entry range " + std::to_string(first) + ".." +
                                       std::to_string(last) + " is outside 0.." +
                                       std::to_string(store.entries.size()));
  const std::uint64_t g = max_ao_count(t);
  std::vector<double> bra_density(g * g), ket_density(g * g), bra_acc(g * g), ket_acc(g * g);
  std::vector<double> j(nao * nao, 0.0);
  std::uint64_t e = first;
  while (e < last) {
    const std::uint32_t p = store.entries[e].bra;
    std::uint64_t run_end = e;
    bool needs_bra_density = false;
    while (run_end < last && store.entries[run_end].bra == p) {
      needs_bra_density |= store.entries[run_end].ket != p;
      ++run_end;
    }
    const auto [bi, bj] = t.pairs[p];
    const std::uint64_t ni = t.ao_counts[bi], nj = t.ao_counts[bj], nij = ni * nj;
    if (needs_bra_density)
      gather_block_sets(density, nao, 1, t.ao_offsets[bi], ni, t.ao_offsets[bj], nj, bi != bj, bra_density.data());
    std::fill_n(bra_acc.begin(), nij, 0.0);
    for (; e < run_end; ++e) {
      const InCoreEntry& entry = store.entries[e];
      const auto [kk, kl] = t.pairs[entry.ket];
      const std::uint64_t nk = t.ao_counts[kk], nl = t.ao_counts[kl], z = nk * nl;
      const double* block = store.values.data() + entry.offset;
      gather_block_sets(density, nao, 1, t.ao_offsets[kk], nk, t.ao_offsets[kl], nl, kk != kl, ket_density.data());
      const bool off_diagonal = entry.ket != p;
      if (off_diagonal) std::fill_n(ket_acc.begin(), z, 0.0);
      for (std::uint64_t x = 0; x < nij; ++x) {
        const double* row = block + x * z;
        double sum = 0.0;
        for (std::uint64_t y = 0; y < z; ++y) sum += row[y] * ket_density[y];
        bra_acc[x] += sum;
        if (off_diagonal) {
          const double dx = bra_density[x];
          for (std::uint64_t y = 0; y < z; ++y) ket_acc[y] += dx * row[y];
        }
      }
      if (off_diagonal)
        scatter_block_sets(j, nao, 1, t.ao_offsets[kk], nk, t.ao_offsets[kl], nl, kk != kl, ket_acc.data());
    }
    scatter_block_sets(j, nao, 1, t.ao_offsets[bi], ni, t.ao_offsets[bj], nj, bi != bj, bra_acc.data());
  }
  return j;
}

Result<FourCentreJ, EngineError> contract_incore_f64(const OrbitalPairTable& t, std::uint64_t nao,
                                                     const InCoreEriStore& store, std::span<const double> density,
                                                     std::uint64_t workers) {
  const std::uint64_t E = store.entries.size();
  const std::uint64_t n = std::min({E, workers, detail::four_centre_thread_cap()});
  FourCentreJ out;
  out.considered = store.considered;
  out.skipped = store.skipped;
  out.threshold = store.threshold;
  if (n <= 1) {
    auto j = contract_incore_entry_range(t, nao, store, density, 0, E);
    if (!j) return make_err(detail::rejected_input(j.error()));
    out.j = std::move(j).value();
    out.threads = 1;
    return out;
  }
  const std::uint64_t chunk = (E + n - 1) / n;
  std::uint64_t started = 0;
  while (started < n && started * chunk < E) ++started;
  auto parts = detail::run_ordered_threads<std::vector<double>>(
      started,
      [&](std::uint64_t k) {
        return contract_incore_entry_range(t, nao, store, density, k * chunk, std::min(E, (k + 1) * chunk));
      },
      "parallel incore Coulomb contraction worker panicked");
  if (!parts) return make_err(std::move(parts).error());
  out.j.assign(nao * nao, 0.0);
  for (const std::vector<double>& part : *parts) detail::add_partial(out.j, part);
  out.threads = started;
  return out;
}

IntegralResult<FourCentreJ> screened_coulomb_tasks_multi(const FourCentreContext& ctx,
                                                         std::span<const double> density, std::uint64_t nset,
                                                         std::span<const double> bounds, std::uint64_t first,
                                                         std::uint64_t last) {
  const OrbitalPairTable& t = *ctx.pairs;
  const std::uint64_t nao = ctx.nao;
  const std::uint64_t expected = detail::saturating_mul(detail::saturating_mul(nao, nao), nset);
  if (density.size() != expected)
    return make_err(IntegralEngineError(IntegralEngineError::GammaLengthMismatch{expected, density.size()}));
  if (auto ok = check_pair_bounds_length(bounds, ctx.nshell); !ok) return make_err(std::move(ok).error());
  const std::uint64_t P = t.pairs.size();
  if (first > last || last > P)
    detail::four_centre_internal_fault("screened Coulomb task range " + std::to_string(first) + ".." +
                                       std::to_string(last) + " is outside 0.." + std::to_string(P));
  FourCentreJ out;
  out.j.assign(expected, 0.0);
  const std::uint64_t g = max_ao_count(t);
  std::vector<double> ket_density(g * g * nset), bra_acc(g * g * nset);
  QuartetBlockScratch scratch;
  for (std::uint64_t p = first; p < last; ++p) {
    const auto [a, b] = t.pairs[p];
    const std::uint64_t na = t.ao_counts[a], nb = t.ao_counts[b], nab = na * nb;
    const double qp = pair_bound(bounds, ctx.nshell, a, b);
    std::fill_n(bra_acc.begin(), nab * nset, 0.0);
    for (std::uint64_t q = 0; q < P; ++q) {
      const auto [c, d] = t.pairs[q];
      ++out.considered;
      // Kept unless a finite product is below the threshold: NaN and +∞ (no bounds) are evaluated.
      if (qp * pair_bound(bounds, ctx.nshell, c, d) < kFourCentreScreenThreshold) {
        ++out.skipped;
        continue;
      }
      const std::uint64_t nc = t.ao_counts[c], nd = t.ao_counts[d], z = nc * nd;
      const std::span<const double> block = four_centre_block(ctx, scratch, a, b, c, d);
      gather_block_sets(density, nao, nset, t.ao_offsets[c], nc, t.ao_offsets[d], nd, c != d, ket_density.data());
      for (std::uint64_t x = 0; x < nab; ++x) {
        const double* row = block.data() + x * z;
        for (std::uint64_t s = 0; s < nset; ++s) {
          double sum = 0.0;
          for (std::uint64_t y = 0; y < z; ++y) sum += row[y] * ket_density[y * nset + s];
          bra_acc[x * nset + s] += sum;
        }
      }
    }
    scatter_block_sets(out.j, nao, nset, t.ao_offsets[a], na, t.ao_offsets[b], nb, a != b, bra_acc.data());
  }
  return out;
}

IntegralResult<FourCentreJ> screened_coulomb_tasks(const FourCentreContext& ctx, std::span<const double> density,
                                                   std::span<const double> bounds, std::uint64_t first,
                                                   std::uint64_t last) {
  return screened_coulomb_tasks_multi(ctx, density, 1, bounds, first, last);
}

Result<FourCentreJ, EngineError> direct_coulomb(const FourCentreContext& ctx, std::span<const double> density,
                                                std::uint64_t nset, std::span<const double> bounds,
                                                std::uint64_t workers) {
  const std::uint64_t P = ctx.pairs->pairs.size();
  const std::uint64_t n = std::min({P, workers, detail::four_centre_thread_cap()});
  if (n < 2) {
    auto r = screened_coulomb_tasks_multi(ctx, density, nset, bounds, 0, P);
    if (!r) return make_err(detail::rejected_input(r.error()));
    return std::move(r).value();
  }
  const std::uint64_t chunk = (P + n - 1) / n;
  std::uint64_t started = 0;
  while (started < n && started * chunk < P) ++started;
  auto parts = detail::run_ordered_threads<FourCentreJ>(
      started,
      [&](std::uint64_t k) {
        return screened_coulomb_tasks_multi(ctx, density, nset, bounds, k * chunk, std::min(P, (k + 1) * chunk));
      },
      "parallel Coulomb worker panicked");
  if (!parts) return make_err(std::move(parts).error());
  FourCentreJ out;
  out.j.assign(detail::saturating_mul(ctx.nao * ctx.nao, nset), 0.0);
  for (const FourCentreJ& part : *parts) {
    detail::add_partial(out.j, part.j);
    out.considered += part.considered;
    out.skipped += part.skipped;
  }
  out.threads = started;
  return out;
}

}  // namespace zephra::qc
