// Calculator descriptions and the one place where a description becomes a live native calculator.
// The factory keeps nothing: every call builds a new calculator; its holders (the backend slot of
// a Python calculator object, the shared runner of the drivers) keep it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "zephra/calculators/calculator.hpp"

namespace zephra {

// The settings of each calculator class, as its constructor stored them (eV and Å).
struct LennardJonesSpec {
  double epsilon = 1.0;  // eV
  double sigma = 1.0;    // Å
  std::optional<double> rc;  // Å; 2.5 σ when absent
  bool shift = false;
};
struct Dftd3Spec {
  std::string method = "PBE";
  std::string version;  // empty: the recommended damping for the method
};
struct XtbSpec {
  std::string method = "gfn2";
  std::optional<double> charge;
  std::optional<std::uint64_t> unpaired;
  std::string device = "cpu";
  std::optional<std::string> adapter;
};
struct MlipSpec {
  std::string model;
  std::string runtime;
  std::string device = "cpu";
  std::optional<std::string> adapter;
};
// The settings record of the quantum-chemistry class lives with that class; the CalcSpec carries it
// shared and immutable, beside the two overrides the property protocol reads.
struct QcSettings;
struct QcSpec {
  std::optional<double> charge;
  std::optional<std::uint64_t> unpaired;
  std::shared_ptr<const QcSettings> settings;
};
// A calculator object of any other class, called back through the interpreter.
struct PythonSpec {};

// Variants in this order: LennardJones, DFTD3, XTB, MLIP, QC, Python.
using CalcSpec = std::variant<LennardJonesSpec, Dftd3Spec, XtbSpec, MlipSpec, QcSpec, PythonSpec>;

// The charge and unpaired-electron overrides a spec carries (XTB and QC only).
std::optional<double> spec_charge_override(const CalcSpec& spec);
std::optional<std::uint64_t> spec_unpaired_override(const CalcSpec& spec);

// An owned reference to a foreign callback object (a Python calculator). The binding layer
// derives from it; destroying it releases the reference.
class ForeignObject {
 public:
  virtual ~ForeignObject() = default;
};
using ForeignObjectPtr = std::unique_ptr<ForeignObject>;

// Builders that engine libraries above this one and the binding layer plug in. A kind without a
// builder fails with "backend unavailable" naming its engine.
using EngineBuilder = CalcResult<CalculatorPtr> (*)(const CalcSpec& spec, const NativeAtoms& atoms);
using CallbackBuilder = CalcResult<CalculatorPtr> (*)(ForeignObjectPtr callback);
void register_engine_builder(std::size_t spec_index, EngineBuilder builder);
void register_callback_builder(CallbackBuilder builder);

// Builds the calculator that `spec` describes for a calculation on `atoms`. Only the Python variant
// uses `callback` (taking ownership); every other variant releases it. Failures are CalcErrors
// whose display is the text of the ValueError the caller raises.
CalcResult<CalculatorPtr> build_native_calculator(const CalcSpec& spec, const NativeAtoms& atoms, ForeignObjectPtr callback);

// The DFT-D3 method and damping variant handed to the engine for a spec: the stored texts when a
// version is given, else the recommended correction of the normalised method.
CalcResult<std::array<std::string, 2>> resolve_dftd3_request(const Dftd3Spec& spec);

}  // namespace zephra
