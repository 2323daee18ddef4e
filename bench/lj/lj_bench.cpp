// Energy and forces of fcc argon boxes (a = 5.26 Å, σ = 3.405 Å, ε = 0.0103 eV, r_c = 8.5 Å) per
// call, with a warm neighbour list, on one thread and on every core of the shared pool; "build ms"
// is the first call of each, which also builds the neighbour list.
// Usage: lj_bench [repeats] [threads] (threads defaults to every core). lammps_reference.in runs the same boxes through LAMMPS' lj/cut.
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "zephra/calculators/lennard_jones.hpp"
#include "zephra/core/native_atoms.hpp"
#include "zephra/core/units.hpp"

using namespace zephra;

namespace {

NativeAtoms argon_box(int k) {
  const double a = 5.26 * units::kAngstromToBohr;
  const Vec3 basis[] = {{0, 0, 0}, {0.5, 0.5, 0}, {0.5, 0, 0.5}, {0, 0.5, 0.5}};
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> jitter(-0.05 * units::kAngstromToBohr, 0.05 * units::kAngstromToBohr);
  NativeAtoms atoms;
  for (int x = 0; x < k; ++x)
    for (int y = 0; y < k; ++y)
      for (int z = 0; z < k; ++z)
        for (const auto& b : basis)
          atoms.structure.positions.push_back(
              {(x + b[0]) * a + jitter(rng), (y + b[1]) * a + jitter(rng), (z + b[2]) * a + jitter(rng)});
  const std::size_t n = atoms.structure.positions.size();
  atoms.structure.atomic_numbers.assign(n, 18);
  atoms.structure.atom_count = n;
  const double l = k * a;
  atoms.structure.lattice = Lattice::from_matrix({{{l, 0, 0}, {0, l, 0}, {0, 0, l}}});
  atoms.pbc = {true, true, true};
  return atoms;
}

struct Timing {
  double first_ms = 0;   // the call that builds the neighbour list
  double median_ms = 0;  // later calls, list reused
  double energy = 0;
  Array2 forces;
};

Timing run(const NativeAtoms& atoms, int repeats) {
  LennardJonesCalculator calc(LjParameters::from_user_units(0.0103, 3.405, 8.5, false));
  Timing t;
  using clock = std::chrono::steady_clock;
  auto t0 = clock::now();
  t.energy = *calc.energy_and_forces_into(atoms, t.forces);
  t.first_ms = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
  std::vector<double> ms;
  for (int r = 0; r < repeats; ++r) {
    t0 = clock::now();
    t.energy = *calc.energy_and_forces_into(atoms, t.forces);
    ms.push_back(std::chrono::duration<double, std::milli>(clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  t.median_ms = ms[ms.size() / 2];
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  const int cores = argc > 2 ? std::max(1, std::atoi(argv[2])) : tbb::this_task_arena::max_concurrency();
  std::printf("fcc argon, energy + forces per call (median of %d, neighbour list warm)\n", repeats);
  std::printf("%8s %10s %12s %12s %12s %12s %9s %12s\n", "atoms", "entries", "1 thread ms", "build ms", "all ms", "build ms",
              "speedup", "max |dF|/|F|");
  for (int k : {10, 20}) {
    const NativeAtoms atoms = argon_box(k);
    Timing one, all;
    tbb::task_arena serial(1);
    serial.execute([&] { one = run(atoms, repeats); });
    tbb::task_arena full(cores);
    full.execute([&] { all = run(atoms, repeats); });
    double fmax = 0, dmax = 0;
    for (std::size_t i = 0; i < one.forces.data.size(); ++i) {
      fmax = std::max(fmax, std::fabs(one.forces.data[i]));
      dmax = std::max(dmax, std::fabs(one.forces.data[i] - all.forces.data[i]));
    }
    LennardJonesCalculator probe(LjParameters::from_user_units(0.0103, 3.405, 8.5, false));
    Array2 f;
    (void)probe.energy_and_forces_into(atoms, f);
    std::printf("%8zu %10zu %12.3f %12.3f %12.3f %12.3f %8.1fx %12.2e\n", atoms.atom_count(),
                probe.engine().cache().entry_count(), one.median_ms, one.first_ms, all.median_ms, all.first_ms,
                one.median_ms / all.median_ms, dmax / fmax);
    std::printf("         energy %.12f Ha (1 thread) %.12f Ha (%d threads), relative difference %.1e\n", one.energy, all.energy,
                cores, std::fabs(one.energy - all.energy) / std::fabs(one.energy));
  }
  return 0;
}
