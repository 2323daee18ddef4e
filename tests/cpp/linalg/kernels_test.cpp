// The LAPACK-style kernels one by one: block sizes, norms and scalings, triangular solve and
// multiply, Cholesky and reduction, tridiagonal reduction and solvers, reflectors, small
// eigensolver, linear solve and the Hermitian eigensolver; messages as tables.
#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#include "test_matrices.hpp"
#include "zephra/linalg/eigen.hpp"
#include "zephra/linalg/lapack.hpp"

namespace zephra::linalg {
namespace {

using namespace testing;

TEST(Ilaenv, Table) {
  struct Row {
    int kind;
    const char* name;
    int value;
  };
  const Row rows[] = {{1, "dsytrd", 32}, {3, "DSYTRD", 16}, {3, "ZHETRD", 32}, {1, "DORMQL", 8}, {2, "DORMQL", 2},
                      {1, "ZUNMQR", 16}, {3, "DORGQR", 128}, {3, "DORMQR", 0}, {3, "DLARFT", 64}, {1, "DGETRF", 64},
                      {2, "ZSYTRF", 8},  {3, "XGETRF", 1},   {3, "DPOTRF", 0}};
  for (const auto& r : rows) EXPECT_EQ(ilaenv(r.kind, r.name), r.value) << r.kind << " " << r.name;
}

TEST(NormsAndScaling, DlansyAndDlascl) {
  EXPECT_EQ(*DLANSY(0, Matrix(0, 0).view()), 0.0);
  EXPECT_EQ(DLANSY(3, Matrix(2, 3).view()).error().message,
            " ** On entry to DLANSY parameter number  4 had an illegal value");
  Matrix a = seq_matrix();
  a(2, 0) = NAN;
  EXPECT_EQ(*DLANSY(3, a.view()), 9.0);  // NaN below the diagonal is not read
  a(0, 2) = NAN;
  EXPECT_TRUE(std::isnan(*DLANSY(3, a.view())));

  Matrix b = seq_matrix();
  ASSERT_TRUE(dlascl(b.view(), 2.0).has_value());
  EXPECT_EQ(b.data, (std::vector<double>{2, 4, 6, 4, 10, 12, 7, 8, 18}));
  EXPECT_EQ(dlascl(b.view(), INFINITY).error().message, "dlascl: CTO must be finite");
  ASSERT_TRUE(dlascl(b.view(), 0.0).has_value());
  EXPECT_EQ(b(0, 2), 0.0);
  EXPECT_EQ(b(2, 0), 7.0);

  double x[1] = {0x1p-500};
  ASSERT_TRUE(DLASCL(x, 1, 0x1p-600, 0x1p600).has_value());
  EXPECT_EQ(x[0], 0x1p700);
  EXPECT_EQ(DLASCL(x, 1, -0.0, 1.0).error().message, "DLASCL: invalid cfrom value");
  EXPECT_EQ(DLASCL(x, 1, 1.0, NAN).error().message, "DLASCL: invalid cto value");
  double y[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  DSCAL(7, 3.0, y);
  EXPECT_EQ(y[6], 3.0);
  EXPECT_EQ(y[7], 1.0);
}

// Upper triangular factor with a well-conditioned diagonal.
Matrix upper_factor(std::size_t n, unsigned seed) {
  Matrix u = random_symmetric(n, seed);
  for (std::size_t i = 0; i < n; ++i) {
    u(i, i) = 2.0 + std::fabs(u(i, i));
    for (std::size_t j = 0; j < i; ++j) u(i, j) = 0.0;
  }
  return u;
}

TEST(Trsm, SolvesAgainstReferenceSerialAndThreaded) {
  struct Row {
    std::size_t n, d;
    bool transposed;
    const char* threads;
  };
  const Row rows[] = {{33, 5, true, nullptr}, {33, 5, false, nullptr}, {65, 50, true, nullptr},
                      {65, 50, false, nullptr}, {200, 49, true, "auto"}, {200, 97, false, "3"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.n) + (r.transposed ? " T" : " N"));
    if (r.threads)
      setenv("TB_TRSM_THREADS", r.threads, 1);
    else
      unsetenv("TB_TRSM_THREADS");
    const Matrix u = upper_factor(r.n, 4);
    Matrix xs(r.n, r.d);
    for (std::size_t i = 0; i < xs.data.size(); ++i) xs.data[i] = std::sin(static_cast<double>(i));
    Matrix b(r.n, r.d);  // b = op(U) xs
    for (std::size_t i = 0; i < r.n; ++i)
      for (std::size_t j = 0; j < r.d; ++j) {
        double s = 0.0;
        for (std::size_t k = 0; k < r.n; ++k) s += (r.transposed ? u(k, i) : u(i, k)) * xs(k, j);
        b(i, j) = s;
      }
    TrsmScratch sc;
    ASSERT_TRUE(trsm(u.view(), b.view(), r.transposed, std::nullopt, sc).has_value());
    for (std::size_t i = 0; i < b.data.size(); ++i) EXPECT_NEAR(b.data[i], xs.data[i], 1e-11);
  }
  unsetenv("TB_TRSM_THREADS");
}

TEST(Trsm, Refusals) {
  TrsmScratch sc;
  Matrix x3(3, 2), u3 = identity(3);
  EXPECT_EQ(trsm(Matrix(3, 4).view(), x3.view(), false, std::nullopt, sc).error().message,
            "trsm: triangular matrix must be square");
  EXPECT_EQ(trsm(u3.view(), Matrix(4, 2).view(), false, std::nullopt, sc).error().message,
            "trsm: rhs row count does not match matrix size");
  const std::vector<double> short_inv = {1, 1};
  EXPECT_EQ(trsm(u3.view(), x3.view(), false, std::span<const double>(short_inv), sc).error().message,
            "trsm: diagonal inverse length does not match matrix size");
  u3(1, 1) = 0.0;
  auto r = trsm(u3.view(), x3.view(), true, std::nullopt, sc);
  EXPECT_EQ(r.error(), LinalgError::numerical("trsm: singular triangular matrix"));
  const std::vector<double> zero_inv = {1, 0, 1};
  EXPECT_FALSE(trsm(identity(3).view(), x3.view(), false, std::span<const double>(zero_inv), sc).has_value());
  // Parallel path with a zero pivot also reports it.
  setenv("TB_TRSM_THREADS", "auto", 1);
  Matrix big = identity(200), rhs(200, 60);
  big(150, 150) = 0.0;
  EXPECT_FALSE(trsm(big.view(), rhs.view(), false, std::nullopt, sc).has_value());
  unsetenv("TB_TRSM_THREADS");
  EXPECT_TRUE(trsm(Matrix(0, 0).view(), Matrix(0, 3).view(), false, std::nullopt, sc).has_value());
}

TEST(Cholesky, PotrfTable) {
  struct Row {
    double a00;
    bool ok;
  };
  const Row rows[] = {{4.0, true}, {0x1p-1060, true}, {0.0, false}, {-1e-300, false}, {NAN, false}, {INFINITY, false}};
  for (const auto& r : rows) {
    Matrix a(1, 1);
    a(0, 0) = r.a00;
    auto s = potrf(a.view());
    EXPECT_EQ(s.has_value(), r.ok) << r.a00;
    if (!r.ok) {
      EXPECT_EQ(s.error().message, "potrf: overlap matrix is not SPD at column 0");
    }
  }
  EXPECT_EQ(potrf(Matrix(2, 3).view()).error().message, "potrf: matrix must be square");
  // Blocked (64) and unblocked (63, or a transposed view) give the same factor; the lower
  // triangle is ignored and comes back zero.
  for (std::size_t n : {63u, 64u, 100u}) {
    const Matrix s = spd_with_condition(n, 1e3, 9);
    Matrix blocked = s, garbage = s;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < i; ++j) garbage(i, j) = 1e9;
    ASSERT_TRUE(potrf(blocked.view()).has_value());
    ASSERT_TRUE(potrf(garbage.view()).has_value());
    Matrix t = s;
    ASSERT_TRUE(potrf(t.view().transposed()).has_value());  // unblocked path on a transposed view
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        EXPECT_NEAR(blocked(i, j), garbage(i, j), 1e-12);
        EXPECT_NEAR(blocked(i, j), t(j, i), 1e-12);
      }
  }
}

TEST(Cholesky, ReductionMatchesExplicitProduct) {
  for (std::size_t n : {5u, 32u, 33u, 100u}) {
    const Matrix h = random_symmetric(n, 12), s = spd_with_condition(n, 100.0, 13);
    Matrix u = s;
    ASSERT_TRUE(potrf(u.view()).has_value());
    Matrix a = h;
    ReductionScratch rs;
    if (n <= 32)
      ASSERT_TRUE(reduce_diagonal_block(a.view(), u.view(), 0, n).has_value());
    else
      ASSERT_TRUE(dsygst(a.view(), u.view(), rs).has_value());
    // Reference: U^-T H U^-1 through LAPACKE on the lower factor.
    Matrix ref = h, l = s;
    LAPACKE_dpotrf(LAPACK_ROW_MAJOR, 'L', static_cast<int>(n), l.data.data(), static_cast<int>(n));
    LAPACKE_dsygst(LAPACK_ROW_MAJOR, 1, 'L', static_cast<int>(n), ref.data.data(), static_cast<int>(n), l.data.data(),
                   static_cast<int>(n));
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i; j < n; ++j) EXPECT_NEAR(a(i, j), ref(j, i), 1e-9 * norm1(ref)) << n;
  }
  Matrix u = identity(100);
  u(40, 40) = 0.0;
  Matrix a = identity(100);
  ReductionScratch rs;
  EXPECT_EQ(dsygst(a.view(), u.view(), rs).error(), LinalgError::numerical("dsygst: singular triangular matrix"));
}

TEST(Tridiagonal, ValidationMessages) {
  TridiagonalWorkspace ws;
  std::vector<double> d3(3), e2(2), t2(2), d2(2), e1(1);
  Matrix a = identity(3);
  EXPECT_EQ(DSYTRD(Matrix(3, 4).view(), d3, e2, t2, ws).error().message, "DSYTRD: matrix must be square");
  EXPECT_EQ(DSYTRD(a.view(), d2, e2, t2, ws).error().message, "DSYTRD: D length 2 does not match matrix order 3");
  EXPECT_EQ(DSYTRD(a.view(), d3, e1, t2, ws).error().message, "DSYTRD: E length 1 is less than required 2");
  EXPECT_EQ(DSYTRD(a.view(), d3, e2, e1, ws).error().message, "DSYTRD: TAU length 1 is less than required 2");
  EXPECT_EQ(DSYTD2(a.view(), d2, e2, t2).error().message, "DSYTD2: D length 2 does not match matrix order 3");
}

TEST(Tridiagonal, ReductionPreservesSpectrum) {
  for (std::size_t n : {1u, 2u, 31u, 33u, 130u}) {
    const Matrix h = random_symmetric(n, 21);
    Matrix a = h;
    std::vector<double> d(n), e(n > 0 ? n - 1 : 0), tau(n > 0 ? n - 1 : 0);
    TridiagonalWorkspace ws;
    ASSERT_TRUE(DSYTRD(a.view(), d, e, tau, ws).has_value());
    Matrix z(n, n);
    auto dd = d, ee = e;
    ASSERT_TRUE(DSTEQR(dd, ee, z.view()).has_value());
    const auto ref = lapack_eigenvalues(h);
    for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(dd[k], ref[k], 1e-12 * std::max(1.0, norm1(h)));
  }
}

TEST(TridiagonalSolvers, Refusals) {
  std::vector<double> d = {1, 2, 3}, e3 = {1, 1, 1, 1};
  Matrix z(3, 3);
  EXPECT_EQ(DSTEQR(d, e3, z.view()).error().message, "dsteqr: offdiag length must be n or n-1");
  std::vector<double> e = {1, 1};
  EXPECT_EQ(DSTEQR(d, e, Matrix(2, 3).view()).error().message,
            " ** On entry to DSTEQR parameter number  6 had an illegal value");
  EXPECT_EQ(DSTEQR(d, e, Matrix(3, 2).view()).error().message, "DSTEQR: Z has 2 columns but needs at least 3");
  DstedcWorkspace ws;
  EXPECT_EQ(DSTEDC(d, e3, z.view(), ws).error().message, "DSTEDC: E length must be N or N-1");
  EXPECT_EQ(DSTEDC(d, e, Matrix(2, 3).view(), ws).error().message,
            " ** On entry to DSTEDC parameter number  6 had an illegal value");
  EXPECT_EQ(DSTEDC(d, e, Matrix(3, 2).view(), ws).error().message, "DSTEDC: Z has 2 columns but needs at least 3");
  // A NaN exhausts the sweeps and is reported, never returned as an eigenvalue.
  std::vector<double> dn = {1, NAN, 3}, en = {1, 1};
  auto r = DSTEQR(dn, en, z.view());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_numerical());
}

TEST(TridiagonalSolvers, DivideAndConquerAgainstLapacke) {
  struct Row {
    const char* label;
    std::vector<double> d, e;
  };
  std::vector<Row> rows;
  for (std::size_t n : {1u, 2u, 25u, 26u, 51u, 300u}) {
    std::vector<double> d, e;
    glued_wilkinson(n, d, e);
    rows.push_back({"glued", d, e});
    rows.push_back({"one_two_one", std::vector<double>(n, 2.0), std::vector<double>(n ? n - 1 : 0, -1.0)});
    std::vector<double> dz(n, 0.0), ez(n ? n - 1 : 0, 0.0);
    rows.push_back({"zero", dz, ez});
    std::vector<double> ds(n), es(n ? n - 1 : 0, 1e-300);  // splits everywhere
    for (std::size_t i = 0; i < n; ++i) ds[i] = static_cast<double>((i * 7) % 11);
    rows.push_back({"split", ds, es});
  }
  for (const auto& r : rows) {
    const std::size_t n = r.d.size();
    SCOPED_TRACE(std::string(r.label) + " n=" + std::to_string(n));
    auto d = r.d, e = r.e;
    Matrix z(n, n);
    DstedcWorkspace ws;
    ASSERT_TRUE(DSTEDC(d, e, z.view(), ws).has_value());
    auto dr = r.d, er = r.e;
    Matrix zr(n, n);
    if (n > 0) LAPACKE_dstedc(LAPACK_ROW_MAJOR, 'I', static_cast<int>(n), dr.data(), er.data(), zr.data.data(), static_cast<int>(n));
    const Matrix t = tridiagonal(r.d, r.e);
    double tn = std::max(norm1(t), 1e-300);
    for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(d[k], dr[k], 8.0 * n * kEps * tn);
    if (norm1(t) > 0) {
      EXPECT_LT(residual(t, d, z), 30.0);
    }
    EXPECT_LT(orthogonality(z), 30.0);
  }
}

TEST(Secular, ClosedForms) {
  const double d1[1] = {2.0}, z1[1] = {3.0};
  double delta[3];
  EXPECT_DOUBLE_EQ(*DLAED4(1, 0, d1, z1, delta, 0.5), 2.0 + 0.5 * 9.0);
  EXPECT_EQ(delta[0], 1.0);
  const double d2[2] = {0.0, 1.0}, z2[2] = {0.6, 0.8};
  for (std::size_t i = 0; i < 2; ++i) {
    const double lam = *DLAED4(2, i, d2, z2, delta, 1.0);
    // Root of 1 + z0^2/(d0 - l) + z1^2/(d1 - l) = 0, and a unit DELTA.
    EXPECT_NEAR(1.0 + 0.36 / (0.0 - lam) + 0.64 / (1.0 - lam), 0.0, 1e-12);
    EXPECT_NEAR(delta[0] * delta[0] + delta[1] * delta[1], 1.0, 1e-15);
  }
}

TEST(Reflectors, DtrmmChecksAndProducts) {
  const Matrix a = seq_matrix();
  Matrix b = seq_matrix();
  EXPECT_EQ(DTRMM('x', 'U', 'N', 'N', 3, 3, a.view(), 1.0, b.view()).error().message,
            " ** On entry to DTRMM parameter number  1 had an illegal value");
  EXPECT_EQ(DTRMM('L', 'U', 'N', 'N', 0, 3, a.view(), 1.0, Matrix(0, 3).view()).error().message,
            " ** On entry to DTRMM parameter number 11 had an illegal value");
  EXPECT_TRUE(DTRMM('L', 'U', 'N', 'N', 0, 3, a.view(), 1.0, Matrix(1, 3).view()).has_value());
  EXPECT_EQ(DTRMM('L', 'U', 'N', 'N', 3, 3, Matrix(3, 2).view(), 1.0, b.view()).error().message,
            "dtrmm: triangular matrix A has insufficient columns");
  Matrix nanb = b;
  nanb(0, 0) = NAN;
  ASSERT_TRUE(DTRMM('L', 'U', 'N', 'N', 3, 3, a.view(), 0.0, nanb.view()).has_value());
  EXPECT_EQ(nanb(0, 0), 0.0);
  // Every case against the explicit triangle, lower-case flags accepted.
  for (char side : {'l', 'r'})
    for (char uplo : {'u', 'l'})
      for (char trans : {'n', 't'})
        for (char diag : {'n', 'u'}) {
          Matrix tri(3, 3);
          for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t j = 0; j < 3; ++j) {
              const bool in = uplo == 'u' ? i <= j : i >= j;
              tri(i, j) = in ? (i == j && diag == 'u' ? 1.0 : a(i, j)) : 0.0;
            }
          Matrix poisoned = a;  // entries outside the triangle and a unit diagonal are never read
          for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t j = 0; j < 3; ++j)
              if ((uplo == 'u' ? i > j : i < j) || (i == j && diag == 'u')) poisoned(i, j) = NAN;
          Matrix bb = seq_matrix();
          ASSERT_TRUE(DTRMM(side, uplo, trans, diag, 3, 3, poisoned.view(), 2.0, bb.view()).has_value());
          const ConstMatView op = trans == 'n' ? ConstMatView(tri.view()) : ConstMatView(tri.view()).transposed();
          const Matrix ref = side == 'l' ? multiply_views(op, seq_matrix().view()) : multiply_views(seq_matrix().view(), op);
          for (std::size_t i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(bb.data[i], 2.0 * ref.data[i]);
        }
}

TEST(Reflectors, DlarftDlarfbDorm) {
  Matrix t(3, 3);
  const std::vector<double> tau3 = {0.5, 0.25, 0.125};
  EXPECT_EQ(DLARFT('C', 3, 3, Matrix(3, 3).view(), tau3, t.view()).error().message,
            " ** On entry to DLARFT parameter number  1 had an illegal value");
  ASSERT_TRUE(DLARFT('B', 1, 3, Matrix(1, 3).view(), tau3, t.view()).has_value());
  EXPECT_EQ(t(0, 0), 0.5);
  EXPECT_EQ(t(1, 1), 0.0);
  EXPECT_EQ(DLARFT('F', 3, 3, Matrix(2, 3).view(), tau3, t.view()).error().message,
            "DLARFT_LVL2: V dimensions are too small for columnwise storage");
  std::vector<double> tau64(64, 0.1);
  Matrix t64(64, 64);
  EXPECT_EQ(DLARFT('F', 100, 64, Matrix(100, 64).view(), tau64, t64.view()).error().message,
            "DLARFT: recursive branch for K >= ILAENV crossover is not translated yet");
  Matrix c(0, 3);
  EXPECT_EQ(DLARFB('L', 'N', 'B', 0, 3, 2, Matrix(2, 2).view(), t.view(), c.view(), Matrix(1, 1).view()).error().message,
            "DLARFB: WORK dimensions are too small");
  EXPECT_EQ(DLARFB('L', 'N', 'C', 0, 3, 2, Matrix(2, 2).view(), t.view(), c.view(), Matrix(3, 2).view()).error().message,
            " ** On entry to DLARFB parameter number  3 had an illegal value");
  // DLARF1L with only the implicit 1 scales one row; tau = 0 changes nothing.
  Matrix cc = seq_matrix();
  std::vector<double> v = {0, 0, 123}, w(3);
  ASSERT_TRUE(DLARF1L('L', 3, 3, v, cc.view(), w, 0.5).has_value());
  EXPECT_EQ(cc(2, 0), 3.5);
  EXPECT_EQ(cc(0, 0), 1.0);
  EXPECT_EQ(DLARF1L('L', 3, 3, v, cc.view(), std::span<double>(w.data(), 2), 0.5).error().message,
            "DLARF1L: WORK length 2 is less than required 3");
  // DORMTR quick returns and refusals.
  DormtrWorkspace ws;
  std::vector<double> work(10);
  Matrix one(1, 1);
  ASSERT_TRUE(DORMTR(1, 1, one.view(), {}, one.view(), work, ws).has_value());
  EXPECT_EQ(work[0], 1.0);
  EXPECT_EQ(DORMTR(3, 3, Matrix(3, 2).view(), tau3, Matrix(3, 3).view(), work, ws).error().message,
            "DORMTR: A has too few columns for upper UPLO path");
  EXPECT_EQ(DORMTR(3, 0, identity(3).view(), tau3, Matrix(3, 0).view(), std::span<double>(work.data(), 0), ws)
                .error()
                .message,
            " ** On entry to DORMTR parameter number 12 had an illegal value");
}

TEST(Reflectors, BackTransformationSerialAndThreaded) {
  // Q from DSYTRD applied by DORMTR reproduces the eigenvectors of the full matrix, on one
  // thread and in column tasks; the blocked and unblocked DORMQL agree.
  for (const char* threads : {static_cast<const char*>(nullptr), "auto"}) {
    if (threads)
      setenv("TB_DORMTR_THREADS", threads, 1);
    else
      unsetenv("TB_DORMTR_THREADS");
    const std::size_t n = 300;
    const Matrix h = random_symmetric(n, 31);
    Matrix a = h;
    std::vector<double> d(n), e(n - 1), tau(n - 1);
    TridiagonalWorkspace tw;
    ASSERT_TRUE(DSYTRD(a.view(), d, e, tau, tw).has_value());
    Matrix z(n, n);
    DstedcWorkspace sw;
    ASSERT_TRUE(DSTEDC(d, e, z.view(), sw).has_value());
    std::vector<double> work(64 * n + 4160);
    DormtrWorkspace ws;
    ASSERT_TRUE(DORMTR(n, n, a.view(), tau, z.view(), work, ws).has_value());
    EXPECT_EQ(work[0], static_cast<double>(n * 8));
    EXPECT_LT(residual(h, d, z), 30.0);
    EXPECT_LT(orthogonality(z), 30.0);
  }
  unsetenv("TB_DORMTR_THREADS");
}

TEST(SmallSolvers, EigenvaluesEigenvectors) {
  EXPECT_EQ(eigenvalues_eigenvectors(Matrix(2, 3).view()).error().message,
            "eigenvalues_eigenvectors: matrix must be square");
  Matrix one(1, 1);
  one(0, 0) = NAN;
  EXPECT_EQ(eigenvalues_eigenvectors(one.view()).error().message,
            "symmetric_eigenpairs_upper: non-finite eigenvalue encountered");
  for (Family f : {Family::Random, Family::Diagonal, Family::Clustered, Family::OneTwoOne})
    for (std::size_t n : {1u, 2u, 7u, 40u}) {
      Matrix h = make_family(f, n, 5);
      Matrix lowered = h;
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) lowered(i, j) = 77.0;  // only the upper triangle is read
      auto r = eigenvalues_eigenvectors(lowered.view());
      ASSERT_TRUE(r.has_value());
      const auto ref = lapack_eigenvalues(h);
      for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(r->eigenvalues[k], ref[k], 1e-12 * std::max(1.0, norm1(h)));
      EXPECT_LT(residual(h, r->eigenvalues, r->eigenvectors), 30.0);
      EXPECT_LT(orthogonality(r->eigenvectors), 30.0);
    }
}

TEST(SmallSolvers, LinearSolve) {
  Matrix a(3, 3);
  a.data = {0, 2, 1, 1, 1, 1, 4, 0, 3};  // needs a row exchange
  Matrix b(3, 2);
  b.data = {1, 0, 2, 1, 3, 5};
  auto x = solve_linear_matrix(a.view(), b.view());
  ASSERT_TRUE(x.has_value());
  const Matrix ax = multiply(a, *x);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(ax.data[i], b.data[i], 1e-13);
  Matrix singular = a;
  for (std::size_t i = 0; i < 3; ++i) singular(i, 1) = 0.0;
  EXPECT_EQ(solve_linear_matrix(singular.view(), b.view()).error(),
            LinalgError::numerical("solve_linear_matrix: LU decomposition failed"));
  EXPECT_EQ(solve_linear_matrix(Matrix(2, 3).view(), b.view()).error().message,
            "solve_linear_matrix: coefficient matrix must be square");
  EXPECT_EQ(solve_linear_matrix(a.view(), Matrix(2, 2).view()).error().message,
            "solve_linear_matrix: coefficient matrix and rhs dimensions mismatch");
  EXPECT_EQ(solve_linear_matrix(Matrix(0, 0).view(), Matrix(0, 4).view())->cols, 4u);
}

TEST(Hermitian, TableAndSpectrum) {
  auto square = complex_hermitian_eigenvalues_eigenvectors(CMatrix(2, 3).view());
  EXPECT_EQ(square.error().message, "complex_hermitian_eigenvalues_eigenvectors: matrix must be square, got 2x3");
  CMatrix a(2, 2);
  a.data = {cplx(1, 0), cplx(2, 1e-7), cplx(2, 0), cplx(3, 0)};
  EXPECT_EQ(complex_hermitian_eigenvalues_eigenvectors(a.view()).error().message,
            "complex_hermitian_eigenvalues_eigenvectors: matrix is not Hermitian at (1,0)");
  a.data = {cplx(1, 0), cplx(2, 1e-9), cplx(2, 0), cplx(3, 0)};
  EXPECT_TRUE(complex_hermitian_eigenvalues_eigenvectors(a.view()).has_value());
  CMatrix d(1, 1);
  d(0, 0) = cplx(1, 0.001);
  EXPECT_EQ(complex_hermitian_eigenvalues_eigenvectors(d.view()).error().message,
            "complex_hermitian_eigenvalues_eigenvectors: diagonal entry 0 has imaginary part 0.001");
  a.data = {cplx(2, 0), cplx(1, -1), cplx(1, 1), cplx(3, 0)};
  auto r = complex_hermitian_eigenvalues_eigenvectors(a.view());
  ASSERT_TRUE(r.has_value());
  EXPECT_NEAR(r->eigenvalues[0], 1.0, 1e-14);
  EXPECT_NEAR(r->eigenvalues[1], 4.0, 1e-14);
  for (std::size_t j = 0; j < 2; ++j)
    EXPECT_NEAR(std::norm(r->eigenvectors(0, j)) + std::norm(r->eigenvectors(1, j)), 1.0, 1e-14);
  EXPECT_TRUE(complex_hermitian_eigenvalues_eigenvectors(CMatrix(0, 0).view())->eigenvalues.empty());
  // NaN anywhere (also below the diagonal, where the Hermitian test cannot see it) is refused.
  for (std::size_t pos : {0u, 1u, 2u}) {
    CMatrix bad(2, 2);
    bad.data = {cplx(2, 0), cplx(1, -1), cplx(1, 1), cplx(3, 0)};
    bad.data[pos] = cplx(NAN, 0);
    auto nan_r = complex_hermitian_eigenvalues_eigenvectors(bad.view());
    ASSERT_FALSE(nan_r.has_value());
    EXPECT_EQ(nan_r.error(),
              LinalgError::numerical("complex_hermitian_eigenvalues_eigenvectors: matrix has non-finite entries"));
  }
}

TEST(Small2x2, ReferenceSwap) {
  const Eigen2x2 e = symmetric_2x2_eigen(1.0, 0.0, 1.0);
  EXPECT_EQ(e.rt1, 1.0);
  EXPECT_EQ(e.rt2, 1.0);
  EXPECT_EQ(e.cs1, 0.0);
  EXPECT_TRUE(std::signbit(e.cs1));
  EXPECT_EQ(e.sn1, 1.0);
}

}  // namespace
}  // namespace zephra::linalg

namespace zephra::linalg {
namespace {

using namespace testing;

// The kernels take their executor and product as policies; the serial executor with the own
// strided product (what a thread-team instance builds on) reproduces the pool/BLAS results.
TEST(Policies, SerialExecutorAndOwnProductAgree) {
  setenv("TB_THREADS", "auto", 1);
  const std::size_t n = 260;
  const Matrix h = random_symmetric(n, 41), s = spd_with_condition(n, 1e3, 42);
  Matrix u1 = s, u2 = s;
  ASSERT_TRUE(potrf(u1.view()).has_value());
  ASSERT_TRUE(potrf(u2.view(), serial_executor(), strided_product()).has_value());
  Matrix a1 = h, a2 = h;
  ReductionScratch r1, r2;
  ASSERT_TRUE(dsygst(a1.view(), u1.view(), r1).has_value());
  ASSERT_TRUE(dsygst(a2.view(), u2.view(), r2, serial_executor(), strided_product()).has_value());
  std::vector<double> d(n), e(n - 1), tau(n - 1);
  TridiagonalWorkspace tw;
  ASSERT_TRUE(DSYTRD(a1.view(), d, e, tau, tw).has_value());
  auto d2 = d, e2 = e;
  Matrix z1(n, n), z2(n, n);
  DstedcWorkspace w1, w2;
  ASSERT_TRUE(DSTEDC(d, e, z1.view(), w1).has_value());
  ASSERT_TRUE(DSTEDC(d2, e2, z2.view(), w2, strided_product()).has_value());
  std::vector<double> work(64 * n + 4160);
  DormtrWorkspace o1, o2;
  ASSERT_TRUE(DORMTR(n, n, a1.view(), tau, z1.view(), work, o1).has_value());
  ASSERT_TRUE(DORMTR(n, n, a1.view(), tau, z2.view(), work, o2, serial_executor(), strided_product()).has_value());
  TrsmScratch t1, t2;
  ASSERT_TRUE(trsm(u1.view(), z1.view(), false, std::nullopt, t1).has_value());
  ASSERT_TRUE(trsm(u2.view(), z2.view(), false, std::nullopt, t2, serial_executor(), strided_product()).has_value());
  unsetenv("TB_THREADS");
  for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(d[k], d2[k], 1e-12 * norm1(h));
  double worst = 0.0;
  for (std::size_t i = 0; i < n * n; ++i) worst = std::max(worst, std::fabs(std::fabs(z1.data[i]) - std::fabs(z2.data[i])));
  EXPECT_LT(worst, 1e-8);
  // The eigenvectors of H C = S C diag(d): S-orthonormal.
  EXPECT_LT(orthogonality(z2, &s), 30.0);
}

}  // namespace
}  // namespace zephra::linalg
