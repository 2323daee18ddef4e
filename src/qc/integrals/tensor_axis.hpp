// One axis of a dense row-major tensor through a matrix: the shared step of the tensor and
// quartet-block transforms.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace zephra::qc::detail {

// `in` is pre × d × post; `mat` has m = mat.size() / d rows of d columns. Sizes `out` to
// pre × m × post, zeroes it and adds M[o][i] · in[p][i][·] into out[p][o][·], skipping exact
// zeros of the matrix. Returns m.
std::size_t transform_axis(std::span<const double> in, std::vector<double>& out, std::size_t pre, std::size_t d,
                           std::size_t post, std::span<const double> mat);

}  // namespace zephra::qc::detail
