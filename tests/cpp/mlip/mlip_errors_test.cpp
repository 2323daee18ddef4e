#include "zephra/mlip/mlip_errors.hpp"

#include <gtest/gtest.h>

namespace zephra::mlip {
namespace {

using GK = GraphBatchError::Kind;

TEST(MlipErrors, DisplayTexts) {
  struct Case {
    MlipModelError error;
    std::string display;
  };
  const std::vector<Case> cases = {
      {{MlipModelError::InvalidSpecies{7, 4, 3}}, "invalid species index 4 for node 7; expected < 3"},
      {{MlipModelError::UnsupportedLayout{LayoutBackend::NequixE3nn}}, "unsupported checkpoint layout: NequixE3nn"},
      {{MlipModelError::UnsupportedLayout{LayoutBackend::Unknown}}, "unsupported checkpoint layout: Unknown"},
      {{MlipModelError::UnsupportedConfig{"lmax 9"}}, "unsupported checkpoint config: lmax 9"},
      {{MlipModelError::InvalidTensor{3, "[8, 64]", "[8]"}}, "invalid checkpoint tensor at index 3: expected [8, 64], found [8]"},
      {{MlipModelError::Graph{GraphBatchError::of(GK::NodeCountMismatch, 5, 4)}}, "node count mismatch: expected 5, found 4"},
      {{MlipModelError::Io{checkpoint::ContextError("outer", checkpoint::ContextError("inner"))}}, "outer"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.source().has_value(), std::holds_alternative<MlipModelError::Io>(c.error.payload));
  }
  const MlipModelError io{MlipModelError::Io{checkpoint::ContextError("outer", checkpoint::ContextError("inner"))}};
  EXPECT_EQ(io.source()->display(), "inner");
  const MlipModelError species{MlipModelError::InvalidSpecies{7, 4, 3}};
  EXPECT_EQ(species.debug(), "InvalidSpecies { node_idx: 7, species_idx: 4, n_species: 3 }");
}

TEST(MlipErrors, GraphBatchTexts) {
  const unsigned __int128 huge = (static_cast<unsigned __int128>(1) << 64) * 3 + 5;
  struct Case {
    GraphBatchError error;
    std::string display;
  };
  const std::vector<Case> cases = {
      {GraphBatchError::of(GK::EmptyBatch), "graph batch is empty"},
      {GraphBatchError::of(GK::EdgeGraphCountMismatch, 2, 3), "graph count mismatch between n_node and n_edge: expected 2, found 3"},
      {GraphBatchError::edge_index_out_of_bounds(4, 1, 9, 8), "edge index out of bounds at edge 4: sender=1, receiver=9, node_count=8"},
      {GraphBatchError::enumeration_too_large(huge, 1000000),
       "periodic image candidate set is too large to enumerate safely: 55340232221128654853 exceeds 1000000"},
      {GraphBatchError::unknown_atomic_number(118), "atomic number 118 is not present in model atomic_numbers"},
      {GraphBatchError::of(GK::StressCountMismatch, 9, 6), "stress count mismatch: expected 9, found 6"},
      {GraphBatchError::of(GK::PbcRequiresCell), "periodic boundary conditions require a cell matrix"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.display);
  EXPECT_EQ(GraphBatchError::of(GK::NodeCountMismatch, 5, 4).debug(), "NodeCountMismatch { expected: 5, found: 4 }");
}

}  // namespace
}  // namespace zephra::mlip
