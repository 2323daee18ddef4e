// Molecular grid construction (Grids::build at level 3: Treutler-Ahlrichs radial grids, NWChem
// pruning, Becke partition with size adjustment, spatial grouping, padding and the screening
// mask over an STO-3G basis) for water clusters (H2O)n, n = 8, 16, 64, on one thread and on 16,
// reported as seconds and nanoseconds per point. In the same run, unless --no-psi4 is given, it
// times Debian psi4's grid construction (DFTGrid.build, 75 radial x 302 angular Treutler points
// with Treutler's nuclear scheme, 16 threads) on the same geometries through the psi4 program.
// Usage: grids_bench [--no-psi4] [n ...]
#include <tbb/task_arena.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "zephra/qc/xc/grids.hpp"
#include "../common/bench_support.hpp"

using namespace zephra;
using namespace zephra::qc;

namespace {

struct Cluster {
  std::vector<QcAtom> atoms;
};

Cluster water_cluster(int n) { return {bench::water_cluster(n)}; }

GaussianShell shell(std::size_t atom, std::int32_t l, std::vector<double> e, std::vector<double> c) {
  GaussianShell s;
  s.atom = atom;
  s.l = l;
  s.exponents = std::move(e);
  s.coefficients = std::move(c);
  return s;
}

// STO-3G (O 1s, 2s, 2p; H 1s) on every water.
GaussianBasis sto3g(const std::vector<QcAtom>& atoms) {
  const std::vector<double> h_exp{3.42525091, 0.62391373, 0.16885540}, h_cof{0.15432897, 0.53532814, 0.44463454};
  const std::vector<double> o1_exp{130.7093200, 23.8088610, 6.4436083};
  const std::vector<double> o2_exp{5.0331513, 1.1695961, 0.3803890};
  GaussianBasis b;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    if (atoms[i].atomic_number == 8) {
      b.shells.push_back(shell(i, 0, o1_exp, h_cof));
      b.shells.push_back(shell(i, 0, o2_exp, {-0.09996723, 0.39951283, 0.70011547}));
      b.shells.push_back(shell(i, 1, o2_exp, {0.15591627, 0.60768372, 0.39195739}));
    } else {
      b.shells.push_back(shell(i, 0, h_exp, h_cof));
    }
  }
  return b;
}

double zephra_seconds(const Cluster& c, int threads, std::size_t& points) {
  const GaussianBasis basis = sto3g(c.atoms);
  double seconds = 0.0;
  tbb::task_arena(threads).execute([&] {
    Grids g;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = g.build(c.atoms, basis, true);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) std::fprintf(stderr, "build failed: %s\n", r.error().message.c_str());
    points = g.size();
  });
  return seconds;
}

// psi4's grid construction on the same geometry; returns seconds, or -1.
double psi4_seconds(const Cluster& c, std::size_t& points) {
  std::string in = bench::psi4_molecule(c.atoms);
  in += "set dft_spherical_points 302\nset dft_radial_points 75\n"
        "set dft_radial_scheme treutler\nset dft_nuclear_scheme treutler\n"
        "import time\n"
        "bas = psi4.core.BasisSet.build(mol, \"ORBITAL\", \"STO-3G\")\n"
        "t0 = time.time()\n"
        "grid = psi4.core.DFTGrid.build(mol, bas)\n"
        "t1 = time.time()\n"
        "print_out(\"GRIDBENCH %d %.6f\\n\" % (grid.npoints(), t1 - t0))\n";
  double seconds = -1.0;
  bench::run_psi4(in, "GRIDBENCH", points, seconds);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::BenchArgs args = bench::parse_bench_args(argc, argv);
  const bool psi4 = args.psi4;
  const std::vector<int>& sizes = args.sizes;
  std::printf("%-10s %-8s %10s %10s %12s\n", "system", "code", "points", "seconds", "ns/point");
  for (int n : sizes) {
    if (n < 1) continue;
    const Cluster c = water_cluster(n);
    char name[32];
    std::snprintf(name, sizeof name, "(H2O)%d", n);
    for (int threads : {1, 16}) {
      std::size_t points = 0;
      const double s = zephra_seconds(c, threads, points);
      char code[16];
      std::snprintf(code, sizeof code, "zephra/%d", threads);
      std::printf("%-10s %-8s %10zu %10.3f %12.1f\n", name, code, points, s, 1e9 * s / double(points ? points : 1));
    }
    if (psi4) {
      std::size_t points = 0;
      const double s = psi4_seconds(c, points);
      if (s >= 0)
        std::printf("%-10s %-8s %10zu %10.3f %12.1f\n", name, "psi4/16", points, s, 1e9 * s / double(points ? points : 1));
      else
        std::printf("%-10s %-8s %10s\n", name, "psi4/16", "failed");
    }
    std::fflush(stdout);
  }
  return 0;
}
