// Private helpers of the constraint kinds: minimum images, 3 × 3 inverses and index loops.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "zephra/core/constraint.hpp"
#include "zephra/core/periodic_geometry.hpp"

namespace zephra::constraint_detail {

// The periodic frame of one operation: built once from the context's lattice and flags, then
// used for every displacement. Without a lattice or periodic axis, or when the geometry cannot
// be built or an image search fails, displacements stay plain differences.
class ImageFrame {
 public:
  ImageFrame() = default;
  explicit ImageFrame(const ConstraintContext& context);
  // The minimum image of d (d itself without a periodic geometry or when the search fails).
  Vec3 image(const Vec3& d) const;
  const PeriodicGeometry* geometry() const { return geometry_ ? &*geometry_ : nullptr; }

 private:
  std::optional<PeriodicGeometry> geometry_;
};

// Inverse of a 3 × 3 matrix by cofactors; nothing when the determinant is exactly zero.
std::optional<Mat3> inverse3(const Mat3& m);

inline Vec3 scaled(const Vec3& v, double s) { return {v[0] * s, v[1] * s, v[2] * s}; }

inline Vec3 row(const ArrayViewN3& a, std::size_t i) { return {a(i, 0), a(i, 1), a(i, 2)}; }
inline void set_row(const ArrayViewN3& a, std::size_t i, const Vec3& v) {
  a(i, 0) = v[0];
  a(i, 1) = v[1];
  a(i, 2) = v[2];
}

// The empty context: unit weights, no lattice, no periodic axis.
inline ConstraintContext empty_context() { return ConstraintContext{}; }
inline ConstraintContext lattice_context(const Lattice* lattice) {
  ConstraintContext c;
  c.lattice = lattice;
  return c;
}

// "{subject} index {} out of bounds for {} atoms" for the first listed index not below n.
CalcResult<void> check_indices(std::span<const std::uint64_t> indices, std::uint64_t n, const std::string& pattern);
// The pair checks: "{} requires two distinct atom indices", "{} indices ({}, {}) out of bounds
// for {} atoms".
CalcResult<void> check_pair(std::uint64_t a, std::uint64_t b, std::uint64_t n, const char* subject);

// "[1, 2]", "[true, false]", "[0.0, 1.5]" for the debug texts.
std::string list_text(std::span<const std::uint64_t> values);
std::string mask_text(const std::array<bool, 3>& mask);
std::string vec_text(const Vec3& v);

}  // namespace zephra::constraint_detail
