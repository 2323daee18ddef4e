// Becke's fuzzy-cell partition (A. D. Becke, J. Chem. Phys. 88, 2547 (1988)) with Treutler's
// atomic-size adjustment, and the placement of the atomic grids at the nuclei.
#include <cmath>

#include "grids/parallel.hpp"
#include "zephra/core/element.hpp"
#include "zephra/qc/xc/grids.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

constexpr std::size_t kPartitionChunk = 512;

EngineError invalid(std::string m) { return EngineError::invalid_input(std::move(m)); }

}  // namespace

GridResult<BeckePartition> BeckePartition::create(std::span<const std::uint64_t> z,
                                                  std::span<const std::array<double, 3>> positions,
                                                  bool radii_adjust) {
  const std::size_t n = z.size();
  if (n == 0) return make_err(invalid("qc Becke partition requires at least one atom"));
  if (positions.size() != n)
    return make_err(invalid(fmt("qc Becke partition got {} atomic numbers but {} atom positions", n, positions.size())));
  for (const auto& p : positions)
    for (double c : p)
      if (!std::isfinite(c)) return make_err(invalid("qc Becke partition atom coordinates must be finite"));
  std::vector<double> a;
  if (radii_adjust) a = ZTRY(treutler_radii_adjustment(z));
  BeckePartition part;
  part.pairs_.reserve(n * (n - 1) / 2);
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const double dx = positions[i][0] - positions[j][0];
      const double dy = positions[i][1] - positions[j][1];
      const double dz = positions[i][2] - positions[j][2];
      const double d2 = dx * dx + dy * dy + dz * dz;
      if (d2 == 0.0) return make_err(invalid(fmt("qc Becke partition atom centers {} and {} are coincident", i, j)));
      part.pairs_.push_back({radii_adjust, radii_adjust ? a[i * n + j] : 0.0, i, j, std::sqrt(d2)});
    }
  }
  part.centres_.assign(positions.begin(), positions.end());
  return part;
}

GridResult<std::span<const double>> BeckePartition::point_weights(const std::array<double, 3>& r,
                                                                 Workspace& ws) const {
  for (double c : r)
    if (!std::isfinite(c)) return make_err(invalid("qc Becke partition point coordinates must be finite"));
  const std::size_t n = centres_.size();
  if (ws.d.size() != n || ws.p.size() != n)
    return make_err(invalid("qc Becke partition workspace has an inconsistent centre count"));
  for (std::size_t a = 0; a < n; ++a) {
    const double dx = r[0] - centres_[a][0];
    const double dy = r[1] - centres_[a][1];
    const double dz = r[2] - centres_[a][2];
    ws.d[a] = std::sqrt(dx * dx + dy * dy + dz * dz);
    ws.p[a] = 1.0;
  }
  for (const Pair& pr : pairs_) {
    double mu = (ws.d[pr.i] - ws.d[pr.j]) / pr.r_ij;
    if (pr.adjusted) mu = mu + (1.0 - mu * mu) * pr.a;
    // Becke's cell function: s(mu) = (3 mu - mu^3) / 2 applied three times.
    for (int k = 0; k < 3; ++k) mu = 1.5 * mu - mu * (mu * (mu * 0.5));
    ws.p[pr.i] = ((1.0 - mu) * 0.5) * ws.p[pr.i];
    ws.p[pr.j] = ((mu + 1.0) * 0.5) * ws.p[pr.j];
  }
  double s = 0.0;
  for (double v : ws.p) s += v;
  if (s == 0.0 || !std::isfinite(s))
    return make_err(invalid("qc Becke partition normalization is zero or non-finite"));
  for (double& v : ws.p) v /= s;
  return std::span<const double>(ws.p);
}

GridResult<PartitionedGrid> get_partition(std::span<const QcAtom> atoms, const AtomGridTable& table,
                                          bool radii_adjust) {
  if (atoms.empty()) return make_err(invalid("qc Becke partition requires at least one atom"));
  std::vector<std::uint64_t> z(atoms.size());
  std::vector<std::array<double, 3>> pos(atoms.size());
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    z[i] = atoms[i].atomic_number;
    pos[i] = atoms[i].position;
  }
  const BeckePartition partition = ZTRY(BeckePartition::create(z, pos, radii_adjust));

  // Sizes first, so that the output is allocated once.
  std::vector<const AtomGrid*> grids(atoms.size());
  std::size_t total = 0;
  for (std::size_t ia = 0; ia < atoms.size(); ++ia) {
    if (z[ia] < 1 || z[ia] > 118) return make_err(invalid(fmt("qc get_partition unknown atomic number {}", z[ia])));
    const std::string symbol(symbol_of_atomic_number(static_cast<std::uint8_t>(z[ia])));
    const auto it = table.find(symbol);
    if (it == table.end()) return make_err(invalid(fmt("qc get_partition missing atom_grids_tab entry for {}", symbol)));
    const AtomGrid& g = it->second;
    if (g.coords.cols != 3 || g.coords.rows != g.weights.size())
      return make_err(invalid(fmt("qc get_partition atom {} {} coords shape ({}, {}) and vol length {} are inconsistent",
                                  ia, symbol, g.coords.rows, g.coords.cols, g.weights.size())));
    grids[ia] = &g;
    total += g.weights.size();
  }
  if (total > kMaxGridPoints)
    return make_err(invalid(fmt("qc get_partition molecular grid of {} points exceeds the limit of {} points", total,
                                kMaxGridPoints)));

  PartitionedGrid out;
  out.coords = GridArray(total, 3);
  out.weights.assign(total, 0.0);
  std::size_t offset = 0;
  for (std::size_t ia = 0; ia < atoms.size(); ++ia) {
    const AtomGrid& g = *grids[ia];
    const std::size_t n = g.weights.size();
    const std::size_t chunks = (n + kPartitionChunk - 1) / kPartitionChunk;
    const auto& centre = pos[ia];
    ZTRY_VOID(detail::parallel_chunks(chunks, [&](std::size_t c) -> GridResult<Unit> {
      auto ws = partition.make_workspace();
      const std::size_t k1 = std::min(n, (c + 1) * kPartitionChunk);
      for (std::size_t k = c * kPartitionChunk; k < k1; ++k) {
        const std::array<double, 3> r = {g.coords(k, 0) + centre[0], g.coords(k, 1) + centre[1],
                                         g.coords(k, 2) + centre[2]};
        double* row = &out.coords(offset + k, 0);
        row[0] = r[0];
        row[1] = r[1];
        row[2] = r[2];
        const auto w = ZTRY(partition.point_weights(r, ws));
        out.weights[offset + k] = g.weights[k] * w[ia];
      }
      return unit;
    }));
    offset += n;
  }
  return out;
}

}  // namespace zephra::qc
