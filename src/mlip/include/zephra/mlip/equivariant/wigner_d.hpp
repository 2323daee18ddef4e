// Rotations of real spherical-harmonic features: the matrix D_l(R) with Y_l(R v) = D_l(R) Y_l(v)
// for R = R_y(alpha) R_x(beta), the rotation that carries +y onto the unit vector with
// alpha = atan2(u_x, u_z), beta = acos(u_y). Degrees up to 11 use fixed axis-exchange matrices
// J_l (derived once per process); higher degrees a matrix exponential of the x-axis generator.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace zephra::mlip {

// D_l(R_y(alpha) R_x(beta)), (2l+1)^2 floats row-major.
std::vector<float> wigner_d(std::uint32_t l, float alpha, float beta);

// The real generator of rotations about x for degree l, cached per process.
std::vector<float> so3_generator(std::uint32_t l);

// exp(A) of an n x n matrix by scaling and squaring.
std::vector<float> matrix_exponential(const std::vector<float>& a, std::size_t n);

// C = A B of n x n row-major matrices (sums in ascending index order).
std::vector<float> square_matmul(const std::vector<float>& a, const std::vector<float>& b, std::size_t n);

// D_l(R) of any rotation matrix R (rows), in double precision, through the Clebsch-Gordan
// coupling D_l = (2l+1) C^T (D_1 (x) D_{l-1}) C with D_1 = R.
std::vector<double> rotation_representation(std::uint32_t l, const std::array<double, 9>& rotation);

}  // namespace zephra::mlip
