// The geometry record every engine reads (AtomicStructure with its optional Lattice), the 3 × 3
// cell algebra, wrapping into the cell and the small text routines the structure readers share.
// All lengths are in Bohr.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zephra/core/vec3.hpp"
#include "zephra/support/errors.hpp"
#include "zephra/support/result.hpp"

namespace zephra {

// Determinant by cofactor expansion along the first column:
// M20 (M01 M12 − M02 M11) + M00 (M11 M22 − M12 M21) − M10 (M01 M22 − M02 M21).
double determinant_3x3(const Mat3& m);
// Adjugate over determinant. The caller decides what a zero determinant means.
Mat3 inverse_3x3_unchecked(const Mat3& m);
// Replaces m by its inverse and returns true; returns false and leaves m unchanged when the
// determinant is exactly 0.0 (a NaN determinant counts as non-zero and gives a NaN inverse).
bool invert_3x3_in_place(Mat3& m);

// Fractional coordinates of a Cartesian row vector: f = r · inv(M).
inline Vec3 fractional_from_cartesian(const Vec3& r, const Mat3& inverse) { return row_times(r, inverse); }
// Cartesian position of fractional coordinates: r = f · M.
inline Vec3 cartesian_from_fractional(const Vec3& f, const Mat3& cell) { return row_times(f, cell); }

struct Lattice {
  Mat3 matrix{};      // rows a1, a2, a3 (Bohr)
  Mat3 reciprocal{};  // rows b1, b2, b3 with ai · bj = 2π δij (Bohr⁻¹)
  double volume = 0;  // |det matrix| (Bohr³)

  // No singularity check: a singular matrix gives non-finite reciprocal rows and zero volume.
  static Lattice from_matrix(const Mat3& matrix);
  friend bool operator==(const Lattice&, const Lattice&) = default;
};

// Number of leading periodic axes for three periodicity flags: 3 for (T,T,T), 2 for (T,T,F),
// 1 for (T,F,F) and 0 for every other pattern. Patterns such as (F,T,T) or (T,F,T) therefore
// look like a molecule to an engine that reads only the count; see periodicity_is_supported.
std::uint8_t periodic_dimensions_from_pbc(const Pbc& pbc);
// True for the patterns an engine reading `periodic_dimensions` treats faithfully: no axis, or
// the leading one, two or three axes periodic.
bool periodicity_is_supported(const Pbc& pbc);
// Engines call this before they start: a pattern other than the supported ones is refused with
// InvalidInput "{engine} cannot treat periodicity pattern (F, T, T); periodic axes must be
// leading: none, a, a and b, or all three".
CalcResult<void> require_supported_periodicity(const Pbc& pbc, std::string_view engine);

struct AtomicStructure {
  std::optional<Lattice> lattice;
  std::vector<std::uint8_t> atomic_numbers;
  std::vector<Vec3> positions;  // Bohr
  std::optional<std::vector<double>> per_atom_values;
  std::uint64_t atom_count = 0;
  double charge = 0.0;
  std::int64_t unpaired_electrons = 0;
  std::uint8_t periodic_dimensions = 0;

  AtomicStructure clone() const { return *this; }
  // Positions in Bohr. Fails with InvalidInput "Number of elements must match number of positions".
  static StructureResult<AtomicStructure> from_numbers_and_positions(std::vector<std::uint8_t> numbers,
                                                                     std::vector<Vec3> positions);
  // Positions in Å, converted with units::kAngstromToBohrStructure before the length check.
  static StructureResult<AtomicStructure> from_numbers_and_angstrom_positions(std::vector<std::uint8_t> numbers,
                                                                              std::vector<Vec3> positions);
  friend bool operator==(const AtomicStructure&, const AtomicStructure&) = default;
};

// New structure with positions wrapped into the central cell on its periodic axes.
StructureResult<AtomicStructure> wrap_structure_into_cell(const AtomicStructure& structure);
// Wrap of one fractional coordinate into [−1e-14, 1 − 1e-14].
double wrap_fraction(double f);
// Cell rows from lengths and angles (degrees); a1 along x, a2 in the xy plane.
Mat3 cell_from_lengths_and_angles(double a, double b, double c, double alpha, double beta, double gamma);
// x, y, z tokens of atom `atom_index`; failure "Invalid x coordinate on atom {}: {reason}".
StructureResult<Vec3> parse_xyz_coordinates(std::string_view x, std::string_view y, std::string_view z,
                                            std::size_t atom_index);
// Whitespace-separated tokens (Unicode white space), ASCII-lowered.
std::vector<std::string> lowercase_tokens(std::string_view text);
// Strips every surrounding '"', then every surrounding '\''.
std::string_view strip_quotes(std::string_view text);

}  // namespace zephra
