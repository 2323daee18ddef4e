// Lebedev-Laikov quadrature rules for the unit sphere.
//
// A rule is a union of orbits of the octahedral group, exact for spherical harmonics up to its
// algebraic degree. Rules are asked for by point count and returned as n x 4 row-major arrays
// (x, y, z, w): unit vectors and weights that sum to 1 (not 4 pi; the atomic grids carry 4 pi in
// their radial weights). The 74-, 230- and 266-point rules hold negative weights, as published.
#pragma once

#include <cstdint>
#include <span>

#include "zephra/linalg/matrix.hpp"
#include "zephra/support/errors.hpp"
#include "zephra/support/result.hpp"

namespace zephra::qc {

template <class T>
using GridResult = Result<T, EngineError>;

// n x 4 rows of (x, y, z, weight).
using AngularGrid = linalg::BasicMatrix<double>;

// One orbit of the octahedral group, its points in the fixed emission order, each with weight v.
// kind 0: the 6 axis points; 1: the 12 edge midpoints (0, +-s, +-s), s = 1/sqrt(2); 2: the 8 cube
// vertices (+-t, +-t, +-t), t = 1/sqrt(3); 3: the 24 points (+-a, +-a, +-c), c = sqrt(1 - 2a^2),
// and permutations; 4: the 24 points (+-a, +-c, 0), c = sqrt(1 - a^2), and permutations; 5: the
// 48 points (+-a, +-b, +-c), c = sqrt(1 - a^2 - b^2), and permutations. Kinds that take no
// parameter ignore a and b. Any other kind gives an empty array.
AngularGrid octahedral_orbit(unsigned kind, double a, double b, double v);

// The 33 supported counts: 1 (the one-point grid at the origin) and the 32 Lebedev-Laikov rules
// 6, 14, ..., 5810.
std::span<const std::uint64_t> supported_angular_counts();
bool is_supported_angular_count(std::uint64_t n);

// The rule of n points. n = 0 or 1: the single row (0, 0, 0, 1). Any count that is not one of
// the 32 rules: invalid input "Unsupported angular grids {n}". Built anew on every call.
GridResult<AngularGrid> make_angular_grid(std::uint64_t n);

// Point count of a Lebedev algebraic order used by the grid levels: 11 -> 50, 15 -> 86,
// 17 -> 110, 23 -> 194, 29 -> 302, 35 -> 434, 41 -> 590, 47 -> 770, 53 -> 974, 59 -> 1202,
// 65 -> 1454; any other order: invalid input "unsupported qc Lebedev order {order}".
GridResult<std::uint64_t> lebedev_order_points(std::uint64_t order);

}  // namespace zephra::qc
