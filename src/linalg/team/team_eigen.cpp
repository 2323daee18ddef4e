// Symmetric eigen driver and the generalized front of the tight-binding instance: the
// overlap is factored once (S = U^T U with the explicit inverse factor), every Hamiltonian
// then costs three threaded products, a tridiagonal reduction, a tridiagonal solve (divide
// and conquer, or eigenvalues plus selected vectors when few are needed) and the
// back-transformation.
#include <algorithm>
#include <cmath>
#include <limits>

#include "zephra/linalg/eigen.hpp"
#include "zephra/linalg/team.hpp"
#include "zephra/support/format.hpp"

namespace zephra::linalg::team {

namespace {

constexpr std::size_t kBlock = 128;

void resize_vector(std::vector<double>& v, std::size_t n) {
  if (v.size() < n) v.resize(n, 0.0);
}

void shape_q(Matrix& q, std::size_t rows, std::size_t cols) {
  if (!q.has_shape(rows, cols) || q.data.size() != rows * cols) q = Matrix(rows, cols);
}

LStatus tridiagonal_vectors_selected(std::size_t n, std::size_t z, std::span<const double> w, SymmetricEigenWorkspace& ws) {
  return DSTEMR(std::span<const double>(ws.saved_d.data(), n), std::span<const double>(ws.saved_e.data(), n - 1),
                w.subspan(0, n), z, ws.q, ws.selected_vectors);
}

// The common driver: force_selected takes the eigenvalue-plus-selected-vectors road whenever
// fewer than n vectors are wanted (all n come from divide and conquer).
LResult<std::size_t> symmetric_driver(MatView a, std::span<double> w, SymmetricEigenWorkspace& ws, bool partial,
                                      std::size_t wanted, const EigenpairSelector* selector, bool force_selected) {
  if (a.rows != a.cols) return invalid_input("DSYEVD: matrix must be square");
  const std::size_t n = a.rows;
  if (w.size() < n) return invalid_input(fmt("DSYEVD: W length {} is less than matrix order {}", w.size(), n));
  const std::size_t nb = static_cast<std::size_t>(ilaenv(1, "DSYTRD"));
  const double lopt = n > 1 ? static_cast<double>(std::max(2 * n * n + 6 * n + 1, n * (nb + 2))) : 1.0;
  const long liwmin = n > 1 ? static_cast<long>(5 * n + 3) : 1;
  if (ws.work.empty()) ws.work.resize(1);
  if (ws.iwork.empty()) ws.iwork.resize(1);
  ws.work[0] = lopt;
  ws.iwork[0] = liwmin;
  if (n == 0) return std::size_t{0};
  if (n == 1) {
    if (!std::isfinite(a(0, 0))) return numerical_error("DSYEVD: matrix has a non-finite entry");
    w[0] = a(0, 0);
    if (selector && *selector) (void)(*selector)(std::span<const double>(w.data(), 1), 1, 1);
    a(0, 0) = 1.0;
    return std::size_t{1};
  }
  const double anrm = ZTRY(DLANSY(n, a));
  // A NaN or infinity would reach the tridiagonal solvers as garbage: refuse it here.
  if (!std::isfinite(anrm)) return numerical_error("DSYEVD: matrix has a non-finite entry");
  constexpr double rmin = 0x1p-485, rmax = 0x1p485;
  double sigma = 1.0;
  bool scaled = false;
  if (anrm > 0.0 && anrm < rmin) {
    sigma = rmin / anrm;
    scaled = true;
  } else if (anrm > rmax) {
    sigma = rmax / anrm;
    scaled = true;
  }
  if (scaled) ZTRY_VOID(dlascl(a, sigma));
  resize_vector(ws.e, n - 1);
  resize_vector(ws.tau, n - 1);
  ZTRY_VOID(DSYTRD(a, w.subspan(0, n), std::span<double>(ws.e.data(), n - 1), std::span<double>(ws.tau.data(), n - 1),
                   ws.reduction));
  std::size_t z = partial && wanted <= n ? wanted : n;
  const bool use_selector = selector && *selector;
  const bool full = z >= n || (!force_selected && !use_selector && 2 * z >= n);
  // Divide and conquer builds only the z vectors wanted when T does not split (prefix
  // mode), else all n.
  auto divide_and_conquer = [&](std::span<double> d, std::span<double> e) -> LStatus {
    const std::size_t prefix = dstedc_prefix_mode(d, e, z) ? z : n;
    shape_q(ws.q, n, prefix);
    return DSTEDC(d, e, ws.q, prefix, ws.divide_conquer);
  };
  if (full) {
    ZTRY_VOID(divide_and_conquer(w.subspan(0, n), std::span<double>(ws.e.data(), n - 1)));
  } else {
    ws.saved_d.assign(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(n));
    ws.saved_e.assign(ws.e.begin(), ws.e.begin() + static_cast<std::ptrdiff_t>(n - 1));
    ZTRY_VOID(DSTERF(w.subspan(0, n), std::span<double>(ws.e.data(), n - 1)));
    if (use_selector) z = std::max(z, std::min(n, (*selector)(std::span<const double>(w.data(), n), n, z)));
    if (z > 0 && z < n && (force_selected || 2 * z < n)) {
      ZTRY_VOID(tridiagonal_vectors_selected(n, z, w, ws));
    } else if (z > 0) {
      ZTRY_VOID(divide_and_conquer(std::span<double>(ws.saved_d.data(), n), std::span<double>(ws.saved_e.data(), n - 1)));
      std::copy(ws.saved_d.begin(), ws.saved_d.begin() + static_cast<std::ptrdiff_t>(n), w.begin());
    }
  }
  ws.back_work.assign(std::max<std::size_t>(z, 1) * 64 + 4160, 0.0);
  if (z > 0) {
    ZTRY_VOID(DORMTR(n, z, a, std::span<const double>(ws.tau.data(), n - 1), ws.q.view().block(0, 0, n, z),
                     ws.back_work, ws.reflectors));
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < z; ++j) a(i, j) = ws.q(i, j);
  }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = z; j < n; ++j) a(i, j) = 0.0;
  if (scaled) DSCAL(n, 1.0 / sigma, w.data());
  ws.work[0] = lopt;
  ws.iwork[0] = liwmin;
  return z;
}

void symmetrize_from_upper(MatView h) {
  for (std::size_t i = 0; i < h.rows; ++i)
    for (std::size_t j = i + 1; j < h.cols; ++j) h(j, i) = h(i, j);
}

// H := U^-T H U^-1 on the upper block part (T the product scratch).
LStatus reduce_to_standard(MatView h, const OverlapFactorState& st, Matrix& t) {
  const std::size_t n = h.rows;
  const ConstMatView ui = st.u_inverse.cview(), uit = st.u_inverse_t.cview();
  for (std::size_t j0 = 0; j0 < n; j0 += kBlock) {
    const std::size_t j1 = std::min(n, j0 + kBlock);
    ZTRY_VOID(dgemm_threaded(ConstMatView(h).block(0, 0, n, j1), ui.block(0, j0, j1, j1 - j0),
                             t.view().block(0, j0, n, j1 - j0), 1.0, 0.0));
  }
  for (std::size_t i0 = 0; i0 < n; i0 += kBlock) {
    const std::size_t i1 = std::min(n, i0 + kBlock);
    ZTRY_VOID(dgemm_threaded(uit.block(i0, 0, i1 - i0, i1), t.cview().block(0, i0, i1, n - i0),
                             h.block(i0, i0, i1 - i0, n - i0), 1.0, 0.0));
  }
  return {};
}

// H(:, 0..z) := U^-1 H(:, 0..z).
LStatus back_transform(MatView h, std::size_t z, const OverlapFactorState& st, Matrix& t) {
  const std::size_t n = h.rows;
  if (z == 0 || n == 0) return {};
  const ConstMatView ui = st.u_inverse.cview();
  for (std::size_t i0 = 0; i0 < n; i0 += kBlock) {
    const std::size_t i1 = std::min(n, i0 + kBlock);
    ZTRY_VOID(dgemm_threaded(ui.block(i0, i0, i1 - i0, n - i0), ConstMatView(h).block(i0, 0, n - i0, z),
                             t.view().block(i0, 0, i1 - i0, z), 1.0, 0.0));
  }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < z; ++j) h(i, j) = t(i, j);
  return {};
}

LResult<std::size_t> generalized(MatView h, const OverlapFactorState& st, SymmetricEigenWorkspace& ws, bool partial,
                                 std::size_t wanted, const EigenpairSelector* selector, bool force_selected) {
  const std::size_t n = h.rows;
  if (h.rows != h.cols) return invalid_input("generalized_eigenvalue: Hamiltonian matrix must be square");
  if (!st.ready || st.order != n)
    return invalid_input(fmt("generalized_eigenvalue: overlap prepared for order {} but the Hamiltonian has order {}",
                             st.ready ? st.order : 0, n));
  resize_scratch_matrix(ws.t, n, n);
  if (ws.eigenvalues.size() != n) ws.eigenvalues.resize(n, 0.0);
  symmetrize_from_upper(h);
  ZTRY_VOID(reduce_to_standard(h, st, ws.t));
  const std::size_t z = ZTRY(symmetric_driver(h, ws.eigenvalues, ws, partial, wanted, selector, force_selected));
  ZTRY_VOID(back_transform(h, z, st, ws.t));
  return z;
}

}  // namespace

LResult<std::size_t> DSYEVD(MatView a, std::span<double> w, SymmetricEigenWorkspace& ws, bool partial,
                            std::size_t wanted, const EigenpairSelector* selector) {
  return symmetric_driver(a, w, ws, partial, wanted, selector, false);
}

LStatus factor_overlap(OverlapFactorState& st, ConstMatView s) {
  if (s.rows != s.cols) return invalid_input("generalized_eigenvalue: overlap matrix must be square");
  const std::size_t n = s.rows;
  if (n != st.order) st.ready = false;
  st.order = n;
  st.inverse_diagonal.assign(n, 0.0);
  resize_scratch_matrix(st.factor, n, n);
  copy_symmetric_upper(s, st.factor);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i; j < n; ++j)
      if (std::isnan(st.factor(i, j))) return numerical_error("generalized_eigenvalue: overlap matrix contains NaN");
  ZTRY_VOID(team::potrf(st.factor.view()));
  for (std::size_t i = 0; i < n; ++i) {
    const double d = st.factor(i, i);
    if (d == 0.0) return numerical_error("generalized_eigenvalue: singular triangular overlap factor");
    st.inverse_diagonal[i] = 1.0 / d;
  }
  resize_scratch_matrix(st.u_inverse, n, n);
  resize_scratch_matrix(st.u_inverse_t, n, n);
  if (n > 0) {
    // U X = I by blocks of 128 columns; block [j0, j1) only involves U's leading j1 rows, as
    // U^-1 is upper triangular.
    const MatView x = st.u_inverse.view();
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) x(i, j) = i == j ? 1.0 : 0.0;
    for (std::size_t j0 = 0; j0 < n; j0 += kBlock) {
      const std::size_t j1 = std::min(n, j0 + kBlock);
      ZTRY_VOID(team::trsm(st.factor.cview().block(0, 0, j1, j1), x.block(0, j0, j1, j1 - j0), false,
                           std::span<const double>(st.inverse_diagonal.data(), j1), st.solver));
    }
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) st.u_inverse_t(j, i) = j >= i ? st.u_inverse(i, j) : 0.0;
  }
  st.ready = true;
  return {};
}

LResult<std::size_t> solve_generalized_standard_form(MatView h, const OverlapFactorState& st,
                                                     SymmetricEigenWorkspace& ws, bool partial, std::size_t wanted,
                                                     const EigenpairSelector* selector) {
  return generalized(h, st, ws, partial, wanted, selector, false);
}

namespace {

constexpr const char* kNonFinite = "generalized_eigenvalue: non-finite solution encountered";

// Every eigenvalue and the first `columns` columns of the vectors must be finite.
LStatus check_finite(std::span<const double> values, ConstMatView vectors, std::size_t columns) {
  for (double x : values)
    if (!std::isfinite(x)) return numerical_error(kNonFinite);
  for (std::size_t i = 0; i < vectors.rows; ++i)
    for (std::size_t j = 0; j < columns; ++j)
      if (!std::isfinite(vectors(i, j))) return numerical_error(kNonFinite);
  return {};
}

void copy_into(MatView dst, ConstMatView src) {
  for (std::size_t i = 0; i < dst.rows; ++i)
    for (std::size_t j = 0; j < dst.cols; ++j) dst(i, j) = src(i, j);
}

}  // namespace

LResult<TeamEigenWorkspace> TeamEigenWorkspace::create(std::size_t n, bool sygvd) {
  TeamEigenWorkspace ws(sygvd ? Kind::DivideConquer : Kind::Mrrr);
  ws.ensure_order(n);
  return ws;
}

void TeamEigenWorkspace::ensure_order(std::size_t n) {
  if (n != overlap_.order) {
    overlap_.ready = false;
    eigen_ = SymmetricEigenWorkspace{};
    selected_pairs_ = TeamDsyevrWorkspace{};
  }
  overlap_.order = n;
  resize_scratch_matrix(overlap_.factor, n, n);
  overlap_.inverse_diagonal.resize(n, 0.0);
  if (!h_.has_shape(n, n)) h_ = Matrix();
}

void TeamEigenWorkspace::release_preparation_storage() {
  if (kind_ != Kind::DivideConquer || !overlap_.ready) return;
  overlap_.factor = Matrix();
  overlap_.inverse_diagonal = std::vector<double>();
  eigen_ = SymmetricEigenWorkspace{};
}

LResult<std::size_t> TeamEigenWorkspace::solve_generalized_checked(MatView h, std::vector<double>& eigenvalues,
                                                                   const EigenvectorRequest& request) {
  const std::size_t z = ZTRY(generalized(h, overlap_, eigen_, request.lowest, request.count, request.growth,
                                         kind_ == Kind::Mrrr && h.rows > 0));
  const std::size_t n = h.rows;
  ZTRY_VOID(check_finite(std::span<const double>(eigen_.eigenvalues.data(), n), h, std::min(n, z)));
  eigenvalues.assign(eigen_.eigenvalues.begin(), eigen_.eigenvalues.begin() + static_cast<std::ptrdiff_t>(n));
  return z;
}

LResult<std::size_t> TeamEigenWorkspace::reduce_and_solve_generalized_eigen(MatView a, std::vector<double>& eigenvalues,
                                                                            EigenRange range) {
  if (a.rows != a.cols) return invalid_input("generalized_eigenvalue: Hamiltonian matrix must be square");
  const std::size_t n = a.rows;
  if (!overlap_.ready || overlap_.order != n)
    return invalid_input(fmt("generalized_eigenvalue: overlap prepared for order {} but the Hamiltonian has order {}",
                             overlap_.ready ? overlap_.order : 0, n));
  SymmetricEigenWorkspace& ws = eigen_;
  std::size_t m = 0;
  DstemrOutput out;
  const double* values = nullptr;
  if (n > 0 && kind_ == Kind::Mrrr) {
    // The MRRR kind reduces with the factor itself (two-sided triangular solves on the team),
    // solves the range by the team's DSYEVR and back-substitutes C = U^-1 Y.
    ZTRY_VOID(
        dsygst_into(a, overlap_.factor.cview(), overlap_.inverse_diagonal, overlap_.solver, selected_pairs_, range));
    const DstemrOutput& res = selected_pairs_.result;
    m = res.w.size();
    ZTRY_VOID(check_finite(res.w, res.z.cview(), m));
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) a(i, j) = j < m ? res.z(i, j) : 0.0;
    values = res.w.data();
  } else if (n > 0) {
    resize_scratch_matrix(ws.t, n, n);
    symmetrize_from_upper(a);
    ZTRY_VOID(reduce_to_standard(a, overlap_, ws.t));
    const double anrm = ZTRY(DLANSY(n, a));
    if (!std::isfinite(anrm)) return numerical_error("DSYEVD: matrix has a non-finite entry");
    resize_vector(ws.eigenvalues, n);
    resize_vector(ws.e, n);
    resize_vector(ws.tau, n);
    const std::span<double> d(ws.eigenvalues.data(), n);
    ZTRY_VOID(DSYTRD(a, d, std::span<double>(ws.e.data(), n - 1), std::span<double>(ws.tau.data(), n - 1),
                     ws.reduction));
    auto solved = linalg::DSTEMR(d, std::span<double>(ws.e.data(), n - 1), range, ws.selected);
    if (!solved) return Err<LinalgError>{solved.error()};
    out = std::move(*solved);
    m = out.m;
    ws.back_work.assign(std::max<std::size_t>(m, 1) * 64 + 4160, 0.0);
    if (m > 0)
      ZTRY_VOID(DORMTR(n, m, a, std::span<const double>(ws.tau.data(), n - 1), out.z.view().block(0, 0, n, m),
                       ws.back_work, ws.reflectors));
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) a(i, j) = j < m ? out.z(i, j) : 0.0;
    ZTRY_VOID(back_transform(a, m, overlap_, ws.t));
    ZTRY_VOID(check_finite(std::span<const double>(out.w.data(), m), a, m));
    values = out.w.data();
  }
  // Unrequested eigenvalues of an index range are +inf, so that no caller mistakes them for
  // levels at zero energy.
  const double fill = range.kind == EigenRange::Kind::Index ? std::numeric_limits<double>::infinity() : 0.0;
  eigenvalues.assign(n, fill);
  if (values) std::copy(values, values + std::min(m, n), eigenvalues.begin());
  return m;
}

LResult<GeneralizedEigenpairs> generalized_eigenvalue(ConstMatView h, ConstMatView s, bool sygvd) {
  const std::size_t n = h.rows;
  TeamEigenWorkspace ws = ZTRY(TeamEigenWorkspace::create(n, sygvd));
  if (h.rows != h.cols || s.rows != s.cols) return invalid_input("generalized_eigenvalue: input matrices must be square");
  if (s.rows != n) return invalid_input("generalized_eigenvalue: Hamiltonian and overlap matrix dimensions mismatch");
  ZTRY_VOID(ws.prepare_overlap(s));
  GeneralizedEigenpairs out;
  out.eigenvectors = Matrix(n, n);
  copy_symmetric_upper(h, out.eigenvectors);
  if (sygvd) {
    const std::size_t z = ZTRY(ws.solve_generalized_checked(out.eigenvectors.view(), out.eigenvalues,
                                                            EigenvectorRequest::all()));
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = z; j < n; ++j) out.eigenvectors(i, j) = 0.0;
  } else {
    ZTRY(ws.reduce_and_solve_generalized_eigen(out.eigenvectors.view(), out.eigenvalues, EigenRange::all()));
  }
  return out;
}

LStatus TeamEigenWorkspace::prepare_overlap(ConstMatView s) { return factor_overlap(overlap_, s); }

LResult<std::size_t> TeamEigenWorkspace::solve(ConstMatView h, std::vector<double>& eigenvalues, Matrix& eigenvectors,
                                               bool partial, std::size_t wanted, const EigenpairSelector* selector) {
  if (h.rows != h.cols) return invalid_input("generalized_eigenvalue: Hamiltonian matrix must be square");
  const std::size_t n = h.rows;
  resize_scratch_matrix(h_, n, n);
  copy_into(h_.view(), h);
  const EigenvectorRequest request{partial, wanted, selector};
  const std::size_t z = ZTRY(solve_generalized_checked(h_.view(), eigenvalues, request));
  resize_scratch_matrix(eigenvectors, n, z);
  copy_into(eigenvectors.view(), h_.cview().block(0, 0, n, z));
  return z;
}

LResult<std::size_t> TeamEigenWorkspace::solve_range(ConstMatView h, std::size_t il, std::size_t iu,
                                                     std::vector<double>& eigenvalues, Matrix& eigenvectors) {
  if (h.rows != h.cols) return invalid_input("generalized_eigenvalue: Hamiltonian matrix must be square");
  const std::size_t n = h.rows;
  if (!(1 <= il && il <= iu && iu <= n))
    return invalid_input(fmt("generalized_eigenvalue: invalid index range IL={} IU={} for N={}", il, iu, n));
  resize_scratch_matrix(h_, n, n);
  copy_into(h_.view(), h);
  const std::size_t m = ZTRY(reduce_and_solve_generalized_eigen(h_.view(), eigenvalues, EigenRange::index(il, iu)));
  eigenvalues.resize(m);
  resize_scratch_matrix(eigenvectors, n, m);
  copy_into(eigenvectors.view(), h_.cview().block(0, 0, n, m));
  return m;
}

}  // namespace zephra::linalg::team
