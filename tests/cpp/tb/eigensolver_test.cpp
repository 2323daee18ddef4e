// The generalized eigensolver of the SCF: both kinds against the defining equations, thread
// independence, reuse without reallocation, and every refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include "zephra/tb/eigensolver.hpp"

namespace zephra::tb {
namespace {

// Threading needs TB_THREADS before the first read of the setting in this process.
const bool kThreadsRequested = [] {
  setenv("TB_THREADS", "8", 1);
  return true;
}();

using linalg::Matrix;

// A well-conditioned overlap-like matrix and a symmetric Fock-like matrix of order n.
std::pair<Matrix, Matrix> problem(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Matrix s(n, n), f(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      const double x = i == j ? 1.0 : 0.3 * u(rng) / (1.0 + std::fabs(double(i) - double(j)));
      s(i, j) = s(j, i) = x;
      f(i, j) = f(j, i) = u(rng) - (i == j ? 0.1 * double(i % 7) : 0.0);
    }
  for (std::size_t i = 0; i < n; ++i) s(i, i) += 0.6 * n / 10.0;  // diagonal dominance
  return {s, f};
}

double max_abs(const Matrix& m) {
  double x = 0.0;
  for (double v : m.data) x = std::max(x, std::fabs(v));
  return x;
}

void expect_solves(const Matrix& s, const Matrix& f, const EigenOutputs& out) {
  const std::size_t n = s.rows;
  const double tol = 1e-12 * std::max(1.0, max_abs(f)) * n;
  for (std::size_t a = 0; a < n; ++a) {
    if (a > 0) {
      EXPECT_LE(out.eigenvalues[a - 1], out.eigenvalues[a]);
    }
    for (std::size_t b = 0; b < n; ++b) {
      double ctsc = 0.0;
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) ctsc += out.eigenvectors(i, a) * s(i, j) * out.eigenvectors(j, b);
      ASSERT_NEAR(ctsc, a == b ? 1.0 : 0.0, 1e-11) << a << " " << b;
    }
    for (std::size_t i = 0; i < n; ++i) {
      double fc = 0.0, sc = 0.0;
      for (std::size_t j = 0; j < n; ++j) {
        fc += f(i, j) * out.eigenvectors(j, a);
        sc += s(i, j) * out.eigenvectors(j, a);
      }
      ASSERT_NEAR(fc, sc * out.eigenvalues[a], tol) << i << " " << a;
    }
  }
}

TEST(GeneralizedEigensolverTest, BothKindsSolveTheDefiningEquations) {
  for (bool sygvd : {true, false}) {
    SCOPED_TRACE(sygvd);
    const auto [s, f] = problem(40, 3);
    auto solver = GeneralizedEigensolver::create(40, sygvd);
    ASSERT_TRUE(solver);
    ASSERT_TRUE(solver->prepare_overlap(s.cview()));
    EigenOutputs out;
    auto r = solver->solve_generalized_eigen(f.cview(), out, 4);
    ASSERT_TRUE(r) << r.error().display();
    expect_solves(s, f, out);
  }
}

TEST(GeneralizedEigensolverTest, ThreadCountDoesNotChangeABit) {
  const auto [s, f] = problem(320, 11);
  auto solver = GeneralizedEigensolver::create(320, true);
  ASSERT_TRUE(solver);
  ASSERT_TRUE(solver->prepare_overlap(s.cview()));
  EigenOutputs reference;
  ASSERT_TRUE(solver->solve_generalized_eigen(f.cview(), reference, 8));
  // The solve did run on a team: its workers have started.
  auto team = linalg::team::algebra_subteam(0, 8);
  ASSERT_TRUE(team);
  EXPECT_GT(linalg::team::team_started_workers(**team), 1u);
  for (std::size_t workers : {4, 1}) {
    EigenOutputs out;
    ASSERT_TRUE(solver->solve_generalized_eigen(f.cview(), out, workers));
    EXPECT_EQ(out.eigenvalues, reference.eigenvalues) << workers;
    EXPECT_EQ(out.eigenvectors.data, reference.eigenvectors.data) << workers;
  }
}

TEST(GeneralizedEigensolverTest, RepeatedSolvesReuseTheirStorage) {
  const auto [s, f] = problem(60, 5);
  auto solver = GeneralizedEigensolver::create(60, true);
  ASSERT_TRUE(solver && solver->prepare_overlap(s.cview()));
  EigenOutputs out;
  ASSERT_TRUE(solver->solve_generalized_eigen(f.cview(), out, 1));
  const double* vectors = out.eigenvectors.data.data();
  const double* values = out.eigenvalues.data();
  const std::vector<double> first = out.eigenvalues;
  ASSERT_TRUE(solver->solve_generalized_eigen(f.cview(), out, 1));
  EXPECT_EQ(out.eigenvectors.data.data(), vectors);
  EXPECT_EQ(out.eigenvalues.data(), values);
  EXPECT_EQ(out.eigenvalues, first);
}

TEST(GeneralizedEigensolverTest, SygvdOnlyOperations) {
  const auto [s, f] = problem(30, 7);
  auto solver = GeneralizedEigensolver::create(30, true);
  ASSERT_TRUE(solver && solver->prepare_overlap(s.cview()));
  EigenOutputs full;
  ASSERT_TRUE(solver->solve_generalized_eigen(f.cview(), full, 1));

  SygvdExecutionWorkspace ws;
  EigenOutputs own;
  ASSERT_TRUE(solver->solve_with_workspace(f.cview(), own, 2, ws));
  EXPECT_EQ(own.eigenvalues, full.eigenvalues);

  EigenOutputs grown;
  ASSERT_TRUE(solver->solve_with_vector_growth(f.cview(), grown, 1, 5, nullptr));
  for (std::size_t i = 0; i < 30; ++i) {
    for (std::size_t j = 0; j < 5; ++j) EXPECT_NEAR(std::fabs(grown.eigenvectors(i, j)), std::fabs(full.eigenvectors(i, j)), 1e-10);
    EXPECT_EQ(grown.eigenvectors(i, 5), 0.0);
  }

  // The standard-space solve: F' = U^-T F U^-1 is diagonalised directly.
  ASSERT_TRUE(solver->release_preparation_storage());
  EigenOutputs after_release;
  ASSERT_TRUE(solver->solve_generalized_eigen(f.cview(), after_release, 1));
  EXPECT_EQ(after_release.eigenvalues, full.eigenvalues);
  EXPECT_EQ(after_release.eigenvectors.data, full.eigenvectors.data);
}

TEST(GeneralizedEigensolverTest, StandardSpaceSolveMatchesTheFullSolve) {
  // With S = diag(d^2) the factor is diag(d), so F' = D^-1 F D^-1 is known in closed form.
  const std::size_t n = 12;
  auto [s, f] = problem(n, 9);
  Matrix diag(n, n), fp(n, n);
  for (std::size_t i = 0; i < n; ++i) diag(i, i) = (1.0 + 0.1 * i) * (1.0 + 0.1 * i);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) fp(i, j) = f(i, j) / ((1.0 + 0.1 * i) * (1.0 + 0.1 * j));
  auto solver = GeneralizedEigensolver::create(n, true);
  ASSERT_TRUE(solver && solver->prepare_overlap(diag.cview()));
  EigenOutputs direct, standard;
  ASSERT_TRUE(solver->solve_generalized_eigen(f.cview(), direct, 1));
  ASSERT_TRUE(solver->solve_standard_space(fp.view(), standard));
  for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(standard.eigenvalues[k], direct.eigenvalues[k], 1e-12);
  expect_solves(diag, f, standard);
}

TEST(GeneralizedEigensolverTest, Refusals) {
  const std::string p = "Numerical error: Invalid input: generalized_eigenvalue: ";
  const auto [s, f] = problem(4, 1);
  auto solver = GeneralizedEigensolver::create(4, true);
  ASSERT_TRUE(solver);
  EigenOutputs out;
  EXPECT_EQ(solver->solve_generalized_eigen(f.cview(), out, 1).error().display(),
            p + "overlap not prepared; call prepare_overlap first");
  EXPECT_EQ(solver->release_preparation_storage().error().display(), p + "overlap not prepared; call prepare_overlap first");
  ASSERT_TRUE(solver->prepare_overlap(s.cview()));
  Matrix wide(3, 4), big(5, 5);
  EXPECT_EQ(solver->solve_generalized_eigen(wide.cview(), out, 1).error().display(), p + "Hamiltonian matrix must be square");
  EXPECT_EQ(solver->solve_generalized_eigen(big.cview(), out, 1).error().display(),
            p + "Hamiltonian dimension does not match prepared overlap");
  Matrix poisoned = f;
  poisoned(1, 2) = std::nan("");
  EXPECT_EQ(solver->solve_generalized_eigen(poisoned.cview(), out, 0).error().display(),
            "Numerical error: Numerical error: generalized_eigenvalue: non-finite solution encountered");
  // max_workers 0 behaves as 1, and far above n as n.
  EXPECT_TRUE(solver->solve_generalized_eigen(f.cview(), out, 0));
  EXPECT_TRUE(solver->solve_generalized_eigen(f.cview(), out, 1000));

  Matrix singular(3, 3);
  singular(0, 0) = singular(2, 2) = 1.0;
  auto fresh = GeneralizedEigensolver::create(3, true);
  auto r = fresh->prepare_overlap(singular.cview());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TbError::Kind::Numerical);
  EXPECT_NE(r.error().display().find("potrf: overlap matrix is not SPD at column"), std::string::npos)
      << r.error().display();
  Matrix nan_overlap = s;
  nan_overlap(0, 3) = std::nan("");
  EXPECT_EQ(solver->prepare_overlap(nan_overlap.cview()).error().display(),
            "Numerical error: Numerical error: generalized_eigenvalue: overlap matrix has a non-finite entry");

  auto dsygst = GeneralizedEigensolver::create(4, false);
  ASSERT_TRUE(dsygst && dsygst->prepare_overlap(s.cview()));
  EXPECT_EQ(dsygst->release_preparation_storage().error().display(), p + "releasing preparation storage requires SYGVD");
  Matrix fp = f;
  EXPECT_EQ(dsygst->solve_standard_space(fp.view(), out).error().display(), p + "prepared standard-space solve requires SYGVD");
  EXPECT_EQ(dsygst->solve_with_vector_growth(f.cview(), out, 1, 2, nullptr).error().display(),
            p + "selected post-eigenvalue vector growth requires SYGVD");
  SygvdExecutionWorkspace ws;
  EXPECT_EQ(dsygst->solve_with_workspace(f.cview(), out, 1, ws).error().display(), p + "solver/execution-workspace mismatch");
}

}  // namespace
}  // namespace zephra::tb
