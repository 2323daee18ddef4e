#include "zephra/calculators/factory.hpp"

#include <array>

#include "zephra/calculators/lennard_jones.hpp"
#include "zephra/core/native_atoms.hpp"
#include "zephra/support/format.hpp"

namespace zephra {

namespace {

constexpr std::size_t kSpecKinds = std::variant_size_v<CalcSpec>;
constexpr const char* kEngineNames[kSpecKinds] = {"Lennard-Jones", "DFT-D3", "tight-binding (xTB)",
                                                  "machine-learned potential (MLIP)", "quantum-chemistry (QC)", "Python callback"};

std::array<EngineBuilder, kSpecKinds>& engine_builders() {
  static std::array<EngineBuilder, kSpecKinds> builders{};
  return builders;
}
CallbackBuilder& callback_builder() {
  static CallbackBuilder builder = nullptr;
  return builder;
}

CalcError backend_unavailable(std::size_t kind) {
  return CalcError::invalid_input(
      EngineError::backend_unavailable(fmt("the {} engine is not part of this build", kEngineNames[kind])).display());
}

}  // namespace

std::optional<double> spec_charge_override(const CalcSpec& spec) {
  if (const auto* x = std::get_if<XtbSpec>(&spec)) return x->charge;
  if (const auto* q = std::get_if<QcSpec>(&spec)) return q->charge;
  return std::nullopt;
}

std::optional<std::uint64_t> spec_unpaired_override(const CalcSpec& spec) {
  if (const auto* x = std::get_if<XtbSpec>(&spec)) return x->unpaired;
  if (const auto* q = std::get_if<QcSpec>(&spec)) return q->unpaired;
  return std::nullopt;
}

void register_engine_builder(std::size_t spec_index, EngineBuilder builder) {
  if (spec_index < kSpecKinds) engine_builders()[spec_index] = builder;
}

void register_callback_builder(CallbackBuilder builder) { callback_builder() = builder; }

CalcResult<std::array<std::string, 2>> resolve_dftd3_request(const Dftd3Spec& spec) {
  if (!spec.version.empty()) return std::array<std::string, 2>{spec.method, spec.version};
  std::string key;
  for (char c : spec.method) {
    if (c == ' ' || c == '-' || c == '.' || c == '_') continue;
    key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (key == "pbe") return std::array<std::string, 2>{"pbe", "bj"};
  if (key == "r2scan") return std::array<std::string, 2>{"r2scan", "bj"};
  if (key == "skala" || key == "skala10" || key == "skala11") return std::array<std::string, 2>{"skala-1.0", "bj"};
  return make_err(CalcError::invalid_input(fmt("no recommended DFT-D3 correction is registered for method '{}'", spec.method)));
}

CalcResult<CalculatorPtr> build_native_calculator(const CalcSpec& spec, const NativeAtoms& atoms, ForeignObjectPtr callback) {
  if (const auto* lj = std::get_if<LennardJonesSpec>(&spec)) {
    callback.reset();
    return CalculatorPtr(std::make_unique<LennardJonesCalculator>(
        LjParameters::from_user_units(lj->epsilon, lj->sigma, lj->rc, lj->shift)));
  }
  if (std::holds_alternative<PythonSpec>(spec)) {
    if (!callback) return make_err(CalcError::message("calc spec \"python\" needs a callback argument"));
    if (!callback_builder()) return make_err(backend_unavailable(spec.index()));
    return callback_builder()(std::move(callback));
  }
  callback.reset();
  if (const auto* d3 = std::get_if<Dftd3Spec>(&spec)) ZTRY(resolve_dftd3_request(*d3));
  if (EngineBuilder b = engine_builders()[spec.index()]) return b(spec, atoms);
  return make_err(backend_unavailable(spec.index()));
}

}  // namespace zephra
