// Timings of the tight-binding instance (own products on the algebra thread team, no BLAS)
// against LAPACKE dsygvd on the same generalized problems:
//   name n seconds_ours seconds_lapack ratio
// with the names suffixed _serial (one thread) or _t16, as bench/linalg/linalg prints them.
// The overlap is prepared once (as in an SCF run) and not timed; each row times one solve
// (all pairs, or only the vectors of the lowest 60% or 10%, against dsygvd's full solve).
// TB_THREADS is read once per process, so the program runs itself once per thread count
// (1 and 16), with OpenBLAS given the same number of threads.
// Usage: linalg_team [n ...]   (default 500 1000 2000)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <cblas.h>
#include <lapacke.h>

#include "test_matrices.hpp"
#include "zephra/linalg/team.hpp"

using namespace zephra::linalg;
using zephra::linalg::testing::random_symmetric;
using zephra::linalg::testing::spd_with_condition;

extern "C" void openblas_set_num_threads(int);
extern char** environ;

namespace {

template <class F>
double best_of(int reps, F&& body) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void run_rows(const std::vector<std::size_t>& sizes, int threads) {
  openblas_set_num_threads(threads);
  for (std::size_t n : sizes) {
    const Matrix h = random_symmetric(n, 1), s = spd_with_condition(n, 1e3, 2);
    const int reps = n <= 500 ? 3 : 1;
    team::TeamEigenWorkspace ws(team::TeamEigenWorkspace::Kind::DivideConquer);
    if (!ws.prepare_overlap(s.view())) std::exit(2);
    std::vector<double> w;
    Matrix z;
    // OpenBLAS workers keep spinning for a while after a call; let those of the previous
    // size settle so that they do not compete with the team for the cores.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double ours = best_of(reps, [&] {
      if (!ws.solve(h.view(), w, z)) std::exit(2);
    });
    std::vector<std::pair<const char*, double>> parts;
    // The SCF's usual asks: the occupied levels and a few above (60%: divide and conquer
    // forms only those vectors) and a tenth of the levels (eigenvalues plus selected vectors).
    for (const auto& [label, fraction] : {std::pair{"team_generalized_lowest60", 0.6}, {"team_generalized_lowest10", 0.1}}) {
      const auto wanted = static_cast<std::size_t>(fraction * static_cast<double>(n));
      parts.emplace_back(label, best_of(reps, [&] {
                           if (!ws.solve(h.view(), w, z, true, wanted)) std::exit(2);
                         }));
    }
    const double lapack = best_of(reps, [&] {
      Matrix a = h, b = s;
      std::vector<double> wl(n);
      LAPACKE_dsygvd(LAPACK_ROW_MAJOR, 1, 'V', 'U', static_cast<int>(n), a.data.data(), static_cast<int>(n),
                     b.data.data(), static_cast<int>(n), wl.data());
    });
    const std::string suffix = threads == 1 ? "_serial" : "_t" + std::to_string(threads);
    std::printf("team_generalized%s %zu %.6f %.6f %.3f\n", suffix.c_str(), n, ours, lapack, ours / lapack);
    for (const auto& [label, part] : parts)
      std::printf("%s%s %zu %.6f %.6f %.3f\n", label, suffix.c_str(), n, part, lapack, part / lapack);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::strtoul(argv[i], nullptr, 10)));
  if (sizes.empty()) sizes = {500, 1000, 2000};
  if (const char* child = std::getenv("ZEPHRA_TEAM_BENCH_CHILD")) {
    run_rows(sizes, std::atoi(child));
    return 0;
  }
  std::printf("name n seconds_ours seconds_lapack ratio\n");
  std::fflush(stdout);
  for (int threads : {1, 16}) {
    const std::string t = std::to_string(threads);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "TB_THREADS=", 11) != 0) env.emplace_back(*e);
    env.push_back("TB_THREADS=" + t);
    env.push_back("ZEPHRA_TEAM_BENCH_CHILD=" + t);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      execve("/proc/self/exe", argv, envp.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  return 0;
}
