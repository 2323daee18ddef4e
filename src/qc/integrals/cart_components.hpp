// Index tables of the Cartesian components of degrees 0..15 in cart_index order, for the
// recurrences: each component's exponents, degree, the axis along which a recurrence reduces it
// (x if its x exponent is positive, else y if its y exponent is, else z) and the indices of its
// neighbours one step down and up along each axis.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "zephra/qc/integrals/integrals.hpp"

namespace zephra::qc::detail {

inline constexpr std::size_t kComponentMaxDegree = 15;
inline constexpr std::size_t kComponentCount =
    (kComponentMaxDegree + 1) * (kComponentMaxDegree + 2) * (kComponentMaxDegree + 3) / 6;
inline constexpr std::int32_t kNoComponent = -1;

struct CartComponent {
  std::array<std::uint8_t, 3> e;
  std::uint8_t degree;
  std::uint8_t dir;                  // reduction axis (unused for the s component)
  std::array<std::int32_t, 3> down;  // index of e − 1_k, or kNoComponent when e_k = 0
  std::array<std::int32_t, 3> up;    // index of e + 1_k, or kNoComponent beyond the table
};

inline constexpr std::uint8_t reduction_axis(std::size_t x, std::size_t y) { return x > 0 ? 0 : (y > 0 ? 1 : 2); }

constexpr std::array<CartComponent, kComponentCount> make_cart_components() {
  std::array<CartComponent, kComponentCount> table{};
  std::size_t i = 0;
  for (std::size_t l = 0; l <= kComponentMaxDegree; ++l)
    for (std::size_t x = l + 1; x-- > 0;)
      for (std::size_t y = l - x + 1; y-- > 0;) {
        const std::size_t z = l - x - y;
        const std::size_t ex[3] = {x, y, z};
        CartComponent c{};
        c.e = {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(z)};
        c.degree = static_cast<std::uint8_t>(l);
        c.dir = reduction_axis(x, y);
        for (std::size_t k = 0; k < 3; ++k) {
          std::size_t lo[3] = {ex[0], ex[1], ex[2]}, hi[3] = {ex[0], ex[1], ex[2]};
          ++hi[k];
          c.up[k] = l < kComponentMaxDegree ? static_cast<std::int32_t>(cart_index(hi[0], hi[1], hi[2])) : kNoComponent;
          if (ex[k] > 0) {
            --lo[k];
            c.down[k] = static_cast<std::int32_t>(cart_index(lo[0], lo[1], lo[2]));
          } else {
            c.down[k] = kNoComponent;
          }
        }
        table[i++] = c;
      }
  return table;
}

inline constexpr std::array<CartComponent, kComponentCount> cart_components = make_cart_components();

// First cart_index of degree l (ncart_cum(l − 1)).
constexpr std::size_t degree_start(std::size_t l) { return l * (l + 1) * (l + 2) / 6; }

}  // namespace zephra::qc::detail
