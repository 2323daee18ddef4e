#include "zephra/mlip/equivariant/graph_batch.hpp"

#include "zephra/support/checked.hpp"
#include "zephra/support/format.hpp"

namespace zephra::mlip {

namespace {

using K = GraphBatchError::Kind;

std::optional<std::size_t> sum(const std::vector<std::size_t>& counts) {
  std::size_t total = 0;
  for (std::size_t c : counts) {
    auto next = checked_add(total, c);
    if (!next) return std::nullopt;
    total = *next;
  }
  return total;
}

}  // namespace

Result<GraphCounts, GraphBatchError> validate_graph_batch(const GraphBatch& b) {
  const std::size_t graphs = b.n_node.size();
  if (graphs == 0) return make_err(GraphBatchError::of(K::EmptyBatch));
  if (b.n_edge.size() != graphs) return make_err(GraphBatchError::of(K::EdgeGraphCountMismatch, graphs, b.n_edge.size()));
  const auto nodes = sum(b.n_node);
  if (!nodes) return make_err(GraphBatchError::of(K::NodeCountOverflow));
  if (b.positions.size() != *nodes) return make_err(GraphBatchError::of(K::NodeCountMismatch, *nodes, b.positions.size()));
  if (b.species.size() != *nodes) return make_err(GraphBatchError::of(K::SpeciesCountMismatch, *nodes, b.species.size()));
  const auto edges = sum(b.n_edge);
  if (!edges) return make_err(GraphBatchError::of(K::EdgeCountOverflow));
  if (b.senders.size() != *edges) return make_err(GraphBatchError::of(K::EdgeCountMismatch, *edges, b.senders.size()));
  if (b.receivers.size() != *edges) return make_err(GraphBatchError::of(K::ReceiverCountMismatch, *edges, b.receivers.size()));
  if (b.shifts.size() != *edges && !(!b.cells && b.shifts.empty())) {
    return make_err(GraphBatchError::of(K::ShiftCountMismatch, *edges, b.shifts.size()));
  }
  for (std::size_t e = 0; e < *edges; ++e) {
    if (b.senders[e] >= *nodes || b.receivers[e] >= *nodes) {
      return make_err(GraphBatchError::edge_index_out_of_bounds(e, b.senders[e], b.receivers[e], *nodes));
    }
  }
  if (b.cells && b.cells->size() != graphs) return make_err(GraphBatchError::of(K::CellCountMismatch, graphs, b.cells->size()));
  return GraphCounts{*nodes, *edges};
}

std::string TensorProductAbiError::display() const {
  return fmt("tensor-product {} value {} exceeds the compact u32 ABI", field, value);
}

}  // namespace zephra::mlip
