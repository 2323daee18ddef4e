// Seconds per exact Coulomb build J[D] of water clusters in def2-SVP once the backend is set up:
// the in-core route (its store built by the first call, not timed) and the direct route, each on
// 1 and 16 worker threads; psi4's PK and DIRECT J builds of the same cluster as the yardstick.
// Usage: coulomb [--no-psi4] [n ...] (default n = 8, 16, 32).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../common/bench_support.hpp"
#include "zephra/qc/backend/native_integral_backend.hpp"
#include "zephra/qc/basis/basis_resolution.hpp"
#include "zephra/qc/integrals/one_electron.hpp"

using namespace zephra;

namespace {

// Mean seconds of three J builds after a first, untimed one.
double seconds_per_j(const qc::NativeIntegralBackend& b, const qc::DensityBlocks& d) {
  if (!qc::coulomb_from_density(b, d)) return -1.0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < 3; ++k)
    if (!qc::coulomb_from_density(b, d)) return -1.0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 3.0;
}

// psi4 builds J of D = S⁻¹ (C = S^(-1/2)) with its JK object twice and reports the second.
std::string psi4_input(const std::vector<qc::QcAtom>& atoms, const char* scf_type) {
  return bench::psi4_molecule(atoms) + "set basis def2-svp\nset scf_type " + scf_type +
         "\nimport time\n"
         "wfn = core.Wavefunction.build(mol, core.get_global_option('BASIS'))\n"
         "C = core.MintsHelper(wfn.basisset()).ao_overlap()\nC.power(-0.5, 1e-14)\n"
         "jk = core.JK.build(wfn.basisset())\njk.set_memory(20000000000)\njk.set_do_K(False)\njk.initialize()\n"
         "jk.C_left_add(C)\njk.compute()\nt0 = time.time()\njk.compute()\n"
         "core.print_out('coulomb_j %d %.6f\\n' % (wfn.basisset().nbf(), time.time() - t0))\n";
}

}  // namespace

int main(int argc, char** argv) {
  bench::BenchArgs args = bench::parse_bench_args(argc, argv);
  bool sizes_given = false;
  for (int i = 1; i < argc; ++i) sizes_given |= std::atoi(argv[i]) > 0;
  if (!sizes_given) args.sizes = {8, 16, 32};
  std::printf("%-6s %-8s %8s %12s %12s\n", "waters", "route", "threads", "nao", "s_per_J");
  for (int n : args.sizes) {
    const std::vector<qc::QcAtom> atoms = bench::water_cluster(n);
    for (const char* route : {"incore", "direct"}) {
      if (std::string(route) == "direct") ::setenv("QC_INCORE_ERI_MAX_MB", "0", 1);
      else ::unsetenv("QC_INCORE_ERI_MAX_MB");
      for (std::uint64_t threads : {1u, 16u}) {
        auto basis = qc::resolve_basis_set("def2-svp", atoms);
        auto mol = qc::new_molecular_system(atoms, 0, 1);
        if (!basis || !mol) return 1;
        auto b = qc::ri_backend_build(std::move(*mol), std::move(*basis), std::nullopt, threads, threads, true,
                                      1e-12, 1e-14);
        if (!b) return 1;
        // The overlap matrix as the density: realistic magnitudes and the screening of a real one.
        const std::vector<double> s = qc::build_overlap_matrix(b->orbital_shells->shells);
        std::size_t nao = 0;
        while (nao * nao < s.size()) ++nao;
        linalg::Matrix dm(nao, nao);
        dm.data = s;
        auto d = qc::density_blocks_new(qc::SpinTreatment::Restricted, {dm});
        if (!d) return 1;
        std::printf("%-6d %-8s %8llu %12zu %12.4f\n", n, route, static_cast<unsigned long long>(threads), nao,
                    seconds_per_j(*b, *d));
        std::fflush(stdout);
      }
    }
    ::unsetenv("QC_INCORE_ERI_MAX_MB");
    if (args.psi4)
      for (const char* type : {"pk", "direct"}) {
        std::size_t nbf = 0;
        double seconds = -1.0;
        bench::run_psi4(psi4_input(atoms, type), "coulomb_j", nbf, seconds);
        std::printf("%-6d psi4-%-3s %8d %12zu %12.4f\n", n, type, 16, nbf, seconds);
        std::fflush(stdout);
      }
  }
  return 0;
}
