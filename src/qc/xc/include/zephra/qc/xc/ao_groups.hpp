// AO groups: the AO values and first derivatives of a whole grid, regrouped so that 56-point
// blocks with the same (or nearly the same) significant shells share one dense slab of their
// active AOs. Block patterns are clustered greedily from seed clusters under the cost
// nact^2 rows per group plus 56 nao^2 per group; QC_AO_GROUP_SEEDS fixes the seed count, else
// counts 8, 16, 32, ... up to min(candidates, 512) are tried. QC_DENSE_TRACE (any value) prints
// two summary lines.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zephra/qc/xc/grids.hpp"

namespace zephra::qc {

struct BlockCluster {
  std::vector<std::uint64_t> pattern;  // bit k: shell k significant
  std::vector<std::size_t> blocks;
  std::uint64_t rows = 0;  // grid points
  std::uint64_t nact = 0;  // AOs of the pattern
};

struct AoGroup {
  std::vector<std::uint32_t> ao_indices;  // ascending
  std::vector<double> weights;            // rows
  std::vector<double> values;             // (nact, 4, rows) row-major
  std::vector<std::size_t> blocks;        // ascending
  std::size_t rows() const { return weights.size(); }
};

// Candidates sorted by work (largest first); the first `seeds` of them seed the clusters and
// every other one joins the cluster whose nact^2 rows grows least (lowest index on ties).
std::vector<BlockCluster> seeded_block_clustering(const std::vector<BlockCluster>& candidates, std::uint64_t seeds,
                                                  std::span<const std::uint64_t> ao_loc, std::size_t nbas);

GridResult<std::vector<AoGroup>> eval_ao_grouped(std::span<const QcAtom> atoms, const GaussianBasis& basis,
                                                 linalg::ConstMatView coords, std::span<const double> weights,
                                                 const ByteTable& non0tab, double max_memory,
                                                 std::optional<std::uint64_t> blksize);

}  // namespace zephra::qc
