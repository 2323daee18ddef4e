// Cauchy-Schwarz bounds of shell pairs, |(ij|kl)| ≤ Q_ij Q_kl, for screening Coulomb builds.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>

#include "zephra/qc/integrals/integrals.hpp"

namespace zephra::qc {

namespace {

std::optional<std::span<const double>> table_matrix_of(const PositionedShell& s) {
  if (!s.spherical) return std::nullopt;
  return std::span<const double>(cart2sph_table()[s.l]);
}

// The adjacent double towards +∞; infinities and NaN stay as they are.
double next_up(double x) {
  if (!std::isfinite(x)) return x;
  return std::nextafter(x, std::numeric_limits<double>::infinity());
}

}  // namespace

std::vector<double> eri_shell_quartet_block(std::span<const PositionedShell> shells, std::size_t i, std::size_t j,
                                            std::size_t k, std::size_t l) {
  const std::size_t idx[4] = {i, j, k, l};
  std::vector<std::vector<double>> coefs(4);
  std::array<QuartetShell, 4> q;
  std::array<std::optional<std::span<const double>>, 4> mats;
  std::array<std::size_t, 4> dims;
  for (int s = 0; s < 4; ++s) {
    const PositionedShell& sh = shells[idx[s]];
    const std::vector<double>& c = *sh.normalized_coefficients;
    coefs[s].assign(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(std::min(sh.nprim(), c.size())));
    q[s] = {&sh, coefs[s]};
    mats[s] = table_matrix_of(sh);
    dims[s] = ncart(sh.l);
  }
  QuartetBuffers buffers;
  buffers.block.assign(dims[0] * dims[1] * dims[2] * dims[3], 0.0);
  eri_quartet_select(EriPath::Automatic, q[0], q[1], q[2], q[3], buffers.block);
  const std::size_t n = quartet_cart_to_spherical(buffers, dims, mats);
  buffers.block.resize(n);
  return std::move(buffers.block);
}

std::vector<double> shell_pair_schwarz_factors(std::span<const PositionedShell> shells) {
  std::vector<double> q;
  q.reserve(shells.size() * (shells.size() + 1) / 2);
  for (std::size_t i = 0; i < shells.size(); ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      const std::vector<double> B = eri_shell_quartet_block(shells, i, j, i, j);
      const std::size_t D = shell_ao_count(shells[i]) * shell_ao_count(shells[j]);
      double big = 0.0;
      for (std::size_t d = 0; d < D; ++d) {
        const double v = std::fabs(B[d * D + d]);
        if (v > big) big = v;  // NaN never compares greater
      }
      q.push_back(std::sqrt(big));
    }
  }
  return q;
}

IntegralResult<RiPairBounds> ri_shell_pair_bounds(std::span<const PositionedShell> shells) {
  // Centres by bit pattern, primitives by (centre, l, AO count, exponent bits), first-seen order.
  std::map<std::array<std::uint64_t, 3>, std::size_t> centre_ids;
  std::map<std::tuple<std::size_t, std::size_t, std::size_t, std::uint64_t>, std::size_t> prim_ids;
  std::vector<std::vector<std::size_t>> shell_prims(shells.size());
  for (std::size_t s = 0; s < shells.size(); ++s) {
    const PositionedShell& sh = shells[s];
    const std::array<std::uint64_t, 3> key = {std::bit_cast<std::uint64_t>(sh.center[0]),
                                              std::bit_cast<std::uint64_t>(sh.center[1]),
                                              std::bit_cast<std::uint64_t>(sh.center[2])};
    const std::size_t centre = centre_ids.try_emplace(key, centre_ids.size()).first->second;
    for (double e : *sh.exponents) {
      const auto pk = std::make_tuple(centre, sh.l, shell_ao_count(sh), std::bit_cast<std::uint64_t>(e));
      shell_prims[s].push_back(prim_ids.try_emplace(pk, prim_ids.size()).first->second);
    }
  }

  RiPairBounds out;
  std::map<std::pair<std::size_t, std::size_t>, std::vector<double>> cache;
  EriScratchLease lease;
  EriScratch& scratch = *lease;
  QuartetBuffers buffers;

  // sqrt|(ab|ab)_μν,μν| rounded up, for unit-coefficient primitives a of shell i and b of shell j.
  auto evaluate = [&](const PositionedShell& si, std::size_t a, const PositionedShell& sj, std::size_t b) {
    const double one = 1.0;
    const EriShellRef A{std::span<const double>(&(*si.exponents)[a], 1), {&one, 1}, si.center, si.l};
    const EriShellRef B{std::span<const double>(&(*sj.exponents)[b], 1), {&one, 1}, sj.center, sj.l};
    const std::array<std::size_t, 4> dims = {ncart(si.l), ncart(sj.l), ncart(si.l), ncart(sj.l)};
    const std::size_t size = dims[0] * dims[1] * dims[2] * dims[3];
    buffers.block.assign(size, 0.0);
    eri_quartet_recursion(scratch, A, B, A, B, buffers.block);
    quartet_cart_to_spherical(buffers, dims,
                              {table_matrix_of(si), table_matrix_of(sj), table_matrix_of(si), table_matrix_of(sj)});
    const std::size_t D = shell_ao_count(si) * shell_ao_count(sj);
    std::vector<double> entry(D);
    for (std::size_t d = 0; d < D; ++d) entry[d] = next_up(std::sqrt(std::fabs(buffers.block[d * D + d])));
    ++out.four_center_blocks;
    return entry;
  };

  for (std::size_t i = 0; i < shells.size(); ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      const PositionedShell& si = shells[i];
      const PositionedShell& sj = shells[j];
      const std::size_t D = shell_ao_count(si) * shell_ao_count(sj);
      std::vector<double> acc(D, 0.0);
      for (std::size_t a = 0; a < si.nprim(); ++a) {
        out.primitive_estimates += sj.nprim();
        for (std::size_t b = 0; b < sj.nprim(); ++b) {
          const auto key = std::make_pair(shell_prims[i][a], shell_prims[j][b]);
          auto it = cache.find(key);
          if (it == cache.end()) it = cache.emplace(key, evaluate(si, a, sj, b)).first;
          const double u = next_up(std::fabs((*si.normalized_coefficients)[a] * (*sj.normalized_coefficients)[b]));
          for (std::size_t d = 0; d < D; ++d) acc[d] = next_up(acc[d] + next_up(u * it->second[d]));
        }
      }
      for (double v : acc)
        if (!std::isfinite(v)) return make_err(IntegralEngineError(IntegralEngineError::RiPairBoundNonFinite{i, j, v}));
      out.bounds.push_back(*std::max_element(acc.begin(), acc.end()));
    }
  }
  out.refined_pairs = shells.size() * (shells.size() + 1) / 2;
  return out;
}

}  // namespace zephra::qc
