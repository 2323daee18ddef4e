// One warm call (grid and ragged plan already built by a first call) of get_vxc_pbe and
// get_vxc_r2scan, restricted and unrestricted, for water clusters (H2O)n in def2-SVP, n = 8, 16,
// 64, on one thread and on 16, reported as seconds and nanoseconds per grid point (level-3 grid).
// In the same run, unless --no-psi4 is given, it times Debian psi4's compute_V (PBE, RV and UV,
// 75 radial x 302 angular Treutler points, 16 threads) on the same geometries and densities
// through the psi4 program. The density is D = 0.1 * identity in the AO basis (alpha and beta
// 0.055 and 0.045): the cost of a call does not depend on its values.
// Usage: numint_bench [--no-psi4] [n ...]
#include <tbb/task_arena.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "zephra/core/units.hpp"
#include "zephra/qc/basis/basis_resolution.hpp"
#include "zephra/qc/xc/numint.hpp"

using namespace zephra;
using namespace zephra::qc;

namespace {

constexpr double kAngstrom = units::kAngstromToBohr;

// n waters on a cubic lattice of 3.1 Angstrom, each turned by its own angle about z.
std::vector<QcAtom> water_cluster(int n) {
  std::vector<QcAtom> atoms;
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

linalg::Matrix scaled_identity(std::size_t n, double v) {
  linalg::Matrix m(n, n);
  for (std::size_t i = 0; i < n; ++i) m(i, i) = v;
  return m;
}

struct Timing {
  double seconds = -1.0;
  std::size_t points = 0;
};

Timing warm_call(const std::vector<QcAtom>& atoms, const GaussianBasis& basis, bool r2scan, bool unrestricted,
                 int threads) {
  Timing t;
  tbb::task_arena(threads).execute([&] {
    auto ctx = r2scan ? new_r2scan_xc_context(atoms, basis) : new_pbe_xc_context(atoms, basis, PbeFamilyXc::Pbe);
    if (!ctx) return;
    const std::size_t nao = (*ctx)->ao_eval_basis.nao;
    auto d = unrestricted
                 ? density_blocks_new(SpinTreatment::Unrestricted, {scaled_identity(nao, 0.055), scaled_identity(nao, 0.045)})
                 : density_blocks_new(SpinTreatment::Restricted, {scaled_identity(nao, 0.1)});
    auto call = [&] {
      return r2scan ? get_vxc_r2scan(**ctx, *d, "r2scan") : get_vxc_pbe(**ctx, *d, std::nullopt);
    };
    if (auto first = call(); !first) {
      std::fprintf(stderr, "first call failed: %s\n", first.error().message.c_str());
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto r = call();
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) std::fprintf(stderr, "warm call failed: %s\n", r.error().message.c_str());
    auto g = r2scan ? lock_r2scan_xc_grids(**ctx) : lock_pbe_xc_grids(**ctx);
    if (g) t.points = (*g)->size();
  });
  return t;
}

// psi4's compute_V for PBE on its own grid; runs the psi4 program in a temporary directory.
Timing psi4_call(const std::vector<QcAtom>& atoms, bool unrestricted) {
  Timing t;
  char dir[] = "/tmp/zephra_numint_bench_XXXXXX";
  if (!mkdtemp(dir)) return t;
  const std::string in = std::string(dir) + "/v.in", out = std::string(dir) + "/v.out";
  {
    std::ofstream f(in);
    f << "molecule mol {\n0 1\n";
    for (const auto& a : atoms) {
      char line[160];
      std::snprintf(line, sizeof line, "%s %.10f %.10f %.10f\n", a.atomic_number == 8 ? "O" : "H",
                    a.position[0] / kAngstrom, a.position[1] / kAngstrom, a.position[2] / kAngstrom);
      f << line;
    }
    f << "symmetry c1\nno_reorient\nno_com\n}\n"
         "set basis def2-svp\nset puream true\nset dft_spherical_points 302\nset dft_radial_points 75\n"
         "set dft_radial_scheme treutler\nset dft_nuclear_scheme treutler\n"
         "import time\n"
         "wfn = psi4.core.Wavefunction.build(mol, psi4.core.get_global_option('basis'))\n"
         "bas = wfn.basisset()\n"
         "restricted = " << (unrestricted ? "False" : "True") << "\n"
         "sup, _ = psi4.driver.dft.build_superfunctional('pbe', restricted)\n"
         "sup.set_max_points(psi4.core.get_option('SCF', 'DFT_BLOCK_MAX_POINTS'))\n"
         "sup.set_deriv(1)\nsup.allocate()\n"
         "V = psi4.core.VBase.build(bas, sup, 'RV' if restricted else 'UV')\n"
         "V.initialize()\n"
         "n = bas.nbf()\n"
         "import numpy as np\n"
         "Ds = [0.05 * np.eye(n)] if restricted else [0.055 * np.eye(n), 0.045 * np.eye(n)]\n"
         "V.set_D([psi4.core.Matrix.from_array(d) for d in Ds])\n"
         "out = [psi4.core.Matrix(n, n) for d in Ds]\n"
         "V.compute_V(out)\n"
         "t0 = time.time()\n"
         "V.compute_V(out)\n"
         "t1 = time.time()\n"
         "print_out('VBENCH %d %.6f\\n' % (V.grid().npoints(), t1 - t0))\n";
  }
  const std::string cmd = std::string("cd ") + dir + " && psi4 -n 16 v.in v.out > /dev/null 2>&1";
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream f(out);
    std::string word;
    while (f >> word)
      if (word == "VBENCH") {
        f >> t.points >> t.seconds;
        break;
      }
  }
  std::remove(out.c_str());
  std::remove(in.c_str());
  std::remove((std::string(dir) + "/timer.dat").c_str());
  rmdir(dir);
  return t;
}

void report(const char* system, const char* code, const Timing& t) {
  if (t.seconds < 0) {
    std::printf("%-10s %-18s %10s\n", system, code, "failed");
    return;
  }
  std::printf("%-10s %-18s %10zu %10.3f %12.1f\n", system, code, t.points, t.seconds,
              1e9 * t.seconds / double(t.points ? t.points : 1));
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
  std::printf("%-10s %-18s %10s %10s %12s\n", "system", "code", "points", "seconds", "ns/point");
  for (int n : sizes) {
    if (n < 1) continue;
    const auto atoms = water_cluster(n);
    const auto basis = resolve_basis_set("def2-svp", atoms);
    if (!basis) {
      std::fprintf(stderr, "def2-SVP: %s\n", basis.error().message.c_str());
      return 1;
    }
    char name[32];
    std::snprintf(name, sizeof name, "(H2O)%d", n);
    for (const bool r2scan : {false, true})
      for (const bool uks : {false, true})
        for (const int threads : {1, 16}) {
          char code[40];
          std::snprintf(code, sizeof code, "%s-%s/%d", r2scan ? "r2SCAN" : "PBE", uks ? "UKS" : "RKS", threads);
          report(name, code, warm_call(atoms, *basis, r2scan, uks, threads));
          std::fflush(stdout);
        }
    if (psi4)
      for (const bool uks : {false, true}) report(name, uks ? "psi4-PBE-UKS/16" : "psi4-PBE-RKS/16", psi4_call(atoms, uks));
  }
  return 0;
}
