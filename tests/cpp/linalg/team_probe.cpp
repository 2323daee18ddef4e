// Subprocess of the team tests: TB_THREADS is read once per process, so every setting is
// tried in a fresh process. Modes:
//   setting  prints "unset", "auto", "count N" or "error: <message>"
//   solve    prints the bits of a generalized solve (eigenvalues and vectors) in hex
//   merge-tasks  prints the task count of merges of several sizes
//   divide   prints the bits of divide-and-conquer solves (all vectors, and a prefix)
//   lanes    solves two problems at once on spin lanes 0 and 1 and prints "same" when both
//            equal the results of the calling thread
//   workers  prints linalg_worker_count before and after TB_THREADS is changed to 3 in the
//            process, and the subteams algebra_subteam hands out
//   allocations  prints the allocations of SCF cycles 2 to 4 of both solver kinds at the
//            orders of scf_allocation_orders(); allocations-small at order 90 alone
//   kernels  prints digests of the bits of a row-split triangular product, a slab-split
//            back-transformation and a team-threaded reduction to standard form, and the
//            slab count of a large triangular product
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "scf_cycles.hpp"
#include "test_matrices.hpp"
#include "zephra/linalg/team.hpp"

using namespace zephra::linalg;
using namespace zephra::linalg::testing;

namespace {

bool solve(std::size_t n, unsigned seed, std::vector<double>& w, Matrix& z) {
  const Matrix h = make_family(Family::Random, n, seed);
  const Matrix s = spd_with_condition(n, 100.0, seed + 1);
  team::TeamEigenWorkspace ws(team::TeamEigenWorkspace::Kind::DivideConquer);
  if (!ws.prepare_overlap(s.view())) return false;
  return static_cast<bool>(ws.solve(h.view(), w, z));
}

// FNV-1a over the bytes of the values.
std::uint64_t digest(const std::vector<double>& v) {
  std::uint64_t h = 1469598103934665603ull;
  for (double x : v) {
    unsigned char b[sizeof x];
    std::memcpy(b, &x, sizeof x);
    for (unsigned char c : b) h = (h ^ c) * 1099511628211ull;
  }
  return h;
}

void print_worker_count() {
  const auto count = team::linalg_worker_count();
  if (!count)
    std::printf("error: %s\n", count.error().message.c_str());
  else if (!*count)
    std::printf("none\n");
  else
    std::printf("%zu\n", **count);
}

void workers() {
  print_worker_count();
  setenv("TB_THREADS", "3", 1);
  print_worker_count();
  for (std::size_t lane : {2u, 0u}) {
    auto bad = team::algebra_subteam(lane, lane == 2 ? 3 : 0);
    std::printf("%s\n", bad ? "accepted" : bad.error().message.c_str());
  }
  auto first = team::algebra_subteam(1, 3), again = team::algebra_subteam(1, 5), other = team::algebra_subteam(0, 5);
  if (first && again && other)
    std::printf("size %zu same %d lanes differ %d\n", team::team_size(**first), *first == *again, *first != *other);
  std::printf("main %zu\n", team::team_size(team::ensure_algebra_team()));
}

bool kernels() {
  const Matrix a = random_symmetric(500, 31);
  Matrix b = random_symmetric(600, 32);
  b.cols = 500;
  b.data.resize(600 * 500);
  if (!team::DTRMM('R', 'U', 'N', 'N', 600, 500, 1.5, a.view(), b.view())) return false;
  std::printf("dtrmm %016" PRIx64 "\n", digest(b.data));
  const std::size_t n = 300;
  Matrix h = random_symmetric(n, 33);
  std::vector<double> d(n), e(n - 1), tau(n - 1);
  team::ReductionScratch rs;
  if (!team::DSYTRD(h.view(), d, e, tau, rs)) return false;
  Matrix c = random_symmetric(n, 34);
  std::vector<double> work(n * 64 + 4160);
  team::ReflectorScratch fs;
  if (!team::DORMTR(n, n, h.view(), tau, c.view(), work, fs)) return false;
  std::printf("dormtr %016" PRIx64 "\n", digest(c.data));
  const std::size_t g = 600;
  Matrix hg = random_symmetric(g, 35), u = spd_with_condition(g, 100.0, 36);
  if (!team::potrf(u.view())) return false;
  std::vector<double> dinv(g);
  for (std::size_t i = 0; i < g; ++i) dinv[i] = 1.0 / u(i, i);
  team::TeamTrsmScratch ts;
  team::TeamDsyevrWorkspace ws;
  auto r = team::dsygst(hg.view(), u.view(), dinv, ts, ws, EigenRange::index(1, 10));
  if (!r) return false;
  std::printf("dsygst %016" PRIx64 " %016" PRIx64 "\n", digest(r->w), digest(r->z.data));
  auto parts = team::dtrmm_row_parts(1000, 200000000, 32000000);
  if (!parts) return false;
  std::printf("parts %zu\n", *parts);
  return true;
}

void print_bits(const std::vector<double>& v) {
  for (double x : v) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    std::printf("%016" PRIx64 "\n", b);
  }
}

}  // namespace

// Allocations of SCF cycles 2 to 4 on the team, as the tight-binding engine solves: one line
// "<kind> <n>: <counts>" per kind and order.
void allocations(const std::vector<std::size_t>& orders) {
  for (std::size_t n : orders)
    for (bool sygvd : {true, false}) {
      team::TeamEigenWorkspace ws(sygvd ? team::TeamEigenWorkspace::Kind::DivideConquer : team::TeamEigenWorkspace::Kind::Mrrr);
      std::vector<double> w;
      const std::string counts = scf_cycle_allocations(
          n, [&](const Matrix& s) { return ws.prepare_overlap(s.view()).has_value(); },
          [&](Matrix& fock) {
            if (sygvd) return ws.solve_generalized_checked(fock.view(), w, team::EigenvectorRequest::all()).has_value();
            return ws.reduce_and_solve_generalized_eigen(fock.view(), w, EigenRange::all()).has_value();
          });
      std::printf("%s %zu: %s\n", sygvd ? "dc" : "mrrr", n, counts.c_str());
    }
}

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "allocations" || mode == "allocations-small") {
    allocations(mode == "allocations" ? scf_allocation_orders() : std::vector<std::size_t>{90});
    return 0;
  }
  if (mode == "setting") {
    const auto& s = team::tb_threads_setting();
    if (!s) {
      std::printf("error: %s\n", s.error().message.c_str());
    } else if (s->kind == team::TbThreadsSetting::Kind::Unset) {
      std::printf("unset\n");
    } else if (s->kind == team::TbThreadsSetting::Kind::Auto) {
      std::printf("auto\n");
    } else {
      std::printf("count %" PRIu64 "\n", s->count);
    }
    return 0;
  }
  if (mode == "solve") {
    std::vector<double> w;
    Matrix z;
    if (!solve(260, 5, w, z)) return 2;
    print_bits(w);
    print_bits(z.data);
    return 0;
  }
  if (mode == "merge-tasks") {
    for (std::size_t k : {255u, 256u, 283u, 400u, 2000u}) {
      auto t = team::team_merge().tasks(k);
      if (!t) return 2;
      std::printf("%zu:%zu ", k, *t);
    }
    std::printf("\n");
    return 0;
  }
  if (mode == "divide") {
    // A perturbed 1-2-1 matrix of order 900: its eigenvectors spread over the whole chain,
    // so little deflates and the last merges keep several hundred secular roots.
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> u(-0.01, 0.01);
    DstedcWorkspace ws;
    for (std::size_t c : {900u, 200u}) {
      std::vector<double> d(900), e(899);
      for (double& x : d) x = 2.0 + u(rng);
      for (double& x : e) x = -1.0 + u(rng);
      Matrix z(900, 900);
      if (!team::DSTEDC(d, e, z, c, ws)) return 2;
      print_bits(d);
      print_bits(z.data);
    }
    return 0;
  }
  if (mode == "lanes") {
    std::vector<double> w0, w1, r0, r1;
    Matrix z0, z1, q0, q1;
    if (!solve(240, 21, r0, q0) || !solve(250, 22, r1, q1)) return 2;
    bool ok0 = false, ok1 = false;
    std::thread a([&] {
      team::SubteamBinding bind(0, 4);
      ok0 = solve(240, 21, w0, z0);
    });
    std::thread b([&] {
      team::SubteamBinding bind(1, 4);
      ok1 = solve(250, 22, w1, z1);
    });
    a.join();
    b.join();
    std::printf("%s\n", ok0 && ok1 && w0 == r0 && w1 == r1 && z0.data == q0.data && z1.data == q1.data ? "same" : "differ");
    return 0;
  }
  if (mode == "kernels") return kernels() ? 0 : 2;
  if (mode == "workers") {
    workers();
    return 0;
  }
  return 3;
}
