#include "zephra/mlip/equivariant/spherical_geometry.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "zephra/mlip/equivariant/clebsch_gordan.hpp"
#include "zephra/mlip/equivariant/wigner_d.hpp"
#include "zephra/support/format.hpp"

namespace zephra::mlip {
namespace {

std::atomic<std::uint64_t> g_generation{1};

bool has_cells(const GraphBatch& batch) { return batch.cells.has_value() && !batch.cells->empty(); }

// Every index the build reads, checked before anything is written.
Result<Unit, std::string> check_edge_indices(const GraphBatch& batch, const std::vector<std::size_t>* node_to_graph) {
  const std::size_t n_pos = batch.positions.size();
  const std::size_t paired = std::min(batch.senders.size(), batch.receivers.size());
  const bool cells = has_cells(batch);
  if (node_to_graph != nullptr) {
    for (std::size_t e = 0; e < batch.senders.size(); ++e) {
      if (batch.senders[e] >= node_to_graph->size())
        return make_err(fmt("sender {} of edge {} is beyond the node map of {} nodes", batch.senders[e], e,
                            node_to_graph->size()));
    }
  }
  for (std::size_t e = 0; e < paired; ++e) {
    const std::size_t s = batch.senders[e], r = batch.receivers[e];
    if (s >= n_pos) return make_err(fmt("sender {} of edge {} is beyond the {} positions", s, e, n_pos));
    if (r >= n_pos) return make_err(fmt("receiver {} of edge {} is beyond the {} positions", r, e, n_pos));
    if (!cells) continue;
    if (e >= batch.shifts.size()) return make_err(fmt("edge {} has no shift ({} shifts)", e, batch.shifts.size()));
    if (node_to_graph != nullptr && (*node_to_graph)[s] >= batch.cells->size())
      return make_err(fmt("graph {} of edge {} has no cell ({} cells)", (*node_to_graph)[s], e, batch.cells->size()));
  }
  return unit;
}

void write_edge_vector(const GraphBatch& batch, std::size_t e, const std::array<float, 9>* cell, float* out) {
  const auto& ps = batch.positions[batch.senders[e]];
  const auto& pr = batch.positions[batch.receivers[e]];
  for (int k = 0; k < 3; ++k) out[k] = ps[k] - pr[k];
  if (cell == nullptr) return;
  const auto& s = batch.shifts[e];
  const auto& c = *cell;
  for (int k = 0; k < 3; ++k) out[k] += s[0] * c[k] + s[1] * c[3 + k] + s[2] * c[6 + k];
}

void edge_vectors_unchecked(const GraphBatch& batch, const std::vector<std::size_t>* node_to_graph,
                            std::vector<float>& out) {
  out.assign(3 * batch.senders.size(), 0.0f);
  const std::size_t paired = std::min(batch.senders.size(), batch.receivers.size());
  const bool cells = has_cells(batch);
  for (std::size_t e = 0; e < paired; ++e) {
    const std::array<float, 9>* cell = nullptr;
    if (cells) cell = &(*batch.cells)[node_to_graph != nullptr ? (*node_to_graph)[batch.senders[e]] : 0];
    write_edge_vector(batch, e, cell, out.data() + 3 * e);
  }
}

std::uint32_t canonical_bits(float v) { return std::bit_cast<std::uint32_t>(v == 0.0f ? 0.0f : v); }

// Harmonics with their derivatives with respect to the (independent) unit-vector components,
// by the product rule through the same degree-coupling recursion as the values.
void harmonics_with_derivatives(std::uint32_t lmax, const std::vector<float>& units, std::vector<float>& values,
                                std::vector<float>& derivs) {
  const std::size_t n = units.size() / 3;
  const std::size_t width = static_cast<std::size_t>(lmax + 1) * (lmax + 1);
  values.assign(n * width, 0.0f);
  derivs.assign(3 * n * width, 0.0f);
  const ShRecursionPlan plan = build_sh_recursion_plan(lmax);
  const float root3 = 1.7320508f;
  for (std::size_t k = 0; k < n; ++k) {
    float* y = values.data() + k * width;
    float* d = derivs.data() + 3 * k * width;
    y[0] = 1.0f;
    if (lmax == 0) continue;
    const float* u = units.data() + 3 * k;
    const float r2 = u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
    if (r2 != 0.0f) {
      const float inv = 1.0f / std::sqrt(r2);
      for (int c = 0; c < 3; ++c) y[1 + c] = u[c] * inv * root3;
    }
    for (int c = 0; c < 3; ++c) d[3 * (1 + c) + c] = root3;
    for (const ShRecursionStep& s : plan) {
      float* yl = y + s.l * s.l;
      float* dl = d + 3 * s.l * s.l;
      const float* y1 = y + s.l1 * s.l1;
      const float* y2 = y + s.l2 * s.l2;
      const float* d1 = d + 3 * s.l1 * s.l1;
      const float* d2 = d + 3 * s.l2 * s.l2;
      std::fill(yl, yl + s.dim, 0.0f);
      std::fill(dl, dl + 3 * s.dim, 0.0f);
      for (const CgEntry& e : s.entries) {
        const float w = e.value * s.scale;
        yl[e.mo] += w * y1[e.mi] * y2[e.ms];
        for (int c = 0; c < 3; ++c) dl[3 * e.mo + c] += w * (d1[3 * e.mi + c] * y2[e.ms] + d2[3 * e.ms + c] * y1[e.mi]);
      }
    }
  }
}

}  // namespace

std::size_t UniqueEdgeKeyHash::operator()(const UniqueEdgeKey& k) const noexcept {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  };
  mix(k.low);
  mix(k.high);
  for (std::uint32_t b : k.vector_bits) mix(b);
  return static_cast<std::size_t>(h);
}

Result<std::uint64_t, std::string> next_geometry_generation() {
  std::uint64_t current = g_generation.load(std::memory_order_relaxed);
  while (true) {
    if (current == std::numeric_limits<std::uint64_t>::max())
      return make_err(std::string("spherical geometry build generation exhausted"));
    if (g_generation.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) return current;
  }
}

Result<Unit, std::string> batch_edge_vectors(const GraphBatch& batch, const std::vector<std::size_t>& node_to_graph,
                                             std::vector<float>& out) {
  (void)ZTRY(check_edge_indices(batch, &node_to_graph));
  edge_vectors_unchecked(batch, &node_to_graph, out);
  return unit;
}

Result<SphericalGeometry, std::string> build_spherical_geometry(const GraphBatch& batch, std::uint32_t lmax,
                                                                bool with_derivatives, bool with_rotations,
                                                                GeometryWorkspace& workspace) {
  SphericalGeometry& g = workspace.geometry;
  const bool several = batch.n_node.size() != 1;
  std::vector<std::size_t> node_map;
  if (several) {
    for (std::size_t graph = 0; graph < batch.n_node.size(); ++graph) node_map.insert(node_map.end(), batch.n_node[graph], graph);
  }
  (void)ZTRY(check_edge_indices(batch, several ? &node_map : nullptr));

  // 1. Graph maps.
  g.node_to_graph.clear();
  g.edge_to_graph.clear();
  if (several) {
    g.node_to_graph.assign(node_map.begin(), node_map.end());
    g.edge_to_graph.resize(batch.senders.size());
    for (std::size_t e = 0; e < batch.senders.size(); ++e) g.edge_to_graph[e] = node_map[batch.senders[e]];
  }
  // 2. Edge vectors.
  edge_vectors_unchecked(batch, several ? &g.node_to_graph : nullptr, g.edge_vectors);
  const std::size_t n_edges = batch.senders.size();

  // 3. Unique edges: an edge and its reverse through the opposite shift are one undirected edge.
  workspace.unique_keys.clear();
  workspace.unique_keys.reserve(n_edges);
  g.unique_edges.clear();
  g.edge_to_unique.resize(n_edges);
  for (std::size_t e = 0; e < n_edges; ++e) {
    const std::size_t s = batch.senders[e];
    const std::size_t r = e < batch.receivers.size() ? batch.receivers[e] : 0;
    const bool forward = s <= r;
    UniqueEdgeKey key{std::min(s, r), std::max(s, r), {}};
    for (int c = 0; c < 3; ++c) {
      const float v = g.edge_vectors[3 * e + c];
      key.vector_bits[c] = canonical_bits(forward ? v : -v);
    }
    auto [it, inserted] = workspace.unique_keys.try_emplace(key, g.unique_edges.size());
    if (inserted) g.unique_edges.push_back(e);
    g.edge_to_unique[e] = it->second;
  }

  // 4. Offsets of the harmonic and rotation blocks.
  g.sh_offsets.resize(lmax + 2);
  g.rotation_offsets.resize(lmax + 2);
  g.rotation_offsets[0] = 0;
  for (std::size_t l = 0; l <= lmax + 1; ++l) {
    g.sh_offsets[l] = l * l;
    if (l > 0) g.rotation_offsets[l] = g.rotation_offsets[l - 1] + (2 * l - 1) * (2 * l - 1);
  }

  // 5. Unit vectors and inverse lengths; a zero vector points along +y.
  g.unit_vectors.resize(3 * n_edges);
  g.inverse_lengths.resize(n_edges);
  for (std::size_t e = 0; e < n_edges; ++e) {
    const float* v = g.edge_vectors.data() + 3 * e;
    float* u = g.unit_vectors.data() + 3 * e;
    const float r2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    if (r2 == 0.0f) {
      u[0] = 0.0f, u[1] = 1.0f, u[2] = 0.0f;
      g.inverse_lengths[e] = 0.0f;
      continue;
    }
    const float len = std::sqrt(r2);
    for (int c = 0; c < 3; ++c) u[c] = v[c] / len;
    g.inverse_lengths[e] = 1.0f / len;
  }

  // 6. Harmonics.
  if (with_derivatives) {
    harmonics_with_derivatives(lmax, g.unit_vectors, g.sh_values, g.sh_direction_derivatives);
  } else {
    eval_spherical_harmonics(lmax, std::span<const float>(g.unit_vectors), g.sh_values);
    g.sh_direction_derivatives.clear();
  }

  // 7. Edge-frame rotations: D_l of the rotation that carries +y onto the edge direction.
  if (with_rotations) {
    const std::size_t stride = g.rotation_offsets[lmax + 1];
    g.edge_frame_rotations.assign(n_edges * stride, 0.0f);
    for (std::size_t e = 0; e < n_edges; ++e) {
      const float* u = g.unit_vectors.data() + 3 * e;
      const float beta = std::acos(std::clamp(u[1], -1.0f, 1.0f));
      const float alpha = u[0] * u[0] + u[2] * u[2] > 1e-12f ? std::atan2(u[0], u[2]) : 0.0f;
      for (std::uint32_t l = 0; l <= lmax; ++l) {
        const std::vector<float> d = wigner_d(l, alpha, beta);
        const std::size_t size = (2 * static_cast<std::size_t>(l) + 1) * (2 * l + 1);
        if (d.size() != size)
          return make_err(fmt("rotation block of degree {} has {} values, not {}", l, d.size(), size));
        std::copy(d.begin(), d.end(), g.edge_frame_rotations.begin() + static_cast<std::ptrdiff_t>(e * stride + g.rotation_offsets[l]));
      }
    }
  } else {
    g.edge_frame_rotations.clear();
  }

  // 8-9. Stamp, then hand every list (with the two groupings) to the result.
  const std::uint64_t generation = ZTRY(next_geometry_generation());
  SphericalGeometry out = std::move(g);
  g = SphericalGeometry{};
  out.lmax = lmax;
  out.has_derivatives = with_derivatives;
  out.generation = generation;
  out.receivers = std::move(workspace.receivers);
  out.senders = std::move(workspace.senders);
  workspace.receivers = SegmentCsr{};
  workspace.senders = SegmentCsr{};
  return out;
}

void install_geometry(GeometryWorkspace& workspace, SphericalGeometry& geometry) {
  workspace.receivers = std::move(geometry.receivers);
  workspace.senders = std::move(geometry.senders);
  workspace.geometry = std::move(geometry);
  geometry = SphericalGeometry{};
  workspace.geometry.receivers = SegmentCsr{};
  workspace.geometry.senders = SegmentCsr{};
}

}  // namespace zephra::mlip
