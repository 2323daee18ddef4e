// The LAPACK-style layer of zephra: our own Cholesky factorisation, reduction of the
// generalized problem to standard form, Householder tridiagonalisation, implicit QL/QR,
// divide and conquer, MRRR-style selected eigenpairs, orthogonal back-transformation, block
// reflectors and triangular products, each named after the reference routine whose
// algorithm it follows and reporting failures as LinalgError values. The routines declared
// here are the instance that runs its parallel steps on the shared work-stealing pool and
// its products on the platform BLAS. Storage follows the reference routines with UPLO = 'U'
// (indices from 0); matrices are row-major strided views.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zephra/linalg/linalg_error.hpp"
#include "zephra/linalg/matrix.hpp"
#include "zephra/linalg/policies.hpp"

namespace zephra::linalg {

// ---- Block sizes, norms and scaling -------------------------------------------------------

// Block size (kind 1), minimum block size (kind 2) or crossover (kind 3) of a routine.
int ilaenv(int kind, std::string_view name);
// Largest absolute entry of the upper triangle of the leading n x n block (NaN propagates).
LResult<double> DLANSY(std::size_t n, ConstMatView a);
// Upper triangle of A times cto, overflow-safe.
LStatus dlascl(MatView a, double cto);
// x times cto / cfrom, overflow-safe.
LStatus DLASCL(double* x, std::size_t n, double cfrom, double cto);
void DSCAL(std::size_t n, double alpha, double* x);

// ---- Triangular solve ---------------------------------------------------------------------

// Caller-owned scratch of trsm; the three fixed buffers are allocated on construction.
struct TrsmScratch {
  std::vector<double> dense;                 // n*n copy of the factor (parallel path)
  std::vector<double> inverse;               // n reciprocals (parallel path)
  std::vector<std::vector<double>> panels;   // one 1536-entry panel per parallel task
  std::vector<double> factor_panel;          // 64 rows x 32 slots
  std::vector<double> solved_block;          // 32 rows x 48 slots
  std::vector<double> diag_inverse;          // 32 entries
  TrsmScratch();
};

// Solves U X = B (transposed = false) or U^T X = B in place; only U's upper triangle is read.
// dinv, when given, replaces 1/U[k][k].
LStatus trsm(ConstMatView u, MatView x, bool transposed, std::optional<std::span<const double>> dinv,
             TrsmScratch& scratch, const Executor& exec = pool_executor(), const Product& prod = blas_product());

// ---- Cholesky and reduction ---------------------------------------------------------------

struct ReductionScratch {
  TrsmScratch trsm;
  std::vector<double> row;
  std::vector<double> a12, b12;  // dense copies for the trailing rank-2k update
  // Threaded steps: the diagonal block, the work of each item, the items each task takes
  // and one row of sums per task.
  std::vector<double> block;
  std::vector<std::uint64_t> weights;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::vector<std::vector<double>> task_rows;
};

// S = U^T U in place (upper factor, strictly lower triangle zeroed).
LStatus potrf(MatView a, const Executor& exec = pool_executor(), const Product& prod = blas_product());
// A := U^-T A U^-1 on the upper triangle, blocked (callers use reduce_diagonal_block for n <= 32).
LStatus dsygst(MatView a, ConstMatView b, ReductionScratch& scratch, const Executor& exec = pool_executor(),
               const Product& prod = blas_product());
LStatus reduce_diagonal_block(MatView a, ConstMatView b, std::size_t j, std::size_t kb);

// ---- Tridiagonal reduction ----------------------------------------------------------------

struct TridiagonalWorkspace {
  std::vector<double> column;
  std::vector<double> product;
  std::vector<double> reflector;
  Matrix w;
  Matrix leading;
  Matrix tile;
};

LStatus DSYTRD(MatView a, std::span<double> d, std::span<double> e, std::span<double> tau,
               TridiagonalWorkspace& ws);
LStatus DSYTD2(MatView a, std::span<double> d, std::span<double> e, std::span<double> tau);
// As above with the caller's scratch (resized to the order), so repeated reductions reuse it.
LStatus DSYTD2(MatView a, std::span<double> d, std::span<double> e, std::span<double> tau, std::vector<double>& scratch);
// y = alpha * A * x from the upper triangle of A.
LStatus dsymv_backend(ConstMatView a, std::span<const double> x, std::span<double> y, double alpha);
double vector_norm2(const double* x, std::size_t n, std::ptrdiff_t stride = 1);
double dlapy2(double x, double y);
// Reference DLARFG: returns tau; alpha becomes beta, x becomes v[0..m-1).
double householder_reflector(std::size_t m, double& alpha, double* x, std::ptrdiff_t stride);

// ---- Tridiagonal eigensolvers -------------------------------------------------------------

struct Eigen2x2 {
  double rt1, rt2, cs1, sn1;
};
// Eigen decomposition of [[a, b], [b, c]]: rt1 the root of larger magnitude, (cs1, sn1) its vector.
Eigen2x2 symmetric_2x2_eigen(double a, double b, double c);

// Selection sort of the eigenvalues into ascending order with their columns of Z (rows 0..n);
// the first of equal values is taken.
void sort_eigenpairs(std::span<double> d, MatView z);

// Implicit QL/QR with eigenvectors of the tridiagonal matrix (COMPZ = 'I').
LStatus DSTEQR(std::span<double> d, std::span<double> e, MatView z);
// The same with a caller-held rotation buffer (grown to 2(n-1) entries), so repeated calls
// allocate nothing.
LStatus DSTEQR(std::span<double> d, std::span<double> e, MatView z, std::vector<double>& rotations);

// Secular equation of D + rho z z^T: root i and DELTA(j) = D(j) - lambda.
LResult<double> DLAED4(std::size_t k, std::size_t i, const double* d, const double* z, double* delta, double rho);
LResult<double> DLAED6(bool orgati, double rho, const double d3[3], const double z3[3], double finit);

struct Dlaed0Workspace {
  std::vector<std::size_t> partition, indxq, inverse, indxq_copy, indx, indxc, indxp, coltyp, indxq_merged;
  std::vector<unsigned char> visited;
  std::vector<double> column, d_copy, z, dlamda, w, q2, s, delta;
  Matrix q_copy;
  Matrix leaf;
  std::vector<double> rotations;
};

struct DstedcWorkspace {
  std::vector<double> block_d;
  std::vector<double> block_e;
  Dlaed0Workspace dlaed0;
  Matrix block;
  std::vector<double> rotations;
};

// Divide and conquer (COMPZ = 'I'); blocks up to 25 rows go to DSTEQR.
LStatus DSTEDC(std::span<double> d, std::span<double> e, MatView z, DstedcWorkspace& ws,
               const Product& prod = blas_product());
LStatus DLAED0(std::size_t n, std::span<double> d, std::span<double> e, Matrix& q, Dlaed0Workspace& ws,
               const Product& prod = blas_product());
// Prefix mode of divide and conquer: fewer vectors than the order n >= 26 are wanted and T
// is one unreduced block (no |e(i)| <= eps sqrt|d(i)| sqrt|d(i+1)|).
bool dstedc_prefix_mode(std::span<const double> d, std::span<const double> e, std::size_t prefix);
// Divide and conquer of an order n >= 26 after the argument checks: T split into blocks,
// blocks up to 25 rows by DSTEQR, larger ones by the merge tree, whose merges spread their
// rank-one work as par says. In prefix mode only the vectors of the `prefix` smallest
// eigenvalues are formed, into Z's first `prefix` columns (Z may be n x prefix), and the
// eigenvalues come out sorted; otherwise Z (n x n) and d are sorted at the end.
LStatus dstedc_blocks(std::span<double> d, std::span<double> e, MatView z, DstedcWorkspace& ws, const Product& prod,
                      std::size_t prefix, const MergeParallelism& par);

// ---- Orthogonal factor --------------------------------------------------------------------

// B := alpha*op(A)*B or alpha*B*op(A) with A triangular.
LStatus DTRMM(char side, char uplo, char transa, char diag, std::size_t m, std::size_t n, ConstMatView a,
              double alpha, MatView b, const Executor& exec = pool_executor());
LStatus DLARFT(char direct, std::size_t n, std::size_t k, ConstMatView v, std::span<const double> tau, MatView t);
LStatus DLARFT_LVL2(char direct, char storev, std::size_t n, std::size_t k, ConstMatView v,
                    std::span<const double> tau, MatView t);
LStatus DLARFB(char side, char trans, char direct, std::size_t m, std::size_t n, std::size_t k, ConstMatView v,
               ConstMatView t, MatView c, MatView work, const Product& prod = blas_product());
LStatus DLARF1L(char side, std::size_t m, std::size_t n, std::span<const double> v, MatView c,
                std::span<double> work, double tau);

struct DormqlArrays {
  Matrix t;
  Matrix block_work;
};
LStatus DORM2L(char side, char trans, std::size_t m, std::size_t n, std::size_t k, ConstMatView a,
               std::span<const double> tau, MatView c, std::span<double> work);
LStatus DORMQL(char side, char trans, std::size_t m, std::size_t n, std::size_t k, ConstMatView a,
               std::span<const double> tau, MatView c, std::span<double> work, DormqlArrays& arrays,
               const Product& prod = blas_product());

struct DormtrTaskSlot {
  std::optional<LStatus> result;
  std::vector<double> work;
  DormqlArrays arrays;
};
struct DormtrWorkspace {
  std::vector<DormtrTaskSlot> slots;
  DormqlArrays serial;
};
// C := Q*C for the Q of the upper-form tridiagonal reduction (reflectors in A, TAU).
LStatus DORMTR(std::size_t m, std::size_t n, ConstMatView a, std::span<const double> tau, MatView c,
               std::span<double> work, DormtrWorkspace& ws, const Executor& exec = pool_executor(),
               const Product& prod = blas_product());

// ---- Selected eigenpairs (bisection, twisted factorisations) ------------------------------

struct EigenRange {
  enum class Kind { All, Index, Value };
  Kind kind = Kind::All;
  std::size_t il = 0, iu = 0;  // one-based ranks, both included
  double vl = 0.0, vu = 0.0;   // VL < lambda <= VU
  static EigenRange all() { return {}; }
  static EigenRange index(std::size_t il, std::size_t iu) { return {Kind::Index, il, iu, 0.0, 0.0}; }
  static EigenRange value(double vl, double vu) { return {Kind::Value, 0, 0, vl, vu}; }
};

struct DstemrOutput {
  std::vector<double> w;
  std::vector<std::size_t> isuppz;
  Matrix z;  // n x M
  std::size_t m = 0;
  // No pairs, with the storage kept for the next solve.
  void clear() {
    m = 0;
    w.clear();
    isuppz.clear();
    resize_scratch_matrix(z, 0, 0);
  }
};

struct LdlRepresentation {
  std::vector<double> d, l, ld, lld;
};

struct EigenvalueRecord {
  std::size_t block = 0, first = 0, last = 0, local_rank = 0;
  double value = 0.0, tolerance = 0.0, gap = 0.0, root_shift = 0.0, pivmin = 0.0;
};

struct RankSlot {
  bool resolved = false;
  double value = 0.0;
};
struct BisectionInterval {
  double lo, hi;
  std::size_t count_lo, count_hi, depth;
};

struct DstemrWorkspace {
  std::vector<double> e2, bisection, eigenvalues;
  std::vector<EigenvalueRecord> records;
  std::vector<std::size_t> support, block_last;
  LdlRepresentation root, scratch;
  std::vector<double> z, work;
  std::vector<RankSlot> slots;
  std::vector<BisectionInterval> stack;
  Matrix vectors;
  std::vector<std::pair<double, std::size_t>> order;  // eigenvalues with their vectors, sorted
  std::vector<std::pair<double, std::size_t>> order_buffer;
  std::vector<EigenvalueRecord> records_buffer;  // merge buffers of the stable sorts
};

// Selected eigenpairs of the tridiagonal (D, E). max_pairs caps a Value range (the lowest
// ones are kept); a cap of 0 is refused.
LResult<DstemrOutput> DSTEMR(std::span<double> d, std::span<double> e, EigenRange range, DstemrWorkspace& ws,
                             std::optional<std::size_t> max_pairs = std::nullopt);
// As DSTEMR, into `out`, whose storage is reused when it suffices.
LStatus DSTEMR_into(std::span<double> d, std::span<double> e, EigenRange range, DstemrWorkspace& ws, DstemrOutput& out,
                    std::optional<std::size_t> max_pairs = std::nullopt);

struct DsyevrWorkspace {
  std::vector<double> d, e, tau, dormtr_work;
  DstemrOutput result;  // the tridiagonal solver's eigenpairs, reused between solves
  TridiagonalWorkspace tridiagonal;
  DstemrWorkspace dstemr;
  DormtrWorkspace dormtr;
};
struct SelectedEigenpairs {
  std::vector<double> w;
  Matrix z;  // n x M
};
// Selected eigenpairs of the dense symmetric A (upper triangle read, A destroyed).
LResult<SelectedEigenpairs> DSYEVR(MatView a, EigenRange range, DsyevrWorkspace& ws,
                                   std::optional<std::size_t> max_pairs = std::nullopt);

}  // namespace zephra::linalg
