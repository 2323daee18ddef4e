// The level-3 products, back-transformation, Cholesky/reduction and LU kernels of the
// tight-binding instance against OpenBLAS/LAPACKE on small tables of shapes, with their
// refusals and quick returns.
#include <cmath>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_matrices.hpp"
#include "zephra/linalg/team.hpp"

namespace zephra::linalg::team {

// The kernels mode of the team probe in a subprocess (TB_THREADS is read once per process).
std::string run_kernels_probe(const char* tb_threads, const char* mode = "kernels");

namespace {

using namespace zephra::linalg::testing;

Matrix random_matrix(std::size_t r, std::size_t c, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Matrix m(r, c);
  for (double& x : m.data) x = u(rng);
  return m;
}

double max_difference(const Matrix& a, const Matrix& b) {
  double d = 0.0;
  for (std::size_t i = 0; i < a.data.size(); ++i) d = std::max(d, std::fabs(a.data[i] - b.data[i]));
  return d;
}

int ld(std::size_t cols) { return static_cast<int>(std::max<std::size_t>(cols, 1)); }

std::string parameter_text(const char* routine, int number) {
  return std::string(" ** On entry to ") + routine + " parameter number " + (number < 10 ? " " : "") +
         std::to_string(number) + " had an illegal value";
}

// ---- Products ----------------------------------------------------------------------------------

TEST(TeamProducts, DgemmAgainstCblas) {
  struct Case {
    char ta, tb;
    std::size_t m, n, k;
    double alpha, beta;
  };
  const Case cases[] = {{'N', 'N', 5, 7, 3, 1.0, 0.0},    {'t', 'n', 9, 4, 11, -2.0, 0.5},
                        {'N', 'c', 33, 17, 40, 1.0, 1.0}, {'T', 'T', 1, 1, 1, 0.5, 2.0},
                        {'C', 'N', 64, 70, 300, 1.0, -1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string({c.ta, c.tb}) + " " + std::to_string(c.m) + "x" + std::to_string(c.n) + "x" +
                 std::to_string(c.k));
    const bool na = c.ta == 'N' || c.ta == 'n', nb = c.tb == 'N' || c.tb == 'n';
    const Matrix a = na ? random_matrix(c.m, c.k, 1) : random_matrix(c.k, c.m, 1);
    const Matrix b = nb ? random_matrix(c.k, c.n, 2) : random_matrix(c.n, c.k, 2);
    Matrix ours = random_matrix(c.m, c.n, 3), ref = ours;
    ASSERT_TRUE(DGEMM(c.ta, c.tb, c.m, c.n, c.k, c.alpha, a.cview(), b.cview(), c.beta, ours.view()));
    if (c.m > 0 && c.n > 0)
      cblas_dgemm(CblasRowMajor, na ? CblasNoTrans : CblasTrans, nb ? CblasNoTrans : CblasTrans,
                  static_cast<int>(c.m), static_cast<int>(c.n), static_cast<int>(c.k), c.alpha, a.data.data(),
                  ld(a.cols), b.data.data(), ld(b.cols), c.beta, ref.data.data(), ld(ref.cols));
    EXPECT_LT(max_difference(ours, ref), 1e-13 * static_cast<double>(c.k + 1));
  }
}

// Every entry of the kernel's product is the plain k-ordered sum rounded product by product,
// whatever the vector width the machine offers, the register tiling or the k-blocking.
TEST(TeamProducts, KernelEqualsOrderedSumsBitwise) {
  const std::size_t shapes[][3] = {{1, 1, 1}, {5, 9, 7}, {13, 17, 256}, {6, 33, 257}, {70, 45, 600}};
  for (const auto& sh : shapes) {
    const std::size_t m = sh[0], n = sh[1], k = sh[2];
    SCOPED_TRACE(std::to_string(m) + "x" + std::to_string(n) + "x" + std::to_string(k));
    const Matrix a = random_matrix(m, k, 1), b = random_matrix(n, k, 2);  // B used transposed
    Matrix c = random_matrix(m, n, 3), expect = c;
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        double t = 0.0;
        for (std::size_t q = 0; q < k; ++q) t += a(i, q) * b(j, q);
        expect(i, j) = -0.75 * t + 0.5 * expect(i, j);
      }
    strided_gemm_kernel(a.cview(), b.cview().transposed(), c.view(), -0.75, 0.5);
    EXPECT_EQ(c.data, expect.data);
  }
}

TEST(TeamProducts, DgemmQuickReturnsAndRefusals) {
  const Matrix a = random_matrix(4, 3, 1), b = random_matrix(3, 5, 2);
  Matrix c(4, 5);
  std::fill(c.data.begin(), c.data.end(), NAN);
  // alpha 0, beta 0 clears NaN; k = 0 with beta 1 returns even for a NaN alpha.
  ASSERT_TRUE(DGEMM('N', 'N', 4, 5, 3, 0.0, a.cview(), b.cview(), 0.0, c.view()));
  for (double x : c.data) EXPECT_EQ(x, 0.0);
  Matrix keep = random_matrix(4, 5, 9), before = keep;
  ASSERT_TRUE(DGEMM('N', 'N', 4, 5, 0, NAN, a.cview(), b.cview(), 1.0, keep.view()));
  EXPECT_EQ(keep.data, before.data);
  ASSERT_TRUE(DGEMM('N', 'N', 0, 5, 3, 1.0, a.cview(), b.cview(), 0.0, keep.view()));
  EXPECT_EQ(keep.data, before.data);
  struct Refusal {
    char ta, tb;
    std::size_t m, n, k, c_rows, c_cols;
    std::string message;
    std::size_t b_rows = 3, b_cols = 5;
  };
  const Refusal refusals[] = {
      {'X', 'N', 4, 5, 3, 4, 5, parameter_text("DGEMM", 1)},
      {'N', 'q', 4, 5, 3, 4, 5, parameter_text("DGEMM", 2)},
      {'N', 'N', 5, 5, 3, 5, 5, parameter_text("DGEMM", 8)},
      {'N', 'N', 4, 5, 4, 4, 5, parameter_text("DGEMM", 10)},
      {'N', 'N', 4, 5, 3, 3, 5, parameter_text("DGEMM", 13)},
      {'T', 'N', 4, 5, 3, 4, 5, "DGEMM: A has insufficient columns for the requested transpose mode"},
      {'N', 'T', 4, 2, 3, 4, 5, "DGEMM: B has insufficient columns for the requested transpose mode", 2, 2},
      {'N', 'N', 4, 5, 3, 4, 4, "DGEMM: C has insufficient columns for N"},
  };
  for (const Refusal& r : refusals) {
    Matrix cc = random_matrix(r.c_rows, r.c_cols, 4), untouched = cc;
    const Matrix bb = random_matrix(r.b_rows, r.b_cols, 2);
    auto st = DGEMM(r.ta, r.tb, r.m, r.n, r.k, 1.0, a.cview(), bb.cview(), 0.0, cc.view());
    ASSERT_FALSE(st) << r.message;
    EXPECT_EQ(st.error().message, r.message);
    EXPECT_TRUE(st.error().is_invalid_input());
    EXPECT_EQ(cc.data, untouched.data);
  }
}

TEST(TeamProducts, DtrmmAgainstCblas) {
  const std::pair<std::size_t, std::size_t> shapes[] = {{1, 1}, {5, 3}, {3, 9}, {17, 40}, {0, 4}, {4, 0}};
  for (auto [m, n] : shapes)
    for (char side : {'L', 'r'})
      for (char uplo : {'U', 'l'})
        for (char trans : {'N', 't', 'C'})
          for (char diag : {'N', 'u'}) {
            SCOPED_TRACE(std::string({side, uplo, trans, diag}) + " " + std::to_string(m) + "x" + std::to_string(n));
            const bool left = side == 'L';
            const std::size_t na = left ? m : n;
            const Matrix a = random_matrix(std::max<std::size_t>(na, 1), std::max<std::size_t>(na, 1), 5);
            Matrix ours = random_matrix(std::max<std::size_t>(m, 1), n, 6), ref = ours;
            ASSERT_TRUE(DTRMM(side, uplo, trans, diag, m, n, -1.5, a.cview(), ours.view()));
            if (m > 0 && n > 0)
              cblas_dtrmm(CblasRowMajor, left ? CblasLeft : CblasRight, uplo == 'U' ? CblasUpper : CblasLower,
                          trans == 'N' ? CblasNoTrans : CblasTrans, diag == 'N' ? CblasNonUnit : CblasUnit,
                          static_cast<int>(m), static_cast<int>(n), -1.5, a.data.data(), ld(a.cols),
                          ref.data.data(), ld(ref.cols));
            EXPECT_LT(max_difference(ours, ref), 1e-13 * static_cast<double>(na + 1));
          }
}

TEST(TeamProducts, DtrmmQuickReturnsRefusalsAndRowParts) {
  Matrix a(3, 3), b = random_matrix(3, 4, 1);
  std::fill(a.data.begin(), a.data.end(), NAN);
  ASSERT_TRUE(DTRMM('R', 'U', 'N', 'N', 3, 4, 0.0, random_matrix(4, 4, 2).cview(), b.view()));
  for (double x : b.data) EXPECT_EQ(x, 0.0);
  const Matrix a4 = random_matrix(4, 4, 3);
  Matrix b2 = random_matrix(3, 4, 4);
  EXPECT_EQ(DTRMM('X', 'U', 'N', 'N', 3, 4, 1.0, a4.cview(), b2.view()).error().message, parameter_text("DTRMM", 1));
  EXPECT_EQ(DTRMM('R', 'U', 'N', 'N', 3, 4, 1.0, a.cview(), b2.view()).error().message, parameter_text("DTRMM", 9));
  EXPECT_EQ(DTRMM('R', 'U', 'N', 'N', 3, 5, 1.0, random_matrix(5, 5, 5).cview(), b2.view()).error().message,
            "dtrmm: matrix B has insufficient columns");
  EXPECT_EQ(DTRMM('R', 'U', 'N', 'N', 3, 4, 1.0, random_matrix(4, 3, 5).cview(), b2.view()).error().message,
            "dtrmm: triangular matrix A has insufficient columns");
  // Small work, a single row or no TB_THREADS in this process: one slab.
  EXPECT_EQ(*dtrmm_row_parts(100, 31999999, 32000000), 1u);
  EXPECT_EQ(*dtrmm_row_parts(1, UINT64_MAX, 32000000), 1u);
}

// ---- Tridiagonal reduction ---------------------------------------------------------------------

TEST(TeamReduction, DsytrdAgainstLapackeOnTheUpperTriangleOnly) {
  // n <= 32 is unblocked; 33 leaves a 1 x 1 remainder; 100 has trailing blocks below 96; 200
  // and 300 take the tiled update with its stripes.
  for (std::size_t n : {1u, 2u, 5u, 32u, 33u, 100u, 200u, 300u}) {
    SCOPED_TRACE(n);
    const Matrix s = random_symmetric(n, 21);
    Matrix ours = s, ref = s;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < i; ++j) ours(i, j) = NAN;  // stale lower triangle, never read
    std::vector<double> d(n), e(n - 1), tau(n - 1), dr(n), er(n - 1), taur(n - 1);
    ReductionScratch ws;
    ASSERT_TRUE(DSYTRD(ours.view(), d, e, tau, ws));
    ASSERT_EQ(LAPACKE_dsytrd(LAPACK_ROW_MAJOR, 'U', static_cast<int>(n), ref.data.data(), ld(n), dr.data(), er.data(),
                             taur.data()),
              0);
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      worst = std::max(worst, std::fabs(d[i] - dr[i]));
      if (i + 1 < n) worst = std::max({worst, std::fabs(e[i] - er[i]), std::fabs(tau[i] - taur[i])});
      for (std::size_t j = i; j < n; ++j) worst = std::max(worst, std::fabs(ours(i, j) - ref(i, j)));
      for (std::size_t j = 0; j < i; ++j) ASSERT_TRUE(std::isnan(ours(i, j))) << i << "," << j;
    }
    // Reflector entries carry the conditioning of the reduction: a few eps per order.
    EXPECT_LT(worst, 1e-13 * static_cast<double>(n + 20));
  }
}

TEST(TeamReduction, StridesAndRefusals) {
  // A transposed (column-major) view reduces like the row-major matrix; a view with gaps is
  // refused once a trailing block reaches order 96.
  const Matrix s = random_symmetric(130, 22);
  Matrix rowmajor = s, colmajor = s;
  std::vector<double> d1(130), e1(129), t1(129), d2(130), e2(129), t2(129);
  ReductionScratch ws;
  ASSERT_TRUE(DSYTRD(rowmajor.view(), d1, e1, t1, ws));
  ASSERT_TRUE(DSYTRD(colmajor.view().transposed(), d2, e2, t2, ws));
  for (std::size_t i = 0; i < 130; ++i) EXPECT_NEAR(d1[i], d2[i], 1e-12);
  Matrix wide(130, 140);
  for (std::size_t i = 0; i < 130; ++i)
    for (std::size_t j = 0; j < 130; ++j) wide(i, j) = s(i, j);
  EXPECT_EQ(DSYTRD(wide.view().block(0, 0, 130, 130), d1, e1, t1, ws).error().message,
            "DSYTRD: matrix storage must be contiguous");
  Matrix small(40, 50);
  for (std::size_t i = 0; i < 40; ++i)
    for (std::size_t j = 0; j < 40; ++j) small(i, j) = s(i, j);
  std::vector<double> d3(40), e3(39), t3(39);
  EXPECT_TRUE(DSYTRD(small.view().block(0, 0, 40, 40), d3, e3, t3, ws));
  std::vector<double> d4(41);
  EXPECT_EQ(DSYTRD(rowmajor.view(), d4, e1, t1, ws).error().message,
            "DSYTRD: D length 41 does not match matrix order 130");
  EXPECT_EQ(DSYTRD(rowmajor.view(), d1, std::span<double>(e1.data(), 128), t1, ws).error().message,
            "DSYTRD: E length 128 is less than required 129");
  EXPECT_EQ(DSYTRD(wide.view(), d1, e1, t1, ws).error().message, "DSYTRD: matrix must be square");
  Matrix empty(0, 0);
  EXPECT_TRUE(DSYTRD(empty.view(), {}, {}, {}, ws));
}

// ---- Back-transformation -----------------------------------------------------------------------

TEST(TeamBacktransform, DormtrAgainstLapacke) {
  const std::pair<std::size_t, std::size_t> shapes[] = {{2, 1}, {3, 3}, {9, 4}, {10, 10}, {40, 7}, {100, 100}, {75, 1}};
  for (auto [m, n] : shapes) {
    SCOPED_TRACE(std::to_string(m) + "x" + std::to_string(n));
    Matrix a = random_symmetric(m, 7);
    std::vector<double> d(m), e(m - 1), tau(m - 1);
    ASSERT_EQ(LAPACKE_dsytrd(LAPACK_ROW_MAJOR, 'U', static_cast<int>(m), a.data.data(), ld(m), d.data(), e.data(),
                             tau.data()),
              0);
    Matrix ours = random_matrix(m, n, 8), ref = ours;
    ReflectorScratch ws;
    std::vector<double> work(n * 64 + 4160);
    ASSERT_TRUE(DORMTR(m, n, a.cview(), tau, ours.view(), work, ws));
    EXPECT_EQ(work[0], static_cast<double>(n * 8));
    ASSERT_EQ(LAPACKE_dormtr(LAPACK_ROW_MAJOR, 'L', 'U', 'N', static_cast<int>(m), static_cast<int>(n), a.data.data(),
                             ld(m), tau.data(), ref.data.data(), ld(n)),
              0);
    EXPECT_LT(max_difference(ours, ref), 1e-13 * static_cast<double>(m));
    // A workspace below the blocked need takes blocks of (LWORK - 4160) / N reflectors, or
    // the unblocked road below two, with the same result.
    for (std::size_t lwork : {n, n * 3 + 4160}) {
      Matrix small = random_matrix(m, n, 8);
      std::vector<double> short_work(lwork);
      ASSERT_TRUE(DORMTR(m, n, a.cview(), tau, small.view(), short_work, ws));
      EXPECT_EQ(short_work[0], static_cast<double>(n * 8));
      EXPECT_LT(max_difference(small, ref), 1e-13 * static_cast<double>(m)) << lwork;
    }
  }
}

TEST(TeamBacktransform, DormqlBothSidesAgainstLapacke) {
  struct Case {
    char side, trans;
    std::size_t m, n, k;
  };
  // K <= 8 runs the unblocked form, K = 9 two blocks (8 and 1), larger K several.
  const Case cases[] = {{'L', 'N', 12, 5, 8},  {'L', 'N', 12, 5, 9},  {'l', 't', 30, 6, 20},
                        {'R', 'N', 7, 15, 9},  {'R', 'T', 4, 26, 17}, {'L', 'T', 1, 3, 1},
                        {'R', 'n', 5, 40, 40}, {'L', 'N', 20, 0, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string({c.side, c.trans}) + " " + std::to_string(c.m) + "x" + std::to_string(c.n) + " k=" +
                 std::to_string(c.k));
    const bool left = c.side == 'L' || c.side == 'l';
    const std::size_t nq = left ? c.m : c.n, nw = left ? c.n : c.m;
    Matrix a = random_matrix(nq, c.k, 9);
    std::vector<double> tau(c.k);
    ASSERT_EQ(LAPACKE_dgeqlf(LAPACK_ROW_MAJOR, static_cast<int>(nq), static_cast<int>(c.k), a.data.data(), ld(c.k),
                             tau.data()),
              0);
    Matrix ours = random_matrix(c.m, c.n, 10), ref = ours;
    ReflectorScratch ws;
    std::vector<double> work(nw * 8 + 4160);
    ASSERT_TRUE(DORMQL(c.side, c.trans, c.m, c.n, c.k, a.cview(), tau, ours.view(), work, ws));
    EXPECT_EQ(work[0], static_cast<double>(nw * 8 + 4160));
    if (c.m > 0 && c.n > 0) {
      ASSERT_EQ(LAPACKE_dormql(LAPACK_ROW_MAJOR, left ? 'L' : 'R', (c.trans == 'N' || c.trans == 'n') ? 'N' : 'T',
                               static_cast<int>(c.m), static_cast<int>(c.n), static_cast<int>(c.k), a.data.data(),
                               ld(c.k), tau.data(), ref.data.data(), ld(c.n)),
                0);
    }
    EXPECT_LT(max_difference(ours, ref), 1e-13 * static_cast<double>(nq + 1));
  }
}

TEST(TeamBacktransform, QuickReturnsAndRefusals) {
  ReflectorScratch ws;
  // M = 1: WORK(1) = 1 and C unchanged; M = 0 needs one row of A and C.
  Matrix one(1, 1), c = random_matrix(1, 3, 1), before = c;
  std::vector<double> work(3, -1.0);
  ASSERT_TRUE(DORMTR(1, 3, one.cview(), {}, c.view(), work, ws));
  EXPECT_EQ(work[0], 1.0);
  EXPECT_EQ(c.data, before.data);
  ASSERT_TRUE(DORMTR(0, 3, one.cview(), {}, c.view(), work, ws));
  Matrix none(0, 0);
  EXPECT_EQ(DORMTR(0, 3, none.cview(), {}, c.view(), work, ws).error().message, parameter_text("DORMTR", 7));
  const Matrix a = random_matrix(6, 6, 2);
  Matrix c6 = random_matrix(6, 4, 3);
  std::vector<double> tau(5, 0.5), lw(3);
  EXPECT_EQ(DORMTR(6, 4, a.cview(), tau, c6.view(), lw, ws).error().message, parameter_text("DORMTR", 12));
  std::vector<double> w4(4 * 64 + 4160);
  EXPECT_EQ(DORMTR(6, 4, a.cview(), std::span<const double>(tau.data(), 4), c6.view(), w4, ws).error().message,
            "DORMTR: TAU length 4 is less than required 5");
  EXPECT_EQ(DORMTR(6, 5, a.cview(), tau, c6.view(), w4, ws).error().message, "DORMTR: C has fewer columns than N");
  EXPECT_EQ(DORMTR(6, 4, a.cview().block(0, 0, 6, 5), tau, c6.view(), w4, ws).error().message,
            "DORMTR: A has too few columns for upper UPLO path");
  EXPECT_EQ(DORMQL('X', 'N', 6, 4, 5, a.cview(), tau, c6.view(), w4, ws).error().message,
            parameter_text("DORMQL", 1));
  EXPECT_EQ(DORMQL('L', 'N', 6, 4, 7, a.cview(), tau, c6.view(), w4, ws).error().message,
            parameter_text("DORMQL", 5));
  // Columnwise storage only, even when every other argument is valid.
  Matrix t(8, 8), wk(4, 8);
  EXPECT_EQ(DLARFB('L', 'N', 'B', 'R', 6, 4, 1, a.cview(), t.cview(), c6.view(), wk.view()).error().message,
            "DLARFB: rowwise STOREV path is not translated yet");
  EXPECT_EQ(dlarfb_parallel('L', 'N', 6, 4, 1, a.cview(), t.cview(), c6.view(), Matrix(3, 8).view()).error().message,
            "DLARFB: WORK dimensions are too small");
}

// ---- Cholesky, triangular solve and reduction ---------------------------------------------------

TEST(TeamCholesky, PotrfAndTrsmAgainstLapacke) {
  for (std::size_t n : {0u, 1u, 5u, 33u, 100u}) {
    SCOPED_TRACE(n);
    const Matrix s = spd_with_condition(n, 1e4, 11);
    Matrix ours = s, ref = s;
    ASSERT_TRUE(team::potrf(ours.view()));
    if (n > 0) {
      ASSERT_EQ(LAPACKE_dpotrf(LAPACK_ROW_MAJOR, 'U', static_cast<int>(n), ref.data.data(), ld(n)), 0);
    }
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < i; ++j) ref(i, j) = 0.0;
    EXPECT_LT(max_difference(ours, ref), 1e-12);
    // U X = B and U^T X = B.
    for (bool transposed : {false, true}) {
      const Matrix b = random_matrix(n, 70, 12);
      Matrix x = b, xr = b;
      TeamTrsmScratch scratch;
      ASSERT_TRUE(team::trsm(ours.cview(), x.view(), transposed, std::nullopt, scratch));
      if (n > 0)
        cblas_dtrsm(CblasRowMajor, CblasLeft, CblasUpper, transposed ? CblasTrans : CblasNoTrans, CblasNonUnit,
                    static_cast<int>(n), 70, 1.0, ref.data.data(), ld(n), xr.data.data(), 70);
      EXPECT_LT(max_difference(x, xr), 1e-9);
    }
  }
  // Bit for bit the unblocked column formula, sums in increasing k.
  const Matrix s70 = spd_with_condition(70, 1e2, 18);
  Matrix col = s70, rows = s70;
  for (std::size_t j = 0; j < 70; ++j) {
    double d = col(j, j);
    for (std::size_t k = 0; k < j; ++k) d -= col(k, j) * col(k, j);
    col(j, j) = std::sqrt(d);
    for (std::size_t m = j + 1; m < 70; ++m) {
      double v = col(j, m);
      for (std::size_t k = 0; k < j; ++k) v -= col(k, j) * col(k, m);
      col(j, m) = v / col(j, j);
    }
    for (std::size_t i = j + 1; i < 70; ++i) col(i, j) = 0.0;
  }
  ASSERT_TRUE(team::potrf(rows.view()));
  EXPECT_EQ(rows.data, col.data);
  Matrix rect(3, 4), bad = identity(4);
  EXPECT_EQ(team::potrf(rect.view()).error().message, "potrf: matrix must be square");
  bad(2, 2) = -1.0;
  auto st = team::potrf(bad.view());
  EXPECT_TRUE(st.error().is_numerical());
  EXPECT_EQ(st.error().message, "potrf: overlap matrix is not SPD at column 2");
}

TEST(TeamCholesky, DsygstSolvesGeneralizedProblems) {
  struct Case {
    std::size_t n;
    EigenRange range;
  };
  const Case cases[] = {{1, EigenRange::all()},      {5, EigenRange::all()},       {32, EigenRange::index(1, 32)},
                        {33, EigenRange::index(3, 9)}, {70, EigenRange::all()},    {70, EigenRange::value(-0.5, 0.5)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const std::size_t n = c.n;
    const Matrix h = random_symmetric(n, 13), s = spd_with_condition(n, 1e3, 14);
    Matrix u = s;
    ASSERT_TRUE(team::potrf(u.view()));
    std::vector<double> dinv(n);
    for (std::size_t i = 0; i < n; ++i) dinv[i] = 1.0 / u(i, i);
    Matrix a = h;
    TeamTrsmScratch scratch;
    TeamDsyevrWorkspace ws;
    auto got = dsygst(a.view(), u.cview(), dinv, scratch, ws, c.range);
    ASSERT_TRUE(got) << got.error().message;
    Matrix hr = h, sr = s;
    std::vector<double> all(n);
    ASSERT_EQ(LAPACKE_dsygvd(LAPACK_ROW_MAJOR, 1, 'N', 'U', static_cast<int>(n), hr.data.data(), ld(n),
                             sr.data.data(), ld(n), all.data()),
              0);
    std::vector<double> expect;
    for (std::size_t i = 0; i < n; ++i) {
      const bool in = c.range.kind == EigenRange::Kind::All ||
                      (c.range.kind == EigenRange::Kind::Index && i + 1 >= c.range.il && i + 1 <= c.range.iu) ||
                      (c.range.kind == EigenRange::Kind::Value && all[i] > c.range.vl && all[i] <= c.range.vu);
      if (in) expect.push_back(all[i]);
    }
    ASSERT_EQ(got->w.size(), expect.size());
    for (std::size_t i = 0; i < expect.size(); ++i) EXPECT_NEAR(got->w[i], expect[i], 1e-10);
    // H X = S X diag(w) and X^T S X = I.
    const Matrix hx = multiply(h, got->z), sx = multiply(s, got->z);
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < got->w.size(); ++j) worst = std::max(worst, std::fabs(hx(i, j) - sx(i, j) * got->w[j]));
    EXPECT_LT(worst, 1e-9);
    EXPECT_LT(orthogonality(got->z, &s), 100.0);
  }
  Matrix a4(4, 4), b34(3, 4), b5 = identity(5);
  TeamTrsmScratch scratch;
  TeamDsyevrWorkspace ws;
  EXPECT_EQ(dsygst(a4.view(), b34.cview(), {}, scratch, ws, EigenRange::all()).error().message,
            "dsygst: input matrices must be square");
  EXPECT_EQ(dsygst(a4.view(), b5.cview(), {}, scratch, ws, EigenRange::all()).error().message,
            "dsygst: matrix dimensions mismatch");
  Matrix singular = identity(4);
  singular(1, 1) = 0.0;
  auto st = dsygst(a4.view(), singular.cview(), {}, scratch, ws, EigenRange::all());
  EXPECT_TRUE(st.error().is_numerical());
  EXPECT_EQ(st.error().message, "dsygst: singular triangular matrix");
}

// ---- LU ----------------------------------------------------------------------------------------

TEST(TeamLu, FactorAndSolveAgainstLapacke) {
  const std::pair<std::size_t, std::size_t> shapes[] = {{1, 1}, {2, 2}, {5, 5}, {7, 4}, {4, 7}, {33, 33}, {64, 64}};
  for (auto [m, n] : shapes) {
    SCOPED_TRACE(std::to_string(m) + "x" + std::to_string(n));
    const Matrix a = random_matrix(m, n, 15);
    Matrix ours = a, ref = a;
    std::vector<std::size_t> piv(std::min(m, n));
    std::vector<lapack_int> ipiv(std::min(m, n));
    EXPECT_EQ(DGETRF2(ours.view(), 0, 0, m, n, piv), 0u);
    ASSERT_EQ(LAPACKE_dgetrf(LAPACK_ROW_MAJOR, static_cast<int>(m), static_cast<int>(n), ref.data.data(), ld(n),
                             ipiv.data()),
              0);
    for (std::size_t i = 0; i < piv.size(); ++i) EXPECT_EQ(piv[i], static_cast<std::size_t>(ipiv[i]));
    EXPECT_LT(max_difference(ours, ref), 1e-12);
    if (m != n) continue;
    const Matrix b = random_matrix(n, 3, 16);
    for (const char* trans : {"N", " t", "C"}) {
      auto x = getrs(ours.cview(), b.cview(), PivotView{piv.data(), n, 1}, trans);
      ASSERT_TRUE(x) << x.error().message;
      Matrix xr = b;
      ASSERT_EQ(LAPACKE_dgetrs(LAPACK_ROW_MAJOR, trans[0] == 'N' ? 'N' : 'T', static_cast<int>(n), 3,
                               ref.data.data(), ld(n), ipiv.data(), xr.data.data(), 3),
                0);
      EXPECT_LT(max_difference(*x, xr), 1e-10) << trans;
    }
  }
  // A zero column after nonzero pivots: INFO names it (1-based) and the rest is still factored.
  Matrix z = random_matrix(6, 6, 17);
  for (std::size_t i = 0; i < 6; ++i) z(i, 3) = 0.0;
  std::vector<std::size_t> piv(6);
  EXPECT_EQ(DGETRF2(z.view(), 0, 0, 6, 6, piv), 4u);
  for (std::size_t p : piv) EXPECT_GE(p, 1u);
  // A pivot below the smallest normal divides instead of multiplying by its reciprocal.
  Matrix tiny(2, 1);
  tiny(0, 0) = 0x1p-1060;
  tiny(1, 0) = 0x1p-1070;
  std::vector<std::size_t> p1(1);
  EXPECT_EQ(DGETRF2(tiny.view(), 0, 0, 2, 1, p1), 0u);
  EXPECT_EQ(tiny(1, 0), 0x1p-1070 / 0x1p-1060);
}

TEST(TeamLu, GetrsRefusalsInOrder) {
  const Matrix lu = identity(3), b = random_matrix(3, 2, 1);
  const std::size_t good[] = {1, 2, 3}, zero_at_2[] = {1, 2, 0}, too_big[] = {4, 2, 3};
  struct Case {
    ConstMatView lu, b;
    PivotView piv;
    const char* trans;
    std::string message;
  };
  Matrix rect(3, 4), b4 = random_matrix(4, 2, 2);
  const Case cases[] = {
      {rect.cview(), b.cview(), {good, 3, 1}, "N", "getrs: matrix must be square"},
      {lu.cview(), b4.cview(), {good, 3, 1}, "N", "getrs: rhs row count does not match matrix size"},
      {lu.cview(), b.cview(), {good, 2, 1}, "N", "getrs: pivot vector length does not match matrix size"},
      {lu.cview(), b.cview(), {zero_at_2, 3, 1}, "N", "getrs: invalid pivot index at 2: 0"},
      {lu.cview(), b.cview(), {too_big, 3, 1}, "N", "getrs: invalid pivot index at 0: 4"},
      {lu.cview(), b.cview(), {good, 3, 1}, "x", "getrs: trans must be 'N', 'T', or 'C'"},
      {lu.cview(), b.cview(), {good, 3, 1}, " ", "getrs: trans must be 'N', 'T', or 'C'"},
      {lu.cview(), b.cview(), {good, 3, 1}, "", "getrs: trans must be 'N', 'T', or 'C'"},
  };
  for (const Case& c : cases) {
    auto r = getrs(c.lu, c.b, c.piv, c.trans);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
  Matrix singular = identity(3);
  singular(2, 2) = 0.0;
  Matrix no_rhs(3, 0);
  auto s = getrs(singular.cview(), no_rhs.cview(), {good, 3, 1}, "N");
  EXPECT_TRUE(s.error().is_numerical());
  EXPECT_EQ(s.error().message, "getrs: singular U factor");
  auto empty = getrs(Matrix(0, 0).cview(), Matrix(0, 4).cview(), {nullptr, 0, 1}, "T");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->has_shape(0, 4));
}

TEST(TeamLu, TransposedAndLowerChunkProducts) {
  const Matrix a = random_matrix(4, 6, 1), b = random_matrix(5, 6, 2);
  Matrix c(4, 5);
  ASSERT_TRUE(gemm2(a.cview(), b.cview(), c.view(), " n", "c", 0.0));
  Matrix ref(4, 5);
  cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, 4, 5, 6, 1.0, a.data.data(), 6, b.data.data(), 6, 0.0,
              ref.data.data(), 5);
  EXPECT_LT(max_difference(c, ref), 1e-14);
  Matrix c2(4, 5);
  ASSERT_TRUE(gemm2(a.cview(), b.cview(), c2.view(), "N", "T", 0.0));
  EXPECT_EQ(c2.data, c.data);
  for (const char* bad : {"x", "", "  "})
    EXPECT_EQ(gemm2(a.cview(), b.cview(), c.view(), bad, "N", 0.0).error().message,
              "gemm2 : trans must be 'N', 'T', or 'C'");
  EXPECT_EQ(gemm2(a.cview(), b.cview(), c.view(), "N", "N", 0.0).error().message,
            "DGEMM backend: matrix dimensions are inconsistent");
  // Rows 0..3 and 3..7 of C = A B (7 x 7): only the lower block triangle is written.
  const Matrix la = random_matrix(7, 5, 3), lb = random_matrix(5, 7, 4);
  Matrix lc(7, 7);
  std::fill(lc.data.begin(), lc.data.end(), -7.0);
  LowerProductJob job;
  job.groups.push_back({{la.cview().block(0, 0, 3, 5), lb.cview(), lc.view().block(0, 0, 3, 7), 3}});
  job.groups.push_back({{la.cview().block(3, 0, 4, 5), lb.cview(), lc.view().block(3, 0, 4, 7), 7}});
  for (std::size_t g = 0; g < job.groups.size(); ++g) ASSERT_TRUE(lower_dgemm_chunk_job(job, g));
  const Matrix full = multiply(la, lb);
  for (std::size_t i = 0; i < 7; ++i)
    for (std::size_t j = 0; j < 7; ++j) {
      const std::size_t r1 = i < 3 ? 3 : 7;
      if (j < r1)
        EXPECT_NEAR(lc(i, j), full(i, j), 1e-14);
      else
        EXPECT_EQ(lc(i, j), -7.0);
    }
}

// ---- Thread counts -------------------------------------------------------------------------------

// Row slabs of the triangular product, column slabs of the block reflectors and the cohorts
// of the reduction to standard form give the same bits as one thread; the slab count follows
// min(rows, work / grain, requested, available).
TEST(TeamKernelThreads, BitwiseEqualForAnyThreadCount) {
  const std::string serial = run_kernels_probe(nullptr);
  ASSERT_NE(serial.find("parts 1\n"), std::string::npos) << serial;
  const auto without_parts = [](const std::string& s) { return s.substr(0, s.find("parts")); };
  for (const char* t : {"1", "2", "8", "auto"}) {
    const std::string out = run_kernels_probe(t);
    EXPECT_EQ(without_parts(out), without_parts(serial)) << t;
    const std::size_t expected = std::string(t) == "1" ? 1 : std::string(t) == "2" ? 2 : 6;
    EXPECT_NE(out.find("parts " + std::to_string(std::min<std::size_t>(expected, std::thread::hardware_concurrency())) + "\n"),
              std::string::npos)
        << t << ": " << out;
  }
}

// The worker count of the engine's own loops follows TB_THREADS as it is now (the teams keep
// the first value); subteams are made once, with the first limit asked for.
TEST(TeamKernelThreads, WorkerCountAndSubteams) {
  const std::size_t p = std::thread::hardware_concurrency();
  const std::string lanes = "parallel subteam lane must be 0 or 1\nparallel subteam worker limit must be positive\n"
                            "size 3 same 1 lanes differ 1\nmain " +
                            std::to_string(p) + "\n";
  struct Case {
    const char* value;
    std::string first;
  };
  const Case cases[] = {{nullptr, "none"}, {"auto", std::to_string(std::min<std::size_t>(p, 8))},
                        {"4", std::to_string(std::min<std::size_t>(p, 4))}, {"64", std::to_string(p)}};
  for (const Case& c : cases)
    EXPECT_EQ(run_kernels_probe(c.value, "workers"),
              c.first + "\n" + std::to_string(std::min<std::size_t>(p, 3)) + "\n" + lanes)
        << (c.value ? c.value : "unset");
}

}  // namespace
}  // namespace zephra::linalg::team
