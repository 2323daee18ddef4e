// Subprocess of the team tests: TB_THREADS is read once per process, so every setting is
// tried in a fresh process. Modes:
//   setting  prints "unset", "auto", "count N" or "error: <message>"
//   solve    prints the bits of a generalized solve (eigenvalues and vectors) in hex
//   lanes    solves two problems at once on spin lanes 0 and 1 and prints "same" when both
//            equal the results of the calling thread
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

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

void print_bits(const std::vector<double>& v) {
  for (double x : v) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    std::printf("%016" PRIx64 "\n", b);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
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
  return 3;
}
