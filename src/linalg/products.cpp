// Product front doors on OpenBLAS (CBLAS, row-major) with a general strided road.
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#include <cblas.h>

#include "pool.hpp"
#include "zephra/linalg/products.hpp"
#include "zephra/support/format.hpp"

namespace zephra::linalg {

namespace {

struct BlasLayout {
  bool ok = false;
  bool transposed = false;
  std::uint64_t ld = 0;
};

template <class T>
BlasLayout blas_layout(const View<T>& x) {
  const auto r = static_cast<std::ptrdiff_t>(x.rows), c = static_cast<std::ptrdiff_t>(x.cols);
  if (x.cs == 1 && x.rs >= c) return {true, false, static_cast<std::uint64_t>(x.rs)};
  if (x.rs == 1 && x.cs >= r) return {true, true, static_cast<std::uint64_t>(x.cs)};
  return {};
}

template <class T>
bool output_compatible(const View<T>& x) {
  return x.cs == 1 && x.rs >= static_cast<std::ptrdiff_t>(x.cols);
}

// CBLAS needs a leading dimension of at least 1 even for empty operands.
int ld_at_least_one(int v) { return v < 1 ? 1 : v; }

template <class T>
void scale_only(View<T> c, T beta) {
  if (beta == T(0)) {
    for (std::size_t i = 0; i < c.rows; ++i)
      for (std::size_t j = 0; j < c.cols; ++j) c(i, j) = T(0);
    return;
  }
  for (std::size_t i = 0; i < c.rows; ++i)
    for (std::size_t j = 0; j < c.cols; ++j) c(i, j) *= beta;
}

std::mutex g_blas_mutex;
int g_blas_depth = 0;
int g_blas_saved = 1;

}  // namespace

BlasSerialScope::BlasSerialScope() {
  std::lock_guard lock(g_blas_mutex);
  if (g_blas_depth++ == 0) {
    g_blas_saved = openblas_get_num_threads();
    if (g_blas_saved != 1) openblas_set_num_threads(1);
  }
}

BlasSerialScope::~BlasSerialScope() {
  std::lock_guard lock(g_blas_mutex);
  if (--g_blas_depth == 0 && g_blas_saved != 1) openblas_set_num_threads(g_blas_saved);
}

LResult<int> cblas_i32(std::string_view label, std::uint64_t value) {
  if (value < (std::uint64_t{1} << 31)) return static_cast<int>(value);
  return invalid_input(fmt("{} exceeds CBLAS i32 range", label));
}

LStatus sgemm_row_major(bool trans_a, bool trans_b, std::size_t m, std::size_t n, std::size_t k, float alpha,
                        const float* a, std::size_t lda, const float* b, std::size_t ldb, float beta, float* c,
                        std::size_t ldc) {
  const std::pair<const char*, std::size_t> dims[] = {{"m", m}, {"n", n}, {"k", k}, {"lda", lda}, {"ldb", ldb}, {"ldc", ldc}};
  int checked[6];
  for (int i = 0; i < 6; ++i) {
    auto v = cblas_i32(dims[i].first, dims[i].second);
    if (!v) return invalid_input(fmt("{} dimension exceeds cblas i32 range", dims[i].first));
    checked[i] = *v;
  }
  cblas_sgemm(CblasRowMajor, trans_a ? CblasTrans : CblasNoTrans, trans_b ? CblasTrans : CblasNoTrans, checked[0],
              checked[1], checked[2], alpha, a, checked[3], b, checked[4], beta, c, checked[5]);
  return {};
}

namespace detail {

void strided_dgemm(ConstMatView a, ConstMatView b, MatView c, double alpha, double beta) {
  const std::size_t m = a.rows, k = a.cols, n = b.cols;
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) c(i, j) = beta == 0.0 ? 0.0 : beta * c(i, j);
    for (std::size_t p = 0; p < k; ++p) {
      const double t = alpha * a(i, p);
      if (t == 0.0) continue;
      for (std::size_t j = 0; j < n; ++j) c(i, j) += t * b(p, j);
    }
  }
}

}  // namespace detail

LStatus dgemm_backend(ConstMatView a, ConstMatView b, MatView c, double alpha, double beta) {
  if (c.cols != b.cols || c.rows != a.rows || a.cols != b.rows)
    return invalid_input("DGEMM backend: matrix dimensions are inconsistent");
  const std::size_t m = a.rows, k = a.cols, n = b.cols;
  if (m == 0 || n == 0) return {};
  if (alpha == 0.0 || k == 0) {
    if (beta == 1.0) return {};
    scale_only(c, beta);
    return {};
  }
  const BlasLayout la = blas_layout(a), lb = blas_layout(b);
  if (la.ok && lb.ok && output_compatible(c)) {
    const int im = ZTRY(cblas_i32("DGEMM m", m));
    const int in = ZTRY(cblas_i32("DGEMM n", n));
    const int ik = ZTRY(cblas_i32("DGEMM k", k));
    const int lda = ZTRY(cblas_i32("DGEMM lda", la.ld));
    const int ldb = ZTRY(cblas_i32("DGEMM ldb", lb.ld));
    const int ldc = ZTRY(cblas_i32("DGEMM ldc", static_cast<std::uint64_t>(c.rs)));
    cblas_dgemm(CblasRowMajor, la.transposed ? CblasTrans : CblasNoTrans, lb.transposed ? CblasTrans : CblasNoTrans,
                im, in, ik, alpha, a.data, ld_at_least_one(lda), b.data, ld_at_least_one(ldb), beta, c.data,
                ld_at_least_one(ldc));
    return {};
  }
  detail::strided_dgemm(a, b, c, alpha, beta);
  return {};
}

LResult<Matrix> gemm(ConstMatView a, ConstMatView b) {
  if (a.cols != b.rows) return invalid_input("gemm: matrix dimensions are inconsistent");
  Matrix out(a.rows, b.cols);
  ZTRY_VOID(dgemm_backend(a, b, out.view(), 1.0, 0.0));
  return out;
}

LStatus DGEMM(char transa, char transb, std::size_t m, std::size_t n, std::size_t k, ConstMatView a, ConstMatView b,
              double alpha, double beta, MatView c, const Product& prod) {
  auto valid = [](char t) { return t == 'N' || t == 'T' || t == 'C'; };
  if (!valid(transa)) return xerbla_err("DGEMM", 1);
  if (!valid(transb)) return xerbla_err("DGEMM", 2);
  const bool na = transa == 'N', nb = transb == 'N';
  const std::size_t nrowa = na ? m : k, nrowb = nb ? k : n;
  if (a.rows < std::max<std::size_t>(1, nrowa)) return xerbla_err("DGEMM", 8);
  if (b.rows < std::max<std::size_t>(1, nrowb)) return xerbla_err("DGEMM", 10);
  if (c.rows < std::max<std::size_t>(1, m)) return xerbla_err("DGEMM", 13);
  if ((na && k > 0 && a.cols < k) || (!na && m > 0 && a.cols < m))
    return invalid_input("DGEMM: A has insufficient columns for the requested transpose mode");
  if ((nb && n > 0 && b.cols < n) || (!nb && k > 0 && b.cols < k))
    return invalid_input("DGEMM: B has insufficient columns for the requested transpose mode");
  if (n > 0 && c.cols < n) return invalid_input("DGEMM: C has insufficient columns for N");
  if (m == 0 || n == 0 || (k == 0 && beta == 1.0)) return {};
  return prod.dgemm(na ? a : a.transposed(), nb ? b : b.transposed(), c, alpha, beta);
}

LStatus zgemm_backend(ConstCMatView a, ConstCMatView b, CMatView c, cplx alpha, cplx beta) {
  if (c.cols != b.cols || c.rows != a.rows || a.cols != b.rows)
    return invalid_input("ZGEMM backend: matrix dimensions are inconsistent");
  const std::size_t m = a.rows, k = a.cols, n = b.cols;
  if (m == 0 || n == 0) return {};
  if (alpha == cplx(0.0, 0.0) || k == 0) {
    if (beta == cplx(1.0, 0.0)) return {};
    scale_only(c, beta);
    return {};
  }
  const BlasLayout la = blas_layout(a), lb = blas_layout(b);
  if (la.ok && lb.ok && output_compatible(c)) {
    const int im = ZTRY(cblas_i32("ZGEMM m", m));
    const int in = ZTRY(cblas_i32("ZGEMM n", n));
    const int ik = ZTRY(cblas_i32("ZGEMM k", k));
    const int lda = ZTRY(cblas_i32("ZGEMM lda", la.ld));
    const int ldb = ZTRY(cblas_i32("ZGEMM ldb", lb.ld));
    const int ldc = ZTRY(cblas_i32("ZGEMM ldc", static_cast<std::uint64_t>(c.rs)));
    cblas_zgemm(CblasRowMajor, la.transposed ? CblasTrans : CblasNoTrans, lb.transposed ? CblasTrans : CblasNoTrans,
                im, in, ik, &alpha, a.data, ld_at_least_one(lda), b.data, ld_at_least_one(ldb), &beta, c.data,
                ld_at_least_one(ldc));
    return {};
  }
  // Packed road: contiguous copies of the operands.
  std::vector<cplx> pa(m * k), pb(k * n), pc(m * n, cplx(0.0, 0.0));
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < k; ++j) pa[i * k + j] = a(i, j);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < n; ++j) pb[i * n + j] = b(i, j);
  if (beta != cplx(0.0, 0.0))
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < n; ++j) pc[i * n + j] = c(i, j);
  const int im = ZTRY(cblas_i32("ZGEMM m", m));
  const int in = ZTRY(cblas_i32("ZGEMM n", n));
  const int ik = ZTRY(cblas_i32("ZGEMM k", k));
  cblas_zgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, im, in, ik, &alpha, pa.data(), ld_at_least_one(ik),
              pb.data(), ld_at_least_one(in), &beta, pc.data(), ld_at_least_one(in));
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j) c(i, j) = pc[i * n + j];
  return {};
}

LResult<CMatrix> zgemm(ConstCMatView a, ConstCMatView b) {
  if (a.cols != b.rows) return invalid_input("zgemm: matrix dimensions are inconsistent");
  CMatrix out(a.rows, b.cols);
  ZTRY_VOID(zgemm_backend(a, b, out.view(), cplx(1.0, 0.0), cplx(0.0, 0.0)));
  return out;
}

LStatus zgemm_conj_trans_a_backend(ConstCMatView a, ConstCMatView b, CMatView c, double beta) {
  if (a.rows != b.rows || a.cols != c.rows || b.cols != c.cols)
    return invalid_input("ZGEMM ConjTrans-A backend: matrix dimensions are inconsistent");
  const std::size_t k = a.rows, m = a.cols, n = b.cols;
  const BlasLayout lb = blas_layout(b);
  if (a.cs == 1 && a.rs >= static_cast<std::ptrdiff_t>(m) && output_compatible(c) && lb.ok) {
    const int im = ZTRY(cblas_i32("ZGEMM ConjTrans-A m", m));
    const int in = ZTRY(cblas_i32("ZGEMM ConjTrans-A n", n));
    const int ik = ZTRY(cblas_i32("ZGEMM ConjTrans-A k", k));
    const int lda = ZTRY(cblas_i32("ZGEMM ConjTrans-A lda", static_cast<std::uint64_t>(a.rs)));
    const int ldb = ZTRY(cblas_i32("ZGEMM ConjTrans-A ldb", lb.ld));
    const int ldc = ZTRY(cblas_i32("ZGEMM ConjTrans-A ldc", static_cast<std::uint64_t>(c.rs)));
    if (m == 0 || n == 0) return {};
    const cplx one(1.0, 0.0), bz(beta, 0.0);
    cblas_zgemm(CblasRowMajor, CblasConjTrans, lb.transposed ? CblasTrans : CblasNoTrans, im, in, ik, &one, a.data,
                ld_at_least_one(lda), b.data, ld_at_least_one(ldb), &bz, c.data, ld_at_least_one(ldc));
    return {};
  }
  CMatrix conj_a(k, m);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < m; ++j) conj_a(i, j) = std::conj(a(i, j));
  return zgemm_backend(ConstCMatView(conj_a.view()).transposed(), b, c, cplx(1.0, 0.0), cplx(beta, 0.0));
}

LStatus weighted_gram_backend(ConstMatView a, const double* w, std::size_t nw, std::size_t* index, std::size_t n_index,
                              double* scale, std::size_t n_scale, MatView s, MatView c) {
  const std::size_t r = a.rows, p = a.cols;
  if (nw != p || n_index < p || n_scale < p || c.rows != r || c.cols != r || s.rows != r || s.cols != p)
    return invalid_input("weighted Gram backend: matrix dimensions are inconsistent");
  for (std::size_t j = 0; j < p; ++j)
    if (!std::isfinite(w[j])) return invalid_input("weighted Gram backend: weights must be finite");
  if (r == 0) return {};
  std::size_t np = 0, nq = 0;
  for (std::size_t j = 0; j < p; ++j) {
    if (w[j] > 0.0) ++np;
    if (w[j] < 0.0) ++nq;
  }
  if (!output_compatible(c) || !(s.cs == 1 && s.rs >= static_cast<std::ptrdiff_t>(p)))
    return invalid_input("weighted Gram backend: CBLAS outputs must be row-major");
  std::size_t tp = 0, tq = 0;
  for (std::size_t j = 0; j < p; ++j) {
    if (w[j] == 0.0) continue;
    const std::size_t slot = w[j] > 0.0 ? tp++ : np + tq++;
    index[slot] = j;
    scale[slot] = std::sqrt(std::fabs(w[j]));
  }
  for (std::size_t i = 0; i < r; ++i)
    for (std::size_t t = 0; t < np + nq; ++t) s(i, t) = a(i, index[t]) * scale[t];
  if (np + nq == 0) {
    for (std::size_t i = 0; i < r; ++i)
      for (std::size_t l = 0; l <= i; ++l) c(i, l) = 0.0;
    return {};
  }
  const int ir = ZTRY(cblas_i32("weighted Gram order", r));
  const int lda = ZTRY(cblas_i32("weighted Gram lda", static_cast<std::uint64_t>(s.rs)));
  const int ldc = ZTRY(cblas_i32("weighted Gram ldc", static_cast<std::uint64_t>(c.rs)));
  if (np > 0) {
    const int ip = ZTRY(cblas_i32("positive weighted Gram columns", np));
    cblas_dsyrk(CblasRowMajor, CblasLower, CblasNoTrans, ir, ip, 1.0, s.data, ld_at_least_one(lda), 0.0, c.data,
                ld_at_least_one(ldc));
  }
  if (nq > 0) {
    const int iq = ZTRY(cblas_i32("negative weighted Gram columns", nq));
    cblas_dsyrk(CblasRowMajor, CblasLower, CblasNoTrans, ir, iq, -1.0, s.data + np, ld_at_least_one(lda),
                np > 0 ? 1.0 : 0.0, c.data, ld_at_least_one(ldc));
  }
  return {};
}

LResult<std::uint64_t> weighted_gram_product_count(std::uint64_t order, std::uint64_t columns) {
  std::uint64_t r1, rr, out;
  if (__builtin_add_overflow(order, 1u, &r1)) return invalid_input("weighted Gram order overflow");
  if (__builtin_mul_overflow(order, r1, &rr) || __builtin_mul_overflow(rr / 2, columns, &out))
    return invalid_input("weighted Gram product count overflow");
  return out;
}

LinalgError sgemm_range_error(SgemmDim which) {
  const char* d = which == SgemmDim::M ? "m" : which == SgemmDim::N ? "n" : "k";
  return LinalgError::invalid(fmt("SGEMM {} exceeds CBLAS i32 range", d));
}

}  // namespace zephra::linalg
