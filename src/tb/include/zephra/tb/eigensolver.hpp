// The generalized symmetric eigenproblem F C = S C e of the tight-binding SCF, solved on the
// tight-binding instance of the dense algebra layer: the overlap is prepared once per geometry
// (Cholesky factor), then any number of Fock matrices of that order are solved. Solves reuse
// the solver's storage, so nothing is allocated after the first cycle of an SCF. Every failure is
// the engine's numerical error carrying the algebra layer's text, so the messages read
// "Numerical error: Invalid input: generalized_eigenvalue: ..." or "Numerical error: Numerical
// error: generalized_eigenvalue: ...".
#pragma once

#include <cstddef>
#include <vector>

#include "zephra/linalg/matrix.hpp"
#include "zephra/linalg/team.hpp"
#include "zephra/tb/tb_error.hpp"

namespace zephra::tb {

// Eigenvalues (ascending, n) and S-orthonormal eigenvectors (n x n, one per column).
struct EigenOutputs {
  std::vector<double> eigenvalues;
  linalg::Matrix eigenvectors;
};

// The per-solve scratch of a divide-and-conquer solve; concurrent solves on one prepared solver
// each bring their own.
struct SygvdExecutionWorkspace {
  linalg::team::SymmetricEigenWorkspace eigen;
};

class GeneralizedEigensolver {
 public:
  // Sygvd: reduction with the explicit inverse factor and divide and conquer (the SCF's
  // default); Dsygst: two-sided triangular reduction and MRRR.
  enum class Kind { Sygvd, Dsygst };

  static TbResult<GeneralizedEigensolver> create(std::size_t n, bool sygvd);
  Kind kind() const { return kind_; }
  bool prepared() const { return prepared_; }
  std::size_t order() const { return order_; }

  // Factorises S (n x n, upper triangle read); a second call re-prepares. A non-finite entry is
  // refused before the factorisation.
  TbStatus prepare_overlap(linalg::ConstMatView s);
  // Sygvd only: frees what only the preparation needs and empties the solve workspace; the
  // prepared factor stays, and the next solve regrows the workspace.
  TbStatus release_preparation_storage();
  // The full solve with the prepared overlap (F's upper triangle read; F is not modified);
  // max_workers, clamped to 1..n, limits the algebra team.
  TbStatus solve_generalized_eigen(linalg::ConstMatView f, EigenOutputs& out, std::size_t max_workers);
  // Sygvd only: F' is already in the orthogonalised basis of the factor; it is diagonalised
  // directly (vectors overwrite F') and its vectors back-transformed.
  TbStatus solve_standard_space(linalg::MatView f_prime, EigenOutputs& out);
  // Sygvd only: vectors of the `count` lowest eigenvalues, raised by `growth` once every
  // eigenvalue is known; the other columns of the output are zero.
  TbStatus solve_with_vector_growth(linalg::ConstMatView f, EigenOutputs& out, std::size_t max_workers,
                                    std::size_t count, const linalg::team::EigenpairSelector* growth);
  // Sygvd only: the full solve in a caller-owned workspace.
  TbStatus solve_with_workspace(linalg::ConstMatView f, EigenOutputs& out, std::size_t max_workers,
                                SygvdExecutionWorkspace& workspace);

 private:
  explicit GeneralizedEigensolver(Kind kind) : kind_(kind), dsygst_(linalg::team::TeamEigenWorkspace::Kind::Mrrr) {}
  TbStatus check_fock(linalg::ConstMatView f) const;
  TbStatus solve_sygvd(linalg::ConstMatView f, EigenOutputs& out, std::size_t max_workers,
                       linalg::team::SymmetricEigenWorkspace& ws, bool partial, std::size_t count,
                       const linalg::team::EigenpairSelector* growth);

  Kind kind_;
  linalg::team::OverlapFactorState overlap_;     // Sygvd
  linalg::team::SymmetricEigenWorkspace eigen_;  // Sygvd's own solve workspace
  linalg::team::TeamEigenWorkspace dsygst_;      // Dsygst
  bool prepared_ = false;
  std::size_t order_ = 0;
};

}  // namespace zephra::tb
