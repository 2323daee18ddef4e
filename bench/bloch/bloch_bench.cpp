// Bloch overlap and kinetic sums of a 2 × 2 × 2 supercell of diamond silicon (64 atoms,
// a = 5.431 Å) in DZVP-MOLOPT-GTH from the basis library, on a 3 × 3 × 3 k-mesh (27 k-points),
// over every translation within rcut: once on one thread and once on every thread of the pool.
// Next to it the molecular S and T of the same shells (no translation, no k-point). Reported: the
// Bloch time per translation against the molecular build (goal ≤ 1.5× plus the k-point
// broadcast) and the speed-up on all threads (goal ≥ 10× on 16 threads).
// Usage: bloch_bench [rcut_bohr]   (default 12)
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "zephra/core/units.hpp"
#include "zephra/qc/basis/basis_resolution.hpp"
#include "zephra/qc/basis/gaussian_basis.hpp"
#include "zephra/qc/integrals/bloch.hpp"
#include "zephra/qc/integrals/one_electron.hpp"

using namespace zephra;
using namespace zephra::qc;

namespace {

double time_on(int threads, const std::function<void()>& f) {
  double t = 0.0;
  tbb::task_arena(threads).execute([&] {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  });
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const double rcut = argc > 1 ? std::atof(argv[1]) : 12.0;
  const double a = 5.431 * units::kAngstromToBohr;
  const std::array<std::array<double, 3>, 8> basis_frac = {{{0, 0, 0},
                                                            {0, 0.5, 0.5},
                                                            {0.5, 0, 0.5},
                                                            {0.5, 0.5, 0},
                                                            {0.25, 0.25, 0.25},
                                                            {0.25, 0.75, 0.75},
                                                            {0.75, 0.25, 0.75},
                                                            {0.75, 0.75, 0.25}}};
  MolecularSystem si;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 2; ++k)
        for (const auto& f : basis_frac)
          si.atoms.push_back({std::nullopt, 14, {a * (i + f[0]), a * (j + f[1]), a * (k + f[2])}});
  auto basis = resolve_basis_set("DZVP-MOLOPT-GTH", si.atoms);
  if (!basis) {
    std::fprintf(stderr, "basis: %s\n", basis.error().display().c_str());
    return 1;
  }
  auto placed = place_basis_shells(si, *basis, "orbital basis");
  if (!placed) {
    std::fprintf(stderr, "placement: %s\n", placed.error().display().c_str());
    return 1;
  }
  const std::vector<PositionedShell>& shells = placed->shells;
  const auto cell = latx_cell_from_lattice({{{2 * a, 0, 0}, {0, 2 * a, 0}, {0, 0, 2 * a}}});
  const auto images = lattice_images_within(*cell, rcut);
  if (!images) {
    std::fprintf(stderr, "images: %s\n", images.error().display().c_str());
    return 1;
  }
  std::vector<FractionalKpoint> kpts;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) kpts.push_back({i / 3.0, j / 3.0, k / 3.0});
  std::size_t nao = 0;
  for (const PositionedShell& s : shells) nao += shell_ao_count(s);
  const int all = tbb::info::default_concurrency();
  std::printf("Si64 DZVP-MOLOPT-GTH: %zu shells, %zu AOs, %zu translations within %.1f bohr, %zu k-points\n",
              shells.size(), nao, images->size(), rcut, kpts.size());

  auto bloch = [&] {
    const auto phases = bloch_phase_tables(kpts, *images);
    const auto blocks =
        bloch_overlap_kinetic_pair_blocks(shells, bloch_pair_list(shells.size()), *images, phases, kpts.size());
    const auto s = assemble_bloch_matrices(shells, blocks, kpts.size(), false);
    const auto t = assemble_bloch_matrices(shells, blocks, kpts.size(), true);
  };
  auto molecular = [&] {
    const auto s = build_overlap_matrix(shells);
    const auto t = build_kinetic_matrix(shells);
  };
  const double mol1 = time_on(1, molecular), moln = time_on(all, molecular);
  const double b1 = time_on(1, bloch), bn = time_on(all, bloch);
  const double per1 = b1 / static_cast<double>(images->size());
  std::printf("molecular S+T:  1 thread %8.3f s   %d threads %8.3f s\n", mol1, all, moln);
  std::printf("Bloch S(k)+T(k): 1 thread %8.3f s   %d threads %8.3f s   speed-up %.1fx (goal >= 10x on 16)\n", b1,
              all, bn, b1 / bn);
  std::printf("per translation on 1 thread: %.4f s = %.2fx the molecular build (goal <= 1.5x plus broadcast)\n", per1,
              per1 / mol1);
  return 0;
}
