#include "zephra/core/periodic_geometry.hpp"

#include <cmath>
#include <limits>

#include "zephra/core/atomic_structure.hpp"
#include "zephra/core/native_atoms.hpp"
#include "zephra/support/checked.hpp"
#include "zephra/support/format.hpp"

namespace zephra {
namespace {

CalcError invalid(std::string message) { return CalcError::invalid_input(std::move(message)); }

double norm2(const Vec3& v) { return dot(v, v); }

// Ascending by squared length; strict comparisons keep equal lengths in their order.
void sort_by_length(Mat3& w) {
  if (norm2(w[1]) < norm2(w[0])) std::swap(w[0], w[1]);
  if (norm2(w[2]) < norm2(w[1])) {
    const Vec3 moved = w[2];
    if (norm2(moved) < norm2(w[0])) {
      w[2] = w[1];
      w[1] = w[0];
      w[0] = moved;
    } else {
      w[2] = w[1];
      w[1] = moved;
    }
  }
}

// Subtracts the nearest integer multiple of the reducer from each target when that shortens it.
// Returns false when the reducer has no length (the search is abandoned).
bool reduce_with(Mat3& w, int reducer, int t1, int t2, bool& changed) {
  const double r2 = norm2(w[reducer]);
  if (!(r2 > 0.0)) return false;
  for (int t : {t1, t2}) {
    const double k = std::round(dot(w[reducer], w[t]) / r2);
    if (std::fabs(k) < 1.0) continue;
    const Vec3 candidate = w[t] - k * w[reducer];
    if (norm2(candidate) + 1e-12 < norm2(w[t])) {
      w[t] = candidate;
      changed = true;
    }
  }
  return true;
}

// Minkowski conditions of a reduced basis, within 1e-10.
bool is_minkowski_reduced(const Mat3& w) {
  constexpr double tol = 1e-10;
  const double l1 = norm(w[0]), l2 = norm(w[1]), l3 = norm(w[2]);
  for (double l : {l1, l2, l3})
    if (!std::isfinite(l) || l == 0.0) return false;
  if (!(l1 <= l2 + tol && l2 <= l3 + tol)) return false;
  if (!(l2 <= norm(w[0] + w[1]) + tol && l2 <= norm(w[0] - w[1]) + tol)) return false;
  for (double s : {1.0, -1.0}) {
    if (!(l3 <= norm(w[2] + s * w[0]) + tol && l3 <= norm(w[2] + s * w[1]) + tol)) return false;
    for (double t : {1.0, -1.0})
      if (!(l3 <= norm(w[2] + s * w[0] + t * w[1]) + tol)) return false;
  }
  return true;
}

std::optional<ReducedBasis> reduce_basis(const Mat3& cell) {
  Mat3 w = cell;
  for (int round = 0; round < 128; ++round) {
    sort_by_length(w);
    bool changed = false;
    if (!reduce_with(w, 0, 1, 2, changed)) return std::nullopt;
    if (!reduce_with(w, 1, 0, 2, changed)) return std::nullopt;
    if (!reduce_with(w, 2, 0, 1, changed)) return std::nullopt;
    if (!changed) break;
  }
  sort_by_length(w);
  if (!is_minkowski_reduced(w)) return std::nullopt;
  Mat3 inv = w;
  if (!invert_3x3_in_place(inv)) return std::nullopt;
  return ReducedBasis{w, inv};
}

}  // namespace

CalcResult<std::optional<PeriodicGeometry>> build_periodic_geometry(const Mat3& cell, const Pbc& pbc) {
  if (!pbc[0] && !pbc[1] && !pbc[2]) return std::optional<PeriodicGeometry>();
  Mat3 inverse = cell;
  if (!invert_3x3_in_place(inverse)) return make_err(invalid("periodic geometry requires a non-singular cell"));
  PeriodicGeometry g;
  g.cell = cell;
  g.inverse = inverse;
  g.pbc = pbc;
  if (pbc[0] && pbc[1] && pbc[2]) g.reduced = reduce_basis(cell);
  return std::optional<PeriodicGeometry>(g);
}

CalcResult<Vec3> minimum_image_vector(const PeriodicGeometry& geometry, const Vec3& d) {
  if (!geometry.pbc[0] && !geometry.pbc[1] && !geometry.pbc[2]) return d;
  if (geometry.reduced) {
    const Mat3& basis = geometry.reduced->basis;
    Vec3 g = row_times(d, geometry.reduced->inverse);
    if (!all_finite(g)) return make_err(invalid("minimum-image vector must have finite fractional coordinates"));
    for (double& x : g) x -= std::round(x);
    Vec3 best = row_times(g, basis);
    double best_len = norm(best);
    // In a Minkowski-reduced basis the shortest vector is among the 27 neighbours of the wrapped one.
    for (int o1 = -1; o1 <= 1; ++o1)
      for (int o2 = -1; o2 <= 1; ++o2)
        for (int o3 = -1; o3 <= 1; ++o3) {
          const Vec3 c = row_times(Vec3{g[0] + o1, g[1] + o2, g[2] + o3}, basis);
          const double len = norm(c);
          if (len < best_len) {
            best = c;
            best_len = len;
          }
        }
    return best;
  }
  const Vec3 f = row_times(d, geometry.inverse);
  if (!all_finite(f)) return make_err(invalid("minimum-image vector must have finite fractional coordinates"));
  Vec3 rounded{};
  for (int k = 0; k < 3; ++k) rounded[k] = geometry.pbc[k] ? std::round(f[k]) : 0.0;
  Vec3 best = row_times(f - rounded, geometry.cell);
  double best_len = norm(best);
  std::array<std::int64_t, 3> centre{}, bound{};
  for (int k = 0; k < 3; ++k) {
    if (!geometry.pbc[k]) continue;
    // Inverse spacing of the lattice planes of axis k: the norm of column k of the inverse.
    const Vec3 column{geometry.inverse[0][k], geometry.inverse[1][k], geometry.inverse[2][k]};
    const double b = std::ceil(std::max(best_len, 1e-14) * norm(column)) + 1.0;
    if (!std::isfinite(b) || b > 2147483647.0) return make_err(invalid("minimum-image search bound is not finite"));
    bound[k] = std::max<std::int64_t>(static_cast<std::int64_t>(b), 1);
    centre[k] = saturating_cast<std::int32_t>(rounded[k]);
  }
  for (std::int64_t i = centre[0] - bound[0]; i <= centre[0] + bound[0]; ++i)
    for (std::int64_t j = centre[1] - bound[1]; j <= centre[1] + bound[1]; ++j)
      for (std::int64_t l = centre[2] - bound[2]; l <= centre[2] + bound[2]; ++l) {
        const Vec3 c = row_times(
            Vec3{f[0] - static_cast<double>(i), f[1] - static_cast<double>(j), f[2] - static_cast<double>(l)},
            geometry.cell);
        const double len = norm(c);
        if (len < best_len) {
          best = c;
          best_len = len;
        }
      }
  return best;
}

std::array<std::int64_t, 3> lattice_translation_counts(const Mat3& columns, double cutoff) {
  std::array<Vec3, 3> a;
  for (int k = 0; k < 3; ++k) a[k] = Vec3{columns[0][k], columns[1][k], columns[2][k]};
  std::array<std::int64_t, 3> counts{};
  for (int k = 0; k < 3; ++k) {
    const Vec3 normal_raw = cross(a[(k + 1) % 3], a[(k + 2) % 3]);
    const Vec3 n = (1.0 / norm(normal_raw)) * normal_raw;
    const double spacing = std::fabs(dot(a[k], n));
    counts[k] = saturating_cast<std::int64_t>(std::ceil(cutoff / spacing));
  }
  return counts;
}

CalcResult<TranslationArray> lattice_translations(const Pbc& pbc, const Mat3& columns, double cutoff) {
  TranslationArray out;
  if (!pbc[0] && !pbc[1] && !pbc[2]) {
    out.count = 1;
    out.values.assign(3, 0.0);
    return out;
  }
  if (!(cutoff >= 0.0) || !std::isfinite(cutoff))
    return make_err(invalid(fmt("lattice translation cut-off must be non-negative and finite, got {}", cutoff)));
  std::array<std::int64_t, 3> c = lattice_translation_counts(columns, cutoff);
  for (int k = 0; k < 3; ++k) {
    if (!pbc[k]) c[k] = 0;
    if (c[k] < 0) c[k] = 0;
  }
  // N = (2c1+1)(2c2+1)(2c3+1). A box beyond kMaxTranslations (far past any physical cut-off) is
  // refused rather than attempted, which also keeps N and 3N far inside 64 bits.
  constexpr std::uint64_t kMaxTranslations = std::uint64_t{1} << 27;
  std::uint64_t translations = 1;
  for (int k = 0; k < 3; ++k) {
    const std::uint64_t side = static_cast<std::uint64_t>(c[k]) > kMaxTranslations
                                   ? kMaxTranslations + 1
                                   : 2 * static_cast<std::uint64_t>(c[k]) + 1;
    translations = side > kMaxTranslations ? kMaxTranslations + 1 : translations * side;
    if (translations > kMaxTranslations)
      return make_err(invalid(fmt("lattice translations for cut-off {} exceed {} translations", cutoff,
                                  kMaxTranslations)));
  }
  const std::uint64_t total = 3 * translations;
  out.count = static_cast<std::size_t>(total / 3);
  out.values.assign(static_cast<std::size_t>(total), 0.0);
  std::array<Vec3, 3> a;
  for (int k = 0; k < 3; ++k) a[k] = Vec3{columns[0][k], columns[1][k], columns[2][k]};
  std::size_t col = 0;
  const std::size_t n = out.count;
  for (std::int64_t i = 0; i <= c[0]; ++i)
    for (std::int64_t k = 0; k <= c[1]; ++k)
      for (std::int64_t l = 0; l <= c[2]; ++l)
        for (int s1 = 0; s1 < (i == 0 ? 1 : 2); ++s1)
          for (int s2 = 0; s2 < (k == 0 ? 1 : 2); ++s2)
            for (int s3 = 0; s3 < (l == 0 ? 1 : 2); ++s3) {
              const double fi = static_cast<double>(s1 ? -i : i);
              const double fk = static_cast<double>(s2 ? -k : k);
              const double fl = static_cast<double>(s3 ? -l : l);
              const Vec3 t = fi * a[0] + fk * a[1] + fl * a[2];
              out.values[col] = t[0];
              out.values[n + col] = t[1];
              out.values[2 * n + col] = t[2];
              ++col;
            }
  return out;
}

CalcResult<std::vector<Vec3>> periodic_translations(const Mat3& cell_rows, std::uint8_t periodic_dimensions,
                                                    double cutoff) {
  const Pbc pbc{periodic_dimensions >= 1, periodic_dimensions >= 2, periodic_dimensions >= 3};
  Mat3 columns{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) columns[j][i] = cell_rows[i][j];
  const TranslationArray t = ZTRY(lattice_translations(pbc, columns, cutoff));
  std::vector<Vec3> out(t.count);
  for (std::size_t j = 0; j < t.count; ++j) out[j] = t.column(j);
  return out;
}

CalcResult<Vec3> atom_displacement(const NativeAtoms& atoms, const PeriodicGeometry* geometry, std::uint64_t a0,
                                   std::uint64_t a1, bool minimum_image) {
  const std::uint64_t n = atoms.structure.atom_count;
  for (std::uint64_t index : {a0, a1}) {
    if (index >= n) return make_err(invalid(fmt("atom index {} out of bounds for {} atoms", index, n)));
  }
  const Vec3 d = atoms.structure.positions[a1] - atoms.structure.positions[a0];
  if (minimum_image && geometry != nullptr) return minimum_image_vector(*geometry, d);
  return d;
}

}  // namespace zephra
