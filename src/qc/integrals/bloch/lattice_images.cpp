// The lattice record and the sphere search over lattice translations.
#include "zephra/qc/integrals/lattice_images.hpp"

#include <cmath>
#include <numbers>

#include "zephra/support/format.hpp"

namespace zephra::qc {

std::string LatticeError::display() const {
  if (const auto* s = std::get_if<SingularLattice>(&payload_))
    return fmt("cell lattice matrix is singular (signed volume = {}, must be |\u00b7| > {})", s->signed_volume,
               kSingularLatticeVolume);
  if (const auto* m = std::get_if<InvalidMeshSize>(&payload_))
    return fmt("Monkhorst\u2013Pack mesh dimensions must each be \u2265 1, got [{}, {}, {}]", m->mesh[0], m->mesh[1],
               m->mesh[2]);
  return "symmetry analysis failed: " + std::get<SymmetryFailed>(payload_).message;
}

std::string CellConstructionError::display() const { return " latx::Cell construction failed: " + cause.display(); }

Result<latx::Cell, CellConstructionError> latx_cell_from_lattice(const std::array<std::array<double, 3>, 3>& v) {
  const double det = v[0][0] * (v[1][1] * v[2][2] - v[1][2] * v[2][1]) -
                     v[0][1] * (v[1][0] * v[2][2] - v[1][2] * v[2][0]) +
                     v[0][2] * (v[1][0] * v[2][1] - v[1][1] * v[2][0]);
  // A NaN volume fails the comparison below as well: it is no lattice either.
  if (!(std::abs(det) >= kSingularLatticeVolume))
    return make_err(CellConstructionError{LatticeError(LatticeError::SingularLattice{det})});
  latx::Cell cell;
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) cell.lattice[3 * i + j] = v[i][j];
  const double inv = 1.0 / det;
  // Inverse element (i, j) is the cofactor of L element (j, i) over det.
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) {
      const std::size_t r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
      cell.inverse[3 * i + j] = (v[r0][c0] * v[r1][c1] - v[r0][c1] * v[r1][c0]) * inv;
    }
  return cell;
}

Result<std::vector<LatticeImage>, EngineError> lattice_images_within(const latx::Cell& cell, double r) {
  if (!std::isfinite(r) || r < 0.0)
    return make_err(
        EngineError::invalid_input(fmt("lattice image radius must be finite and non-negative, got {}", r)));
  constexpr double two_pi = 2.0 * std::numbers::pi;
  std::array<std::int64_t, 3> n{};
  double candidates = 1.0;
  for (std::size_t j = 0; j < 3; ++j) {
    const double cx = cell.inverse[j], cy = cell.inverse[3 + j], cz = cell.inverse[6 + j];
    const double b = two_pi * std::sqrt(cx * cx + cy * cy + cz * cz);
    const double bound = std::floor(r * b / two_pi);
    // The candidate count is checked in floating point before any integer conversion.
    candidates *= 2.0 * bound + 3.0;
    if (!(candidates <= kMaxLatticeImageCandidates))
      return make_err(EngineError::invalid_input(
          fmt("lattice image search within radius {} needs more than {} candidate translations", r,
              kMaxLatticeImageCandidates)));
    n[j] = static_cast<std::int64_t>(bound);
  }
  const auto& L = cell.lattice;
  std::vector<LatticeImage> images;
  const double r2 = r * r;
  for (std::int64_t i1 = -(n[0] + 1); i1 <= n[0] + 1; ++i1)
    for (std::int64_t i2 = -(n[1] + 1); i2 <= n[1] + 1; ++i2)
      for (std::int64_t i3 = -(n[2] + 1); i3 <= n[2] + 1; ++i3) {
        const double f1 = static_cast<double>(i1), f2 = static_cast<double>(i2), f3 = static_cast<double>(i3);
        const std::array<double, 3> t{f1 * L[0] + f2 * L[3] + f3 * L[6], f1 * L[1] + f2 * L[4] + f3 * L[7],
                                      f1 * L[2] + f2 * L[5] + f3 * L[8]};
        if (r2 >= t[0] * t[0] + t[1] * t[1] + t[2] * t[2])
          images.push_back({static_cast<std::int32_t>(i1), static_cast<std::int32_t>(i2),
                            static_cast<std::int32_t>(i3), t});
      }
  return images;
}

}  // namespace zephra::qc
