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

using namespace zephra;
using namespace zephra::qc;

namespace {

constexpr double kAngstrom = 1.8897261246257702;

struct Cluster {
  std::vector<QcAtom> atoms;
};

// n waters on a cubic lattice of 3.1 Angstrom, each turned by its own angle about z.
Cluster water_cluster(int n) {
  Cluster c;
  int side = 1;
  while (side * side * side < n) ++side;
  for (int k = 0; k < n; ++k) {
    const double x0 = (k % side) * 3.1, y0 = ((k / side) % side) * 3.1, z0 = (k / (side * side)) * 3.1;
    const double phi = 0.7 * k;
    const double hy = 0.757, hz = 0.587;
    auto place = [&](double y, double z) {
      return std::array<double, 3>{(x0 - y * std::sin(phi)) * kAngstrom, (y0 + y * std::cos(phi)) * kAngstrom,
                                   (z0 + z) * kAngstrom};
    };
    c.atoms.push_back({{}, 8, place(0, 0)});
    c.atoms.push_back({{}, 1, place(hy, hz)});
    c.atoms.push_back({{}, 1, place(-hy, hz)});
  }
  return c;
}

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

// Runs psi4 on a generated input in a fresh temporary directory; returns seconds, or -1.
double psi4_seconds(const Cluster& c, std::size_t& points) {
  char dir[] = "/tmp/zephra_grids_bench_XXXXXX";
  if (!mkdtemp(dir)) return -1.0;
  const std::string in = std::string(dir) + "/grid.in", out = std::string(dir) + "/grid.out";
  {
    std::ofstream f(in);
    f << "molecule mol {\n0 1\n";
    for (const auto& a : c.atoms) {
      char line[160];
      std::snprintf(line, sizeof line, "%s %.10f %.10f %.10f\n", a.atomic_number == 8 ? "O" : "H", a.position[0] / kAngstrom,
                    a.position[1] / kAngstrom, a.position[2] / kAngstrom);
      f << line;
    }
    f << "symmetry c1\nno_reorient\nno_com\n}\n"
         "set dft_spherical_points 302\nset dft_radial_points 75\n"
         "set dft_radial_scheme treutler\nset dft_nuclear_scheme treutler\n"
         "import time\n"
         "bas = psi4.core.BasisSet.build(mol, \"ORBITAL\", \"STO-3G\")\n"
         "t0 = time.time()\n"
         "grid = psi4.core.DFTGrid.build(mol, bas)\n"
         "t1 = time.time()\n"
         "print_out(\"GRIDBENCH %d %.6f\\n\" % (grid.npoints(), t1 - t0))\n";
  }
  // psi4 writes its timer file into the working directory: run it inside the temporary one.
  const std::string cmd = std::string("cd ") + dir + " && psi4 -n 16 grid.in grid.out > /dev/null 2>&1";
  double seconds = -1.0;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream f(out);
    std::string word;
    while (f >> word)
      if (word == "GRIDBENCH") {
        f >> points >> seconds;
        break;
      }
  }
  std::remove(out.c_str());
  std::remove(in.c_str());
  std::remove((std::string(dir) + "/timer.dat").c_str());
  rmdir(dir);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  bool psi4 = true;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-psi4") == 0)
      psi4 = false;
    else
      sizes.push_back(std::atoi(argv[i]));
  }
  if (sizes.empty()) sizes = {8, 16, 64};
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
