// Length factors of every structure reader and writer. The pair is exactly reciprocal in double
// precision (1 / 0.52917721092 rounds to 1.8897261245650618), and every format uses this one
// pair, so that a read-write round trip never scales coordinates.
#pragma once

namespace zephra::io {

inline constexpr double kAngstromPerBohr = 0.52917721092;
inline constexpr double kBohrPerAngstrom = 1.8897261245650618;

}  // namespace zephra::io
