#include "geometry.hpp"

#include "zephra/support/format.hpp"

namespace zephra::constraint_detail {

ImageFrame::ImageFrame(const ConstraintContext& context) {
  if (context.lattice == nullptr || !(context.pbc[0] || context.pbc[1] || context.pbc[2])) return;
  auto built = build_periodic_geometry(context.lattice->matrix, context.pbc);
  if (built && built.value().has_value()) geometry_ = std::move(*built.value());
}

Vec3 ImageFrame::image(const Vec3& d) const {
  if (!geometry_) return d;
  auto reduced = minimum_image_vector(*geometry_, d);
  return reduced ? reduced.value() : d;
}

std::optional<Mat3> inverse3(const Mat3& m) {
  const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
  const double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
  const double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
  const double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
  if (det == 0.0) return std::nullopt;
  const double s = 1.0 / det;
  Mat3 inv{};
  inv[0][0] = c00 * s;
  inv[1][0] = c01 * s;
  inv[2][0] = c02 * s;
  inv[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) * s;
  inv[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) * s;
  inv[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) * s;
  inv[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) * s;
  inv[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) * s;
  inv[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) * s;
  return inv;
}

CalcResult<void> check_indices(std::span<const std::uint64_t> indices, std::uint64_t n, const std::string& pattern) {
  for (std::uint64_t i : indices) {
    if (i >= n) return make_err(CalcError::invalid_input(fmt(pattern, i, n)));
  }
  return {};
}

CalcResult<void> check_pair(std::uint64_t a, std::uint64_t b, std::uint64_t n, const char* subject) {
  if (a == b) return make_err(CalcError::invalid_input(fmt("{} requires two distinct atom indices", subject)));
  if (a >= n || b >= n) {
    return make_err(CalcError::invalid_input(fmt("{} indices ({}, {}) out of bounds for {} atoms", subject, a, b, n)));
  }
  return {};
}

std::string list_text(std::span<const std::uint64_t> values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + fmt("{}", values[i]);
  return text + "]";
}

std::string mask_text(const std::array<bool, 3>& mask) {
  return fmt("[{}, {}, {}]", mask[0], mask[1], mask[2]);
}

std::string vec_text(const Vec3& v) { return fmt("[{:?}, {:?}, {:?}]", v[0], v[1], v[2]); }

}  // namespace zephra::constraint_detail
