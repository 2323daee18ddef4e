#include "zephra/mlip/equivariant/segment_csr.hpp"

#include <algorithm>

#include "zephra/support/format.hpp"

namespace zephra::mlip {

Result<Unit, std::string> build_segment_csr(const std::vector<std::size_t>& ids, std::size_t n_nodes, SegmentCsr& csr) {
  for (std::size_t e = 0; e < ids.size(); ++e) {
    if (ids[e] >= n_nodes) return make_err(fmt("segment id {} of edge {} is not below the node count {}", ids[e], e, n_nodes));
  }
  csr.offsets.assign(n_nodes + 1, 0);
  for (std::size_t id : ids) ++csr.offsets[id + 1];
  csr.longest = 0;
  for (std::size_t k = 0; k < n_nodes; ++k) {
    csr.longest = std::max(csr.longest, csr.offsets[k + 1]);
    csr.offsets[k + 1] += csr.offsets[k];
  }
  csr.edges.resize(ids.size());
  csr.segment_ids.resize(ids.size());
  if (std::is_sorted(ids.begin(), ids.end())) {
    for (std::size_t e = 0; e < ids.size(); ++e) csr.edges[e] = e;
    std::copy(ids.begin(), ids.end(), csr.segment_ids.begin());
    return unit;
  }
  // Counting sort: each edge goes to the next free place of its node, in ascending edge order.
  std::vector<std::size_t> next(csr.offsets.begin(), csr.offsets.end() - 1);
  for (std::size_t e = 0; e < ids.size(); ++e) {
    const std::size_t pos = next[ids[e]]++;
    csr.edges[pos] = e;
    csr.segment_ids[pos] = ids[e];
  }
  return unit;
}

}  // namespace zephra::mlip
