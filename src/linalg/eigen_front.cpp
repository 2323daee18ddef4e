// The generalized symmetric-definite eigenproblem H C = S C diag(e): S = U^T U, A = U^-T H U^-1,
// A Y = Y diag(e) by divide and conquer or MRRR, C = U^-1 Y.
#include <algorithm>
#include <cmath>

#include <lapacke.h>

#include "zephra/linalg/eigen.hpp"
#include "zephra/support/format.hpp"

namespace zephra::linalg {

namespace {

constexpr double kRmin = 0x1p-485;
constexpr double kRmax = 0x1p485;

Err<LinalgError> mismatch() { return numerical_error("generalized_eigenvalue: solver/backend mismatch"); }

bool kind_matches(const EigenWorkspace& ws) {
  return ws.sygvd == std::holds_alternative<SygvdState>(ws.state);
}

// Norm and scaling shared by both paths: returns sigma (1 when unscaled). Non-finite input
// is refused here, so that no NaN eigenvalue can come back as a success.
LResult<double> scale_for_reduction(Matrix& a, const char* routine) {
  const std::size_t n = a.rows;
  const double anrm = ZTRY(DLANSY(n, a.view()));
  if (!std::isfinite(anrm)) return numerical_error(fmt("{}: matrix has non-finite entries", routine));
  double sigma = 1.0;
  if (anrm > 0.0 && anrm < kRmin)
    sigma = kRmin / anrm;
  else if (anrm > kRmax)
    sigma = kRmax / anrm;
  if (sigma != 1.0) ZTRY_VOID(dlascl(a.view(), sigma));
  return sigma;
}

LStatus reduce(Matrix& a, std::size_t n, ConstMatView u, ReductionScratch& scratch) {
  if (a.rows != a.cols || u.rows != u.cols) return invalid_input("dsygst: input matrices must be square");
  if (a.rows != u.rows || a.rows != n) return invalid_input("dsygst: matrix dimensions mismatch");
  if (n <= 32) return reduce_diagonal_block(a.view(), u, 0, n);
  return dsygst(a.view(), u, scratch);
}

// Back-substitution, finiteness test and output of the first m columns of y (n x ld).
LStatus finish(std::size_t n, std::size_t m, ConstMatView u, std::span<const double> inverse_diagonal, TrsmScratch& back,
               MatView y, const double* w, std::vector<double>& eigenvalues, Matrix& eigenvectors) {
  ZTRY_VOID(trsm(u, y.block(0, 0, n, m), false, inverse_diagonal, back));
  for (std::size_t k = 0; k < m; ++k)
    if (!std::isfinite(w[k])) return numerical_error("generalized_eigenvalue: non-finite solution encountered");
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < m; ++k)
      if (!std::isfinite(y(i, k))) return numerical_error("generalized_eigenvalue: non-finite solution encountered");
  if (eigenvalues.size() != n) eigenvalues.assign(n, 0.0);
  if (m < n) std::fill(eigenvalues.begin(), eigenvalues.end(), 0.0);
  for (std::size_t k = 0; k < std::min(n, m); ++k) eigenvalues[k] = w[k];
  if (!eigenvectors.has_shape(n, n))
    eigenvectors = Matrix(n, n);
  else if (m < n)
    std::fill(eigenvectors.data.begin(), eigenvectors.data.end(), 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < std::min(n, m); ++k) eigenvectors(i, k) = y(i, k);
  return {};
}

template <class State>
LStatus cholesky_overlap(State& s, ConstMatView S) {
  if (S.rows != S.cols) return invalid_input("generalized_eigenvalue: overlap matrix must be square");
  ensure_order(s, S.rows);
  // A failed factorisation leaves the workspace unprepared, so nobody solves with a
  // partly overwritten factor.
  s.prepared = false;
  copy_symmetric_upper(S, s.overlap_factor);
  ZTRY_VOID(potrf(s.overlap_factor.view()));
  const std::size_t n = S.rows;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = s.overlap_factor(i, i);
    if (d == 0.0) return numerical_error("generalized_eigenvalue: singular triangular overlap factor");
    s.inverse_diagonal[i] = 1.0 / d;
  }
  s.prepared = true;
  return {};
}

}  // namespace

void copy_symmetric_upper(ConstMatView source, Matrix& destination) {
  const std::size_t n = source.rows;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i; j < n; ++j) destination(i, j) = destination(j, i) = source(i, j);
}

void ensure_order(SygvdState& s, std::size_t n) {
  const std::size_t previous = s.order;
  s.order = n;
  if (!s.overlap_factor.has_shape(n, n)) s.overlap_factor = Matrix(n, n);
  s.inverse_diagonal.resize(n, 0.0);
  s.w.resize(n, 0.0);
  if (s.hamiltonian && !s.hamiltonian->has_shape(n, n)) s.hamiltonian.reset();
  if (n != previous) s.prepared = false;
}

void ensure_order(MrrrState& s, std::size_t n) {
  const std::size_t previous = s.order;
  s.order = n;
  if (!s.overlap_factor.has_shape(n, n)) s.overlap_factor = Matrix(n, n);
  s.inverse_diagonal.resize(n, 0.0);
  if (s.hamiltonian && !s.hamiltonian->has_shape(n, n)) s.hamiltonian.reset();
  if (n != previous) {
    s.dsyevr = DsyevrWorkspace{};
    s.prepared = false;
  }
}

LResult<EigenWorkspace> EigenWorkspace::create(std::size_t n, bool sygvd) {
  EigenWorkspace ws;
  ws.sygvd = sygvd;
  if (sygvd) {
    ws.state.emplace<SygvdState>();
    ensure_order(std::get<SygvdState>(ws.state), n);
  } else {
    ws.state.emplace<MrrrState>();
    ensure_order(std::get<MrrrState>(ws.state), n);
  }
  return ws;
}

bool EigenWorkspace::prepared() const {
  return std::visit([](const auto& s) { return s.prepared; }, state);
}

std::size_t EigenWorkspace::order() const {
  return std::visit([](const auto& s) { return s.order; }, state);
}

LStatus prepare_overlap(EigenWorkspace& ws, ConstMatView s) {
  if (!kind_matches(ws)) return mismatch();
  return std::visit([&](auto& st) { return cholesky_overlap(st, s); }, ws.state);
}

LStatus generalized_eigen_dsygst_dstedc(Matrix& a, std::size_t n, ConstMatView u, std::span<const double> inverse_diagonal,
                                        ReductionScratch& reduction, TrsmScratch& back, DsyevdWorkspace& ws,
                                        std::vector<double>& w, std::vector<double>& eigenvalues, Matrix& eigenvectors,
                                        bool use_platform_solver) {
  ZTRY_VOID(reduce(a, n, u, reduction));
  w.resize(n, 0.0);
  if (use_platform_solver) {
    // Only the upper triangle holds the reduced matrix: present it as the symmetric matrix.
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < i; ++j) a(i, j) = a(j, i);
    ZTRY(platform_self_adjoint_eigen(a.view(), w));
    return finish(n, n, u, inverse_diagonal, back, a.view(), w.data(), eigenvalues, eigenvectors);
  }
  if (a.rows != a.cols) return invalid_input("DSYEVD: matrix must be square");
  if (w.size() < n) return invalid_input(fmt("DSYEVD: W length {} is less than matrix order {}", w.size(), n));
  std::size_t lwork = 1, liwork = 1;
  if (n >= 2) {
    const std::size_t nb = static_cast<std::size_t>(ilaenv(1, "DSYTRD"));
    lwork = std::max(2 * n * n + 6 * n + 1, n * (nb + 2));
    liwork = 5 * n + 3;
  }
  if (ws.work.empty()) ws.work.resize(1);
  if (ws.iwork.empty()) ws.iwork.resize(1);
  ws.work[0] = static_cast<double>(lwork);
  ws.iwork[0] = static_cast<long>(liwork);
  if (n == 1) {
    w[0] = a(0, 0);
    a(0, 0) = 1.0;
  } else if (n >= 2) {
    const double sigma = ZTRY(scale_for_reduction(a, "DSYEVD"));
    ws.e.resize(n - 1, 0.0);
    ws.tau.resize(n - 1, 0.0);
    ZTRY_VOID(DSYTRD(a.view(), std::span<double>(w.data(), n), ws.e, ws.tau, ws.tridiagonal));
    if (!ws.z.has_shape(n, n)) ws.z = Matrix(n, n);
    ZTRY_VOID(DSTEDC(std::span<double>(w.data(), n), ws.e, ws.z.view(), ws.dstedc));
    ws.dormtr_work.resize(std::max<std::size_t>(n, 1) * 64 + 4160, 0.0);
    ZTRY_VOID(DORMTR(n, n, a.view(), ws.tau, ws.z.view(), ws.dormtr_work, ws.dormtr));
    std::swap(a, ws.z);
    if (sigma != 1.0) DSCAL(n, 1.0 / sigma, w.data());
  }
  ws.work[0] = static_cast<double>(lwork);
  ws.iwork[0] = static_cast<long>(liwork);
  return finish(n, n, u, inverse_diagonal, back, a.view(), w.data(), eigenvalues, eigenvectors);
}

LStatus generalized_eigen_dsygst_dstemr(Matrix& a, std::size_t n, ConstMatView u, std::span<const double> inverse_diagonal,
                                        ReductionScratch& reduction, TrsmScratch& back, DsyevrWorkspace& ws,
                                        std::vector<double>& eigenvalues, Matrix& eigenvectors) {
  ZTRY_VOID(reduce(a, n, u, reduction));
  if (n == 0) return finish(0, 0, u, inverse_diagonal, back, a.view(), nullptr, eigenvalues, eigenvectors);
  if (n == 1) {
    const double w0 = a(0, 0);
    a(0, 0) = 1.0;
    return finish(1, 1, u, inverse_diagonal, back, a.view(), &w0, eigenvalues, eigenvectors);
  }
  const double sigma = ZTRY(scale_for_reduction(a, "DSYEVR"));
  ws.d.resize(n, 0.0);
  ws.e.resize(n - 1, 0.0);
  ws.tau.resize(n - 1, 0.0);
  ZTRY_VOID(DSYTRD(a.view(), std::span<double>(ws.d.data(), n), std::span<double>(ws.e.data(), n - 1),
                   std::span<double>(ws.tau.data(), n - 1), ws.tridiagonal));
  DstemrOutput& out = ws.result;
  ZTRY_VOID(DSTEMR_into(std::span<double>(ws.d.data(), n), std::span<double>(ws.e.data(), n - 1), EigenRange::all(),
                        ws.dstemr, out));
  if (out.isuppz.size() != 2 * out.m)
    return numerical_error("DSYEVR: DSTEMR returned invalid eigenvector support metadata");
  if (out.m > 0) {
    ws.dormtr_work.resize(out.m * 64 + 4160, 0.0);
    ZTRY_VOID(DORMTR(n, out.m, a.view(), std::span<const double>(ws.tau.data(), n - 1), out.z.view(), ws.dormtr_work,
                     ws.dormtr));
  }
  if (sigma != 1.0) DSCAL(out.m, 1.0 / sigma, out.w.data());
  return finish(n, out.m, u, inverse_diagonal, back, out.z.view(), out.w.data(), eigenvalues, eigenvectors);
}

LStatus solve_prepared(EigenWorkspace& ws, Matrix& a, std::vector<double>& eigenvalues, Matrix& eigenvectors) {
  if (!kind_matches(ws)) return mismatch();
  if (!ws.prepared()) return invalid_input("generalized_eigenvalue: workspace is not prepared");
  const std::size_t n = ws.order();
  if (a.rows != a.cols) return invalid_input("generalized_eigenvalue: input matrices must be square");
  if (a.rows != n) return invalid_input("generalized_eigenvalue: Hamiltonian and overlap matrix dimensions mismatch");
  if (auto* s = std::get_if<SygvdState>(&ws.state))
    return generalized_eigen_dsygst_dstedc(a, n, s->overlap_factor.view(), s->inverse_diagonal, s->reduction,
                                           s->back_substitution, s->dsyevd, s->w, eigenvalues, eigenvectors,
                                           s->use_platform_solver);
  auto& m = std::get<MrrrState>(ws.state);
  return generalized_eigen_dsygst_dstemr(a, n, m.overlap_factor.view(), m.inverse_diagonal, m.reduction, m.back_substitution,
                                         m.dsyevr, eigenvalues, eigenvectors);
}

LResult<GeneralizedEigenpairs> generalized_eigenvalue(ConstMatView h, ConstMatView s, bool sygvd) {
  // Shapes are validated before anything is sized from them.
  if (h.rows != h.cols || s.rows != s.cols)
    return invalid_input("generalized_eigenvalue: input matrices must be square");
  if (s.rows != h.rows)
    return invalid_input("generalized_eigenvalue: Hamiltonian and overlap matrix dimensions mismatch");
  const std::size_t n = h.rows;
  EigenWorkspace ws = ZTRY(EigenWorkspace::create(n, sygvd));
  if (!kind_matches(ws)) return mismatch();
  ZTRY_VOID(prepare_overlap(ws, s));
  GeneralizedEigenpairs out;
  out.eigenvalues.assign(n, 0.0);
  out.eigenvectors = Matrix(n, n);
  Matrix hs(n, n);
  copy_symmetric_upper(h, hs);
  ZTRY_VOID(solve_prepared(ws, hs, out.eigenvalues, out.eigenvectors));
  return out;
}

LResult<std::size_t> platform_self_adjoint_eigen(MatView a, std::span<double> eigenvalues) {
  const std::size_t n = a.rows;
  if (eigenvalues.size() < n || a.rows != a.cols)
    return invalid_input("generalized_eigenvalue: LAPACKE workspace shape does not match the matrix");
  if (n == 0) return std::size_t{0};
  if (n >= (std::size_t{1} << 31))
    return invalid_input("generalized_eigenvalue: LAPACKE workspace shape does not match the matrix");
  std::vector<double> buf(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) buf[i * n + j] = a(i, j);
  const lapack_int info = LAPACKE_dsyevd(LAPACK_ROW_MAJOR, 'V', 'U', static_cast<lapack_int>(n), buf.data(),
                                         static_cast<lapack_int>(n), eigenvalues.data());
  if (info != 0)
    return numerical_error(fmt("generalized_eigenvalue: LAPACKE self-adjoint decomposition failed: {}",
                               info > 0 ? "NoConvergence" : "InvalidInput"));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < n; ++k) a(i, k) = buf[i * n + k];
  return n;
}

LStatus dense_eigenvalues_eigenvectors_in_place(MatView a, double* eigenvalues, std::size_t n_eigenvalues,
                                                std::ptrdiff_t stride) {
  const std::size_t n = a.rows;
  if (a.rows != a.cols || n_eigenvalues != n)
    return invalid_input("dense_eigenvalues_eigenvectors_in_place: workspace shape does not match the matrix");
  if (stride != 1 && n >= 2)
    return invalid_input("dense_eigenvalues_eigenvectors_in_place: eigenvalues must be contiguous");
  ZTRY(platform_self_adjoint_eigen(a, std::span<double>(eigenvalues, n)));
  return {};
}

}  // namespace zephra::linalg
