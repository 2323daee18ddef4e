// Shell Coulomb and D4 timings for a box of 343 water molecules (1,029 atoms on a 7 x 7 x 7 grid,
// 3.1 Angstrom apart), on 1 and 16 tight-binding threads:
//   - shell Coulomb: the matrix J and the energy gradient at fixed shell charges;
//   - D4: coordination numbers with derivatives, reference weights and atomic C6 with their CN
//     and charge derivatives (the D4 pieces a dispersion energy and gradient are built from);
//   - DFT-D3(BJ) energy and gradient of the same box with the GFN2 damping, in the same run.
// Goal: the D4 pieces within 3 x of D3(BJ) energy + gradient at the same thread count.
//
// Run: build/bench/tb/tb_electrostatics [repeats]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "zephra/dispersion/d3_tb.hpp"
#include "zephra/tb/d4_model.hpp"
#include "zephra/tb/gfn2_model.hpp"
#include "zephra/tb/shell_coulomb_derivatives.hpp"

using namespace zephra;
using namespace zephra::tb;

namespace {

bool ok(bool good, const char* what) {
  if (!good) std::fprintf(stderr, "%s failed\n", what);
  return good;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const AtomicStructure box = bench::water_grid(7);
  const std::size_t nat = box.atomic_numbers.size();
  auto engine = build_gfn2_basis(box);
  if (!ok(static_cast<bool>(engine), "GFN2 set-up")) return 1;
  const EffectiveCoulombModel coulomb = effective_coulomb_model(engine->coulomb);
  std::vector<double> q(engine->basis.nsh);
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = 0.2 * std::sin(1.3 * static_cast<double>(i));

  auto d4 = create_d4_model(D4Variant::D4, box);
  if (!ok(static_cast<bool>(d4), "D4 model")) return 1;
  const std::vector<std::uint64_t> species = *d4_species_indices(d4->species(), box.atomic_numbers);
  const std::vector<Vec3> origin{{0.0, 0.0, 0.0}};
  auto eeq = d4_eeq_charges(box, 0.0);
  if (!ok(eeq && eeq->has_value(), "EEQ charges")) return 1;
  const std::vector<double> qat = (*eeq)->charges;

  std::printf("water box: %zu atoms, %llu shells, best of %d\n", nat,
              static_cast<unsigned long long>(engine->basis.nsh), repeats);
  for (const char* threads : {"1", "16"}) {
    setenv("TB_THREADS", threads, 1);
    setenv("DFTD3_NUM_THREADS", threads, 1);
    bool good = true;
    const double t_matrix = bench::best_ms(repeats, [&] {
      good &= static_cast<bool>(build_shell_coulomb_matrix(coulomb, box, engine->basis));
    });
    const double t_grad = bench::best_ms(repeats, [&] {
      good &= static_cast<bool>(shell_coulomb_gradient(nullptr, coulomb, box, engine->basis, q));
    });
    const double t_d4 = bench::best_ms(repeats, [&] {
      std::vector<double> cn;
      Array3 dcndr, dcndl;
      d4_coordination_numbers_with_derivatives(
          {species, box.positions, origin, d4->covalent_radius(), &d4->electronegativity(), 30.0}, cn, dcndr, dcndl);
      Array3 gw = Array3::zeros(d4->reference_cn().rows, nat, 1), dgc = gw, dgq = gw;
      good &= static_cast<bool>(d4_weight_references(*d4, box, cn, qat, gw, &dgc, &dgq));
      linalg::Matrix c6(nat, nat), dc(nat, nat), dq(nat, nat);
      good &= static_cast<bool>(d4_atomic_c6(*d4, box, gw, &dgc, &dgq, c6, &dc, &dq));
    });
    auto d3 = dispersion::D3Model::create(1.0, 2.7, 5.0, 0.52, 5.0, 16.0, box);
    if (!ok(static_cast<bool>(d3), "D3 model")) return 1;
    const double t_d3 = bench::best_ms(repeats, [&] {
      good &= static_cast<bool>(dispersion::d3_evaluate_with_derivatives(*d3, box));
    });
    if (!ok(good, "an evaluation")) return 1;
    std::printf("threads %2s  shell Coulomb J %9.1f ms  gradient %9.1f ms  D4 pieces %9.1f ms  D3(BJ) %9.1f ms"
                "  D4/D3 %.2f (goal <= 3)\n",
                threads, t_matrix, t_grad, t_d4, t_d3, t_d4 / t_d3);
  }
  return 0;
}
