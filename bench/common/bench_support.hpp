// Shared pieces of the quantum-chemistry benchmarks: the water clusters they time, their command
// line ([--no-psi4] [n ...]) and a run of the psi4 program on a generated input.
#pragma once

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "zephra/core/units.hpp"
#include "zephra/qc/basis/gaussian_basis.hpp"

namespace zephra::bench {

inline constexpr double kAngstrom = units::kAngstromToBohr;

// n waters on a cubic lattice of 3.1 Angstrom, each turned by its own angle about z (Bohr).
inline std::vector<qc::QcAtom> water_cluster(int n) {
  std::vector<qc::QcAtom> atoms;
  int side = 1;
  while (side * side * side < n) ++side;
  for (int k = 0; k < n; ++k) {
    const double x0 = (k % side) * 3.1, y0 = ((k / side) % side) * 3.1, z0 = (k / (side * side)) * 3.1;
    const double phi = 0.7 * k, hy = 0.757, hz = 0.587;
    auto place = [&](double y, double z) {
      return std::array<double, 3>{(x0 - y * std::sin(phi)) * kAngstrom, (y0 + y * std::cos(phi)) * kAngstrom,
                                   (z0 + z) * kAngstrom};
    };
    atoms.push_back({{}, 8, place(0, 0)});
    atoms.push_back({{}, 1, place(hy, hz)});
    atoms.push_back({{}, 1, place(-hy, hz)});
  }
  return atoms;
}

struct BenchArgs {
  bool psi4 = true;
  std::vector<int> sizes;
};

// [--no-psi4] [n ...]; the cluster sizes default to 8, 16 and 64.
inline BenchArgs parse_bench_args(int argc, char** argv) {
  BenchArgs a;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-psi4") == 0)
      a.psi4 = false;
    else
      a.sizes.push_back(std::atoi(argv[i]));
  }
  if (a.sizes.empty()) a.sizes = {8, 16, 64};
  return a;
}

// The molecule block of a psi4 input (Angstrom, no symmetry, no reorientation).
inline std::string psi4_molecule(const std::vector<qc::QcAtom>& atoms) {
  std::string s = "molecule mol {\n0 1\n";
  for (const auto& a : atoms) {
    char line[160];
    std::snprintf(line, sizeof line, "%s %.10f %.10f %.10f\n", a.atomic_number == 8 ? "O" : "H",
                  a.position[0] / kAngstrom, a.position[1] / kAngstrom, a.position[2] / kAngstrom);
    s += line;
  }
  return s + "symmetry c1\nno_reorient\nno_com\n}\n";
}

// Runs `psi4 -n 16` on the input inside a fresh temporary directory (psi4 writes its timer file
// into the working directory) and reads "<marker> <points> <seconds>" from its output; seconds
// is -1 when the run fails.
inline void run_psi4(const std::string& input, const char* marker, std::size_t& points, double& seconds) {
  seconds = -1.0;
  char dir[] = "/tmp/zephra_bench_XXXXXX";
  if (!mkdtemp(dir)) return;
  const std::string in = std::string(dir) + "/bench.in", out = std::string(dir) + "/bench.out";
  std::ofstream(in) << input;
  const std::string cmd = std::string("cd ") + dir + " && psi4 -n 16 bench.in bench.out > /dev/null 2>&1";
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream f(out);
    std::string word;
    while (f >> word)
      if (word == marker) {
        f >> points >> seconds;
        break;
      }
  }
  std::remove(out.c_str());
  std::remove(in.c_str());
  std::remove((std::string(dir) + "/timer.dat").c_str());
  rmdir(dir);
}

}  // namespace zephra::bench
