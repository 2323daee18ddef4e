// Layout of the STO-nG fit tables (generated into sto_ng_tables.cpp by tools/gen_sto_ng.py).
#pragma once

#include <array>
#include <cstddef>

namespace zephra::tb::detail {

template <std::size_t G>
struct StoNgRow {
  std::array<double, G> exponents;     // for a Slater exponent of 1
  std::array<double, G> coefficients;  // of normalised primitives
};

// Rows 0..14: 1s 2s 3s 4s 5s 2p 3p 4p 5p 3d 4d 5d 4f 5f 5g.
extern const std::array<StoNgRow<1>, 15> kStoNg1;
extern const std::array<StoNgRow<2>, 15> kStoNg2;
extern const std::array<StoNgRow<3>, 15> kStoNg3;
extern const std::array<StoNgRow<4>, 15> kStoNg4;
extern const std::array<StoNgRow<5>, 15> kStoNg5;
extern const std::array<StoNgRow<6>, 15> kStoNg6;

}  // namespace zephra::tb::detail
