// The parallel scheme every one-electron matrix builder shares: a list of shell pairs, one slot
// per pair filled by one task of the shared pool, then a serial assembly that writes each block
// and its mirror. Each block is computed by one task in a fixed order and the assembly is serial,
// so the matrix is bitwise the same for any number of threads.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "one_electron/obara_saika.hpp"
#include "zephra/qc/integrals/one_electron.hpp"

namespace zephra::qc::detail {

using ShellPair = std::pair<std::size_t, std::size_t>;

// (i, j) with i ≤ j, row-major over the upper triangle: (0,0), (0,1), …, (n−1,n−1).
inline std::vector<ShellPair> upper_shell_pairs(std::size_t n) {
  std::vector<ShellPair> pairs;
  pairs.reserve(n * (n + 1) / 2);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i; j < n; ++j) pairs.emplace_back(i, j);
  return pairs;
}

// (i, j) with j ≤ i, row by row: (0,0), (1,0), (1,1), (2,0), ….
inline std::vector<ShellPair> lower_shell_pairs(std::size_t n) {
  std::vector<ShellPair> pairs;
  pairs.reserve(n * (n + 1) / 2);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) pairs.emplace_back(i, j);
  return pairs;
}

// Fills one slot per pair with kernel(i, j) (the AO block, rows of shell i) on the shared pool and
// assembles the symmetric nao × nao matrix: each block at (i, j) and, for i ≠ j, its transpose at
// (j, i). A diagonal block has its upper triangle copied onto the lower one, so that mirror entries
// carry the same bits whatever the kernel does.
template <class Kernel>
std::vector<double> assemble_symmetric_matrix(std::span<const PositionedShell> shells,
                                              const std::vector<ShellPair>& pairs, Kernel&& kernel) {
  const std::vector<std::size_t> offsets = shell_ao_offsets(shells);
  std::size_t nao = 0;
  for (const PositionedShell& s : shells) nao += shell_ao_count(s);
  std::vector<std::vector<double>> slots(pairs.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pairs.size()), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t k = r.begin(); k != r.end(); ++k) slots[k] = kernel(pairs[k].first, pairs[k].second);
  });
  std::vector<double> m(nao * nao, 0.0);
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const auto [i, j] = pairs[k];
    std::vector<double>& b = slots[k];
    const std::size_t ni = shell_ao_count(shells[i]);
    const std::size_t nj = shell_ao_count(shells[j]);
    if (i == j)
      for (std::size_t r = 0; r < ni; ++r)
        for (std::size_t c = r + 1; c < nj; ++c) b[c * nj + r] = b[r * nj + c];
    const std::size_t oi = offsets[i], oj = offsets[j];
    for (std::size_t r = 0; r < ni; ++r)
      for (std::size_t c = 0; c < nj; ++c) {
        m[(oi + r) * nao + oj + c] = b[r * nj + c];
        if (i != j) m[(oj + c) * nao + oi + r] = b[r * nj + c];
      }
    std::vector<double>().swap(b);
  }
  return m;
}

// A Cartesian pair block as its AO block. s and p shells transform by the identity, so only a
// spherical shell of l ≥ 2 goes through the table.
inline std::vector<double> to_ao_block(std::vector<double> block, const PositionedShell& a, const PositionedShell& b) {
  if ((a.spherical && a.l >= 2) || (b.spherical && b.l >= 2))
    return cart2sph_pair_block(std::move(block), a.l, a.spherical, b.l, b.spherical);
  return block;
}

// Contracted Cartesian block of a shell pair, bra primitive outer, weight c_p·c_q, turned to the
// AO block; add(primitive a, primitive b, block, w) is the primitive kernel.
template <class AddPrimitive>
std::vector<double> contracted_pair_block(const PositionedShell& a, const PositionedShell& b, AddPrimitive&& add) {
  std::vector<double> block(ncart(a.l) * ncart(b.l), 0.0);
  os::for_each_primitive_pair(a, b, [&](const GaussianPrimitive& pa, const GaussianPrimitive& pb, double w, double) {
    add(pa, pb, std::span<double>(block), w);
  });
  return to_ao_block(std::move(block), a, b);
}

}  // namespace zephra::qc::detail
