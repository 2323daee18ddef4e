// The screened weighted AO product, cut into tiles of shell groups that run as independent tasks
// and are added into the output in task order on the calling thread.
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "zephra/qc/xc/sparse_ao.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

EngineError invalid(std::string m) { return EngineError::invalid_input(std::move(m)); }

constexpr std::size_t kBlock = 56;
constexpr std::size_t kChunk = 112;
constexpr std::size_t kLanes = 8;
constexpr std::size_t kGroupAos = 48;

std::string shape(std::size_t r, std::size_t c) { return fmt("({}, {})", r, c); }

std::string list_of(std::span<const std::uint64_t> v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

std::uint64_t threshold(std::uint64_t nbins, std::uint64_t si) { return nbins > si ? nbins - si : 1; }

struct Shared {
  const std::vector<std::size_t>* bound;
  std::span<const std::uint64_t> ao_loc;
  const std::vector<std::uint8_t>* flags;
  std::size_t ngroups, whole;  // whole: points covered by whole 112-point chunks
  linalg::ConstMatView bra, ket;
  const double* w;  // null: no weights
  std::size_t ngrids, nbas;
  std::uint64_t nbins;
  const ByteTable* si;
  const ByteTable* mask;
};

struct TileResult {
  std::size_t row0 = 0, col0 = 0, rows = 0, cols = 0;
  std::vector<double> values;
};

// Adds one octet run of a block into the eight lanes of an element: whole blocks by fused
// multiply-add, shorter ones by product then sum.
inline void add_block(double* acc, const double* a, const double* b, std::size_t len) {
  if (len == kBlock) {
    for (std::size_t m = 0; m < kBlock / kLanes; ++m)
      for (std::size_t l = 0; l < kLanes; ++l) acc[l] = std::fma(b[8 * m + l], a[8 * m + l], acc[l]);
  } else {
    for (std::size_t m = 0; m < len / kLanes; ++m)
      for (std::size_t l = 0; l < kLanes; ++l) {
        const double p = a[8 * m + l] * b[8 * m + l];
        acc[l] = acc[l] + p;
      }
  }
}

void kernel(const Shared& sh, double* acc, std::size_t g0, std::size_t g1, std::size_t s0, std::size_t s1,
            std::size_t t0, std::size_t t1, std::size_t cols, std::size_t row0, std::size_t col0) {
  const auto& loc = sh.ao_loc;
  const std::uint8_t* si = sh.si->data.data();
  const std::uint8_t* pm = sh.mask->data.data();
  const std::size_t nb = sh.nbas;
  if (!sh.w && g1 - g0 == kChunk) {
    // Both blocks of a chunk per column AO, in ascending point order: the same sums as two
    // separate block passes.
    const std::size_t b0 = g0 / kBlock, b1 = b0 + 1;
    for (std::size_t s = s0; s < s1; ++s) {
      const std::uint64_t a0 = si[b0 * nb + s], a1 = si[b1 * nb + s];
      const unsigned ms = (a0 ? 1u : 0u) | (a1 ? 2u : 0u);
      if (!ms) continue;
      const std::uint64_t thr0 = threshold(sh.nbins, a0), thr1 = threshold(sh.nbins, a1);
      for (std::size_t mu = loc[s]; mu < loc[s + 1]; ++mu) {
        const double* brow = sh.bra.ptr(mu, g0);
        for (std::size_t t = t0; t < t1; ++t) {
          if (!pm[s * nb + t]) continue;
          const unsigned m = ms & ((si[b0 * nb + t] >= thr0 ? 1u : 0u) | (si[b1 * nb + t] >= thr1 ? 2u : 0u));
          if (!m) continue;
          for (std::size_t nu = loc[t]; nu < loc[t + 1]; ++nu) {
            double* a = acc + ((mu - row0) * cols + (nu - col0)) * kLanes;
            const double* krow = sh.ket.ptr(nu, g0);
            if (m & 1u) add_block(a, brow, krow, kBlock);
            if (m & 2u) add_block(a, brow + kBlock, krow + kBlock, kBlock);
          }
        }
      }
    }
    return;
  }
  double bw[kBlock];
  for (std::size_t p = g0; p < g1; p += kBlock) {
    const std::size_t len = std::min(g1, p + kBlock) - p;
    const std::size_t b = p / kBlock;
    for (std::size_t s = s0; s < s1; ++s) {
      const std::uint64_t a = si[b * nb + s];
      if (!a) continue;
      const std::uint64_t thr = threshold(sh.nbins, a);
      for (std::size_t mu = loc[s]; mu < loc[s + 1]; ++mu) {
        const double* brow = sh.bra.ptr(mu, p);
        if (sh.w) {
          std::fill(bw, bw + kBlock, 0.0);
          for (std::size_t k = 0; k < len; ++k) bw[k] = brow[k] * sh.w[p + k];
          brow = bw;
        }
        for (std::size_t t = t0; t < t1; ++t) {
          if (si[b * nb + t] < thr || !pm[s * nb + t]) continue;
          for (std::size_t nu = loc[t]; nu < loc[t + 1]; ++nu)
            add_block(acc + ((mu - row0) * cols + (nu - col0)) * kLanes, brow, sh.ket.ptr(nu, p), len);
        }
      }
    }
  }
}

TileResult tile(const Shared& sh, std::size_t i, std::size_t j) {
  const auto& bd = *sh.bound;
  TileResult r;
  r.row0 = sh.ao_loc[bd[i]];
  r.col0 = sh.ao_loc[bd[j]];
  r.rows = sh.ao_loc[bd[i + 1]] - r.row0;
  r.cols = sh.ao_loc[bd[j + 1]] - r.col0;
  std::vector<double> acc(r.rows * r.cols * kLanes, 0.0);
  const auto& fl = *sh.flags;
  for (std::size_t c = 0; c < sh.whole / kChunk; ++c)
    if (fl[c * sh.ngroups + i] && fl[c * sh.ngroups + j])
      kernel(sh, acc.data(), kChunk * c, kChunk * c + kChunk, bd[i], bd[i + 1], bd[j], bd[j + 1], r.cols, r.row0,
             r.col0);
  if (sh.whole < sh.ngrids)
    kernel(sh, acc.data(), sh.whole, sh.ngrids, bd[i], bd[i + 1], bd[j], bd[j + 1], r.cols, r.row0, r.col0);
  r.values.resize(r.rows * r.cols);
  for (std::size_t e = 0; e < r.values.size(); ++e) {
    double s = 0.0;
    for (std::size_t l = 0; l < kLanes; ++l) s = s + acc[e * kLanes + l];
    r.values[e] = s;
  }
  return r;
}

}  // namespace

GridResult<Unit> check_sparse_screen(std::string_view name, std::size_t si_rows, std::size_t si_cols,
                                     std::optional<std::pair<std::size_t, std::size_t>> pair_mask,
                                     std::span<const std::uint64_t> ao_loc, std::size_t nbas, std::size_t nao,
                                     std::size_t ngrids) {
  if (nbas == 0) return make_err(invalid(fmt("{} requires positive nbas", name)));
  if (si_cols != nbas)
    return make_err(invalid(fmt("{} screen_index shape {}, expected * x {}", name, shape(si_rows, si_cols), nbas)));
  const std::size_t need = (ngrids + kBlock - 1) / kBlock;
  if (si_rows < need) return make_err(invalid(fmt("{} screen_index rows {}, expected at least {}", name, si_rows, need)));
  if (pair_mask && (pair_mask->first != nbas || pair_mask->second != nbas))
    return make_err(invalid(fmt("{} pair_mask shape {}, expected ({}, {})", name,
                                shape(pair_mask->first, pair_mask->second), nbas, nbas)));
  if (ao_loc.size() != nbas + 1 || ao_loc[0] != 0 || ao_loc[nbas] != nao)
    return make_err(invalid(fmt("{} ao_loc {}, expected len {} ending at {}", name, list_of(ao_loc), nbas + 1, nao)));
  for (std::size_t s = 0; s < nbas; ++s)
    if (ao_loc[s + 1] < ao_loc[s]) return make_err(invalid(fmt("{} ao_loc must be nondecreasing", name)));
  return unit;
}

GridResult<std::pair<std::size_t, std::size_t>> validate_sparse_bra_ket(
    std::size_t nao, std::size_t ngrids, std::pair<std::size_t, std::size_t> ket, std::size_t si_rows,
    std::size_t si_cols, std::optional<std::pair<std::size_t, std::size_t>> pair_mask,
    std::span<const std::uint64_t> ao_loc, std::size_t nbas, std::string_view name) {
  if (nao == 0 || ngrids == 0)
    return make_err(invalid(fmt("{} AO shape {} requires positive dimensions", name, shape(nao, ngrids))));
  if (ket.first != nao || ket.second != ngrids)
    return make_err(invalid(fmt("{} ket shape {}, expected ({}, {})", name, shape(ket.first, ket.second), nao, ngrids)));
  ZTRY_VOID(check_sparse_screen(name, si_rows, si_cols, pair_mask, ao_loc, nbas, nao, ngrids));
  return std::pair{nao, ngrids};
}

GridResult<Unit> check_ao_loc_slice(std::string_view name, std::size_t nbas, std::size_t sh1,
                                    std::span<const std::uint64_t> ao_loc, std::size_t expected) {
  if (sh1 > nbas) return make_err(invalid(fmt("{} shls_slice (0, {}) is invalid for {} shell(s)", name, sh1, nbas)));
  if (ao_loc.size() < nbas + 1)
    return make_err(invalid(fmt("{} ao_loc length {}, expected at least {}", name, ao_loc.size(), nbas + 1)));
  const std::uint64_t span = ao_loc[sh1] - ao_loc[0];
  if (span != expected)
    return make_err(invalid(
        fmt("{} ao_loc shell slice (0, {}) spans {} AO(s), expected {}", name, sh1, span, expected)));
  return unit;
}

std::vector<std::size_t> make_shell_groups(std::span<const std::uint64_t> ao_loc, std::size_t nbas) {
  std::vector<std::size_t> b{0};
  std::uint64_t start = ao_loc[0];
  for (std::size_t s = 2; s <= nbas; ++s)
    if (ao_loc[s] - start > kGroupAos) {
      b.push_back(s - 1);
      start = ao_loc[s - 1];
    }
  b.push_back(nbas);
  return b;
}

void mirror_lower_triangle(linalg::MatView m, int hermi) {
  if (!hermi) return;
  for (std::size_t a = 0; a < m.rows; ++a)
    for (std::size_t e = a; e < m.rows; ++e) m(a, e) = m(e, a);
}

void add_symmetrized(linalg::MatView v, linalg::ConstMatView m) {
  for (std::size_t i = 0; i < v.rows; ++i)
    for (std::size_t j = 0; j < v.cols; ++j) v(i, j) += m(i, j) + m(j, i);
}

std::vector<double> _contract_rho_dense(linalg::ConstMatView bra, linalg::ConstMatView ket) {
  std::vector<double> rho(bra.rows, 0.0);
  for (std::size_t g = 0; g < bra.rows; ++g) {
    double s = 0.0;
    for (std::size_t mu = 0; mu < bra.cols; ++mu) {
      const double p = bra(g, mu) * ket(g, mu);
      s = s + p;
    }
    rho[g] = s;
  }
  return rho;
}

std::vector<std::pair<std::size_t, std::size_t>> make_tile_tasks(std::size_t ngroups, int hermi) {
  std::vector<std::pair<std::size_t, std::size_t>> t;
  for (std::size_t i = 0; i < ngroups; ++i)
    for (std::size_t j = 0; j < (hermi ? i + 1 : ngroups); ++j) t.emplace_back(i, j);
  return t;
}

GridResult<Unit> sparse_ao_dot(linalg::MatView out, linalg::ConstMatView bra, linalg::ConstMatView ket,
                               std::optional<std::span<const double>> weights, std::size_t nbas, int hermi,
                               std::uint64_t nbins, const ByteTable& screen_index, const ByteTable& pair_mask,
                               std::span<const std::uint64_t> ao_loc) {
  constexpr std::string_view name = "qc sparse AO dot";
  const auto [nao, ngrids] =
      ZTRY(validate_sparse_bra_ket(bra.rows, bra.cols, {ket.rows, ket.cols}, screen_index.rows, screen_index.cols,
                                   std::pair{pair_mask.rows, pair_mask.cols}, ao_loc, nbas, name));
  if (out.rows != nao || out.cols != nao)
    return make_err(invalid(fmt("qc sparse AO dot output shape {}, expected ({}, {})", shape(out.rows, out.cols), nao, nao)));
  if (weights && weights->size() != ngrids)
    return make_err(invalid(fmt("qc sparse AO dot weight length {}, expected {}", weights->size(), ngrids)));
  const auto standard = [&](linalg::ConstMatView m) {
    return m.cs == 1 && (m.rs == static_cast<std::ptrdiff_t>(ngrids) || m.rows == 1);
  };
  if (!standard(bra)) return make_err(invalid("qc sparse AO dot bra must be standard-layout (nao, ngrids)"));
  if (!standard(ket)) return make_err(invalid("qc sparse AO dot ket must be standard-layout (nao, ngrids)"));
  if (out.cs != 1 || (out.rs != static_cast<std::ptrdiff_t>(nao) && nao > 1))
    return make_err(invalid("qc sparse AO dot output must be C-contiguous"));
  // The lanes hold whole octets of points: a remainder would otherwise be dropped silently.
  if (ngrids % kLanes != 0)
    return make_err(invalid(fmt("qc sparse AO dot ngrids {} must be a multiple of 8", ngrids)));

  const std::vector<std::size_t> bound = make_shell_groups(ao_loc, nbas);
  const std::size_t ngroups = bound.size() - 1;
  const std::size_t nchunks = (ngrids + kChunk - 1) / kChunk;
  std::vector<std::uint8_t> flags(nchunks * ngroups, 0);
  for (std::size_t c = 0; c < nchunks; ++c) {
    const std::size_t len = std::min(ngrids, kChunk * c + kChunk) - kChunk * c;
    for (std::size_t k = 0; k < ngroups && true; ++k) {
      bool found = false;
      for (std::size_t s = bound[k]; s < bound[k + 1] && !found; ++s)
        for (std::size_t m = 0; kBlock * m < len && !found; ++m)
          found = screen_index(2 * c + m, s) != 0;
      flags[c * ngroups + k] = found ? 1 : 0;
    }
  }
  const auto tasks = make_tile_tasks(ngroups, hermi);
  const Shared sh{&bound, ao_loc, &flags, ngroups, (ngrids / kChunk) * kChunk, bra, ket,
                  weights ? weights->data() : nullptr, ngrids, nbas, nbins, &screen_index, &pair_mask};
  std::vector<TileResult> tiles(tasks.size());
  tbb::parallel_for(std::size_t{0}, tasks.size(), [&](std::size_t k) { tiles[k] = tile(sh, tasks[k].first, tasks[k].second); });
  for (TileResult& t : tiles) {
    for (std::size_t r = 0; r < t.rows; ++r)
      for (std::size_t c = 0; c < t.cols; ++c) out(t.row0 + r, t.col0 + c) = t.values[r * t.cols + c] + out(t.row0 + r, t.col0 + c);
    std::vector<double>().swap(t.values);
  }
  mirror_lower_triangle(out, hermi);
  return unit;
}

}  // namespace zephra::qc
