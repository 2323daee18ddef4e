// Dense product front doors on the platform BLAS (OpenBLAS through CBLAS, row-major).
// Storage that CBLAS can take (unit column stride, or a column-major operand passed with the
// transpose flag) goes to cblas_dgemm/cblas_zgemm/cblas_dsyrk with every size checked against
// the 32-bit range; other layouts take a general strided road.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zephra/linalg/linalg_error.hpp"
#include "zephra/linalg/matrix.hpp"
#include "zephra/linalg/policies.hpp"

namespace zephra::linalg {

// A new m x n array A*B.
LResult<Matrix> gemm(ConstMatView a, ConstMatView b);
// C := alpha*A*B + beta*C.
LStatus dgemm_backend(ConstMatView a, ConstMatView b, MatView c, double alpha, double beta);
// Reference-BLAS style interface: C := alpha*op(A)*op(B) + beta*C, TRANS 'N', 'T' or 'C'.
// The product itself runs on `prod` (the tight-binding instance passes its own kernel).
LStatus DGEMM(char transa, char transb, std::size_t m, std::size_t n, std::size_t k, ConstMatView a,
              ConstMatView b, double alpha, double beta, MatView c, const Product& prod = blas_product());

LResult<CMatrix> zgemm(ConstCMatView a, ConstCMatView b);
LStatus zgemm_backend(ConstCMatView a, ConstCMatView b, CMatView c, cplx alpha, cplx beta);
// C := A^H * B + beta*C with A stored k x m.
LStatus zgemm_conj_trans_a_backend(ConstCMatView a, ConstCMatView b, CMatView c, double beta);

// Lower triangle of C := A diag(w) A^T, through two symmetric rank-k updates. index and scale
// are caller scratches of at least p entries, s an r x p scratch matrix.
LStatus weighted_gram_backend(ConstMatView a, const double* w, std::size_t nw, std::size_t* index,
                              std::size_t n_index, double* scale, std::size_t n_scale, MatView s, MatView c);
// c * r * (r + 1) / 2.
LResult<std::uint64_t> weighted_gram_product_count(std::uint64_t order, std::uint64_t columns);

enum class SgemmDim { M, N, K };
LinalgError sgemm_range_error(SgemmDim which);

// "{label} exceeds CBLAS i32 range" unless value < 2^31.
LResult<int> cblas_i32(std::string_view label, std::uint64_t value);

// Single precision, row-major: C := alpha*op(A)*op(B) + beta*C with op(A) m x k and op(B) k x n,
// one cblas_sgemm call with the transposition passed through (no copies). The equivariant
// kernels of the machine-learned potentials run on it. m, n, k, lda, ldb and ldc are checked in
// this order against the 32-bit range: "{name} dimension exceeds cblas i32 range".
LStatus sgemm_row_major(bool trans_a, bool trans_b, std::size_t m, std::size_t n, std::size_t k, float alpha,
                        const float* a, std::size_t lda, const float* b, std::size_t ldb, float beta, float* c,
                        std::size_t ldc);

// While alive, OpenBLAS runs single-threaded so that pool tasks calling BLAS do not
// oversubscribe the machine; nested and concurrent scopes restore the setting once the last
// one ends.
class BlasSerialScope {
 public:
  BlasSerialScope();
  ~BlasSerialScope();
  BlasSerialScope(const BlasSerialScope&) = delete;
  BlasSerialScope& operator=(const BlasSerialScope&) = delete;
};

}  // namespace zephra::linalg
