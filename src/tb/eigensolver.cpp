#include "zephra/tb/eigensolver.hpp"

#include <algorithm>
#include <cmath>

namespace zephra::tb {
namespace {

using linalg::LinalgError;

Err<TbError> refuse(std::string m) { return Err<TbError>{TbError::from_linalg(LinalgError::invalid("generalized_eigenvalue: " + m))}; }
Err<TbError> non_finite() {
  return Err<TbError>{TbError::from_linalg(LinalgError::numerical("generalized_eigenvalue: non-finite solution encountered"))};
}
bool finite_upper(linalg::ConstMatView m) {
  for (std::size_t i = 0; i < m.rows; ++i)
    for (std::size_t j = i; j < m.cols; ++j)
      if (!std::isfinite(m(i, j))) return false;
  return true;
}

// Every eigenvalue and the first `columns` eigenvector columns must be finite.
bool finite_solution(const std::vector<double>& values, const linalg::Matrix& vectors, std::size_t columns) {
  for (double v : values)
    if (!std::isfinite(v)) return false;
  for (std::size_t i = 0; i < vectors.rows; ++i)
    for (std::size_t j = 0; j < columns; ++j)
      if (!std::isfinite(vectors(i, j))) return false;
  return true;
}

void copy_into(const linalg::ConstMatView src, linalg::Matrix& dst) {
  linalg::resize_scratch_matrix(dst, src.rows, src.cols);
  for (std::size_t i = 0; i < src.rows; ++i)
    for (std::size_t j = 0; j < src.cols; ++j) dst(i, j) = src(i, j);
}

}  // namespace

TbResult<GeneralizedEigensolver> GeneralizedEigensolver::create(std::size_t n, bool sygvd) {
  GeneralizedEigensolver s(sygvd ? Kind::Sygvd : Kind::Dsygst);
  if (sygvd) {
    linalg::resize_scratch_matrix(s.overlap_.factor, n, n);
    s.overlap_.inverse_diagonal.assign(n, 0.0);
  } else {
    s.dsygst_.ensure_order(n);
  }
  return s;
}

TbStatus GeneralizedEigensolver::prepare_overlap(linalg::ConstMatView s) {
  if (s.rows != s.cols) return refuse("overlap matrix must be square");
  // A NaN or infinity would otherwise surface as a factorisation failure at some column, or not
  // at all; it is refused by name before any work.
  if (!finite_upper(s)) return Err<TbError>{TbError::from_linalg(LinalgError::numerical("generalized_eigenvalue: overlap matrix has a non-finite entry"))};
  prepared_ = false;
  const linalg::LStatus status =
      kind_ == Kind::Sygvd ? linalg::team::factor_overlap(overlap_, s) : dsygst_.prepare_overlap(s);
  if (!status) return Err<TbError>{TbError::from_linalg(status.error())};
  prepared_ = true;
  order_ = s.rows;
  return {};
}

TbStatus GeneralizedEigensolver::release_preparation_storage() {
  if (kind_ != Kind::Sygvd) return refuse("releasing preparation storage requires SYGVD");
  if (!prepared_ || overlap_.order != order_ || !overlap_.u_inverse.has_shape(order_, order_))
    return refuse("overlap not prepared; call prepare_overlap first");
  // The inverse factors stay (solves use them); the Cholesky work copy and the solve scratch go.
  overlap_.factor = linalg::Matrix();
  overlap_.inverse_diagonal = std::vector<double>();
  overlap_.solver = linalg::TrsmScratch{};
  eigen_ = linalg::team::SymmetricEigenWorkspace{};
  return {};
}

TbStatus GeneralizedEigensolver::check_fock(linalg::ConstMatView f) const {
  if (!prepared_) return refuse("overlap not prepared; call prepare_overlap first");
  if (f.rows != f.cols) return refuse("Hamiltonian matrix must be square");
  if (f.rows != order_) return refuse("Hamiltonian dimension does not match prepared overlap");
  // A NaN in the Fock matrix must never come back as a converged spectrum.
  if (!finite_upper(f)) return non_finite();
  return {};
}

TbStatus GeneralizedEigensolver::solve_sygvd(linalg::ConstMatView f, EigenOutputs& out, std::size_t max_workers,
                                             linalg::team::SymmetricEigenWorkspace& ws, bool partial, std::size_t count,
                                             const linalg::team::EigenpairSelector* growth) {
  const std::size_t n = f.rows;
  copy_into(f, out.eigenvectors);
  linalg::team::SubteamBinding bind(0, std::clamp<std::size_t>(max_workers, 1, std::max<std::size_t>(n, 1)));
  auto z = linalg::team::solve_generalized_standard_form(out.eigenvectors.view(), overlap_, ws, partial, count, growth);
  if (!z) return Err<TbError>{TbError::from_linalg(z.error())};
  out.eigenvalues.assign(ws.eigenvalues.begin(), ws.eigenvalues.begin() + static_cast<std::ptrdiff_t>(n));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = *z; j < n; ++j) out.eigenvectors(i, j) = 0.0;
  if (!finite_solution(out.eigenvalues, out.eigenvectors, std::min(n, *z))) return non_finite();
  return {};
}

TbStatus GeneralizedEigensolver::solve_generalized_eigen(linalg::ConstMatView f, EigenOutputs& out,
                                                         std::size_t max_workers) {
  ZTRY_VOID(check_fock(f));
  if (kind_ == Kind::Sygvd) return solve_sygvd(f, out, max_workers, eigen_, false, 0, nullptr);
  const std::size_t n = f.rows;
  copy_into(f, out.eigenvectors);
  linalg::team::SubteamBinding bind(0, std::clamp<std::size_t>(max_workers, 1, std::max<std::size_t>(n, 1)));
  auto m = dsygst_.reduce_and_solve_generalized_eigen(out.eigenvectors.view(), out.eigenvalues, linalg::EigenRange::all());
  if (!m) return Err<TbError>{TbError::from_linalg(m.error())};
  if (!finite_solution(out.eigenvalues, out.eigenvectors, std::min(n, *m))) return non_finite();
  return {};
}

TbStatus GeneralizedEigensolver::solve_standard_space(linalg::MatView fp, EigenOutputs& out) {
  if (kind_ != Kind::Sygvd) return refuse("prepared standard-space solve requires SYGVD");
  ZTRY_VOID(check_fock(fp));
  const std::size_t n = fp.rows;
  if (eigen_.eigenvalues.size() < n) eigen_.eigenvalues.resize(n, 0.0);
  auto z = linalg::team::DSYEVD(fp, std::span<double>(eigen_.eigenvalues.data(), n), eigen_, false, 0);
  if (!z) return Err<TbError>{TbError::from_linalg(z.error())};
  // C = U^-1 Y: the vectors of the standard problem back in the atomic-orbital basis.
  linalg::resize_scratch_matrix(out.eigenvectors, n, n);
  if (n > 0) {
    auto product = linalg::team::dgemm_threaded(overlap_.u_inverse.cview(), fp, out.eigenvectors.view(), 1.0, 0.0);
    if (!product) return Err<TbError>{TbError::from_linalg(product.error())};
  }
  out.eigenvalues.assign(eigen_.eigenvalues.begin(), eigen_.eigenvalues.begin() + static_cast<std::ptrdiff_t>(n));
  if (!finite_solution(out.eigenvalues, out.eigenvectors, std::min(n, *z))) return non_finite();
  return {};
}

TbStatus GeneralizedEigensolver::solve_with_vector_growth(linalg::ConstMatView f, EigenOutputs& out,
                                                          std::size_t max_workers, std::size_t count,
                                                          const linalg::team::EigenpairSelector* growth) {
  if (kind_ != Kind::Sygvd) return refuse("selected post-eigenvalue vector growth requires SYGVD");
  ZTRY_VOID(check_fock(f));
  return solve_sygvd(f, out, max_workers, eigen_, true, count, growth);
}

TbStatus GeneralizedEigensolver::solve_with_workspace(linalg::ConstMatView f, EigenOutputs& out,
                                                      std::size_t max_workers, SygvdExecutionWorkspace& workspace) {
  if (kind_ != Kind::Sygvd) return refuse("solver/execution-workspace mismatch");
  ZTRY_VOID(check_fock(f));
  return solve_sygvd(f, out, max_workers, workspace.eigen, false, 0, nullptr);
}

}  // namespace zephra::tb
