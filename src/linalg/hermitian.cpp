// Complex Hermitian eigenproblem through LAPACK's divide and conquer (zheevd), after testing
// that the matrix is Hermitian within an absolute tolerance.
#include <cmath>
#include <limits>

#include <complex>
#define lapack_complex_float std::complex<float>
#define lapack_complex_double std::complex<double>
#include <lapacke.h>

#include "zephra/linalg/eigen.hpp"
#include "zephra/support/format.hpp"

namespace zephra::linalg {

namespace {

lapack_int saturate_i32(double v) {
  const double c = std::ceil(v);
  if (!(c < 2147483647.0)) return std::numeric_limits<lapack_int>::max();
  return std::max<lapack_int>(1, static_cast<lapack_int>(c));
}

}  // namespace

LResult<HermitianEigenpairs> complex_hermitian_eigenvalues_eigenvectors(ConstCMatView a) {
  constexpr double tol = 1e-8;
  constexpr const char* name = "complex_hermitian_eigenvalues_eigenvectors";
  if (a.rows != a.cols) return invalid_input(fmt("{}: matrix must be square, got {}x{}", name, a.rows, a.cols));
  const std::size_t n = a.rows;
  HermitianEigenpairs out;
  if (n == 0) return out;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const cplx x = a(i, j), y = a(j, i);
      const double diff = std::hypot(x.real() - y.real(), x.imag() + y.imag());
      if (diff > tol) return invalid_input(fmt("{}: matrix is not Hermitian at ({},{})", name, i, j));
    }
    const double im = a(i, i).imag();
    if (std::fabs(im) > tol) return invalid_input(fmt("{}: diagonal entry {} has imaginary part {}", name, i, im));
  }
  // A NaN passes the tolerance tests above (no comparison with it is true); it would come
  // back from the platform as NaN eigenvalues, so non-finite input is refused here.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      const cplx v = a(i, j);
      if (!std::isfinite(v.real()) || !std::isfinite(v.imag()))
        return numerical_error(fmt("{}: matrix has non-finite entries", name));
    }
  if (n >= (std::size_t{1} << 31)) return invalid_input(fmt("{}: matrix dimension {} exceeds LAPACK i32", name, n));
  const lapack_int ni = static_cast<lapack_int>(n);
  std::vector<lapack_complex_double> buf(n * n);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < n; ++i) {
      const cplx v = a(i, j);
      buf[i + j * n] = v;
    }
  out.eigenvalues.assign(n, 0.0);
  lapack_complex_double wq(0.0, 0.0);
  double rq = 0.0;
  lapack_int iq = 0;
  lapack_int info = LAPACKE_zheevd_work(LAPACK_COL_MAJOR, 'V', 'U', ni, buf.data(), ni, out.eigenvalues.data(), &wq, -1,
                                        &rq, -1, &iq, -1);
  if (info != 0) return numerical_error(fmt("{}: zheevd workspace query failed with info={}", name, info));
  const lapack_int lwork = saturate_i32(wq.real()), lrwork = saturate_i32(rq),
                   liwork = std::max<lapack_int>(1, iq);
  std::vector<lapack_complex_double> work(static_cast<std::size_t>(lwork), lapack_complex_double(0.0, 0.0));
  std::vector<double> rwork(static_cast<std::size_t>(lrwork), 0.0);
  std::vector<lapack_int> iwork(static_cast<std::size_t>(liwork), 0);
  info = LAPACKE_zheevd_work(LAPACK_COL_MAJOR, 'V', 'U', ni, buf.data(), ni, out.eigenvalues.data(), work.data(), lwork,
                             rwork.data(), lrwork, iwork.data(), liwork);
  if (info != 0) return numerical_error(fmt("{}: zheevd failed with info={}", name, info));
  out.eigenvectors = CMatrix(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      out.eigenvectors(i, j) = buf[i + j * n];
    }
  return out;
}

}  // namespace zephra::linalg
