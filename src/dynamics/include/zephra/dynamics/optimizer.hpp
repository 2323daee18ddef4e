// Geometry optimisation: the optimiser's view of an atoms record (flat coordinates, energy and
// gradient with the constraints applied and one cached calculation), the native run loop and the
// step rules of BFGS, L-BFGS (with and without a Moré–Thuente line search), FIRE, FIRE 2.0,
// ABC-FIRE and MDMin, and the BFGS restart file.
//
// Inside the runner everything is atomic units: coordinates and step lengths in Bohr, energies in
// Hartree, forces and gradients in Hartree/Bohr, the Hessian scale alpha in Hartree/Bohr². The
// run record takes fmax in eV/Å, maxstep in Å and alpha in eV/Å², as the Python classes do.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zephra/calculators/calculator.hpp"
#include "zephra/calculators/records.hpp"
#include "zephra/core/native_atoms.hpp"
#include "zephra/dynamics/md.hpp"
#include "zephra/support/errors.hpp"

namespace zephra {

// One cached calculation of the atoms being optimised, with the constraints' force projections
// and energy terms already applied.
class AtomsOptimizable {
 public:
  AtomsOptimizable(NativeAtoms& atoms, Calculator& calculator) : atoms_(atoms), calculator_(calculator) {}

  void positions(std::vector<double>& out) const;
  // Writes 3N coordinates through the constraints; empties the cache on success.
  CalcResult<void> set_positions(std::span<const double> flat);
  CalcResult<const CalcResults*> results(std::span<const std::string> names);
  CalcResult<double> energy();
  CalcResult<std::vector<double>> gradient();
  CalcResult<void> gradient_into(std::vector<double>& out);

  NativeAtoms& atoms() { return atoms_; }
  std::size_t size() const { return 3 * atoms_.atom_count(); }

 private:
  struct Cache {
    CalcKey key;
    CalcResults results;
    std::pair<std::uint64_t, std::uint64_t> revision{};
  };
  // The calculator's state stamp; a runner over a shared slot reports its (generation, revision)
  // pair, which no two different states share (their sum could).
  std::pair<std::uint64_t, std::uint64_t> revision() const;
  NativeAtoms& atoms_;
  Calculator& calculator_;
  bool request_accepted_ = false;
  std::optional<Cache> cache_;
};

// Called after every step with (step, atoms, energy in eV, fmax in eV/Å); a returned error text
// ends the run with "step callback failed: {}".
using StepCallback = std::function<Result<void, std::string>(std::uint64_t step, NativeAtoms& atoms,
                                                             double energy_ev, double fmax_ev_per_angstrom)>;

struct OptimizerRun {
  NativeAtoms* atoms = nullptr;  // updated in place
  Calculator* calculator = nullptr;
  std::string kind;  // "bfgs", "lbfgs", "lbfgs_linesearch", "fire", "fire2", "abcfire", "mdmin"
  std::optional<std::string> restart;  // BFGS restart file path
  double fmax = 0.05;                  // eV/Å
  std::uint64_t max_steps = 0;
  double maxstep = 0.2;                // Å
  std::optional<double> alpha;         // eV/Å²
  StepCallback callback;
};

struct OptimizerOutcome {
  ConstraintWarnings constraint_warnings;
  bool converged = false;
  std::uint64_t steps = 0;
  double final_energy = 0.0;  // Hartree
  double final_fmax = 0.0;    // Hartree/Bohr
};

CalcResult<OptimizerOutcome> run_optimizer(OptimizerRun run);

// Default Hessian scale, 70 eV/Å² in Hartree/Bohr².
inline constexpr double kDefaultBfgsAlpha = 0.720360082422666;

// Scales the whole step so that no atom moves further than `limit` (per-atom Euclidean norm).
void cap_atom_step(std::span<double> step, double limit);

// ---- BFGS state and its restart file -----------------------------------------------------------

// A dense matrix stored column by column.
struct ColumnMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> data;  // element (i, j) at j * rows + i
  double operator()(std::size_t i, std::size_t j) const { return data[j * rows + i]; }
  double& operator()(std::size_t i, std::size_t j) { return data[j * rows + i]; }
  friend bool operator==(const ColumnMatrix&, const ColumnMatrix&) = default;
};

struct BfgsState {
  std::optional<ColumnMatrix> hessian;
  std::optional<std::vector<double>> pos0;
  std::optional<std::vector<double>> forces0;
  std::uint64_t max_steps = 0;
  double fmax = 0.0;
  double maxstep_bohr = 0.0;
  double alpha = kDefaultBfgsAlpha;
};

// A missing file gives the empty state; a malformed one an InvalidInput naming the line.
CalcResult<BfgsState> read_bfgs_restart(const std::string& path);
// Writes to a temporary file beside the target and renames it over the target, so a failed
// write never leaves a half-written restart file behind.
CalcResult<void> write_bfgs_restart(const std::string& path, const BfgsState& state);
// Fixed-point with exactly 17 decimals ("{:.17}"), one text per value.
std::vector<std::string> format_restart_values(std::span<const double> values);
// The BFGS state with its Hessian from restart rows (row i, position j → element (i, j)).
BfgsState bfgs_restart_state(std::optional<std::vector<std::vector<double>>> rows, BfgsState rest);

// ---- Moré–Thuente line search (reverse communication) ------------------------------------------

class LineSearch {
 public:
  explicit LineSearch(double maxstep) : maxstep_(maxstep) {}
  // `direction` is the flat search direction; (stp, f, g) the step, energy and directional
  // derivative just evaluated (on the first call: the initial guess with the values at 0).
  double step(std::span<const double> direction, double stp, double f, double g);

  std::string task = "START";
  double last_step = 0.0;
  bool no_update = false;

 private:
  double cap(std::span<const double> direction, double candidate) const;

  double xtol_ = 1e-14, step_min_ = 1e-8, step_max_ = 50.0;
  double extrap_lower_ = 1.1, extrap_upper_ = 4.0;
  double maxstep_;
  double f_init_ = 0, g_init_ = 0, g_test_ = 0;
  double best_step_ = 0, best_f_ = 0, best_g_ = 0;
  double other_step_ = 0, other_f_ = 0, other_g_ = 0;
  double interval_lo_ = 0, interval_hi_ = 0, width_ = 0, prev_width_ = 0;
  bool bracketed_ = false;
};

}  // namespace zephra
