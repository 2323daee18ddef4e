#include "zephra/mlip/equivariant/segment_csr.hpp"

#include <gtest/gtest.h>

namespace zephra::mlip {
namespace {

using V = std::vector<std::size_t>;

TEST(SegmentCsr, GroupsEdgesByNode) {
  struct Case {
    V ids;
    std::size_t n_nodes;
    V offsets, edges, segment_ids;
    std::size_t longest;
  };
  const std::vector<Case> cases = {
      {{0, 0, 1, 2, 2}, 4, {0, 2, 3, 5, 5}, {0, 1, 2, 3, 4}, {0, 0, 1, 2, 2}, 2},
      {{2, 0, 2, 1}, 3, {0, 1, 2, 4}, {1, 3, 0, 2}, {0, 1, 2, 2}, 2},
      {{}, 3, {0, 0, 0, 0}, {}, {}, 0},
  };
  SegmentCsr csr;  // reused across cases, as a workspace keeps it
  for (const Case& c : cases) {
    ASSERT_TRUE(build_segment_csr(c.ids, c.n_nodes, csr));
    EXPECT_EQ(csr.offsets, c.offsets);
    EXPECT_EQ(csr.edges, c.edges);
    EXPECT_EQ(csr.segment_ids, c.segment_ids);
    EXPECT_EQ(csr.longest, c.longest);
  }
  EXPECT_EQ(build_segment_csr({0, 3}, 3, csr).error(), "segment id 3 of edge 1 is not below the node count 3");
}

}  // namespace
}  // namespace zephra::mlip
