// The tight-binding instance of the dense algebra layer: persistent algebra thread teams,
// the threaded strided product, and the symmetric / generalized eigensolvers that the SCF
// loop calls every cycle. This instance calls no platform BLAS: every product runs on our
// own strided kernel, split into slabs over the team's workers. Threading is switched on by
// TB_THREADS (read once per process); unset, everything runs on the calling thread.
//
// Results do not depend on the number of threads: every parallel step splits its output into
// disjoint parts whose entries are computed in a fixed order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zephra/linalg/eigen.hpp"
#include "zephra/linalg/lapack.hpp"
#include "zephra/linalg/linalg_error.hpp"
#include "zephra/linalg/matrix.hpp"
#include "zephra/linalg/policies.hpp"
#include "zephra/linalg/threads.hpp"

namespace zephra::linalg::team {

// ---- Thread settings ----------------------------------------------------------------------

// TB_THREADS: Unset, Auto or Count(n), parsed as the layer's other thread settings are
// (blanks trimmed, "auto" in any case, or a decimal number with an optional '+'; refusals
// "TB_THREADS must be positive, got 0" and "TB_THREADS must be a positive integer or 'auto',
// got \"...\"").
using TbThreadsSetting = ThreadSetting;

// Reads and parses the environment variable TB_THREADS now.
LResult<TbThreadsSetting> tb_threads_from_env();
// The value of TB_THREADS as read by the first call in this process (refusal included).
const LResult<TbThreadsSetting>& tb_threads_setting();
// Auto: 8, Count(n): n, Unset: 1.
std::size_t requested_thread_count(const TbThreadsSetting& s);
// Worker limit of the current subteam binding, else the number of logical processors.
std::size_t available_thread_count();

// ---- Teams and cohorts --------------------------------------------------------------------

class AlgebraTeam;

// Binds the calling thread to spin lane 0 or 1 with a worker limit while alive (the previous
// binding comes back afterwards). Both subteams are created on their first use with the
// limit bound then, and kept for the life of the process.
class SubteamBinding {
 public:
  SubteamBinding(std::size_t lane, std::size_t worker_limit);
  ~SubteamBinding();
  SubteamBinding(const SubteamBinding&) = delete;
  SubteamBinding& operator=(const SubteamBinding&) = delete;

 private:
  std::optional<std::size_t> lane_, limit_;
};

// The subteam of the bound lane, else the main team (one thread per logical processor).
// Refusals: "parallel subteam lane must be 0 or 1", "parallel subteam worker limit must be
// positive".
LResult<AlgebraTeam*> current_algebra_team();
std::size_t team_size(const AlgebraTeam& team);
std::size_t team_started_workers(const AlgebraTeam& team);

using CohortItem = std::function<LStatus(std::size_t)>;
// Runs item(0) ... item(count - 1), each once, on the caller and up to count - 1 workers of
// the team; returns when all have finished, with the failure of the lowest failed item.
// Inside an item, or when the team is busy with another leader's cohort, the items run in
// order on the caller.
LStatus run_parallel_cohort(AlgebraTeam& team, std::size_t count, const CohortItem& item);
// True on a team worker and on a leader while it runs items.
bool in_cohort();

// Thread count of a routine with the given work, grain and split limit: 1 unless TB_THREADS
// is set and the caller is outside a cohort, else min(requested, available, work / grain,
// split limit). A refused TB_THREADS value is returned as the error.
LResult<std::size_t> routine_threads(std::uint64_t work, std::uint64_t grain, std::uint64_t split_limit);

// ---- Products -----------------------------------------------------------------------------

// C := alpha A B + beta C on arbitrary strides; beta 0 overwrites C without reading it. Each
// entry is summed over k in increasing order, so any split of C gives the same bits.
void strided_gemm_kernel(ConstMatView a, ConstMatView b, MatView c, double alpha, double beta);
// The same split into row or column slabs over the current team (shapes must agree exactly:
// "DGEMM backend: matrix dimensions are inconsistent").
LStatus dgemm_threaded(ConstMatView a, ConstMatView b, MatView c, double alpha, double beta);
// dgemm_threaded as the product policy of the shared kernels (the merge of divide and conquer).
const Product& team_product();

// ---- Tridiagonal solvers, reduction, back-transformation ----------------------------------

// Eigenvalues of the symmetric tridiagonal (D, E) in increasing order into D by the
// square-root-free implicit QL/QR iteration; E (n - 1 or n entries, the n-th never touched)
// is destroyed. Refusals: "dsterf: offdiag length must be n or n-1"; a NaN entry or no
// convergence within 30 n sweeps is Numerical.
LStatus DSTERF(std::span<double> d, std::span<double> e);
// Increasing sort in place (quicksort with a 32-entry stack, insertion sort below 21 entries).
LStatus DLASRT(std::span<double> d);

// Tag of one eigenvalue of a split block: its value, the block's first and last row and its
// rank inside the block.
struct SelectedVectorBlockTag {
  double value = 0.0;
  std::size_t first = 0, last = 0, index = 0;
};
// Reused storage of the selected-vector solver; buffers grow to the largest block.
struct SelectedVectorWorkspace {
  std::vector<std::pair<std::size_t, std::size_t>> support;  // first and last non-zero row per column
  LdlRepresentation factor;                                  // D, L, LD, LLD of the current block
  std::vector<double> vector, work;                          // current vector, DLAR1V work (4 x order)
  std::vector<double> scaled_d, scaled_w, split_e, block_d, block_e;
  std::vector<SelectedVectorBlockTag> tags;
};
// Eigenvectors of the m' = min(N, m) smallest eigenvalues w[0..m') of the symmetric
// tridiagonal (d, e) (w: all N eigenvalues, increasing) into Z (reshaped to N x m'), one
// twisted factorisation per vector in its split block, orthogonalised within clusters of
// close eigenvalues. Refusals: "DSTEMR selected vectors: eigenvalue length {} is less than
// matrix order {}", "DSTEMR selected vectors: offdiagonal length {} is less than required {}".
LStatus DSTEMR(std::span<const double> d, std::span<const double> e, std::span<const double> w, std::size_t m,
               Matrix& z, SelectedVectorWorkspace& ws);

struct ReductionScratch {
  Matrix w;                         // panel workspace, order x NB
  std::vector<double> column;       // products of one panel column
  std::vector<double> product;      // A v of one panel column
  std::vector<std::vector<double>> tiles;  // per-item 64 x 64 tile pairs of the trailing update
};
// Householder reduction of the upper triangle of A to tridiagonal form (reflectors above the
// superdiagonal, as the reference with UPLO = 'U'). The lower triangle is used as scratch.
LStatus DSYTRD(MatView a, std::span<double> d, std::span<double> e, std::span<double> tau, ReductionScratch& ws);

struct ReflectorScratch {
  Matrix v, t, w, tw;
};
// C(0..m, 0..n) := Q C, Q the orthogonal factor of DSYTRD (reflectors in A, TAU).
LStatus DORMTR(std::size_t m, std::size_t n, ConstMatView a, std::span<const double> tau, MatView c,
               ReflectorScratch& ws);

// ---- Symmetric driver and generalized front -----------------------------------------------

// Receives all n eigenvalues (increasing), n and the current vector count; returns how many
// of the lowest eigenpairs are needed.
using EigenpairSelector = std::function<std::size_t(std::span<const double>, std::size_t, std::size_t)>;

struct SymmetricEigenWorkspace {
  std::vector<double> work{0.0};
  std::vector<long> iwork{0};
  std::vector<double> e, tau, saved_d, saved_e;
  ReductionScratch reduction;
  DstedcWorkspace divide_conquer;
  DstemrWorkspace selected;            // selected pairs of an eigenvalue range
  SelectedVectorWorkspace selected_vectors;
  ReflectorScratch reflectors;
  Matrix q;
  Matrix t;
  std::vector<double> eigenvalues;
};

// Eigenvalues (increasing, into w) and the eigenvectors of the Z lowest (columns 0..Z of A;
// the rest of A zeroed) of the symmetric A (upper triangle read). partial with wanted < n
// asks for Z = wanted; a selector may raise Z after seeing all eigenvalues. Returns Z.
LResult<std::size_t> DSYEVD(MatView a, std::span<double> w, SymmetricEigenWorkspace& ws, bool partial,
                            std::size_t wanted, const EigenpairSelector* selector = nullptr);

struct OverlapFactorState {
  std::vector<double> inverse_diagonal;
  Matrix factor;      // symmetric copy of S, then its upper Cholesky factor U
  Matrix u_inverse;   // upper triangular
  Matrix u_inverse_t; // lower triangular
  std::size_t order = 0;
  bool ready = false;
};

// S = U^T U, U^-1 and U^-T. Refusals: "generalized_eigenvalue: overlap matrix must be
// square"; Numerical "generalized_eigenvalue: singular triangular overlap factor" and potrf's.
LStatus factor_overlap(OverlapFactorState& state, ConstMatView s);
// H C = S C diag(e): H (n x n, upper triangle read) receives C in its first Z columns; the
// eigenvalues are ws.eigenvalues. Returns Z.
LResult<std::size_t> solve_generalized_standard_form(MatView h, const OverlapFactorState& state,
                                                     SymmetricEigenWorkspace& ws, bool partial, std::size_t wanted,
                                                     const EigenpairSelector* selector = nullptr);

// Which eigenvectors the prepared divide-and-conquer solve builds: all of them, or those of
// the `count` lowest eigenvalues (all n when count > n); `growth`, when given, may raise the
// count once every eigenvalue is known.
struct EigenvectorRequest {
  bool lowest = false;
  std::size_t count = 0;
  const EigenpairSelector* growth = nullptr;
  static EigenvectorRequest all() { return {}; }
  static EigenvectorRequest lowest_pairs(std::size_t count, const EigenpairSelector* growth = nullptr) {
    return {true, count, growth};
  }
};

// Reusable workspace of the tight-binding generalized solver: divide and conquer (the
// explicit inverse factor and DSYEVD) or MRRR for an index range of eigenpairs.
class TeamEigenWorkspace {
 public:
  enum class Kind { DivideConquer, Mrrr };
  explicit TeamEigenWorkspace(Kind kind) : kind_(kind) {}
  // A workspace of the kind (sygvd: divide and conquer, else MRRR) sized for order n.
  static LResult<TeamEigenWorkspace> create(std::size_t n, bool sygvd);
  Kind kind() const { return kind_; }
  bool prepared() const { return overlap_.ready; }
  std::size_t order() const { return overlap_.order; }

  // Sizes the overlap storage for order n; a new order clears the preparation.
  void ensure_order(std::size_t n);
  LStatus prepare_overlap(ConstMatView s);
  // Divide-and-conquer kind, prepared at its order: frees the overlap factor and the
  // eigen-solver arrays between SCF runs. The inverse factors stay, so solves still run; the
  // next preparation rebuilds what was freed.
  void release_preparation_storage();

  // Prepared solve in place: h (n x n, upper triangle read) receives the S-orthonormal
  // eigenvectors in its first Z columns, eigenvalues all n eigenvalues. Returns Z. A
  // non-finite eigenvalue or vector entry is Numerical "generalized_eigenvalue: non-finite
  // solution encountered".
  LResult<std::size_t> solve_generalized_checked(MatView h, std::vector<double>& eigenvalues,
                                                 const EigenvectorRequest& request);
  // Prepared solve of a range of eigenpairs (all, index il..iu, or the values in (vl, vu]) in
  // place: a (n x n, upper triangle read) receives the d eigenvectors followed by zero
  // columns; eigenvalues receives n entries, the d eigenvalues followed by +inf after an
  // index range and by zeros otherwise. Returns d.
  LResult<std::size_t> reduce_and_solve_generalized_eigen(MatView a, std::vector<double>& eigenvalues,
                                                          EigenRange range);
  // All pairs, or the lowest `wanted` (partial) with an optional selector; H is destroyed.
  // eigenvalues receives n values, eigenvectors n x Z.
  LResult<std::size_t> solve(ConstMatView h, std::vector<double>& eigenvalues, Matrix& eigenvectors,
                             bool partial = false, std::size_t wanted = 0,
                             const EigenpairSelector* selector = nullptr);
  // Eigenpairs il..iu (one-based, inclusive): eigenvalues receives iu - il + 1 values.
  LResult<std::size_t> solve_range(ConstMatView h, std::size_t il, std::size_t iu, std::vector<double>& eigenvalues,
                                   Matrix& eigenvectors);

 private:
  Kind kind_;
  OverlapFactorState overlap_;
  SymmetricEigenWorkspace eigen_;
  Matrix h_;
};

// One-shot H C = S C diag(e) (upper triangles read) with a workspace of its own: all n
// eigenvalues (ascending) and the n x n S-orthonormal eigenvectors. Refusals:
// "generalized_eigenvalue: input matrices must be square", "generalized_eigenvalue:
// Hamiltonian and overlap matrix dimensions mismatch", the overlap's and the solvers'.
LResult<GeneralizedEigenpairs> generalized_eigenvalue(ConstMatView h, ConstMatView s, bool sygvd);

// The argument-error text with an explicitly signed parameter number: the products and the
// back-transformation print it positive, the tridiagonal solvers negative.
enum class ParameterSign { Positive, Negative };
LinalgError parameter_error(std::string_view routine, int parameter, ParameterSign sign);

}  // namespace zephra::linalg::team
