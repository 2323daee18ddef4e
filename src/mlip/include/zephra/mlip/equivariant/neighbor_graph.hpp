// The directed neighbour graph of one structure within a cut-off: one edge per ordered pair of
// atoms (and per lattice image of the partner on periodic axes) closer than the cut-off, with the
// whole-number lattice shift that carries the sender to that image. Edges are grouped by
// ascending receiver, then sorted by sender and shift. Three routes (no periodic axis, a diagonal
// cell, any other cell) give the same edges up to rounding at the cut-off.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "zephra/mlip/equivariant/graph_batch.hpp"

namespace zephra::mlip {

struct AtomsInput {
  std::vector<std::uint32_t> numbers;
  std::vector<std::array<float, 3>> positions;
  std::optional<std::array<float, 9>> cell;  // rows a0, a1, a2
  std::array<bool, 3> pbc{};
};

using NeighborGraph = GraphBatch;

// The graph of `atoms` within `cutoff` (positions' length unit), `species` copied per atom.
Result<NeighborGraph, GraphBatchError> build_neighbor_graph(const AtomsInput& atoms, const std::vector<std::size_t>& species,
                                                            float cutoff);

// Row k: the dual vector of a_k within the span of the periodic lattice vectors (zero on
// non-periodic axes).
Result<std::array<std::array<double, 3>, 3>, GraphBatchError> periodic_dual_vectors(const std::array<float, 9>& cell,
                                                                                      const std::array<bool, 3>& pbc);

}  // namespace zephra::mlip
