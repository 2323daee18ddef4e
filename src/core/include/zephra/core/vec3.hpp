// Small fixed-size vector and matrix types of the structure model. Matrices are row-major; a cell
// holds the lattice vectors as rows.
#pragma once

#include <array>
#include <cmath>

namespace zephra {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;
using Pbc = std::array<bool, 3>;

inline double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }
inline Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline Vec3 operator+(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec3 operator-(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec3 operator*(double s, const Vec3& a) { return {s * a[0], s * a[1], s * a[2]}; }

// Row vector times matrix: r = f · M = f0 M[0] + f1 M[1] + f2 M[2].
inline Vec3 row_times(const Vec3& f, const Mat3& m) {
  return {f[0] * m[0][0] + f[1] * m[1][0] + f[2] * m[2][0], f[0] * m[0][1] + f[1] * m[1][1] + f[2] * m[2][1],
          f[0] * m[0][2] + f[1] * m[1][2] + f[2] * m[2][2]};
}

inline bool all_finite(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

}  // namespace zephra
