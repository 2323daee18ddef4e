// Molecular dynamics: the native run loop behind every dynamics class and its step kernels —
// velocity Verlet, Langevin (BAOAB-like splitting of the Vanden-Eijnden–Ciccotti form), Berendsen
// velocity and cell scaling, Bussi stochastic velocity rescaling, Andersen reassignment, the
// Nosé–Hoover chain and the isotropic Martyna–Tobias–Klein barostat.
//
// Inside the loop everything is atomic units: Hartree, Bohr, atomic time, electron masses,
// velocities in Bohr per atomic time unit. The settings record takes the time step and time
// constants in fs, friction per fs, pressure in Hartree/Bohr³ and compressibility in Bohr³/Hartree.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zephra/calculators/calculator.hpp"
#include "zephra/core/native_atoms.hpp"
#include "zephra/support/errors.hpp"

namespace zephra {

inline constexpr double kAuTimePerFs = 41.34137333656136;
inline constexpr std::uint64_t kDefaultMdSeed = 0x9E3779B97F4A7C15ull;

enum class MdKind { Verlet, NvtBerendsen, NptBerendsen, Bussi, NoseHooverChainNvt, IsotropicMtkNpt, Langevin, Andersen };

// "verlet", "nvt_berendsen", ... → kind; InvalidInput "unknown md kind ..." otherwise.
CalcResult<MdKind> parse_md_kind(std::string_view text);

struct MdSettings {
  std::optional<double> compressibility;  // Bohr³/Hartree
  double timestep = 1.0;                  // fs
  std::uint64_t steps = 0;
  double temperature = 300.0;  // K
  double taut = 100.0;         // fs
  double taup = 1000.0;        // fs
  double pressure = 0.0;       // Hartree/Bohr³
  double friction = 0.01;      // per fs
  double andersen_prob = 0.01;
  std::uint64_t tchain = 3, pchain = 3, tloop = 1, ploop = 1;
  std::uint64_t seed = 0;  // 0 → kDefaultMdSeed
  std::uint64_t frame_interval = 1;
  bool fixcm = true;
  MdKind kind = MdKind::Verlet;
  // Absolute step count before this run: frames fall on absolute counts divisible by the
  // interval, so observers keep their rhythm across runs that start unaligned.
  std::uint64_t step_offset = 0;
};

struct MdStepRecord {
  std::uint64_t step = 0;
  double time_fs = 0.0;
  double potential_energy = 0.0;  // Hartree
  double kinetic_energy = 0.0;    // Hartree
  double total_energy = 0.0;      // Hartree
  double temperature = 0.0;       // K
  std::optional<Mat3> cell;       // Bohr
};

// Called at every frame step; an error text ends the run with "frame callback failed: {}".
using MdFrameCallback = std::function<Result<void, std::string>(const MdStepRecord&, NativeAtoms&)>;

// Steps whose iterative constraint solves (RATTLE) stopped at their sweep limit: the run goes on,
// and the caller reports the warning so that violated constraints never pass silently.
struct ConstraintWarnings {
  std::uint64_t steps = 0;       // steps with at least one failed solve
  std::uint64_t first_step = 0;  // the first of them
  std::string first_message;
  void take(std::uint64_t step);
};

struct MdRunOutcome {
  ConstraintWarnings constraint_warnings;
  std::uint64_t steps = 0;
  double potential_energy = 0.0;  // Hartree
  double kinetic_energy = 0.0;    // Hartree
  double temperature = 0.0;       // K
};

CalcResult<MdRunOutcome> run_md(const MdSettings& settings, NativeAtoms& atoms, Calculator& calculator,
                                const MdFrameCallback& callback = {});

// xorshift64* stream of the stochastic thermostats. Draws are clamped into
// [2^-1022, 1 - 2^-52] so that logarithms stay finite.
struct MdRng {
  std::uint64_t state = kDefaultMdSeed;
  explicit MdRng(std::uint64_t seed = 0) : state(seed == 0 ? kDefaultMdSeed : seed) {}
  double uniform();
  // Box–Muller, cosine branch only: two draws per normal.
  double gaussian();
};

// Keeps fractional coordinates while the cell changes to `cell` (Bohr); fails with "cannot scale
// atoms without a cell" or "cannot scale atoms from a singular cell".
CalcResult<void> set_cell_scaling_atoms(NativeAtoms& atoms, const Mat3& cell, const Pbc& pbc);

// Nosé–Hoover chain propagation of one coupled momentum (the thermostat chain of a single degree
// of freedom) with Suzuki–Yoshida sub-steps; returns the new momentum.
struct ThermostatChain {
  std::vector<double> q;      // masses
  std::vector<double> eta;    // positions
  std::vector<double> p_eta;  // momenta
  double g = 0.0;             // target kinetic term of the coupled degree of freedom
  double w = 1.0;             // mass of the coupled degree of freedom
  std::uint64_t n_loop = 1;
};
double propagate_thermostat_chain(ThermostatChain& chain, double momentum, double dt);

// Barostat momentum update of the isotropic MTK integrator.
struct BarostatState {
  std::vector<double> masses;
  std::uint64_t n = 0;
  double p_ext = 0.0;
  Mat3 h0{};
  double v0 = 0.0;
  double eps = 0.0;
  double p_eps = 0.0;
};
// InvalidInput "expected 3x3 stress tensor, got [r, c]" for a stress of another shape.
CalcResult<void> barostat_kick(BarostatState& state, const Array2& stress, std::span<const Vec3> momenta,
                               double half_step);

}  // namespace zephra
