// Basis resolution for a 10 × 10 × 10 lattice of waters (3.1 Å spacing, 3,000 atoms): def2-TZVP
// from the embedded BSE archive (43,000 AOs) and DZVP-MOLOPT-GTH from the embedded CP2K archive,
// each cold (first request of the process, archives inflated and parsed) and warm (the best of
// five further calls). With --psi4, psi4's BasisSet.build on the same structure runs in the same
// process tree for comparison (warm def2-TZVP; the goal is at most 1% of its time).
// Usage: basis_bench [n] [--psi4]   (an n × n × n lattice; default 10)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zephra/qc/basis/basis_resolution.hpp"

using namespace zephra::qc;

namespace {

constexpr double kBohrPerAngstrom = 1.8897261246257702;

double seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<QcAtom> water_lattice(int n) {
  const double a = 3.1 * kBohrPerAngstrom;
  std::vector<QcAtom> atoms;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k) {
        const double x = i * a, y = j * a, z = k * a;
        atoms.push_back(QcAtom{std::nullopt, 8, {x, y, z + 0.225373}});
        atoms.push_back(QcAtom{std::nullopt, 1, {x, y + 1.442312, z - 0.901495}});
        atoms.push_back(QcAtom{std::nullopt, 1, {x, y - 1.442312, z - 0.901495}});
      }
  return atoms;
}

// Cold and best-of-five warm times of one basis; false when resolution fails.
bool time_basis(const char* name, const std::vector<QcAtom>& atoms, double& warm) {
  std::size_t nao = 0;
  bool ok = true;
  const double cold = seconds([&] {
    auto b = resolve_basis_set(name, atoms);
    ok = b.has_value();
    if (ok) nao = b->nao();
    else std::fprintf(stderr, "%s: %s\n", name, b.error().message.c_str());
  });
  if (!ok) return false;
  warm = 1e300;
  for (int r = 0; r < 5; ++r) warm = std::min(warm, seconds([&] { (void)resolve_basis_set(name, atoms); }));
  std::printf("%-18s %7zu AOs  cold %8.4f s  warm %8.4f s\n", name, nao, cold, warm);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 10;
  bool psi4 = false;
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--psi4") == 0) psi4 = true;
    else n = std::max(1, std::atoi(argv[k]));
  }
  const auto atoms = water_lattice(n);
  std::printf("%d waters, %zu atoms\n", n * n * n, atoms.size());
  double tzvp_warm = 0.0, molopt_warm = 0.0;
  if (!time_basis("def2-TZVP", atoms, tzvp_warm) || !time_basis("DZVP-MOLOPT-GTH", atoms, molopt_warm)) return 1;
  if (psi4) {
    const std::string command = "PYTHONPATH=/usr/lib/x86_64-linux-gnu /usr/bin/python3 " +
                                std::string(ZEPHRA_BASIS_BENCH_PSI4_SCRIPT) + " " + std::to_string(n) + " def2-tzvp";
    FILE* pipe = ::popen(command.c_str(), "r");
    double psi4_seconds = 0.0;
    std::size_t nbf = 0;
    if (pipe == nullptr || std::fscanf(pipe, "%lf %zu", &psi4_seconds, &nbf) != 2) {
      std::fprintf(stderr, "psi4 comparison failed (is Debian's psi4 installed?)\n");
      if (pipe) ::pclose(pipe);
      return 1;
    }
    ::pclose(pipe);
    std::printf("psi4 BasisSet.build def2-tzvp %7zu AOs  warm %8.4f s  ratio %.5f (goal <= 0.01)\n", nbf, psi4_seconds,
                tzvp_warm / psi4_seconds);
  }
  return 0;
}
