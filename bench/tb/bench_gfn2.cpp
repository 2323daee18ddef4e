// GFN2 engine set-up and GeneralizedEigensolver solves for the (H2O)64 cluster (a 4 x 4 x 4 grid
// of water molecules, 3.1 Angstrom apart), on 1 and 16 algebra threads, against the platform's
// LAPACKE dsygvd on the same matrices in the same run. Goal: the 16-thread solve within 1.5 x
// of dsygvd.
//
// The overlap and Fock matrices are stand-ins of the right order and structure until the
// tight-binding integrals exist: S = (I + K) / 2 with the Gaussian kernel K_ij = exp(-0.3 r_ij^2)
// over the AO centres (Bohr), which is positive definite, and F_ij = -(h_i + h_j) S_ij / 2 with
// the shell levels h of the engine.
//
// Run: build/bench/tb/tb_gfn2 [repeats]   (sets TB_THREADS=16 unless TB_THREADS is set)
#include <lapacke.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_common.hpp"
#include "zephra/core/units.hpp"
#include "zephra/tb/eigensolver.hpp"
#include "zephra/tb/gfn2_model.hpp"

using namespace zephra;

int main(int argc, char** argv) {
  setenv("TB_THREADS", "16", 0);
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const AtomicStructure cluster = bench::water_grid(4);
  tb::Gfn2EngineSettings settings;
  settings.dispersion = 0;
  tb::Gfn2Model model;
  const double build = bench::best_ms(repeats, [&] {
    auto m = tb::build_gfn2_engine(settings, cluster);
    if (!m) {
      std::fprintf(stderr, "%s\n", m.error().display().c_str());
      std::exit(1);
    }
    model = std::move(*m);
  });
  const tb::BasisSet& b = model.basis;
  const std::size_t n = b.nao;
  linalg::Matrix s(n, n), f(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      const Vec3 d = cluster.positions[b.ao2at[i]] - cluster.positions[b.ao2at[j]];
      s(i, j) = 0.5 * ((i == j ? 1.0 : 0.0) + std::exp(-0.3 * dot(d, d)));
    }
  const auto level = [&](std::size_t ao) {
    const std::size_t sh = b.ao2sh[ao], atom = b.sh2at[sh];
    const auto& h = model.hamiltonian;
    return h.at(h.selfenergy, sh - b.ish_at[atom], b.id_at[atom]);
  };
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) f(i, j) = -0.5 * (level(i) + level(j)) * s(i, j);

  std::printf("(H2O)64: %zu atoms, %zu shells, %zu AOs\n", cluster.positions.size(), static_cast<std::size_t>(b.nsh), n);
  std::printf("engine build (dispersion 0): %.3f ms\n", build);
  auto solver = tb::GeneralizedEigensolver::create(n, true);
  if (!solver || !solver->prepare_overlap(s.cview())) return 1;
  tb::EigenOutputs out;
  // Wider teams first: the algebra subteams take their size from the first binding.
  for (std::size_t workers : {16, 1}) {
    const double t = bench::best_ms(repeats, [&] {
      if (!solver->solve_generalized_eigen(f.cview(), out, workers)) std::exit(1);
    });
    std::printf("GeneralizedEigensolver solve, %2zu threads: %.3f ms\n", workers, t);
  }
  std::vector<double> w(n);
  linalg::Matrix a(n, n), bm(n, n);
  const double lapack = bench::best_ms(repeats, [&] {
    a = f;
    bm = s;
    LAPACKE_dsygvd(LAPACK_ROW_MAJOR, 1, 'V', 'U', static_cast<int>(n), a.data.data(), static_cast<int>(n),
                   bm.data.data(), static_cast<int>(n), w.data());
  });
  std::printf("LAPACKE dsygvd (platform threads): %.3f ms\n", lapack);
  double diff = 0.0;
  for (std::size_t k = 0; k < n; ++k) diff = std::max(diff, std::fabs(w[k] - out.eigenvalues[k]));
  std::printf("largest eigenvalue difference: %.3e Hartree\n", diff);
  return 0;
}
