// Batched atom graphs, the input of every machine-learned-potential executor: graphs
// concatenated node block after node block and edge block after edge block, with global node
// indices, optional per-graph cells and per-edge whole-number lattice shifts. The edge vector of
// edge e is positions[senders[e]] + shift . cell - positions[receivers[e]].
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zephra/mlip/mlip_errors.hpp"

namespace zephra::mlip {

struct GraphBatch {
  std::vector<std::size_t> n_node;
  std::vector<std::size_t> n_edge;
  std::vector<std::size_t> species;
  std::vector<std::array<float, 3>> positions;
  std::vector<std::size_t> senders;
  std::vector<std::size_t> receivers;
  std::vector<std::array<float, 3>> shifts;  // empty for a batch without cells
  std::optional<std::vector<std::array<float, 9>>> cells;  // rows a0, a1, a2 per graph
};

struct GraphCounts {
  std::size_t nodes = 0;
  std::size_t edges = 0;
};

// The checks every executor runs before any work, in a fixed order; the first failure is returned.
Result<GraphCounts, GraphBatchError> validate_graph_batch(const GraphBatch& batch);

// A field of a packed tensor-product table that does not fit its 32-bit word.
struct TensorProductAbiError {
  std::string field;
  std::uint64_t value = 0;
  // "tensor-product {} value {} exceeds the compact u32 ABI".
  std::string display() const;
};

}  // namespace zephra::mlip
