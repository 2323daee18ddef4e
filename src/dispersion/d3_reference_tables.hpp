// Private layout of the DFT-D3 reference C6 table generated at build time from the reference
// data file (see tools/gen_d3_reference.py).
#pragma once

namespace zephra::dispersion::detail {

// Elements with reference C6 data (1..94) and the largest number of references of one element.
inline constexpr int kRefMaxElement = 94;
inline constexpr int kRefMax = 5;
inline constexpr int kRefPairBlocks = kRefMaxElement * (kRefMaxElement + 1) / 2;

extern const unsigned char kRefCount[kRefMaxElement];
extern const double kRefCn[kRefMaxElement][kRefMax];
// One kRefMax x kRefMax block per unordered element pair; block Z_hi (Z_hi - 1) / 2 + Z_lo - 1,
// value of reference a of the lighter and reference b of the heavier element at a * kRefMax + b.
extern const double kRefC6[kRefPairBlocks * kRefMax * kRefMax];

}  // namespace zephra::dispersion::detail
