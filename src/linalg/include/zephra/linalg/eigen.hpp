// Eigen front doors: the generalized symmetric-definite problem H C = S C diag(e) with a
// reusable workspace (factor the overlap once per SCF run, solve every cycle without
// allocating), the one-shot solve, a small self-contained symmetric eigensolver, a dense
// linear solve and the complex Hermitian eigensolver.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "zephra/linalg/lapack.hpp"
#include "zephra/linalg/linalg_error.hpp"
#include "zephra/linalg/matrix.hpp"

namespace zephra::linalg {

struct DsyevdWorkspace {
  std::vector<double> work;
  std::vector<long> iwork;
  std::vector<double> e, tau, dormtr_work;
  DormtrWorkspace dormtr;
  TridiagonalWorkspace tridiagonal;
  DstedcWorkspace dstedc;
  Matrix z;
};

struct SygvdState {
  std::vector<double> inverse_diagonal;
  ReductionScratch reduction;
  TrsmScratch back_substitution;
  DsyevdWorkspace dsyevd;
  std::vector<double> w;
  Matrix overlap_factor;
  std::size_t order = 0;
  std::optional<Matrix> hamiltonian;
  bool prepared = false;
  bool use_platform_solver = false;
};

struct MrrrState {
  std::vector<double> inverse_diagonal;
  ReductionScratch reduction;
  TrsmScratch back_substitution;
  DsyevrWorkspace dsyevr;
  Matrix overlap_factor;
  std::size_t order = 0;
  std::optional<Matrix> hamiltonian;
  bool prepared = false;
};

// Reusable workspace of the generalized eigensolver; sygvd selects divide and conquer
// (true) or MRRR (false).
struct EigenWorkspace {
  std::variant<SygvdState, MrrrState> state;
  bool sygvd = true;

  static LResult<EigenWorkspace> create(std::size_t n, bool sygvd);
  bool prepared() const;
  std::size_t order() const;
};

void ensure_order(SygvdState& s, std::size_t n);
void ensure_order(MrrrState& s, std::size_t n);

// destination[i][j] = destination[j][i] = source[i][j] for i <= j.
void copy_symmetric_upper(ConstMatView source, Matrix& destination);

// Factors S = U^T U into the workspace. A failure leaves the workspace unprepared.
LStatus prepare_overlap(EigenWorkspace& ws, ConstMatView s);

struct GeneralizedEigenpairs {
  std::vector<double> eigenvalues;
  Matrix eigenvectors;  // column k belongs to eigenvalue k; S-orthonormal
};
// One-shot solve of H C = S C diag(e); only the upper triangles of H and S are read.
LResult<GeneralizedEigenpairs> generalized_eigenvalue(ConstMatView h, ConstMatView s, bool sygvd);

// Solve with a prepared workspace: `a` (order n, destroyed) is the Hamiltonian or Fock
// matrix; eigenvalues and eigenvectors are resized to n and n x n.
LStatus solve_prepared(EigenWorkspace& ws, Matrix& a, std::vector<double>& eigenvalues, Matrix& eigenvectors);

LStatus generalized_eigen_dsygst_dstedc(Matrix& a, std::size_t n, ConstMatView u, std::span<const double> inverse_diagonal,
                                        ReductionScratch& reduction, TrsmScratch& back, DsyevdWorkspace& dsyevd,
                                        std::vector<double>& w, std::vector<double>& eigenvalues, Matrix& eigenvectors,
                                        bool use_platform_solver);
LStatus generalized_eigen_dsygst_dstemr(Matrix& a, std::size_t n, ConstMatView u, std::span<const double> inverse_diagonal,
                                        ReductionScratch& reduction, TrsmScratch& back, DsyevrWorkspace& dsyevr, std::vector<double>& eigenvalues,
                                        Matrix& eigenvectors);

// Symmetric eigen decomposition through the platform LAPACK (all pairs, ascending).
LResult<std::size_t> platform_self_adjoint_eigen(MatView a, std::span<double> eigenvalues);
LStatus dense_eigenvalues_eigenvectors_in_place(MatView a, double* eigenvalues, std::size_t n_eigenvalues,
                                                std::ptrdiff_t stride = 1);

// Small self-contained symmetric eigensolver (tred2 + tql2), upper triangle read.
struct SymmetricEigenpairs {
  std::vector<double> eigenvalues;
  Matrix eigenvectors;
};
LResult<SymmetricEigenpairs> eigenvalues_eigenvectors(ConstMatView a);
LResult<SymmetricEigenpairs> symmetric_eigenpairs_upper(ConstMatView a);
// QL iteration with accumulation into V and the final sort; e holds the off-diagonal in
// entries 1..n-1 on entry (tred2 layout).
LStatus tridiagonal_ql_in_place(std::vector<double>& d, std::vector<double>& e, Matrix& v);
// A X = B by LU with partial pivoting.
LResult<Matrix> solve_linear_matrix(ConstMatView a, ConstMatView b);

struct HermitianEigenpairs {
  std::vector<double> eigenvalues;
  CMatrix eigenvectors;
};
LResult<HermitianEigenpairs> complex_hermitian_eigenvalues_eigenvectors(ConstCMatView a);

}  // namespace zephra::linalg
