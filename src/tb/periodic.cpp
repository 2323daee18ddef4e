#include "zephra/tb/periodic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "zephra/core/periodic_geometry.hpp"
#include "zephra/dispersion/d3_engine.hpp"
#include "zephra/support/format.hpp"

namespace zephra::tb {
namespace {

bool is_periodic_cell(const AtomicStructure& s) { return s.lattice && s.lattice->volume > 0.0; }

Mat3 columns_of(const Mat3& rows) {
  Mat3 c{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) c[i][j] = rows[j][i];
  return c;
}

}  // namespace

WignerSeitzCell new_wigner_seitz_cell(const AtomicStructure& structure) {
  WignerSeitzCell ws;
  const std::size_t nat = structure.positions.size();
  ws.nat = nat;
  if (is_periodic_cell(structure)) {
    // Below every plane spacing: one image each way along all three axes, 27 translations.
    auto t = lattice_translations({true, true, true}, columns_of(structure.lattice->matrix), 1e-8);
    if (t)
      for (std::size_t j = 0; j < t->count; ++j) ws.trans.push_back(t->column(j));
  }
  if (ws.trans.empty()) ws.trans.push_back({0.0, 0.0, 0.0});
  const std::size_t nt = ws.trans.size();
  ws.nimg_max = nt;
  ws.nimg.assign(nat * nat, 0);
  ws.tridx.assign(nat * nat * nt, 0);
  if (nt == 1 && !is_periodic_cell(structure)) {
    std::fill(ws.nimg.begin(), ws.nimg.end(), 1);
    return ws;
  }
  std::vector<std::pair<double, std::size_t>> d2(nt);
  for (std::size_t i = 0; i < nat; ++i)
    for (std::size_t j = 0; j < nat; ++j) {
      std::size_t m = 0;
      for (std::size_t k = 0; k < nt; ++k) {
        const Vec3 d = structure.positions[i] - structure.positions[j] - ws.trans[k];
        const double r2 = dot(d, d);
        if (r2 >= 1e-8) d2[m++] = {r2, k};
      }
      // Ascending distance, ties in translation order.
      std::stable_sort(d2.begin(), d2.begin() + static_cast<std::ptrdiff_t>(m),
                       [](const auto& x, const auto& y) { return x.first < y.first; });
      std::size_t kept = 0;
      while (kept < m && d2[kept].first - d2[0].first <= 0.01) {
        ws.tridx[(i * nat + j) * nt + kept] = d2[kept].second;
        ++kept;
      }
      ws.nimg[i * nat + j] = kept;
    }
  return ws;
}

NeighbourList build_neighbour_list(const AtomicStructure& structure, const std::vector<Vec3>& translations, bool full,
                                   double cutoff) {
  NeighbourList nl;
  const std::size_t nat = structure.positions.size();
  nl.nat = nat;
  nl.ntrans = translations.size();
  const double rc2 = cutoff * cutoff;
  const double eps = cutoff == 0.0 ? std::numeric_limits<double>::denorm_min()
                                   : std::nextafter(rc2, std::numeric_limits<double>::infinity()) - rc2;
  nl.neighbours.resize(nat);
  nl.distances.resize(nat);
  nl.translations.resize(nat);
  nl.offsets.assign(1, 0);
  for (std::size_t i = 0; i < nat; ++i) {
    const std::size_t last = full ? nat : i + 1;
    for (std::size_t j = 0; j < last; ++j)
      for (std::size_t k = 0; k < translations.size(); ++k) {
        const Vec3 d = structure.positions[i] - structure.positions[j] - translations[k];
        const double r2 = dot(d, d);
        if (r2 >= eps && r2 <= rc2) {
          nl.neighbours[i].push_back(j);
          nl.distances[i].push_back(std::sqrt(r2));
          nl.translations[i].push_back(k);
        }
      }
    nl.offsets.push_back(nl.offsets.back() + nl.neighbours[i].size());
    nl.flat_neighbours.insert(nl.flat_neighbours.end(), nl.neighbours[i].begin(), nl.neighbours[i].end());
    nl.flat_translations.insert(nl.flat_translations.end(), nl.translations[i].begin(), nl.translations[i].end());
  }
  return nl;
}

StructureResult<std::vector<Vec3>> structure_lattice_translations(const AtomicStructure& structure, double cutoff) {
  if (!structure.lattice || structure.periodic_dimensions == 0) return std::vector<Vec3>{Vec3{0.0, 0.0, 0.0}};
  const Pbc axes{structure.periodic_dimensions >= 1, structure.periodic_dimensions >= 2,
                 structure.periodic_dimensions >= 3};
  auto t = lattice_translations(axes, columns_of(structure.lattice->matrix), cutoff);
  if (!t) {
    if (const auto* s = t.error().get_if<CalcError::Structure>()) return make_err(s->error);
    return make_err(StructureError::invalid_input(t.error().display()));
  }
  std::vector<Vec3> out;
  out.reserve(t->count);
  for (std::size_t j = 0; j < t->count; ++j) out.push_back(t->column(j));
  return out;
}

double shortest_row_length(const Mat3& m) {
  double best = std::numeric_limits<double>::max();
  for (const Vec3& row : m) best = std::min(best, norm(row));
  return best;
}

StructureResult<PeriodicCoulombSetup> setup_periodic_coulomb(const AtomicStructure& structure) {
  if (!structure.lattice)
    return make_err(StructureError::invalid_input("periodic effective Coulomb requires a lattice"));
  PeriodicCoulombSetup p;
  const Mat3& a = structure.lattice->matrix;
  p.lattice = a;
  const double det = dot(a[0], cross(a[1], a[2]));
  p.volume = std::fabs(det);
  if (!(p.volume > 0.0) || !std::isfinite(p.volume))
    return make_err(StructureError::invalid_input(
        fmt("periodic effective Coulomb requires a non-degenerate lattice, got volume {}", p.volume)));
  // Rows (2 pi / V) a_j x a_k: the cofactor matrix, so a left-handed cell flips their sign.
  const double scale = 2.0 * M_PI / p.volume;
  p.reciprocal = {scale * cross(a[1], a[2]), scale * cross(a[2], a[0]), scale * cross(a[0], a[1])};
  const double d = shortest_row_length(a), f = shortest_row_length(p.reciprocal);
  const double v = p.volume;

  // Splitting parameter: balance the real-space tail erfc(G D)/D against the reciprocal tail.
  double g = std::sqrt(f * M_PI / d), lower = 0.1 * g, upper = 10.0 * g;
  for (int it = 0; it < 50; ++it) {
    const double e = std::erfc(g * d) / d - std::exp(-f * f / (4.0 * g * g)) / (v * f * f);
    if (std::fabs(e) < 1e-6) break;
    if (e > 0.0) {
      lower = g;
      g = (g + upper) / 2.0;
    } else {
      upper = g;
      g = (g + lower) / 2.0;
    }
  }
  double r = 1.0 / g;
  for (int it = 0; it < 100; ++it) {
    const double t = std::erfc(g * r) / r;
    if (std::fabs(t - 1e-6) < 1e-7) break;
    r *= t > 1e-6 ? 1.1 : 0.95;
  }
  double k = 2.0 * g;
  for (int it = 0; it < 100; ++it) {
    const double t = std::exp(-k * k / (4.0 * g * g)) / (v * k * k);
    if (std::fabs(t - 1e-6) < 1e-7) break;
    k *= t > 1e-6 ? 1.1 : 0.95;
  }
  const double nreal = std::ceil(r / shortest_row_length(a)) + 1.0;
  const double nrecip = std::ceil(k / shortest_row_length(p.reciprocal)) + 1.0;
  // The Ewald sums visit (2n + 1)^3 lattice vectors: a degenerate cell is refused, not summed.
  const double cap = static_cast<double>(dispersion::kMaxTranslations);
  const auto box = [](double n) { return std::pow(2.0 * n + 1.0, 3); };
  if (!std::isfinite(nreal) || !std::isfinite(nrecip) || box(nreal) > cap || box(nrecip) > cap)
    return make_err(StructureError::invalid_input(
        fmt("periodic effective Coulomb cell is too small: {} real-space and {} reciprocal translations per direction "
            "exceed {} in total",
            nreal, nrecip, dispersion::kMaxTranslations)));
  p.alpha = g;
  p.real_cutoff = r;
  p.reciprocal_cutoff = k;
  p.translation_counts.fill(static_cast<std::uint64_t>(nreal));
  p.reciprocal_counts.fill(static_cast<std::uint64_t>(nrecip));
  p.tolerance = 1e-6;
  p.images = new_wigner_seitz_cell(structure);
  return p;
}

}  // namespace zephra::tb
