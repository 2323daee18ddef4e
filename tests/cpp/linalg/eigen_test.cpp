// Accuracy of the generalized and standard symmetric eigensolvers against LAPACKE, their
// refusals, and the allocation-free SCF re-solve.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "allocation_counter.hpp"
#include "scf_cycles.hpp"
#include "test_matrices.hpp"
#include "zephra/linalg/eigen.hpp"

namespace zephra::linalg {
namespace {

using namespace testing;

struct AccuracyCase {
  Family family;
  std::size_t n;
  double overlap_condition;  // 0: identity overlap (standard problem)
  bool sygvd;
};

std::string case_name(const AccuracyCase& c) {
  return std::string(family_name(c.family)) + " n=" + std::to_string(c.n) + " cond=" +
         std::to_string(c.overlap_condition) + (c.sygvd ? " dc" : " mrrr");
}

std::vector<AccuracyCase> accuracy_cases() {
  std::vector<AccuracyCase> cases;
  const Family all[] = {Family::Random,  Family::Graded, Family::Clustered,      Family::Diagonal, Family::Zero,
                        Family::Huge,    Family::Tiny,   Family::GluedWilkinson, Family::OneTwoOne};
  for (bool sygvd : {true, false}) {
    for (Family f : all)
      for (std::size_t n : {1u, 2u, 3u, 25u, 26u, 33u, 70u, 131u}) cases.push_back({f, n, 0.0, sygvd});
    for (std::size_t n : {5u, 40u, 150u})
      for (double cond : {10.0, 1e6}) cases.push_back({Family::Random, n, cond, sygvd});
    cases.push_back({Family::Random, 600, 1e3, sygvd});
    cases.push_back({Family::GluedWilkinson, 420, 0.0, sygvd});
  }
  cases.push_back({Family::Random, 1200, 0.0, true});
  cases.push_back({Family::Clustered, 500, 0.0, false});
  return cases;
}

TEST(GeneralizedEigen, AccuracyAgainstLapacke) {
  for (const AccuracyCase& c : accuracy_cases()) {
    SCOPED_TRACE(case_name(c));
    const Matrix h = make_family(c.family, c.n, 11 + static_cast<unsigned>(c.n));
    const Matrix s = c.overlap_condition == 0.0 ? identity(c.n) : spd_with_condition(c.n, c.overlap_condition, 7);
    auto r = generalized_eigenvalue(h.view(), s.view(), c.sygvd);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const auto& w = r->eigenvalues;
    const Matrix& z = r->eigenvectors;
    ASSERT_EQ(w.size(), c.n);
    for (std::size_t k = 1; k < w.size(); ++k) EXPECT_LE(w[k - 1], w[k]);
    const auto ref = lapack_generalized_eigenvalues(h, s);
    double wmax = 0.0;
    for (double x : ref) wmax = std::max(wmax, std::fabs(x));
    const double kappa = c.overlap_condition == 0.0 ? 1.0 : c.overlap_condition;
    // The reduced matrix U^-T H U^-1 is itself known only to about eps*kappa(S) relative.
    const double tol = 8.0 * static_cast<double>(c.n) * kEps * std::max(wmax, norm1(h)) * kappa;
    for (std::size_t k = 0; k < c.n; ++k) EXPECT_NEAR(w[k], ref[k], tol) << "eigenvalue " << k;
    if (c.overlap_condition == 0.0) {
      EXPECT_LT(residual(h, w, z), 30.0);
      EXPECT_LT(orthogonality(z), 30.0);
    } else {
      // H C - S C diag(w), relative to (||H|| + ||S|| max|w|) ||C||.
      Matrix hc = multiply(h, z), sc = multiply(s, z);
      for (std::size_t i = 0; i < c.n; ++i)
        for (std::size_t k = 0; k < c.n; ++k) hc(i, k) -= sc(i, k) * w[k];
      const double scale = (norm1(h) + norm1(s) * wmax) * norm1(z) * static_cast<double>(c.n) * kEps;
      EXPECT_LT(norm1(hc) / scale, 30.0);
      EXPECT_LT(orthogonality(z, &s), 30.0);
    }
  }
}

TEST(GeneralizedEigen, LargeRandomStandardProblem) {
  const std::size_t n = 2000;
  const Matrix h = random_symmetric(n, 99);
  auto r = generalized_eigenvalue(h.view(), identity(n).view(), true);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const auto ref = lapack_eigenvalues(h);
  for (std::size_t k = 0; k < n; k += 97) EXPECT_NEAR(r->eigenvalues[k], ref[k], 8.0 * n * kEps * norm1(h));
  EXPECT_LT(residual(h, r->eigenvalues, r->eigenvectors), 30.0);
}

TEST(GeneralizedEigen, OneTwoOneKnownSpectrum) {
  for (bool sygvd : {true, false}) {
    const std::size_t n = 64;
    const Matrix h = make_family(Family::OneTwoOne, n, 0);
    auto r = generalized_eigenvalue(h.view(), identity(n).view(), sygvd);
    ASSERT_TRUE(r.has_value());
    for (std::size_t k = 0; k < n; ++k) {
      const double exact = 2.0 - 2.0 * std::cos(M_PI * static_cast<double>(k + 1) / static_cast<double>(n + 1));
      EXPECT_NEAR(r->eigenvalues[k], exact, 8.0 * n * kEps * 4.0);
    }
  }
}

TEST(GeneralizedEigen, CholeskyFactorGate) {
  for (std::size_t n : {1u, 20u, 63u, 64u, 65u, 300u}) {
    const Matrix s = spd_with_condition(n, 1e6, 3);
    Matrix u = s;
    ASSERT_TRUE(potrf(u.view()).has_value());
    Matrix utu(n, n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        double acc = 0.0;
        for (std::size_t k = 0; k <= std::min(i, j); ++k) acc += u(k, i) * u(k, j);
        utu(i, j) = acc - s(i, j);
      }
    EXPECT_LT(norm1(utu) / (static_cast<double>(n) * norm1(s) * kEps), 30.0) << n;
    for (std::size_t i = 1; i < n; ++i) EXPECT_EQ(u(i, 0), 0.0);
  }
}

TEST(GeneralizedEigen, SmallClosedForms) {
  // n = 0 and n = 1 through both kinds.
  for (bool sygvd : {true, false}) {
    auto r0 = generalized_eigenvalue(Matrix(0, 0).view(), Matrix(0, 0).view(), sygvd);
    ASSERT_TRUE(r0.has_value());
    EXPECT_TRUE(r0->eigenvalues.empty());
    Matrix h(1, 1), s(1, 1);
    h(0, 0) = 3.0;
    s(0, 0) = 4.0;
    auto r1 = generalized_eigenvalue(h.view(), s.view(), sygvd);
    ASSERT_TRUE(r1.has_value());
    EXPECT_DOUBLE_EQ(r1->eigenvalues[0], 0.75);
    EXPECT_DOUBLE_EQ(r1->eigenvectors(0, 0), 0.5);
  }
}

TEST(GeneralizedEigen, OnlyUpperTrianglesMatter) {
  const std::size_t n = 40;
  Matrix h = random_symmetric(n, 5), s = spd_with_condition(n, 100.0, 6);
  auto a = generalized_eigenvalue(h.view(), s.view(), true);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < i; ++j) {
      h(i, j) = 1e30;
      s(i, j) = std::nan("");
    }
  auto b = generalized_eigenvalue(h.view(), s.view(), true);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->eigenvalues, b->eigenvalues);
}

struct RefusalCase {
  const char* label;
  Matrix h, s;
  bool sygvd;
  LinalgError::Kind kind;
  std::string message;
};

TEST(GeneralizedEigen, RefusalTable) {
  Matrix notspd(2, 2);
  notspd(0, 0) = 1;
  notspd(0, 1) = notspd(1, 0) = 2;
  notspd(1, 1) = 1;
  Matrix nan_h = identity(3);
  nan_h(0, 2) = std::nan("");
  Matrix inf_h = identity(40);
  inf_h(3, 30) = INFINITY;
  Matrix nan_s = identity(3);
  nan_s(1, 1) = std::nan("");
  std::vector<RefusalCase> cases = {
      {"non-square H", Matrix(3, 4), identity(3), true, LinalgError::Kind::InvalidInput,
       "generalized_eigenvalue: input matrices must be square"},
      {"orders differ", identity(3), identity(4), true, LinalgError::Kind::InvalidInput,
       "generalized_eigenvalue: Hamiltonian and overlap matrix dimensions mismatch"},
      {"huge thin input refused before allocating", Matrix(100000, 3), identity(3), true,
       LinalgError::Kind::InvalidInput, "generalized_eigenvalue: input matrices must be square"},
      {"not SPD", identity(2), notspd, true, LinalgError::Kind::Numerical,
       "potrf: overlap matrix is not SPD at column 1"},
      {"NaN in H, dc", nan_h, identity(3), true, LinalgError::Kind::Numerical, "DSYEVD: matrix has non-finite entries"},
      {"NaN in H, mrrr", nan_h, identity(3), false, LinalgError::Kind::Numerical,
       "DSYEVR: matrix has non-finite entries"},
      {"inf in H", inf_h, identity(40), true, LinalgError::Kind::Numerical, "DSYEVD: matrix has non-finite entries"},
      {"NaN in S", identity(3), nan_s, true, LinalgError::Kind::Numerical,
       "potrf: overlap matrix is not SPD at column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = generalized_eigenvalue(c.h.view(), c.s.view(), c.sygvd);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(EigenWorkspaceTest, KindMismatchAndFailedPreparation) {
  auto ws = EigenWorkspace::create(3, true);
  ASSERT_TRUE(ws.has_value());
  ws->sygvd = false;  // flag and state disagree
  auto r = prepare_overlap(*ws, identity(3).view());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), LinalgError::numerical("generalized_eigenvalue: solver/backend mismatch"));

  auto good = EigenWorkspace::create(2, true);
  ASSERT_TRUE(prepare_overlap(*good, identity(2).view()).has_value());
  EXPECT_TRUE(good->prepared());
  Matrix bad(2, 2);
  bad(0, 0) = 1.0;
  bad(1, 1) = -1.0;
  ASSERT_FALSE(prepare_overlap(*good, bad.view()).has_value());
  EXPECT_FALSE(good->prepared());  // a failed re-preparation clears the prepared state
  Matrix h = identity(2);
  std::vector<double> w;
  Matrix c;
  EXPECT_FALSE(solve_prepared(*good, h, w, c).has_value());
}

// After the first SCF cycle a solve allocates nothing: both solver kinds, on one thread and on
// eight (TB_THREADS inside an arena of eight), at every order of scf_allocation_orders().
TEST(EigenWorkspaceTest, ScfLoopAllocatesNothingAfterFirstCycle) {
  struct Row {
    std::size_t n;
    bool sygvd;
    int threads;
  };
  std::vector<Row> rows;
  for (int threads : {1, 8})
    for (std::size_t n : scf_allocation_orders())
      for (bool sygvd : {true, false}) rows.push_back({n, sygvd, threads});
  const char* saved = std::getenv("TB_THREADS");
  const std::string kept = saved ? saved : "";
  for (const Row& row : rows) {
    setenv("TB_THREADS", std::to_string(row.threads).c_str(), 1);
    tbb::task_arena arena(row.threads);
    std::optional<EigenWorkspace> ws;
    std::vector<double> w;
    Matrix c;
    std::string counts;
    arena.execute([&] {
      counts = scf_cycle_allocations(
          row.n,
          [&](const Matrix& s) {
            auto created = EigenWorkspace::create(row.n, row.sygvd);
            if (!created) return false;
            ws = std::move(*created);
            return prepare_overlap(*ws, s.view()).has_value();
          },
          [&](Matrix& fock) { return solve_prepared(*ws, fock, w, c).has_value(); });
    });
    EXPECT_EQ(counts, "0 0 0") << (row.sygvd ? "divide and conquer" : "MRRR") << " n=" << row.n
                               << " threads=" << row.threads;
  }
  if (saved) setenv("TB_THREADS", kept.c_str(), 1);
  else unsetenv("TB_THREADS");
}

}  // namespace
}  // namespace zephra::linalg

namespace zephra::linalg {
namespace {

using namespace testing;

struct SelectedCase {
  Family family;
  std::size_t n;
  EigenRange range;
};

TEST(SelectedEigenpairs, IndexAndValueRangesAgainstLapacke) {
  std::vector<SelectedCase> cases;
  for (Family f : {Family::Random, Family::Clustered, Family::GluedWilkinson, Family::OneTwoOne, Family::Graded,
                   Family::Diagonal, Family::Huge, Family::Tiny})
    for (std::size_t n : {3u, 30u, 200u}) {
      cases.push_back({f, n, EigenRange::index(1, std::max<std::size_t>(1, n / 10))});
      cases.push_back({f, n, EigenRange::index(n / 2, n)});
    }
  cases.push_back({Family::Random, 800, EigenRange::index(1, 80)});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(family_name(c.family)) + " n=" + std::to_string(c.n) + " il=" + std::to_string(c.range.il));
    const Matrix h = make_family(c.family, c.n, 3);
    Matrix a = h;
    DsyevrWorkspace ws;
    auto r = DSYEVR(a.view(), c.range, ws);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const auto ref = lapack_eigenvalues(h);
    const std::size_t m = c.range.iu - c.range.il + 1;
    ASSERT_EQ(r->w.size(), m);
    double wmax = 0.0;
    for (double x : ref) wmax = std::max(wmax, std::fabs(x));
    for (std::size_t k = 0; k < m; ++k)
      EXPECT_NEAR(r->w[k], ref[c.range.il - 1 + k], 8.0 * c.n * kEps * std::max(wmax, norm1(h)));
    EXPECT_LT(residual(h, r->w, r->z), 30.0);
    EXPECT_LT(orthogonality(r->z), 30.0) << orthogonality(r->z);
  }
}

TEST(SelectedEigenpairs, ValueRangeAndCap) {
  const std::size_t n = 50;
  const Matrix h = make_family(Family::OneTwoOne, n, 0);
  // Eigenvalues 2 - 2 cos(k pi / 51): those in (0, 0.9] are k = 1..15.
  Matrix a = h;
  DsyevrWorkspace ws;
  auto r = DSYEVR(a.view(), EigenRange::value(0.0, 0.9), ws);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  std::size_t expected = 0;
  for (std::size_t k = 1; k <= n; ++k)
    if (2.0 - 2.0 * std::cos(M_PI * static_cast<double>(k) / 51.0) <= 0.9) ++expected;
  EXPECT_EQ(r->w.size(), expected);
  EXPECT_LT(residual(h, r->w, r->z), 30.0);
  a = h;
  auto capped = DSYEVR(a.view(), EigenRange::value(0.0, 0.9), ws, 3);
  ASSERT_TRUE(capped.has_value());
  ASSERT_EQ(capped->w.size(), 3u);
  EXPECT_DOUBLE_EQ(capped->w[0], r->w[0]);
  a = h;
  auto zero = DSYEVR(a.view(), EigenRange::value(0.0, 1.0), ws, 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message, "DSYEVR: max_pairs must be at least 1");
}

// Every pair of matrices whose eigenvalues come in tight groups, asked for as all pairs,
// as the full index range and as a value range holding the whole spectrum: the glued
// Wilkinson matrix (groups of about twenty copies within 1e-8 of each other), and matrices
// with several eigenvalues at or within 1e-12 of zero, which only an absolute gap can
// separate from each other.
TEST(SelectedEigenpairs, AllPairsOfTightGroupsStayOrthogonal) {
  const std::vector<TridiagonalCase> rows = tight_group_cases({105u, 420u});
  const auto ranges = [](std::size_t n) {
    return std::vector<EigenRange>{EigenRange::all(), EigenRange::index(1, n), EigenRange::value(-1e3, 1e3)};
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const std::size_t n = row.d.size();
    const Matrix t = tridiagonal(row.d, row.e);
    for (const EigenRange& range : ranges(n)) {
      SCOPED_TRACE("range kind " + std::to_string(static_cast<int>(range.kind)));
      auto d = row.d, e = row.e;
      DstemrWorkspace ws;
      auto r = DSTEMR(d, e, range, ws);
      ASSERT_TRUE(r.has_value()) << r.error().display();
      ASSERT_EQ(r->m, n);
      EXPECT_LT(residual(t, r->w, r->z), 30.0);
      EXPECT_LT(orthogonality(r->z), 30.0);
    }
  }
  // Rank deficient dense matrices through the dense driver: exact zeros and eigenvalues a
  // few 1e-13 from zero among an O(1) spectrum.
  for (std::size_t n : {40u, 151u}) {
    SCOPED_TRACE("rank deficient n=" + std::to_string(n));
    std::vector<double> l(n);
    const double near_zero[] = {0.0, 0.0, 0.0, 1e-13, -1e-13, 5e-13, -7e-13, 1e-12};
    for (std::size_t i = 0; i < n; ++i)
      l[i] = i < 8 ? near_zero[i] : -2.0 + 4.0 * static_cast<double>(i) / static_cast<double>(n);
    const Matrix h = with_spectrum(l, 5 + static_cast<unsigned>(n));
    for (const EigenRange& range : ranges(n)) {
      SCOPED_TRACE("range kind " + std::to_string(static_cast<int>(range.kind)));
      Matrix a = h;
      DsyevrWorkspace ws;
      auto r = DSYEVR(a.view(), range, ws);
      ASSERT_TRUE(r.has_value()) << r.error().display();
      ASSERT_EQ(r->w.size(), n);
      EXPECT_LT(residual(h, r->w, r->z), 30.0);
      EXPECT_LT(orthogonality(r->z), 30.0);
    }
  }
}

TEST(SelectedEigenpairs, TridiagonalRefusals) {
  DstemrWorkspace ws;
  std::vector<double> d = {1, 2, 3}, e = {1, 1};
  struct Row {
    EigenRange range;
    std::size_t e_len;
    std::string message;
  };
  const std::vector<Row> rows = {
      {EigenRange::index(0, 1), 2, "DSTEMR: invalid index range IL=0 IU=1 for N=3"},
      {EigenRange::index(2, 4), 2, "DSTEMR: invalid index range IL=2 IU=4 for N=3"},
      {EigenRange::value(1.0, 1.0), 2, "DSTEMR: invalid value range VL=1 VU=1"},
      {EigenRange::all(), 1, "DSTEMR: E length 1 is less than required 2"},
  };
  for (const auto& row : rows) {
    auto dd = d, ee = e;
    auto r = DSTEMR(dd, std::span<double>(ee.data(), row.e_len), row.range, ws);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, row.message);
  }
  Matrix a = identity(2);
  DsyevrWorkspace dws;
  auto r = DSYEVR(a.view(), EigenRange::index(0, 0), dws);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "DSTEMR: invalid index range IL=0 IU=0 for N=2");
}

}  // namespace
}  // namespace zephra::linalg
