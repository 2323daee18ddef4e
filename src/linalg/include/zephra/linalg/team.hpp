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

// A cohort item, referred to without being owned (the cohort runs before the call returns).
using CohortItem = StatusTaskRef;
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

// The caller-owned scratch of divide and conquer (grows, never shrinks).
using DivideConquerWorkspace = DstedcWorkspace;
// Merges of divide and conquer on the current team: one thread below 256 secular roots,
// else routine_threads(K^2, 40000, K) tasks.
const MergeParallelism& team_merge();
// All eigenvalues (increasing, into d) and eigenvectors of the tridiagonal (d, e) by divide
// and conquer; e (n - 1 or n entries) is destroyed. c is the requested prefix: when n >= 26,
// c < n and T does not split, Z becomes n x c with the vectors of the c smallest
// eigenvalues; otherwise n x n (orders up to 25 by QL/QR). Z must arrive with at least
// max(1, n) rows and min(n, c) columns. Refusals: "DSTEDC: E length must be N or N-1",
// parameter -6, "DSTEDC: Z has {} columns but the requested prefix needs at least {}".
LStatus DSTEDC(std::span<double> d, std::span<double> e, Matrix& z, std::size_t c, DivideConquerWorkspace& ws);

struct ReductionScratch {
  Matrix w;                      // panel workspace, order x NB
  Matrix leading;                // square copy of the unblocked remainder
  std::vector<double> tile;      // one 64 x 64 diagonal tile of the trailing update
  std::vector<double> column;    // the W column being formed
  std::vector<double> product;   // small products of the panel's earlier columns
  std::vector<double> reflector; // the current Householder vector
  std::vector<double> partial;   // per-block-row sums of the symmetric product
  std::vector<std::uint64_t> tile_weights;                  // work of each trailing-update stripe
  std::vector<std::pair<std::size_t, std::size_t>> ranges;  // the stripes each cohort member takes
};
// Householder reduction of the symmetric A, given by its upper triangle, to tridiagonal form
// (blocked as the reference with UPLO = 'U': panels of 32 columns from the bottom right, the
// remainder unblocked). Only the upper triangle is read and written. Refusals: "DSYTRD:
// matrix must be square", "DSYTRD: D length {} does not match matrix order {}", "DSYTRD: E
// length {} is less than required {}", "DSYTRD: TAU length {} is less than required {}";
// trailing blocks of order 96 or more need A stored without gaps ("DSYTRD: matrix storage
// must be contiguous").
LStatus DSYTRD(MatView a, std::span<double> d, std::span<double> e, std::span<double> tau, ReductionScratch& ws);

// Scratch of the back-transformation: the triangular factor T of each block reflector
// (65 x ib, zeroed per block) and its block workspace W (NW x ib).
struct ReflectorScratch {
  Matrix t, w;
  // The column slabs of a threaded DORMTR: each its own blocked-path workspace and scratch,
  // kept between calls.
  struct Slab {
    std::vector<double> work;
    Matrix t, w;
  };
  std::vector<Slab> slabs;
};
// C(0..m-1, 0..n-1) := Q C for the Q of DSYTRD (reflectors in A, TAU), over DORMQL on
// A(0..m-2, 1..m-1). work(0) receives the optimal length n * 8; lwork = work.size() must be
// at least n, and the blocked path needs n * 8 + 4160.
LStatus DORMTR(std::size_t m, std::size_t n, ConstMatView a, std::span<const double> tau, MatView c,
               std::span<double> work, ReflectorScratch& ws);

// ---- Symmetric driver and generalized front -----------------------------------------------

// Receives all n eigenvalues (increasing), n and the current vector count; returns how many
// of the lowest eigenpairs are needed.
using EigenpairSelector = std::function<std::size_t(std::span<const double>, std::size_t, std::size_t)>;

struct SymmetricEigenWorkspace {
  std::vector<double> work{0.0};
  std::vector<long> iwork{0};
  std::vector<double> e, tau, saved_d, saved_e;
  ReductionScratch reduction;
  DivideConquerWorkspace divide_conquer;
  DstemrWorkspace selected;            // selected pairs of an eigenvalue range
  SelectedVectorWorkspace selected_vectors;
  ReflectorScratch reflectors;
  std::vector<double> back_work;  // WORK of DORMTR, max(Z, 1) * 64 + 4160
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
  TrsmScratch solver;  // the triangular solver's three buffers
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

// Storage of the team's DSYEVR (selected eigenpairs of a dense symmetric matrix).
struct TeamDsyevrWorkspace {
  std::vector<double> d, e, tau, back_work;
  ReductionScratch reduction;
  linalg::ReductionScratch standard_form;  // the two-sided reduction of dsygst
  DstemrOutput result;                     // the pairs of the last solve (w, and z with m columns)
  DstemrWorkspace dstemr;
  ReflectorScratch reflectors;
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
  TeamDsyevrWorkspace selected_pairs_;  // the MRRR kind's range solves
  Matrix h_;
};

// One-shot H C = S C diag(e) (upper triangles read) with a workspace of its own: all n
// eigenvalues (ascending) and the n x n S-orthonormal eigenvectors. Refusals:
// "generalized_eigenvalue: input matrices must be square", "generalized_eigenvalue:
// Hamiltonian and overlap matrix dimensions mismatch", the overlap's and the solvers'.
LResult<GeneralizedEigenpairs> generalized_eigenvalue(ConstMatView h, ConstMatView s, bool sygvd);

// ---- Level-3 products, back-transformation, factorisations and LU solves -----------------
// (the team's counterparts of the reference BLAS/LAPACK routines named; flags are single
// characters compared without regard to case unless stated otherwise)

// The shared kernels' parallel steps on the algebra thread team under TB_THREADS (cached
// once per process); the triangular solve's own setting keeps it serial.
const Executor& team_executor();

// C := alpha op(A) op(B) + beta C, op "N", "T" or "C". Parameter errors as the reference
// (1, 2, 8, 10, 13), then "DGEMM: A has insufficient columns for the requested transpose
// mode", the same for B, and "DGEMM: C has insufficient columns for N".
LStatus DGEMM(char transa, char transb, std::size_t m, std::size_t n, std::size_t k, double alpha, ConstMatView a,
              ConstMatView b, double beta, MatView c);
// B := alpha op(A) B (side "L") or alpha B op(A) (side "R") with A triangular. Side "R"
// splits B's rows over the team (dtrmm_row_parts with grain 32,000,000).
LStatus DTRMM(char side, char uplo, char transa, char diag, std::size_t m, std::size_t n, double alpha,
              ConstMatView a, MatView b);
// Slab count of a routine splitting `cap` independent rows: 1 when work < grain, cap <= 1 or
// threads are ruled out; else max(1, min(cap, work / grain, requested, available)).
LResult<std::size_t> dtrmm_row_parts(std::size_t cap, std::uint64_t work, std::uint64_t grain);

// Q C, Q^T C, C Q or C Q^T for Q = H(k) ... H(1) of a QL factorisation (reflectors in the
// columns of A): blocks of 8 reflectors through DLARFT and dlarfb_parallel, DORM2L otherwise.
LStatus DORMQL(char side, char trans, std::size_t m, std::size_t n, std::size_t k, ConstMatView a,
               std::span<const double> tau, MatView c, std::span<double> work, ReflectorScratch& ws);
// Block reflector application (columnwise storage only; "DLARFB: rowwise STOREV path is not
// translated yet" otherwise), on the calling thread.
LStatus DLARFB(char side, char trans, char direct, char storev, std::size_t m, std::size_t n, std::size_t k,
               ConstMatView v, ConstMatView t, MatView c, MatView w);
// The same for DIRECT "B", STOREV "C", split into slabs of C's columns (side "L") or rows
// (side "R") with the matching rows of W, one per 600,000 multiply-adds.
LStatus dlarfb_parallel(char side, char trans, std::size_t m, std::size_t n, std::size_t k, ConstMatView v,
                        ConstMatView t, MatView c, MatView w);

// The three buffers of the triangular solve of this instance (2,048, 1,536 and 32 values).
using TeamTrsmScratch = TrsmScratch;
// S = U^T U in place, unblocked column by column (strict lower triangle zeroed); "potrf:
// matrix must be square", Numerical "potrf: overlap matrix is not SPD at column {}".
LStatus potrf(MatView a);
// U X = B (or U^T X = B) in place, serial blocked; the messages of the pool instance.
LStatus trsm(ConstMatView u, MatView x, bool transposed, std::optional<std::span<const double>> dinv,
             TeamTrsmScratch& scratch);
// Selected eigenpairs of the symmetric A (upper triangle read, A destroyed): scaling, this
// instance's DSYTRD, DSTEMR (no cap on a value range) and DORMTR. Messages begin "DSYEVR:".
LResult<SelectedEigenpairs> DSYEVR(MatView a, EigenRange range, TeamDsyevrWorkspace& ws);
// As DSYEVR, leaving the pairs in ws.result, whose storage repeated solves reuse.
LStatus DSYEVR_into(MatView a, EigenRange range, TeamDsyevrWorkspace& ws);
// Reduction of A x = lambda B x (B = U from potrf) to standard form on the team, then the
// selected eigenpairs of the reduced matrix and X := U^-1 Z. "dsygst: input matrices must be
// square", "dsygst: matrix dimensions mismatch", Numerical "dsygst: singular triangular
// matrix"; DSYEVR's errors pass through.
LResult<SelectedEigenpairs> dsygst(MatView a, ConstMatView b, std::span<const double> dinv, TeamTrsmScratch& scratch,
                                   TeamDsyevrWorkspace& ws, EigenRange range);
// As dsygst, leaving the pairs in ws.result.
LStatus dsygst_into(MatView a, ConstMatView b, std::span<const double> dinv, TeamTrsmScratch& scratch,
                    TeamDsyevrWorkspace& ws, EigenRange range);
// Worker count for the tight-binding engine's own parallel loops: none when the processor
// count is unknown or TB_THREADS is unset, else min(processors, 8 for auto or the count).
// TB_THREADS is read afresh on every call.
LResult<std::optional<std::size_t>> linalg_worker_count();
// The main team, created and started once per process.
AlgebraTeam& ensure_algebra_team();
// The subteam of a lane (0 or 1); both are created on first use with that worker limit.
LResult<AlgebraTeam*> algebra_subteam(std::size_t lane, std::size_t worker_limit);

// A strided list of 1-based pivot rows, as DGETRF leaves them.
struct PivotView {
  const std::size_t* data = nullptr;
  std::size_t size = 0;
  std::ptrdiff_t stride = 1;
  std::size_t operator[](std::size_t i) const { return data[static_cast<std::ptrdiff_t>(i) * stride]; }
};
// X with LU X = B (trans "N") or (LU)^T X = B ("T", "C"; blanks around the flag ignored), from
// the packed factors and pivots of DGETRF; LU and B are not modified. Refusals: "getrs:
// matrix must be square", "getrs: rhs row count does not match matrix size", "getrs: pivot
// vector length does not match matrix size", "getrs: invalid pivot index at {}: {}",
// "getrs: trans must be 'N', 'T', or 'C'"; Numerical "getrs: singular U factor".
LResult<Matrix> getrs(ConstMatView lu, ConstMatView b, PivotView pivots, std::string_view trans);
// Recursive LU with partial pivoting of the m x n block at (r0, c0); pivots[i] is the 1-based
// row (within the block) exchanged with row i. Returns 0 or the first zero pivot (1-based).
// The block must lie inside A and pivots hold min(m, n) entries.
std::size_t DGETRF2(MatView a, std::size_t r0, std::size_t c0, std::size_t m, std::size_t n,
                    std::span<std::size_t> pivots);
// Row interchanges r0 + k <-> r0 + pivots[k] - 1 for k = k1 .. k2 - 1 over columns
// [c_first, c_end), in blocks of 32 columns.
void DLASWP(MatView a, std::size_t c_first, std::size_t c_end, std::size_t r0, std::size_t k1, std::size_t k2,
            PivotView pivots);
// C := op(A) op(B) + beta C (flags "N", "T" or "C", blanks ignored; "gemm2 : trans must be
// 'N', 'T', or 'C'"), on dgemm_threaded.
LStatus gemm2(ConstMatView a, ConstMatView b, MatView c, std::string_view transa, std::string_view transb,
              double beta);
// One row chunk of the lower product C = A B: C(r0..r1, 0..r1) := A(r0..r1, :) B(:, 0..r1).
struct LowerChunk {
  ConstMatView a;  // rows r0..r1 of A, all k columns
  ConstMatView b;  // the whole of B (k x n)
  MatView c;       // rows r0..r1 of C, all n columns
  std::size_t r1;
};
struct LowerProductJob {
  std::vector<std::vector<LowerChunk>> groups;
};
// The body run for group g of a lower product cohort; columns from r1 on are not written.
// Chunks whose shapes disagree are refused with the product's message.
LStatus lower_dgemm_chunk_job(const LowerProductJob& job, std::size_t group);

// The argument-error text with an explicitly signed parameter number: the products and the
// back-transformation print it positive, the tridiagonal solvers negative.
enum class ParameterSign { Positive, Negative };
LinalgError parameter_error(std::string_view routine, int parameter, ParameterSign sign);

}  // namespace zephra::linalg::team
