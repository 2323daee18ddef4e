// The native half of the ASE-style property protocol of the Python calculator classes: the per-object
// state (spec, backend slot, cache key, retained atoms), request normalisation, the native
// calculation with its unit conversion to eV and Å, and the exact-key cache rules. The binding
// layer keeps the Python results dictionary and raises the exceptions named here.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zephra/calculators/factory.hpp"
#include "zephra/calculators/records.hpp"
#include "zephra/calculators/runner.hpp"
#include "zephra/core/native_atoms.hpp"

namespace zephra {

// The atoms of the last calculation that asked to keep them (a calculation snapshot).
struct RetainedAtoms {
  NativeAtoms atoms;
  std::vector<std::string> symbols;
};

struct CalculatorState {
  CalcSpec spec;
  std::string_view name;  // "LennardJones", "DFTD3", "XTB", "MLIP" or "QC"
  std::vector<std::string> implemented_properties;
  SharedBackendSlot backend = std::make_shared<NativeBackendSlot>();
  std::optional<CalcKey> cache_key;
  std::shared_ptr<const RetainedAtoms> retained;
};

// The state of a new LennardJones object.
CalculatorState lennard_jones_state(const LennardJonesSpec& spec);

// A protocol failure: the exception class the binding raises and its text.
struct ProtocolError {
  enum class Kind { ValueError, PropertyNotImplemented } kind;
  std::string message;
  static ProtocolError value(std::string m) { return {Kind::ValueError, std::move(m)}; }
  static ProtocolError not_implemented(std::string m) { return {Kind::PropertyNotImplemented, std::move(m)}; }
};
template <class T>
using ProtocolResult = Result<T, ProtocolError>;

// "{name} does not implement {property}" for the first requested name the class does not list.
ProtocolResult<void> check_class_properties(const CalculatorState& state, std::span<const std::string> names);

// "free_energy" becomes "energy", then sorted by bytes without duplicates.
std::vector<std::string> normalize_request(std::span<const std::string> names);

// The atoms an engine sees: a copy with the CalcSpec's charge and unpaired overrides applied, or
// nothing when the CalcSpec has none (the caller's atoms serve as they are).
std::optional<NativeAtoms> effective_atoms(const CalcSpec& spec, const NativeAtoms& atoms);

// Whether the cached key matches these atoms under the CalcSpec's overrides.
bool cache_matches(const CalculatorState& state, const NativeAtoms& atoms);

// Results converted to eV, eV/Å and eV/Å³.
struct ConvertedResults {
  double energy_ev = 0.0;
  std::optional<std::vector<double>> forces_ev_per_angstrom;  // 3n, row-major
  std::optional<std::vector<double>> stress_ev_per_angstrom3;  // 9, row-major
  bool converged = true;
  std::uint64_t iterations = 1;
};

// Builds the native calculator when the slot is empty, checks the normalised request against the
// calculator's own list, calculates ("energy" first) and converts. `symbols` are checked for dummy
// atoms on every class but LennardJones.
ProtocolResult<ConvertedResults> run_native_calculation(CalculatorState& state, const NativeAtoms& effective,
                                                        std::span<const std::string> symbols,
                                                        std::span<const std::string> normalized);

// After a successful calculation: the key of the atoms passed in (with the overrides written into
// it) and, when asked, the retained snapshot of the effective atoms.
void commit_calculation(CalculatorState& state, const NativeAtoms& atoms, const NativeAtoms& effective,
                        std::span<const std::string> symbols, bool retain);

// Drops the key and the retained atoms (the binding replaces the results dict).
void clear_calculation_cache(CalculatorState& state);
// The protocol's reset: the cache, then the native calculator; the generation rises.
ProtocolResult<void> reset_state(CalculatorState& state);

// Voigt (xx, yy, zz, yz, xz, xy) from a row-major 3 × 3 stress, and back to the symmetric matrix.
std::array<double, 6> voigt_from_matrix(std::span<const double> m);
std::array<double, 9> matrix_from_voigt(std::span<const double> v);

}  // namespace zephra
