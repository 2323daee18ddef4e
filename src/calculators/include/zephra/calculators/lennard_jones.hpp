// The 12-6 Lennard-Jones pair potential, V(r) = 4ε((σ/r)¹² − (σ/r)⁶) − E_cut, with one ε and σ for
// every atom whatever its element, a cut-off r_c and an optional shift E_cut = V(r_c) that makes
// the energy continuous there. Analytic forces, per-atom energies and the virial stress
// σ_ab = (1/V) Σ_pairs V'(r)/r · d_a d_b. Works in Hartree and Bohr.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "zephra/calculators/calculator.hpp"
#include "zephra/calculators/lj_neighbor_cache.hpp"

namespace zephra {

struct LjParameters {
  double epsilon = 0.0;  // Hartree
  double sigma = 0.0;    // Bohr
  double cutoff = 0.0;   // Bohr
  double skin = 0.0;     // Bohr, Verlet skin of the neighbour list
  bool shift = false;

  // From the user's units: ε in eV, σ and r_c in Å; r_c defaults to 2.5 σ and the skin is 0.3 σ.
  // Nothing is validated here; every evaluation does that.
  static LjParameters from_user_units(double epsilon_ev, double sigma_angstrom, std::optional<double> rc_angstrom, bool shift);
  // "Lennard-Jones epsilon must be finite and non-negative" and the like.
  CalcResult<void> validate() const;
};

// The physics of one pair, written once and shared by every loop: energy u and the force factor
// g = V'(r)/r for a squared distance r².
struct LjPairTerm {
  double e12 = 0.0;   // 4εσ¹²
  double e6 = 0.0;    // 4εσ⁶
  double f6 = 0.0;    // 24εσ⁶
  double f12 = 0.0;   // 48εσ¹²
  double ecut = 0.0;  // the shift energy, or 0
  double cutoff2 = 0.0;

  explicit LjPairTerm(const LjParameters& p);
  void operator()(double r2, double& u, double& g) const {
    const double q = 1.0 / r2;
    const double q6 = q * q * q;
    u = q6 * (e12 * q6 - e6) - ecut;
    g = q * q6 * (f6 - f12 * q6);
  }
};

// What one evaluation computes.
struct LjWants {
  bool energy = false;
  bool per_atom = false;
  bool forces = false;
  bool virial = false;
};

struct LjOutput {
  double energy = 0.0;
  std::vector<double> per_atom;     // Hartree, half of every pair energy to each partner
  std::array<double, 9> virial{};   // Σ g d_a d_b, Hartree
};

// Parameters, validation and the neighbour cache around the pair loop. The loop runs on the
// shared thread pool for large systems, each worker with a private force buffer of which only the
// pages of atoms it touched are cleared and summed at the end.
struct LjWorkspace;

class LjEngine {
 public:
  explicit LjEngine(const LjParameters& p);
  ~LjEngine();
  LjEngine(const LjEngine&) = delete;
  LjEngine& operator=(const LjEngine&) = delete;

  // Validates the parameters and the structure (finite positions and cell, a cell for any
  // periodic axis), updates the neighbour cache and evaluates. `forces`, when not null, is a
  // zeroed row-major n × 3 buffer that receives the forces. Threads: at most the shared pool's
  // limit (ZEPHRA_NUM_THREADS, see zephra/support/pool_threads.hpp) and what the calling arena
  // offers.
  CalcResult<void> evaluate(const LjStructureView& s, const LjWants& wants, LjOutput& out, double* forces);
  // Workers that took part in the pair loop of the last evaluation (1 on the serial path).
  std::size_t last_worker_count() const;

  const LjParameters& parameters() const { return params_; }
  const LjNeighborCache& cache() const { return cache_; }

 private:
  CalcResult<void> evaluate_here(const LjStructureView& s, const LjWants& wants, LjOutput& out, double* forces);

  LjParameters params_;
  LjNeighborCache cache_;
  std::vector<std::array<double, 3>> unwrapped_;
  // Per-worker buffers of the threaded loop, kept between evaluations.
  std::unique_ptr<LjWorkspace> workspace_;
};

// "Lennard-Jones stress requires a cell; ..." checks and the property-name check of a request.
CalcResult<void> lj_check_request(const LjStructureView& s, std::span<const std::string> names);

class LennardJonesCalculator final : public Calculator {
 public:
  explicit LennardJonesCalculator(const LjParameters& p) : engine_(p) {}

  std::string_view name() const override { return "LennardJonesCalculator"; }
  std::string_view backend() const override { return "analytic-lennard-jones"; }
  std::vector<std::string> implemented_properties() const override;
  CalcResult<void> check_request(const NativeAtoms& atoms, std::span<const std::string> names) override;
  CalcResult<CalcResults> calculate(const NativeAtoms& atoms, std::span<const std::string> names) override;
  CalcResult<Array2> forces(const NativeAtoms& atoms) override;
  CalcResult<void> forces_into(const NativeAtoms& atoms, Array2& out) override;
  CalcResult<double> energy_and_forces_into(const NativeAtoms& atoms, Array2& out) override;

  const LjEngine& engine() const { return engine_; }

 private:
  LjEngine engine_;
};

// The geometry view of an atoms record.
LjStructureView lj_view(const NativeAtoms& atoms);

}  // namespace zephra
