// Timings of our LAPACK-style layer against LAPACKE/OpenBLAS on the same inputs:
//   name n seconds_ours seconds_lapack ratio
// for the Cholesky factorisation, the generalized solve, the full symmetric eigensolver and
// the lowest n/10 eigenpairs, serial and on 16 threads.
// Usage: linalg [n ...]   (default 500 1000 2000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <cblas.h>
#include <lapacke.h>
#include <tbb/global_control.h>

#include "zephra/linalg/eigen.hpp"

using namespace zephra::linalg;

namespace {

Matrix random_symmetric(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Matrix a(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i; j < n; ++j) a(i, j) = a(j, i) = u(rng);
  return a;
}

Matrix random_spd(std::size_t n, unsigned seed) {
  Matrix b = random_symmetric(n, seed);
  Matrix s(n, n);
  cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(n), static_cast<int>(n), static_cast<int>(n),
              1.0 / static_cast<double>(n), b.data.data(), static_cast<int>(n), b.data.data(), static_cast<int>(n), 0.0,
              s.data.data(), static_cast<int>(n));
  for (std::size_t i = 0; i < n; ++i) s(i, i) += 1.0;
  return s;
}

// OpenBLAS workers keep spinning for a while after a threaded call; our pool's workers would
// compete with them for the cores, so each timing of ours starts after they have settled.
void settle_blas(int threads) {
  if (threads > 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// Best of `reps` runs of body(), each after setup().
double time_best(int reps, const std::function<void()>& setup, const std::function<void()>& body) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    setup();
    const auto t0 = std::chrono::steady_clock::now();
    body();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, s);
  }
  return best;
}

void report(const std::string& name, std::size_t n, double ours, double lapack) {
  std::printf("%s %zu %.6f %.6f %.3f\n", name.c_str(), n, ours, lapack, ours / lapack);
  std::fflush(stdout);
}

void fail(const char* what, const LinalgError& e) {
  std::fprintf(stderr, "%s failed: %s\n", what, e.display().c_str());
  std::exit(1);
}

void run(std::size_t n, int threads) {
  const std::string suffix = threads == 1 ? "_serial" : "_t" + std::to_string(threads);
  const int reps = n <= 1000 ? 3 : 2;
  const int ni = static_cast<int>(n);
  const Matrix h = random_symmetric(n, 1), s = random_spd(n, 2);
  Matrix work(n, n), work2(n, n);
  std::vector<double> w(n);

  // Cholesky.
  {
    settle_blas(threads);
    const double ours = time_best(reps, [&] { work = s; }, [&] {
      if (auto r = potrf(work.view()); !r) fail("potrf", r.error());
    });
    const double ref = time_best(reps, [&] { work = s; },
                                 [&] { LAPACKE_dpotrf(LAPACK_ROW_MAJOR, 'L', ni, work.data.data(), ni); });
    report("dpotrf" + suffix, n, ours, ref);
  }
  // Generalized solve (overlap factored each time, as the one-shot front does).
  {
    settle_blas(threads);
    const double ours = time_best(reps, [] {}, [&] {
      if (auto r = generalized_eigenvalue(h.view(), s.view(), true); !r) fail("generalized_eigenvalue", r.error());
    });
    const double ref = time_best(reps, [&] { work = h; work2 = s; }, [&] {
      LAPACKE_dsygvd(LAPACK_ROW_MAJOR, 1, 'V', 'L', ni, work.data.data(), ni, work2.data.data(), ni, w.data());
    });
    report("dsygvd" + suffix, n, ours, ref);
  }
  // Full symmetric eigensolver: identity overlap, prepared once, timed per solve.
  {
    auto ws = EigenWorkspace::create(n, true);
    Matrix id(n, n);
    for (std::size_t i = 0; i < n; ++i) id(i, i) = 1.0;
    if (auto r = prepare_overlap(*ws, id.view()); !r) fail("prepare_overlap", r.error());
    std::vector<double> ev;
    Matrix vec;
    settle_blas(threads);
    const double ours = time_best(reps, [&] { work = h; }, [&] {
      if (auto r = solve_prepared(*ws, work, ev, vec); !r) fail("solve", r.error());
    });
    const double ref = time_best(reps, [&] { work = h; },
                                 [&] { LAPACKE_dsyevd(LAPACK_ROW_MAJOR, 'V', 'L', ni, work.data.data(), ni, w.data()); });
    report("dsyevd" + suffix, n, ours, ref);
  }
  // Lowest n/10 eigenpairs.
  {
    const std::size_t m = std::max<std::size_t>(1, n / 10);
    DsyevrWorkspace ws;
    settle_blas(threads);
    const double ours = time_best(reps, [&] { work = h; }, [&] {
      if (auto r = DSYEVR(work.view(), EigenRange::index(1, m), ws); !r) fail("DSYEVR", r.error());
    });
    std::vector<double> z(n * m);
    std::vector<lapack_int> isuppz(2 * m);
    lapack_int found = 0;
    const double ref = time_best(reps, [&] { work = h; }, [&] {
      LAPACKE_dsyevr(LAPACK_ROW_MAJOR, 'V', 'I', 'L', ni, work.data.data(), ni, 0.0, 0.0, 1, static_cast<int>(m), 0.0,
                     &found, w.data(), z.data(), static_cast<int>(m), isuppz.data());
    });
    report("dsyevr_lowest_tenth" + suffix, n, ours, ref);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::strtoul(argv[i], nullptr, 10)));
  if (sizes.empty()) sizes = {500, 1000, 2000};
  std::printf("name n seconds_ours seconds_lapack ratio\n");
  for (int threads : {1, 16}) {
    tbb::global_control pool(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    openblas_set_num_threads(threads);
    if (threads == 1)
      unsetenv("TB_THREADS");
    else
      setenv("TB_THREADS", std::to_string(threads).c_str(), 1);
    for (std::size_t n : sizes) run(n, threads);
  }
  return 0;
}
