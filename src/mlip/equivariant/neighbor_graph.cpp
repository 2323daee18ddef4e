#include "zephra/mlip/equivariant/neighbor_graph.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "zephra/support/checked.hpp"

namespace zephra::mlip {

namespace {

using K = GraphBatchError::Kind;
using Dual = std::array<std::array<double, 3>, 3>;

constexpr std::uint64_t kMaxImages = 1000000;
// Bin entries of the general route (atoms x images) and cells of the diagonal route's dense
// grid; beyond these the general route with its hashed bins takes over, or the request is refused.
constexpr std::uint64_t kMaxImageEntries = std::uint64_t{1} << 26;
constexpr std::uint64_t kMaxDenseCells = std::uint64_t{1} << 22;
constexpr double kMaxImageIndex = 16777216.0;  // 2^24

struct Candidate {
  std::size_t sender;
  std::array<std::int32_t, 3> shift;
  bool operator<(const Candidate& o) const {
    return sender != o.sender ? sender < o.sender : shift < o.shift;
  }
};

struct KeyHash {
  std::size_t operator()(const std::array<std::int64_t, 3>& k) const {
    std::uint64_t h = 1469598103934665603ull;
    for (std::int64_t v : k) h = (h ^ static_cast<std::uint64_t>(v)) * 1099511628211ull;
    return static_cast<std::size_t>(h);
  }
};

std::array<std::int64_t, 3> bin_key(float x, float y, float z, float inv) {
  return {saturating_cast<std::int32_t>(std::floor(x * inv)), saturating_cast<std::int32_t>(std::floor(y * inv)),
          saturating_cast<std::int32_t>(std::floor(z * inv))};
}

float dist2(float dx, float dy, float dz) { return (dx * dx + dy * dy) + dz * dz; }

// Appends the sorted candidates of receiver i to the graph.
void flush(std::vector<Candidate>& found, std::size_t receiver, NeighborGraph& g) {
  if (found.size() >= 2) std::sort(found.begin(), found.end());
  for (const Candidate& c : found) {
    g.senders.push_back(c.sender);
    g.receivers.push_back(receiver);
    g.shifts.push_back({static_cast<float>(c.shift[0]), static_cast<float>(c.shift[1]), static_cast<float>(c.shift[2])});
  }
  found.clear();
}

void non_periodic(const AtomsInput& a, float cutoff, NeighborGraph& g) {
  const float inv = 1.0f / std::max(cutoff, 1e-6f), cut2 = cutoff * cutoff;
  const std::size_t n = a.positions.size();
  std::unordered_map<std::array<std::int64_t, 3>, std::vector<std::size_t>, KeyHash> bins(n);
  std::vector<std::array<std::int64_t, 3>> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = a.positions[i];
    keys[i] = bin_key(p[0], p[1], p[2], inv);
    bins[keys[i]].push_back(i);
  }
  std::vector<Candidate> found;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& pi = a.positions[i];
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dz = -1; dz <= 1; ++dz) {
          auto it = bins.find({keys[i][0] + dx, keys[i][1] + dy, keys[i][2] + dz});
          if (it == bins.end()) continue;
          for (std::size_t j : it->second) {
            if (j == i) continue;
            const auto& pj = a.positions[j];
            if (dist2(pj[0] - pi[0], pj[1] - pi[1], pj[2] - pi[2]) <= cut2) found.push_back({j, {0, 0, 0}});
          }
        }
    flush(found, i, g);
  }
}

// The diagonal-cell route with a dense cell grid; nothing when its grid or reach exceed the caps
// (the general route then serves).
bool orthorhombic(const AtomsInput& a, const std::array<float, 9>& c, float cutoff, NeighborGraph& g) {
  const float inv = 1.0f / std::max(cutoff, 1e-6f), cut2 = cutoff * cutoff;
  std::array<float, 3> len{}, width{};
  std::array<std::uint64_t, 3> cells{};
  std::array<std::int64_t, 3> reach{};
  std::uint64_t total_cells = 1, images = 1;
  for (int k = 0; k < 3; ++k) {
    const float diag = c[4 * k];
    if (diag < 0.0f) return false;  // the wrap below assumes a positive box length
    len[k] = std::max(std::fabs(diag), 1e-6f);
    const double count = std::floor(static_cast<double>(len[k] * inv));
    if (!(count <= static_cast<double>(kMaxDenseCells))) return false;
    cells[k] = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(count));
    width[k] = len[k] / static_cast<float>(cells[k]);
    const double r = std::ceil(static_cast<double>(cutoff / width[k]));
    if (!(r <= 1e6)) return false;
    reach[k] = static_cast<std::int64_t>(r);
    total_cells *= cells[k];
    images *= static_cast<std::uint64_t>(2 * reach[k] + 1);
    if (total_cells > kMaxDenseCells || images > kMaxImages) return false;
  }
  const std::size_t n = a.positions.size();
  std::vector<std::array<float, 3>> wrapped(n);
  std::vector<std::array<std::int64_t, 3>> offset(n), cell_of(n);
  std::vector<std::vector<std::size_t>> grid(total_cells);
  for (std::size_t i = 0; i < n; ++i) {
    for (int k = 0; k < 3; ++k) {
      const float x = a.positions[i][k];
      float xw = x;
      std::int64_t o = 0;
      if (a.pbc[k]) {
        xw = std::fmod(x, len[k]);
        if (xw < 0.0f) xw += len[k];
        o = saturating_cast<std::int64_t>(std::round(static_cast<double>((x - xw) / len[k])));
      }
      wrapped[i][k] = xw;
      offset[i][k] = o;
      const double idx = std::floor(static_cast<double>(xw / width[k]));
      cell_of[i][k] = static_cast<std::int64_t>(std::clamp(idx, 0.0, static_cast<double>(cells[k] - 1)));
    }
    grid[static_cast<std::size_t>((cell_of[i][0] * cells[1] + cell_of[i][1]) * cells[2] + cell_of[i][2])].push_back(i);
  }
  std::vector<Candidate> found;
  const auto nk = [&](int k) { return static_cast<std::int64_t>(cells[k]); };
  for (std::size_t i = 0; i < n; ++i) {
    for (std::int64_t d0 = -reach[0]; d0 <= reach[0]; ++d0)
      for (std::int64_t d1 = -reach[1]; d1 <= reach[1]; ++d1)
        for (std::int64_t d2 = -reach[2]; d2 <= reach[2]; ++d2) {
          const std::int64_t d[3] = {d0, d1, d2};
          std::int64_t q[3], t[3];
          bool skip = false;
          for (int k = 0; k < 3; ++k) {
            q[k] = cell_of[i][k] + d[k];
            if (a.pbc[k]) {
              t[k] = q[k] >= 0 ? q[k] / nk(k) : -((-q[k] + nk(k) - 1) / nk(k));
              q[k] -= t[k] * nk(k);
            } else {
              t[k] = 0;
              if (q[k] < 0 || q[k] >= nk(k)) skip = true;
            }
          }
          if (skip) continue;
          for (std::size_t j : grid[static_cast<std::size_t>((q[0] * nk(1) + q[1]) * nk(2) + q[2])]) {
            if (j == i && t[0] == 0 && t[1] == 0 && t[2] == 0) continue;
            float disp[3];
            for (int k = 0; k < 3; ++k) disp[k] = wrapped[j][k] + static_cast<float>(t[k]) * c[4 * k] - wrapped[i][k];
            if (dist2(disp[0], disp[1], disp[2]) <= cut2) {
              found.push_back({j,
                               {static_cast<std::int32_t>(t[0] + offset[i][0] - offset[j][0]),
                                static_cast<std::int32_t>(t[1] + offset[i][1] - offset[j][1]),
                                static_cast<std::int32_t>(t[2] + offset[i][2] - offset[j][2])}});
            }
          }
        }
    flush(found, i, g);
  }
  return true;
}

Result<Unit, GraphBatchError> general(const AtomsInput& a, const std::array<float, 9>& c, const Dual& dual, float cutoff,
                                      NeighborGraph& g) {
  const float inv = 1.0f / std::max(cutoff, 1e-6f), cut2 = cutoff * cutoff;
  std::array<std::int64_t, 3> m{};
  for (int k = 0; k < 3; ++k) {
    if (!a.pbc[k]) continue;
    const double norm = std::sqrt(dual[k][0] * dual[k][0] + dual[k][1] * dual[k][1] + dual[k][2] * dual[k][2]);
    const double r = std::ceil(static_cast<double>(cutoff) * norm);
    if (!std::isfinite(r) || r > kMaxImageIndex) return make_err(GraphBatchError::of(K::PeriodicImageIndexOverflow));
    m[k] = static_cast<std::int64_t>(r);
  }
  const unsigned __int128 images =
      static_cast<unsigned __int128>(2 * m[0] + 1) * static_cast<unsigned __int128>(2 * m[1] + 1) * static_cast<unsigned __int128>(2 * m[2] + 1);
  if (images > kMaxImages) return make_err(GraphBatchError::enumeration_too_large(images, kMaxImages));
  const std::size_t n = a.positions.size();
  if (images * n > kMaxImageEntries) return make_err(GraphBatchError::enumeration_too_large(images * n, kMaxImageEntries));

  std::vector<std::array<float, 3>> wrapped(n);
  std::vector<std::array<std::int32_t, 3>> offset(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::array<double, 3> kc{};
    for (int k = 0; k < 3; ++k) {
      if (!a.pbc[k]) continue;
      double dot = 0.0;
      for (int x = 0; x < 3; ++x) dot += dual[k][x] * static_cast<double>(a.positions[i][x]);
      kc[k] = std::floor(dot);
      if (!std::isfinite(kc[k]) || std::fabs(kc[k]) > kMaxImageIndex) return make_err(GraphBatchError::of(K::PeriodicImageIndexOverflow));
    }
    for (int x = 0; x < 3; ++x) {
      const float shift = static_cast<float>(kc[0]) * c[x] + static_cast<float>(kc[1]) * c[3 + x] + static_cast<float>(kc[2]) * c[6 + x];
      wrapped[i][x] = a.positions[i][x] - shift;
    }
    offset[i] = {static_cast<std::int32_t>(kc[0]), static_cast<std::int32_t>(kc[1]), static_cast<std::int32_t>(kc[2])};
  }
  std::vector<std::array<std::int32_t, 3>> image_index;
  std::vector<std::array<float, 3>> image_vector;
  for (std::int64_t t0 = -m[0]; t0 <= m[0]; ++t0)
    for (std::int64_t t1 = -m[1]; t1 <= m[1]; ++t1)
      for (std::int64_t t2 = -m[2]; t2 <= m[2]; ++t2) {
        image_index.push_back({static_cast<std::int32_t>(t0), static_cast<std::int32_t>(t1), static_cast<std::int32_t>(t2)});
        std::array<float, 3> v;
        for (int x = 0; x < 3; ++x) {
          v[x] = static_cast<float>(t0) * c[x] + static_cast<float>(t1) * c[3 + x] + static_cast<float>(t2) * c[6 + x];
        }
        image_vector.push_back(v);
      }
  struct Entry {
    std::size_t atom;
    std::size_t image;
  };
  std::unordered_map<std::array<std::int64_t, 3>, std::vector<Entry>, KeyHash> bins(n * image_index.size());
  for (std::size_t t = 0; t < image_index.size(); ++t)
    for (std::size_t j = 0; j < n; ++j) {
      const auto& w = wrapped[j];
      const auto& v = image_vector[t];
      bins[bin_key(w[0] + v[0], w[1] + v[1], w[2] + v[2], inv)].push_back({j, t});
    }
  std::vector<Candidate> found;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& wi = wrapped[i];
    const auto key = bin_key(wi[0], wi[1], wi[2], inv);
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dz = -1; dz <= 1; ++dz) {
          auto it = bins.find({key[0] + dx, key[1] + dy, key[2] + dz});
          if (it == bins.end()) continue;
          for (const Entry& e : it->second) {
            const auto& t = image_index[e.image];
            if (e.atom == i && t == std::array<std::int32_t, 3>{0, 0, 0}) continue;
            const auto& wj = wrapped[e.atom];
            const auto& v = image_vector[e.image];
            if (dist2(wj[0] + v[0] - wi[0], wj[1] + v[1] - wi[1], wj[2] + v[2] - wi[2]) > cut2) continue;
            std::array<std::int32_t, 3> s;
            for (int k = 0; k < 3; ++k) {
              auto sum = checked_add(t[k], offset[i][k]);
              auto diff = sum ? checked_sub(*sum, offset[e.atom][k]) : std::nullopt;
              if (!diff) return make_err(GraphBatchError::of(K::PeriodicImageIndexOverflow));
              s[k] = *diff;
            }
            found.push_back({e.atom, s});
          }
        }
    flush(found, i, g);
  }
  return unit;
}

}  // namespace

Result<Dual, GraphBatchError> periodic_dual_vectors(const std::array<float, 9>& cell, const std::array<bool, 3>& pbc) {
  Dual out{};
  std::vector<int> axes;
  for (int k = 0; k < 3; ++k)
    if (pbc[k]) axes.push_back(k);
  if (axes.empty()) return out;
  const auto degenerate = make_err(GraphBatchError::of(K::DegeneratePeriodicCell));
  const std::size_t p = axes.size();
  std::vector<std::array<double, 3>> unit(p);
  std::vector<double> length(p);
  for (std::size_t q = 0; q < p; ++q) {
    const int k = axes[q];
    const double x = cell[3 * k], y = cell[3 * k + 1], z = cell[3 * k + 2];
    length[q] = std::sqrt(x * x + y * y + z * z);
    if (!std::isfinite(length[q]) || length[q] <= 1.1920928955078125e-7) return degenerate;
    unit[q] = {x / length[q], y / length[q], z / length[q]};
  }
  // Gauss-Jordan inversion of the Gram matrix of the unit vectors, partial pivoting.
  std::vector<std::vector<double>> m(p, std::vector<double>(2 * p, 0.0));
  for (std::size_t r = 0; r < p; ++r) {
    for (std::size_t s = 0; s < p; ++s) m[r][s] = unit[r][0] * unit[s][0] + unit[r][1] * unit[s][1] + unit[r][2] * unit[s][2];
    m[r][p + r] = 1.0;
  }
  for (std::size_t col = 0; col < p; ++col) {
    std::size_t pivot = col;
    for (std::size_t r = col; r < p; ++r)
      if (std::fabs(m[r][col]) >= std::fabs(m[pivot][col])) pivot = r;
    const double piv = m[pivot][col];
    if (!std::isfinite(piv) || std::fabs(piv) <= 1.4210854715202004e-14) return degenerate;
    std::swap(m[pivot], m[col]);
    for (double& v : m[col]) v /= piv;
    for (std::size_t r = 0; r < p; ++r) {
      if (r == col) continue;
      const double f = m[r][col];
      for (std::size_t s = 0; s < 2 * p; ++s) m[r][s] -= f * m[col][s];
    }
  }
  for (std::size_t a = 0; a < p; ++a) {
    std::array<double, 3> d{};
    for (std::size_t b = 0; b < p; ++b)
      for (int x = 0; x < 3; ++x) d[x] += m[a][p + b] * unit[b][x];
    for (int x = 0; x < 3; ++x) {
      d[x] /= length[a];
      if (!std::isfinite(d[x])) return degenerate;
    }
    out[axes[a]] = d;
  }
  return out;
}

Result<NeighborGraph, GraphBatchError> build_neighbor_graph(const AtomsInput& atoms, const std::vector<std::size_t>& species,
                                                            float cutoff) {
  if (atoms.numbers.empty()) return make_err(GraphBatchError::of(K::EmptyAtoms));
  if (atoms.numbers.size() != atoms.positions.size()) {
    return make_err(GraphBatchError::of(K::AtomsCountMismatch, atoms.positions.size(), atoms.numbers.size()));
  }
  const bool periodic = atoms.pbc[0] || atoms.pbc[1] || atoms.pbc[2];
  Dual dual{};
  if (periodic) {
    if (!atoms.cell) return make_err(GraphBatchError::of(K::PbcRequiresCell));
    dual = ZTRY(periodic_dual_vectors(*atoms.cell, atoms.pbc));
  }
  if (species.size() != atoms.numbers.size()) {
    return make_err(GraphBatchError::of(K::SpeciesCountMismatch, atoms.numbers.size(), species.size()));
  }
  // A cut-off that is not positive and finite would make the bins unbounded.
  if (!(cutoff > 0.0f) || !std::isfinite(cutoff)) return make_err(GraphBatchError::invalid_cutoff(cutoff));

  NeighborGraph g;
  g.n_node = {atoms.positions.size()};
  g.species = species;
  g.positions = atoms.positions;
  if (!periodic) {
    non_periodic(atoms, cutoff, g);
  } else {
    const std::array<float, 9>& c = *atoms.cell;
    float scale = 1.0f;
    for (float v : c) scale = std::max(scale, std::fabs(v));
    const float tol = 1e-6f * scale;
    bool diagonal = true;
    for (int r = 0; r < 3; ++r)
      for (int s = 0; s < 3; ++s) {
        const float v = c[3 * r + s];
        if (r != s && !(std::fabs(v) <= tol)) diagonal = false;
        if (r == s && !(std::fabs(v) > 1e-6f)) diagonal = false;
      }
    if (!diagonal || !orthorhombic(atoms, c, cutoff, g)) {
      g.senders.clear();
      g.receivers.clear();
      g.shifts.clear();
      ZTRY(general(atoms, c, dual, cutoff, g));
    }
    g.cells = std::vector<std::array<float, 9>>{c};
  }
  g.n_edge = {g.senders.size()};
  return g;
}

}  // namespace zephra::mlip
