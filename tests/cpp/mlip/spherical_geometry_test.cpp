#include "zephra/mlip/equivariant/spherical_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <span>

#include "zephra/mlip/equivariant/clebsch_gordan.hpp"

namespace zephra::mlip {
namespace {

using V = std::vector<std::size_t>;

GraphBatch water_like() {
  GraphBatch b;
  b.n_node = {3};
  b.n_edge = {5};
  b.species = {0, 1, 1};
  b.positions = {{0.0f, 0.0f, 0.0f}, {0.9f, 0.3f, -0.2f}, {-0.4f, 0.7f, 0.5f}};
  b.senders = {1, 2, 0, 0, 1};
  b.receivers = {0, 0, 1, 2, 2};
  return b;
}

SphericalGeometry build(const GraphBatch& b, std::uint32_t lmax, bool derivs, bool rots, GeometryWorkspace& ws) {
  auto r = build_spherical_geometry(b, lmax, derivs, rots, ws);
  EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error());
  return std::move(r).value();
}

TEST(SphericalGeometry, OffsetsAndOneGraphMaps) {
  GeometryWorkspace ws;
  const SphericalGeometry g = build(water_like(), 2, false, false, ws);
  EXPECT_EQ(g.sh_offsets, (V{0, 1, 4, 9}));
  EXPECT_EQ(g.rotation_offsets, (V{0, 1, 10, 35}));
  EXPECT_TRUE(g.node_to_graph.empty());
  EXPECT_TRUE(g.edge_to_graph.empty());
  EXPECT_EQ(g.sh_values.size(), 5u * 9u);
  EXPECT_FALSE(g.derivatives_available());
  EXPECT_FALSE(g.rotations_available());
  // Edge 3 runs from node 0 to node 2: positions[0] - positions[2].
  EXPECT_FLOAT_EQ(g.edge_vectors[9], 0.4f);
  EXPECT_FLOAT_EQ(g.edge_vectors[10], -0.7f);
  EXPECT_FLOAT_EQ(g.edge_vectors[11], -0.5f);
  for (std::size_t e = 0; e < 5; ++e) {
    const float* v = &g.edge_vectors[3 * e];
    const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    EXPECT_NEAR(g.inverse_lengths[e], 1.0f / len, 1e-6);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(g.unit_vectors[3 * e + c], v[c] / len, 1e-6);
  }
}

TEST(SphericalGeometry, ZeroVectorPointsAlongYWithIdentityRotations) {
  GraphBatch b = water_like();
  b.positions[1] = b.positions[0];  // edges 0 and 2 collapse
  GeometryWorkspace ws;
  const std::uint32_t lmax = 3;
  const SphericalGeometry g = build(b, lmax, true, true, ws);
  EXPECT_EQ(g.unit_vectors[0], 0.0f);
  EXPECT_EQ(g.unit_vectors[1], 1.0f);
  EXPECT_EQ(g.unit_vectors[2], 0.0f);
  EXPECT_EQ(g.inverse_lengths[0], 0.0f);
  const std::size_t stride = g.sh_offsets.back();
  for (std::uint32_t l = 0; l <= lmax; ++l) {
    for (std::uint32_t i = 0; i < 2 * l + 1; ++i) {
      const float expected = i == l ? std::sqrt(2.0f * l + 1.0f) : 0.0f;
      EXPECT_NEAR(g.sh_values[g.sh_offsets[l] + i], expected, 1e-5) << "l " << l << " i " << i;
    }
  }
  const std::size_t rstride = g.rotation_offsets.back();
  for (std::uint32_t l = 0; l <= lmax; ++l) {
    const std::size_t n = 2 * l + 1;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j)
        EXPECT_NEAR(g.edge_frame_rotations[g.rotation_offsets[l] + i * n + j], i == j ? 1.0f : 0.0f, 1e-5);
  }
  EXPECT_EQ(g.edge_frame_rotations.size(), 5 * rstride);
  EXPECT_EQ(g.sh_values.size(), 5 * stride);
}

TEST(SphericalGeometry, RotationsCarryTheYAxisHarmonicsOntoTheEdge) {
  // D_l(alpha, beta) Y_l(+y) = Y_l(u): the edge frame turns the polar axis onto the edge.
  GraphBatch b = water_like();
  b.positions.push_back({0.0f, -2.0f, 0.0f});  // an edge straight down -y
  b.n_node = {4};
  b.senders.push_back(3);
  b.receivers.push_back(0);
  GeometryWorkspace ws;
  const std::uint32_t lmax = 4;
  const SphericalGeometry g = build(b, lmax, false, true, ws);
  const std::size_t stride = g.sh_offsets.back(), rstride = g.rotation_offsets.back();
  for (std::size_t e = 0; e < b.senders.size(); ++e) {
    for (std::uint32_t l = 0; l <= lmax; ++l) {
      const std::size_t n = 2 * l + 1;
      const float* d = &g.edge_frame_rotations[e * rstride + g.rotation_offsets[l]];
      for (std::size_t i = 0; i < n; ++i) {
        // Y_l(+y) is sqrt(2l+1) at the middle component.
        const float rotated = d[i * n + l] * std::sqrt(2.0f * l + 1.0f);
        EXPECT_NEAR(rotated, g.sh_values[e * stride + g.sh_offsets[l] + i], 2e-4) << "edge " << e << " l " << l;
      }
    }
  }
}

TEST(SphericalGeometry, DerivativesFollowTheHarmonics) {
  GeometryWorkspace ws;
  const std::uint32_t lmax = 5;
  const GraphBatch b = water_like();
  const SphericalGeometry plain = build(b, lmax, false, false, ws);
  const SphericalGeometry g = build(b, lmax, true, false, ws);
  ASSERT_TRUE(g.derivatives_available());
  ASSERT_EQ(g.sh_values.size(), plain.sh_values.size());
  for (std::size_t i = 0; i < g.sh_values.size(); ++i) EXPECT_NEAR(g.sh_values[i], plain.sh_values[i], 2e-5);
  const std::size_t stride = g.sh_offsets.back();
  for (std::size_t e = 0; e < b.senders.size(); ++e) {
    const float* u = &g.unit_vectors[3 * e];
    // A tangent direction t (u . t = 0): the derivative along t matches a central difference of
    // the harmonics on the sphere.
    float t[3] = {u[1], -u[0], 0.0f};
    const float tn = std::sqrt(t[0] * t[0] + t[1] * t[1]);
    for (float& c : t) c /= tn;
    const float h = 1e-3f;
    std::vector<float> pm = {u[0] + h * t[0], u[1] + h * t[1], u[2] + h * t[2], u[0] - h * t[0], u[1] - h * t[1], u[2] - h * t[2]};
    std::vector<float> y;
    eval_spherical_harmonics(lmax, std::span<const float>(pm), y);
    for (std::uint32_t l = 0; l <= lmax; ++l) {
      for (std::size_t i = g.sh_offsets[l]; i < g.sh_offsets[l + 1]; ++i) {
        const float* d = &g.sh_direction_derivatives[3 * (e * stride + i)];
        const float along_t = d[0] * t[0] + d[1] * t[1] + d[2] * t[2];
        EXPECT_NEAR(along_t, (y[i] - y[stride + i]) / (2 * h), 2e-2 * (1.0f + l)) << "edge " << e << " index " << i;
        // Degree-l harmonics of the recursion are homogeneous of degree l in u: u . grad Y = l Y.
        const float radial = d[0] * u[0] + d[1] * u[1] + d[2] * u[2];
        EXPECT_NEAR(radial, static_cast<float>(l) * g.sh_values[e * stride + i], 1e-4 * (1.0f + l * l));
      }
    }
  }
  const float root3 = std::sqrt(3.0f);
  for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(g.sh_direction_derivatives[3 * (1 + c) + c], root3);
}

TEST(SphericalGeometry, ReverseEdgesThroughOppositeShiftsAreOneUniqueEdge) {
  GraphBatch b;
  b.n_node = {2};
  b.species = {0, 0};
  b.positions = {{0.0f, 0.0f, 0.0f}, {1.0f, 0.5f, 0.0f}};
  b.cells = std::vector<std::array<float, 9>>{{3.0f, 0.0f, 0.0f, 0.0f, 3.0f, 0.0f, 0.0f, 0.0f, 3.0f}};
  //                 0 -> 1 s=0   1 -> 0 s=0   0 -> 1 s=+x   1 -> 0 s=-x   0 -> 0 s=+y   0 -> 0 s=-y
  b.senders = {0, 1, 0, 1, 0, 0};
  b.receivers = {1, 0, 1, 0, 0, 0};
  b.shifts = {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}};
  b.n_edge = {6};
  GeometryWorkspace ws;
  const SphericalGeometry g = build(b, 1, false, false, ws);
  // A self-image keeps its vector as is (sender equals receiver), so the images of node 0
  // through +a1 and -a1 stay two keys.
  EXPECT_EQ(g.edge_to_unique, (V{0, 0, 1, 1, 2, 3}));
  EXPECT_EQ(g.unique_edges, (V{0, 2, 4, 5}));
  // Edge 2: positions[0] - positions[1] + a0.
  EXPECT_FLOAT_EQ(g.edge_vectors[6], 2.0f);
  EXPECT_FLOAT_EQ(g.edge_vectors[7], -0.5f);
  // The reverse of edge 2 through the same shift is a different image.
  b.shifts[3] = {1, 0, 0};
  const SphericalGeometry h = build(b, 1, false, false, ws);
  EXPECT_EQ(h.edge_to_unique, (V{0, 0, 1, 2, 3, 4}));
  EXPECT_EQ(h.unique_edges, (V{0, 2, 3, 4, 5}));
}

TEST(SphericalGeometry, SeveralGraphsUseTheCellOfTheSendersGraph) {
  GraphBatch b;
  b.n_node = {2, 3};
  b.n_edge = {1, 2};
  b.species = {0, 0, 0, 0, 0};
  b.positions = {{0, 0, 0}, {1, 0, 0}, {0, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  b.senders = {1, 3, 4};
  b.receivers = {0, 2, 3};
  b.shifts = {{1, 0, 0}, {0, 0, 1}, {0, 0, 0}};
  b.cells = std::vector<std::array<float, 9>>{{2, 0, 0, 0, 2, 0, 0, 0, 2}, {5, 0, 0, 0, 5, 0, 0, 0, 5}};
  GeometryWorkspace ws;
  const SphericalGeometry g = build(b, 0, false, false, ws);
  EXPECT_EQ(g.node_to_graph, (V{0, 0, 1, 1, 1}));
  EXPECT_EQ(g.edge_to_graph, (V{0, 1, 1}));
  const std::vector<float> expected = {3, 0, 0, 0, 1, 5, 0, -1, 1};
  EXPECT_EQ(g.edge_vectors, expected);
  std::vector<float> out;
  ASSERT_TRUE(batch_edge_vectors(b, g.node_to_graph, out));
  EXPECT_EQ(out, expected);
  b.cells->pop_back();
  const auto r = build_spherical_geometry(b, 0, false, false, ws);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "graph 1 of edge 1 has no cell (1 cells)");
}

TEST(SphericalGeometry, RefusesIndicesBeyondTheBatch) {
  struct Case {
    void (*mend)(GraphBatch&);
    const char* message;
  };
  const std::vector<Case> cases = {
      {[](GraphBatch& b) { b.senders[2] = 3; }, "sender 3 of edge 2 is beyond the 3 positions"},
      {[](GraphBatch& b) { b.receivers[4] = 7; }, "receiver 7 of edge 4 is beyond the 3 positions"},
      {[](GraphBatch& b) {
         b.cells = std::vector<std::array<float, 9>>{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
         b.shifts.assign(4, {0, 0, 0});
       },
       "edge 4 has no shift (4 shifts)"},
      {[](GraphBatch& b) {
         b.n_node = {1, 1};
       },
       "sender 2 of edge 1 is beyond the node map of 2 nodes"},
  };
  for (const Case& c : cases) {
    GraphBatch b = water_like();
    c.mend(b);
    GeometryWorkspace ws;
    const auto r = build_spherical_geometry(b, 1, false, false, ws);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.message);
    EXPECT_TRUE(ws.geometry.sh_values.empty());
  }
}

TEST(SphericalGeometry, RebuildsReuseTheWorkspaceAndGetNewGenerations) {
  const GraphBatch b = water_like();
  GeometryWorkspace ws;
  ASSERT_TRUE(build_segment_csr(b.receivers, 3, ws.receivers));
  ASSERT_TRUE(build_segment_csr(b.senders, 3, ws.senders));
  SphericalGeometry first = build(b, 3, true, true, ws);
  EXPECT_EQ(first.receivers.offsets, (V{0, 2, 3, 5}));
  EXPECT_EQ(first.senders.edges, (V{2, 3, 0, 4, 1}));
  const std::vector<float> values = first.sh_values, derivs = first.sh_direction_derivatives;
  const std::vector<float> rotations = first.edge_frame_rotations;
  const std::uint64_t first_generation = first.generation;
  install_geometry(ws, first);
  EXPECT_TRUE(first.sh_values.empty());
  EXPECT_EQ(ws.receivers.offsets, (V{0, 2, 3, 5}));
  const float* storage = ws.geometry.sh_values.data();
  const SphericalGeometry second = build(b, 3, true, true, ws);
  EXPECT_EQ(second.sh_values.data(), storage);
  EXPECT_EQ(second.sh_values, values);
  EXPECT_EQ(second.sh_direction_derivatives, derivs);
  EXPECT_EQ(second.edge_frame_rotations, rotations);
  EXPECT_EQ(second.receivers.offsets, (V{0, 2, 3, 5}));
  EXPECT_GT(second.generation, first_generation);
  EXPECT_GE(first_generation, 1u);
}

}  // namespace
}  // namespace zephra::mlip
