// Minimum-image displacements and lattice translations: the periodic services every engine
// shares. Lengths are in whatever unit the caller uses for cell and displacements; the absolute
// tolerances apply in that unit.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zephra/core/vec3.hpp"
#include "zephra/support/errors.hpp"

namespace zephra {

struct NativeAtoms;

struct ReducedBasis {
  Mat3 basis{};    // rows r1, r2, r3, sorted by length (Minkowski-reduced)
  Mat3 inverse{};
};

struct PeriodicGeometry {
  std::optional<ReducedBasis> reduced;  // only when all three axes are periodic
  Mat3 cell{};                          // rows a1, a2, a3
  Mat3 inverse{};
  Pbc pbc{};
};

// No geometry when no axis is periodic; InvalidInput "periodic geometry requires a non-singular
// cell" for a cell of determinant exactly 0 (whatever the flags, once one is set).
CalcResult<std::optional<PeriodicGeometry>> build_periodic_geometry(const Mat3& cell, const Pbc& pbc);
// Shortest displacement equivalent to d under the periodic translations of the geometry.
CalcResult<Vec3> minimum_image_vector(const PeriodicGeometry& geometry, const Vec3& d);

// Column matrix: column k holds lattice vector a_k (callers index it as m[row][column]).
// Counts ceil(cutoff / plane spacing) per axis, saturating to 64 bits.
std::array<std::int64_t, 3> lattice_translation_counts(const Mat3& columns, double cutoff);
// Translations of the whole index box, as a 3 × N row-major array: row 0 the x components,
// row 1 y, row 2 z; column j is translation j (the first is zero).
struct TranslationArray {
  std::size_t count = 0;
  std::vector<double> values;  // 3 × count, row-major
  Vec3 column(std::size_t j) const { return {values[j], values[count + j], values[2 * count + j]}; }
};
// InvalidInput when the cut-off is negative or not finite, or the box does not fit in memory.
CalcResult<TranslationArray> lattice_translations(const Pbc& pbc, const Mat3& columns, double cutoff);
// Cell rows, leading periodic axis count 0..3; the translations as a list, in the same order.
CalcResult<std::vector<Vec3>> periodic_translations(const Mat3& cell_rows, std::uint8_t periodic_dimensions,
                                                    double cutoff);

// r[a1] − r[a0] in Bohr; with `minimum_image` and a geometry, its minimum image. Indices are
// checked a0 first: InvalidInput "atom index {} out of bounds for {} atoms".
CalcResult<Vec3> atom_displacement(const NativeAtoms& atoms, const PeriodicGeometry* geometry, std::uint64_t a0,
                                   std::uint64_t a1, bool minimum_image);

}  // namespace zephra
