// Private helpers of the pool instance of the dense algebra layer (see policies.hpp).
#pragma once

#include "zephra/linalg/linalg_error.hpp"
#include "zephra/linalg/matrix.hpp"
#include "zephra/linalg/policies.hpp"
#include "zephra/linalg/products.hpp"
#include "zephra/linalg/threads.hpp"

namespace zephra::linalg::detail {

// Plain strided product, C := alpha A B + beta C: the own kernel behind strided_product()
// and the general road of the BLAS fronts.
void strided_dgemm(ConstMatView a, ConstMatView b, MatView c, double alpha, double beta);

}  // namespace zephra::linalg::detail
