#include "zephra/mlip/equivariant/graph_batch.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace zephra::mlip {
namespace {

// Two graphs: 2 atoms and 1 edge, then 1 atom and 2 edges, periodic.
GraphBatch two_graphs() {
  GraphBatch b;
  b.n_node = {2, 1};
  b.n_edge = {1, 2};
  b.species = {0, 1, 0};
  b.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  b.senders = {1, 2, 2};
  b.receivers = {0, 2, 2};
  b.shifts = {{0, 0, 0}, {1, 0, 0}, {-1, 0, 0}};
  b.cells = std::vector<std::array<float, 9>>(2, {3, 0, 0, 0, 3, 0, 0, 0, 3});
  return b;
}

TEST(GraphBatch, ValidationOrderAndTexts) {
  auto ok = validate_graph_batch(two_graphs());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->nodes, 3u);
  EXPECT_EQ(ok->edges, 3u);
  GraphBatch empty_graph;
  empty_graph.n_node = {0};
  empty_graph.n_edge = {0};
  EXPECT_TRUE(validate_graph_batch(empty_graph));

  struct Case {
    const char* label;
    std::function<void(GraphBatch&)> change;
    std::string message;
  };
  const std::size_t huge = ~std::size_t{0};
  const std::vector<Case> cases = {
      {"no graphs", [](GraphBatch& b) { b.n_node.clear(); }, "graph batch is empty"},
      {"n_edge short", [](GraphBatch& b) { b.n_edge.pop_back(); },
       "graph count mismatch between n_node and n_edge: expected 2, found 1"},
      {"node overflow", [&](GraphBatch& b) { b.n_node = {huge, 2}; }, "logical node count overflows usize"},
      {"positions", [](GraphBatch& b) { b.positions.pop_back(); }, "node count mismatch: expected 3, found 2"},
      {"species", [](GraphBatch& b) { b.species.push_back(1); }, "species count mismatch: expected 3, found 4"},
      {"edge overflow", [&](GraphBatch& b) { b.n_edge = {huge, 2}; }, "logical edge count overflows usize"},
      {"senders", [](GraphBatch& b) { b.senders.pop_back(); }, "edge count mismatch: expected 3, found 2"},
      {"receivers", [](GraphBatch& b) { b.receivers.pop_back(); }, "receiver count mismatch: expected 3, found 2"},
      {"shifts", [](GraphBatch& b) { b.shifts.pop_back(); }, "shift count mismatch: expected 3, found 2"},
      {"shifts without cells", [](GraphBatch& b) { b.cells.reset(); b.shifts.pop_back(); }, "shift count mismatch: expected 3, found 2"},
      {"first bad edge only", [](GraphBatch& b) { b.senders = {1, 7, 9}; },
       "edge index out of bounds at edge 1: sender=7, receiver=2, node_count=3"},
      {"cells", [](GraphBatch& b) { b.cells->pop_back(); }, "cell count mismatch: expected 2, found 1"},
  };
  for (const Case& c : cases) {
    GraphBatch b = two_graphs();
    c.change(b);
    auto r = validate_graph_batch(b);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().display(), c.message) << c.label;
  }
  GraphBatch open = two_graphs();
  open.cells.reset();
  open.shifts.clear();
  EXPECT_TRUE(validate_graph_batch(open));
  const TensorProductAbiError abi{"term multiplicity", 1ull << 33};
  EXPECT_EQ(abi.display(), "tensor-product term multiplicity value 8589934592 exceeds the compact u32 ABI");
  EXPECT_EQ(GraphBatchError::enumeration_too_large(static_cast<unsigned __int128>(1) << 70, 5).display(),
            "periodic image candidate set is too large to enumerate safely: 1180591620717411303424 exceeds 5");
}

}  // namespace
}  // namespace zephra::mlip
