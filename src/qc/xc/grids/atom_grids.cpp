// Atomic grids: radial quadrature times Lebedev rules per distinct element.
#include <algorithm>
#include <array>
#include <cmath>

#include "zephra/core/element.hpp"
#include "zephra/qc/xc/grids.hpp"
#include "zephra/support/checked.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

// Radial points and Lebedev orders by grid level (rows 0..9) and period (columns H-He ... Fr-Og).
constexpr std::array<std::array<std::uint64_t, 7>, 10> kLevelRadial = {{{10, 15, 20, 30, 35, 40, 50},
                                                                       {30, 40, 50, 60, 65, 70, 75},
                                                                       {40, 60, 65, 75, 80, 85, 90},
                                                                       {50, 75, 80, 90, 95, 100, 105},
                                                                       {60, 90, 95, 105, 110, 115, 120},
                                                                       {70, 105, 110, 120, 125, 130, 135},
                                                                       {80, 120, 125, 135, 140, 145, 150},
                                                                       {90, 135, 140, 150, 155, 160, 165},
                                                                       {100, 150, 155, 165, 170, 175, 180},
                                                                       {200, 200, 200, 200, 200, 200, 200}}};
constexpr std::array<std::array<std::uint64_t, 7>, 10> kLevelOrder = {{{11, 15, 17, 17, 17, 17, 17},
                                                                      {17, 23, 23, 23, 23, 23, 23},
                                                                      {23, 29, 29, 29, 29, 29, 29},
                                                                      {29, 29, 35, 35, 35, 35, 35},
                                                                      {35, 41, 41, 41, 41, 41, 41},
                                                                      {41, 47, 47, 47, 47, 47, 47},
                                                                      {47, 53, 53, 53, 53, 53, 53},
                                                                      {53, 59, 59, 59, 59, 59, 59},
                                                                      {59, 59, 59, 59, 59, 59, 59},
                                                                      {65, 65, 65, 65, 65, 65, 65}}};

std::size_t period_index(std::uint64_t z) {
  return static_cast<std::size_t>((z > 2) + (z > 10) + (z > 18) + (z > 36) + (z > 54) + (z > 86));
}

EngineError unknown_z(std::uint64_t z) {
  return EngineError::invalid_input(fmt("qc gen_atomic_grids unknown atomic number {}", z));
}

// An explicit angular count: a supported point count stays, a Lebedev order of the level
// tables becomes its point count, anything else is refused.
GridResult<std::uint64_t> normalise_angular(std::uint64_t n_ang) {
  if (is_supported_angular_count(n_ang)) return n_ang;
  auto points = lebedev_order_points(n_ang);
  if (points) return *points;
  return make_err(EngineError::invalid_input(fmt("Unsupported angular grids {}", n_ang)));
}

}  // namespace

GridResult<AtomGridTable> gen_atomic_grids(std::span<const QcAtom> atoms, const AtomGridSetting& setting,
                                           RadialScheme scheme, std::uint64_t level, bool prune) {
  std::map<std::string, AtomGridSetting::Counts> overrides;
  if (setting.kind == AtomGridSetting::Kind::Uniform) {
    for (const auto& atom : atoms) {
      if (atom.atomic_number < 1 || atom.atomic_number > 118) return make_err(unknown_z(atom.atomic_number));
      overrides[std::string(symbol_of_atomic_number(static_cast<std::uint8_t>(atom.atomic_number)))] = setting.uniform;
    }
  } else if (setting.kind == AtomGridSetting::Kind::PerElement) {
    overrides = setting.per_element;
  }
  std::optional<AtomGridSetting::Counts> fallback;
  if (auto it = overrides.find("default"); it != overrides.end()) {
    fallback = it->second;
    overrides.erase(it);
  }

  AtomGridTable table;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    const std::uint64_t z = atoms[i].atomic_number;
    if (z < 1 || z > 118) return make_err(unknown_z(z));
    const std::string symbol(symbol_of_atomic_number(static_cast<std::uint8_t>(z)));
    if (table.count(symbol)) continue;

    std::uint64_t n_rad = 0;
    std::uint64_t n_ang = 0;
    const auto it = overrides.find(symbol);
    if (it != overrides.end() || fallback) {
      const auto& counts = it != overrides.end() ? it->second : *fallback;
      n_rad = counts.first;
      n_ang = ZTRY(normalise_angular(counts.second));
    } else {
      if (level > 9)
        return make_err(EngineError::invalid_input(fmt("qc grid level must be 0..={}, got {}", 9, level)));
      n_rad = kLevelRadial[level][period_index(z)];
      n_ang = ZTRY(lebedev_order_points(kLevelOrder[level][period_index(z)]));
    }
    if (n_rad == 0)
      return make_err(EngineError::invalid_input(
          fmt("qc gen_atomic_grids atom {} {} requires at least one radial grid", i, symbol)));
    // Pruning never raises a count above 86 points beyond the full rule.
    const auto full = checked_mul<std::uint64_t>(n_rad, std::max<std::uint64_t>(n_ang, 86));
    if (!full || *full > kMaxAtomGridPoints)
      return make_err(EngineError::invalid_input(
          fmt("qc gen_atomic_grids atom {} {} asks for {} radial x {} angular points, above the limit of {} points "
              "per atom grid",
              i, symbol, n_rad, n_ang, kMaxAtomGridPoints)));

    const RadialGrid radial =
        scheme == RadialScheme::TreutlerAhlrichs ? ZTRY(treutler_ahlrichs(z, n_rad)) : gauss_chebyshev(n_rad);
    std::vector<double> rad_w(n_rad);
    constexpr double kFourPi = 12.566370614359172;
    for (std::size_t k = 0; k < n_rad; ++k) rad_w[k] = radial.dr[k] * (radial.r[k] * (radial.r[k] * kFourPi));

    std::vector<std::uint64_t> counts =
        prune ? ZTRY(nwchem_prune(z, radial.r, n_ang)) : std::vector<std::uint64_t>(n_rad, n_ang);
    if (counts.size() != n_rad)
      return make_err(EngineError::invalid_input(
          fmt("qc gen_atomic_grids prune returned {} angular counts for {} radial grids", counts.size(), n_rad)));

    std::vector<std::uint64_t> distinct = counts;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::size_t total = 0;
    for (std::uint64_t c : counts) total += c;

    AtomGrid grid;
    grid.coords = GridArray(total, 3);
    grid.weights.reserve(total);
    std::size_t row = 0;
    std::vector<std::size_t> shells;
    for (std::uint64_t n : distinct) {
      const AngularGrid ang = ZTRY(make_angular_grid(n));
      shells.clear();
      for (std::size_t k = 0; k < n_rad; ++k)
        if (counts[k] == n) shells.push_back(k);
      // Groups of at most 12 radial shells, angular-point-major inside a group.
      for (std::size_t g0 = 0; g0 < shells.size(); g0 += 12) {
        const std::size_t g1 = std::min(g0 + 12, shells.size());
        for (std::size_t q = 0; q < ang.rows; ++q) {
          for (std::size_t s = g0; s < g1; ++s) {
            const std::size_t k = shells[s];
            const double r = radial.r[k];
            grid.coords(row, 0) = r * ang(q, 0);
            grid.coords(row, 1) = r * ang(q, 1);
            grid.coords(row, 2) = r * ang(q, 2);
            grid.weights.push_back(rad_w[k] * ang(q, 3));
            ++row;
          }
        }
      }
    }
    if (row != grid.weights.size() || row != grid.coords.rows)
      return make_err(EngineError::invalid_input(fmt(
          "qc gen_atomic_grids assembled invalid coords shape: {} rows for {} weights", grid.coords.rows, row)));
    table.emplace(symbol, std::move(grid));
  }
  return table;
}

}  // namespace zephra::qc
