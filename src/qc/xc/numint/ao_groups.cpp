// AO groups: block patterns, their seeded greedy clustering, and the grouped AO slabs filled range
// by range from the block loop.
#include "zephra/qc/xc/ao_groups.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

#include "zephra/qc/xc/numint.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

EngineError invalid(std::string m) { return EngineError::invalid_input(std::move(m)); }

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return (a != 0 && b > kMax / a) ? kMax : a * b; }
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

std::uint64_t ao_count(const std::vector<std::uint64_t>& pat, std::span<const std::uint64_t> loc, std::size_t nbas) {
  std::uint64_t n = 0;
  for (std::size_t k = 0; k < nbas && k / 64 < pat.size(); ++k)
    if ((pat[k / 64] >> (k % 64)) & 1u) n += loc[k + 1] - loc[k];
  return n;
}

std::optional<std::uint64_t> parse_seeds(const char* v) {
  if (!v) return std::nullopt;
  std::string s(v);
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  std::uint64_t x = 0;
  for (char c : s) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (x > (kMax - d) / 10) return std::nullopt;
    x = x * 10 + d;
  }
  return x;
}

using u128 = unsigned __int128;
u128 sat_add128(u128 a, u128 b) {
  const u128 m = ~u128{0};
  return a > m - b ? m : a + b;
}
u128 sat_mul128(u128 a, u128 b) {
  const u128 m = ~u128{0};
  return (a != 0 && b > m / a) ? m : a * b;
}

std::size_t npts(std::size_t b, std::size_t ngrids) { return std::min<std::size_t>(ngrids - 56 * b, 56); }

}  // namespace

std::vector<BlockCluster> seeded_block_clustering(const std::vector<BlockCluster>& cand, std::uint64_t seeds,
                                                  std::span<const std::uint64_t> ao_loc, std::size_t nbas) {
  const std::size_t k = static_cast<std::size_t>(std::clamp<std::uint64_t>(seeds, 1, cand.size()));
  std::vector<BlockCluster> cl(cand.begin(), cand.begin() + static_cast<std::ptrdiff_t>(k));
  for (std::size_t v = k; v < cand.size(); ++v) {
    const BlockCluster& c = cand[v];
    std::size_t best = 0;
    std::uint64_t best_inc = kMax, best_g = 0;
    std::vector<std::uint64_t> best_u;
    for (std::size_t q = 0; q < cl.size(); ++q) {
      const std::size_t nw = std::min(cl[q].pattern.size(), c.pattern.size());
      std::vector<std::uint64_t> u(nw);
      for (std::size_t w = 0; w < nw; ++w) u[w] = cl[q].pattern[w] | c.pattern[w];
      const std::uint64_t g = ao_count(u, ao_loc, nbas);
      const std::uint64_t grown = sat_mul(sat_mul(g, g), sat_add(cl[q].rows, c.rows));
      const std::uint64_t had = sat_mul(sat_mul(cl[q].nact, cl[q].nact), cl[q].rows);
      const std::uint64_t inc = grown > had ? grown - had : 0;
      if (q == 0 || inc < best_inc) {
        best = q;
        best_inc = inc;
        best_g = g;
        best_u = std::move(u);
      }
    }
    BlockCluster& w = cl[best];
    w.pattern = std::move(best_u);
    w.rows += c.rows;
    w.nact = best_g;
    w.blocks.insert(w.blocks.end(), c.blocks.begin(), c.blocks.end());
  }
  return cl;
}

GridResult<std::vector<AoGroup>> eval_ao_grouped(std::span<const QcAtom> atoms, const GaussianBasis& basis,
                                                 linalg::ConstMatView coords, std::span<const double> weights,
                                                 const ByteTable& non0tab, double max_memory,
                                                 std::optional<std::uint64_t> blksize) {
  const std::size_t ngrids = ZTRY(check_eval_ao_coords(coords));
  if (weights.size() != ngrids)
    return make_err(invalid(fmt("qc GGA group weight length {}, expected {}", weights.size(), ngrids)));
  const std::vector<std::uint64_t> loc = make_ao_loc(basis);
  const std::size_t nbas = loc.size() - 1, nao = loc.back();
  const std::size_t nblk = (ngrids + 55) / 56;
  if (non0tab.rows < nblk || non0tab.cols != nbas)
    return make_err(invalid(fmt("qc eval_ao non0tab shape ({}, {}), expected at least ({}, {})", non0tab.rows,
                                non0tab.cols, nblk, nbas)));
  const std::size_t threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const std::size_t par_bound =
      threads <= 1 ? std::numeric_limits<std::size_t>::max()
                   : (nblk + std::max<std::size_t>(1, std::min(nblk, 2 * threads)) - 1) /
                         std::max<std::size_t>(1, std::min(nblk, 2 * threads));
  const std::size_t words = (nbas + 63) / 64;
  std::map<std::vector<std::uint64_t>, std::vector<std::size_t>> by_pattern;
  std::vector<std::uint64_t> block_nact(nblk);
  for (std::size_t b = 0; b < nblk; ++b) {
    std::vector<std::uint64_t> p(words, 0);
    for (std::size_t k = 0; k < nbas; ++k)
      if (non0tab(b, k)) p[k / 64] |= std::uint64_t{1} << (k % 64);
    block_nact[b] = ao_count(p, loc, nbas);
    by_pattern[std::move(p)].push_back(b);
  }
  std::vector<BlockCluster> cand;
  for (auto& [p, blocks] : by_pattern) {
    const std::uint64_t n = ao_count(p, loc, nbas);
    if (n == 0) continue;
    BlockCluster c{p, blocks, 0, n};
    for (std::size_t b : blocks) c.rows += npts(b, ngrids);
    cand.push_back(std::move(c));
  }
  std::stable_sort(cand.begin(), cand.end(), [](const BlockCluster& a, const BlockCluster& b) {
    const std::uint64_t wa = a.nact * a.nact * a.rows, wb = b.nact * b.nact * b.rows;  // wrapping
    if (wa != wb) return wa > wb;
    return a.pattern < b.pattern;
  });
  std::vector<BlockCluster> clusters;
  if (cand.size() == 1) {
    clusters = cand;
  } else if (cand.size() > 1) {
    const auto fixed = parse_seeds(std::getenv("QC_AO_GROUP_SEEDS"));
    if (fixed && *fixed != 0) {
      clusters = seeded_block_clustering(cand, *fixed, loc, nbas);
    } else {
      const std::uint64_t m = std::min<std::uint64_t>(cand.size(), 512);
      std::vector<std::uint64_t> trials;
      if (cand.size() >= 9)
        for (std::uint64_t s = 8; s < m; s *= 2) trials.push_back(s);
      trials.push_back(m);
      std::optional<u128> best;
      for (std::uint64_t s : trials) {
        auto cl = seeded_block_clustering(cand, s, loc, nbas);
        u128 cost = 0;
        for (const auto& c : cl) cost = sat_add128(cost, sat_mul128(u128{c.nact} * c.nact, c.rows));
        cost = sat_add128(cost, sat_mul128(sat_mul128(cl.size(), 56), u128{nao} * nao));
        if (!best || cost < *best) {
          best = cost;
          clusters = std::move(cl);
        }
      }
    }
  }
  std::vector<AoGroup> groups;
  for (auto& c : clusters) {
    std::vector<std::uint32_t> idx;
    for (std::size_t k = 0; k < nbas; ++k)
      if (k / 64 < c.pattern.size() && ((c.pattern[k / 64] >> (k % 64)) & 1u))
        for (std::uint64_t a = loc[k]; a < loc[k + 1]; ++a) idx.push_back(static_cast<std::uint32_t>(a));
    if (idx.empty()) continue;
    std::sort(c.blocks.begin(), c.blocks.end());
    const std::uint64_t per = sat_add(sat_mul(1792, idx.size()), 448);
    const std::size_t cap = std::max<std::size_t>(
        1, std::min<std::size_t>(par_bound, std::max<std::uint64_t>(1, (std::uint64_t{1} << 26) / per)));
    for (std::size_t i = 0; i < c.blocks.size(); i += cap) {
      AoGroup g;
      g.ao_indices = idx;
      g.blocks.assign(c.blocks.begin() + static_cast<std::ptrdiff_t>(i),
                      c.blocks.begin() + static_cast<std::ptrdiff_t>(std::min(c.blocks.size(), i + cap)));
      groups.push_back(std::move(g));
    }
  }
  std::vector<std::vector<std::size_t>> offsets(groups.size());
  for (std::size_t q = 0; q < groups.size(); ++q) {
    std::size_t rows = 0;
    for (std::size_t b : groups[q].blocks) {
      offsets[q].push_back(rows);
      rows += npts(b, ngrids);
    }
    groups[q].weights.assign(rows, 0.0);
    groups[q].values.assign(groups[q].ao_indices.size() * 4 * rows, 0.0);
  }
  const auto ranges = ZTRY(block_loop_args(ngrids, nao, 1, blksize, max_memory));
  for (const GridBlockRange& r : ranges) {
    const linalg::ConstMatView rows(coords.data + static_cast<std::ptrdiff_t>(r.start) * coords.rs, r.end - r.start,
                                    coords.cols, coords.rs, coords.cs);
    const ByteTable tab = non0tab_rows_from(non0tab, r.block);
    const AoValues ao = ZTRY(eval_ao(atoms, basis, rows, &tab, 4));
    if (ao.ncomp < 4 || ao.nao != nao || ao.ngrids != r.end - r.start)
      return make_err(invalid("qc GGA group AO block is not in packed layout"));
    const std::size_t last = (r.end - 1) / 56;
    tbb::parallel_for(std::size_t{0}, groups.size(), [&](std::size_t q) {
      AoGroup& g = groups[q];
      const std::size_t rows_q = g.rows(), nact = g.ao_indices.size();
      auto it = std::lower_bound(g.blocks.begin(), g.blocks.end(), r.block);
      for (; it != g.blocks.end() && *it <= last; ++it) {
        const std::size_t b = *it, f = offsets[q][static_cast<std::size_t>(it - g.blocks.begin())];
        const std::size_t n = npts(b, ngrids), off = 56 * b - r.start;
        std::memcpy(g.weights.data() + f, weights.data() + 56 * b, n * sizeof(double));
        for (std::size_t a = 0; a < nact; ++a)
          for (std::size_t c = 0; c < 4; ++c)
            std::memcpy(g.values.data() + (a * 4 + c) * rows_q + f,
                        ao.data.data() + (c * nao + g.ao_indices[a]) * ao.ngrids + off, n * sizeof(double));
      }
    });
  }
  if (std::getenv("QC_DENSE_TRACE")) {
    std::uint64_t values = 0, pairs = 0, exact = 0, max_act = 0, max_rows = 0, max_values = 0;
    std::uint64_t bins[7] = {};
    for (const auto& g : groups) {
      const std::uint64_t n = g.ao_indices.size(), r = g.rows();
      values += 4 * n * r;
      pairs += n * n * r;
      max_act = std::max(max_act, n);
      max_rows = std::max(max_rows, r);
      max_values = std::max(max_values, 4 * n * r);
      bins[n <= 32 ? 0 : std::min<std::uint64_t>((n - 1) / 32, 6)] += n * n * r;
    }
    for (std::size_t b = 0; b < nblk; ++b) exact += block_nact[b] * block_nact[b] * npts(b, ngrids);
    std::fprintf(stderr, "AO_GROUP_WORK groups=%zu rows=%zu values=%llu pairs=%llu exact_pairs=%llu ratio=%s\n",
                 groups.size(), nblk, static_cast<unsigned long long>(values), static_cast<unsigned long long>(pairs),
                 static_cast<unsigned long long>(exact),
                 fmt("{}", static_cast<double>(pairs) / static_cast<double>(std::max<std::uint64_t>(exact, 1))).c_str());
    std::fprintf(stderr, "AO_GROUP_SHAPE max_active=%llu max_grids=%llu max_values=%llu pair_bins=[%llu, %llu, %llu, %llu, %llu, %llu, %llu]\n",
                 static_cast<unsigned long long>(max_act), static_cast<unsigned long long>(max_rows),
                 static_cast<unsigned long long>(max_values), static_cast<unsigned long long>(bins[0]),
                 static_cast<unsigned long long>(bins[1]), static_cast<unsigned long long>(bins[2]),
                 static_cast<unsigned long long>(bins[3]), static_cast<unsigned long long>(bins[4]),
                 static_cast<unsigned long long>(bins[5]), static_cast<unsigned long long>(bins[6]));
  }
  return groups;
}

}  // namespace zephra::qc
