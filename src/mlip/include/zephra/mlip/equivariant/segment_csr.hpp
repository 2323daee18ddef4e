// Edges grouped by a node id (receiver or sender): the edges of node k are
// edges[offsets[k] .. offsets[k + 1]), in ascending edge index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zephra/support/result.hpp"

namespace zephra::mlip {

struct SegmentCsr {
  std::vector<std::size_t> offsets;      // n_nodes + 1
  std::vector<std::size_t> edges;        // edge indices in segment order
  std::vector<std::size_t> segment_ids;  // node id of each listed edge, ascending
  std::size_t longest = 0;               // edges of the busiest node
};

// Fills `csr` (reusing its allocations) from the node id of every edge; an id not below
// `n_nodes` is refused by value.
Result<Unit, std::string> build_segment_csr(const std::vector<std::size_t>& ids, std::size_t n_nodes, SegmentCsr& csr);

}  // namespace zephra::mlip
