// One warm call (grid and ragged plan already built by a first call) of get_vxc_pbe and
// get_vxc_r2scan, restricted and unrestricted, for water clusters (H2O)n in def2-SVP, n = 8, 16,
// 64, on one thread and on 16, reported as seconds and nanoseconds per grid point (level-3 grid).
// In the same run, unless --no-psi4 is given, it times Debian psi4's compute_V (PBE, RV and UV,
// 75 radial x 302 angular Treutler points, 16 threads) on the same geometries and densities
// through the psi4 program. The density is D = 0.1 * identity in the AO basis (alpha and beta
// 0.055 and 0.045): the cost of a call does not depend on its values.
// Usage: numint_bench [--no-psi4] [n ...]
#include <tbb/task_arena.h>

#include "../common/bench_support.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "zephra/qc/basis/basis_resolution.hpp"
#include "zephra/qc/xc/numint.hpp"

using namespace zephra;
using namespace zephra::qc;

namespace {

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

// psi4's compute_V for PBE on its own grid, timed on its second call.
Timing psi4_call(const std::vector<QcAtom>& atoms, bool unrestricted) {
  std::string in = bench::psi4_molecule(atoms);
  in += "set basis def2-svp\nset puream true\nset dft_spherical_points 302\nset dft_radial_points 75\n"
        "set dft_radial_scheme treutler\nset dft_nuclear_scheme treutler\n"
        "import time\nimport numpy as np\n"
        "wfn = psi4.core.Wavefunction.build(mol, psi4.core.get_global_option('basis'))\n"
        "bas = wfn.basisset()\n";
  in += unrestricted ? "restricted = False\n" : "restricted = True\n";
  in += "sup, _ = psi4.driver.dft.build_superfunctional('pbe', restricted)\n"
        "sup.set_max_points(psi4.core.get_option('SCF', 'DFT_BLOCK_MAX_POINTS'))\n"
        "sup.set_deriv(1)\nsup.allocate()\n"
        "V = psi4.core.VBase.build(bas, sup, 'RV' if restricted else 'UV')\n"
        "V.initialize()\n"
        "n = bas.nbf()\n"
        "Ds = [0.05 * np.eye(n)] if restricted else [0.055 * np.eye(n), 0.045 * np.eye(n)]\n"
        "V.set_D([psi4.core.Matrix.from_array(d) for d in Ds])\n"
        "out = [psi4.core.Matrix(n, n) for d in Ds]\n"
        "V.compute_V(out)\n"
        "t0 = time.time()\n"
        "V.compute_V(out)\n"
        "t1 = time.time()\n"
        "print_out('VBENCH %d %.6f\\n' % (V.grid().npoints(), t1 - t0))\n";
  Timing t;
  bench::run_psi4(in, "VBENCH", t.points, t.seconds);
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
  const bench::BenchArgs args = bench::parse_bench_args(argc, argv);
  std::printf("%-10s %-18s %10s %10s %12s\n", "system", "code", "points", "seconds", "ns/point");
  for (int n : args.sizes) {
    if (n < 1) continue;
    const auto atoms = bench::water_cluster(n);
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
    if (args.psi4)
      for (const bool uks : {false, true}) report(name, uks ? "psi4-PBE-UKS/16" : "psi4-PBE-RKS/16", psi4_call(atoms, uks));
  }
  return 0;
}
