// Per-edge geometry of a graph batch, built once per executor call and read by every
// interaction layer: edge vectors, unit vectors and inverse lengths, the real spherical
// harmonics of each edge direction (optionally with their derivatives with respect to the unit
// vector, for the force pass), optionally the edge-frame rotation blocks, the undirected
// (unique) edges and the edges grouped by receiver and by sender.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "zephra/mlip/equivariant/graph_batch.hpp"
#include "zephra/mlip/equivariant/segment_csr.hpp"
#include "zephra/support/result.hpp"

namespace zephra::mlip {

struct SphericalGeometry {
  std::vector<std::size_t> node_to_graph;   // empty for a one-graph batch
  std::vector<std::size_t> edge_to_graph;   // graph of each edge's sender; empty for one graph
  std::vector<std::size_t> edge_to_unique;  // per edge, its undirected edge
  std::vector<std::size_t> unique_edges;    // per undirected edge, the first edge that produced it
  std::vector<float> edge_vectors;          // 3 per edge
  std::vector<float> unit_vectors;          // 3 per edge; (0, 1, 0) for a zero vector
  std::vector<float> inverse_lengths;       // 0 for a zero vector
  std::vector<std::size_t> sh_offsets;      // l^2 for l = 0..lmax+1
  std::vector<float> sh_values;             // (lmax+1)^2 per edge
  std::vector<float> sh_direction_derivatives;  // 3 per value when requested, else empty
  std::vector<std::size_t> rotation_offsets;    // prefix sums of (2l+1)^2, lmax + 2 entries
  std::vector<float> edge_frame_rotations;      // per edge and degree a (2l+1)^2 block when requested
  std::uint32_t lmax = 0;
  std::uint64_t generation = 0;
  bool has_derivatives = false;
  SegmentCsr receivers;
  SegmentCsr senders;

  bool derivatives_available() const { return has_derivatives && !sh_direction_derivatives.empty(); }
  bool rotations_available() const { return !edge_frame_rotations.empty(); }
};

// Key of an undirected edge: the two node ids in ascending order and the edge vector seen from
// the lower id, zeros written as +0.0, compared bit for bit.
struct UniqueEdgeKey {
  std::size_t low = 0, high = 0;
  std::array<std::uint32_t, 3> vector_bits{};
  friend bool operator==(const UniqueEdgeKey&, const UniqueEdgeKey&) = default;
};

struct UniqueEdgeKeyHash {
  std::size_t operator()(const UniqueEdgeKey& k) const noexcept;
};

// Storage kept by an executor between calls: the two segment groupings (built by the executor
// before the geometry, receivers first), the current geometry and the unique-edge key map.
struct GeometryWorkspace {
  SegmentCsr receivers;
  SegmentCsr senders;
  SphericalGeometry geometry;
  std::unordered_map<UniqueEdgeKey, std::size_t, UniqueEdgeKeyHash> unique_keys;
};

// Builds the geometry of `batch` with harmonics up to degree `lmax`, reusing the workspace's
// lists and moving them (and the two CSRs) into the result. An index beyond the positions,
// shifts, cells or node map is refused before anything is written.
Result<SphericalGeometry, std::string> build_spherical_geometry(const GraphBatch& batch, std::uint32_t lmax,
                                                                bool with_derivatives, bool with_rotations,
                                                                GeometryWorkspace& workspace);

// Edge vectors of a batch of several graphs, each periodic edge shifted by the cell of its
// sender's graph; `out` gets 3 floats per edge.
Result<Unit, std::string> batch_edge_vectors(const GraphBatch& batch, const std::vector<std::size_t>& node_to_graph,
                                             std::vector<float>& out);

// Moves every list of `geometry` back into the workspace, so the next build reuses them; the
// geometry is left with empty lists.
void install_geometry(GeometryWorkspace& workspace, SphericalGeometry& geometry);

// The next build stamp of the process (starting at 1); an exhausted counter is refused.
Result<std::uint64_t, std::string> next_geometry_generation();

}  // namespace zephra::mlip
