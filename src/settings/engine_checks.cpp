#include "zephra/settings/engine_checks.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "zephra/core/native_atoms.hpp"
#include "zephra/settings/qc_settings.hpp"
#include "zephra/support/format.hpp"

namespace zephra {

namespace {

CalcError engine_missing(std::string_view engine) {
  return CalcError::invalid_input(
      EngineError::backend_unavailable(fmt("the {} engine is not part of this build", engine)).display());
}


CalcResult<std::optional<AdapterSelector>> parse_optional_selector(const std::optional<std::string>& text) {
  if (!text) return std::optional<AdapterSelector>();
  return std::optional<AdapterSelector>(ZTRY(parse_adapter_selector(*text)));
}

CalcResult<CalculatorPtr> xtb_branch(const CalcSpec& spec, const NativeAtoms& atoms) {
  const auto& x = std::get<XtbSpec>(spec);
  std::optional<AdapterSelector> selector = ZTRY(check_xtb_settings(x));
  ZTRY(check_xtb_structure(atoms));
  if (x.method == "gxtb" && x.device == "gpu") ZTRY(require_hardware_adapter(selector ? &*selector : nullptr));
  return make_err(engine_missing("tight-binding (xTB)"));
}

CalcResult<CalculatorPtr> mlip_branch(const CalcSpec& spec, const NativeAtoms&) {
  const auto& m = std::get<MlipSpec>(spec);
  std::optional<AdapterSelector> selector = ZTRY(check_mlip_settings(m));
  if (m.device == "gpu") ZTRY(require_hardware_adapter(selector ? &*selector : nullptr));
  return make_err(engine_missing("machine-learned potential (MLIP)"));
}

// The QC branch: the adapter text is parsed at build time (the engine decides per route whether it
// uses the GPU); periodic settings are resolved against the structure (cell, periodicity, k-point
// mesh) on every build, then the engine itself is needed.
CalcResult<CalculatorPtr> qc_branch(const CalcSpec& spec, const NativeAtoms& atoms) {
  const auto& q = std::get<QcSpec>(spec);
  if (q.settings) {
    ZTRY(parse_optional_selector(q.settings->adapter));
    if (q.settings->periodic) {
      ZTRY(resolve_periodic_run(*q.settings->periodic, atoms));
      return make_err(engine_missing("periodic quantum-chemistry (QC)"));
    }
  }
  return make_err(engine_missing("quantum-chemistry (QC)"));
}

}  // namespace

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> normalise_device(std::string_view text) {
  std::string t = ascii_lowercase(text);
  if (t == "cpu") return t;
  if (t == "gpu" || t == kGpuLayerAlias) return std::string("gpu");
  return std::nullopt;
}

std::string unknown_device_message(std::string_view engine, std::string_view lowered) {
  return fmt("unknown {} device {}; use \"cpu\" or \"gpu\" (\"{}\" is accepted as an alias)", engine, quote(lowered),
             kGpuLayerAlias);
}

std::string adapter_requires_gpu_message() {
  return fmt("adapter= requires device='gpu' (device='{}' is accepted as an alias)", kGpuLayerAlias);
}

CalcResult<void> check_xtb_combination(std::string_view method, std::string_view device, bool has_adapter) {
  bool gfn2 = method != "gxtb";
  if (gfn2 && (device == "gpu" || has_adapter))
    return make_err(CalcError::message("XTB GPU device/adapter selection is available only for method='gxtb'"));
  if (!gfn2 && device == "cpu" && has_adapter) return make_err(CalcError::message(adapter_requires_gpu_message()));
  return {};
}

CalcResult<std::optional<AdapterSelector>> check_xtb_settings(const XtbSpec& spec) {
  ZTRY(check_xtb_combination(spec.method, spec.device, spec.adapter.has_value()));
  return parse_optional_selector(spec.adapter);
}

CalcResult<void> check_xtb_structure(const NativeAtoms& atoms) {
  const Pbc& p = atoms.pbc;
  bool encodable = (!p[0] && !p[1] && !p[2]) || (p[0] && !p[1] && !p[2]) || (p[0] && p[1] && !p[2]) || (p[0] && p[1] && p[2]);
  if (!encodable) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    return make_err(CalcError::invalid_input(
        fmt("XTB cannot encode periodic-axis mask [{}, {}, {}]", b(p[0]), b(p[1]), b(p[2]))));
  }
  if ((p[0] || p[1] || p[2]) && !atoms.structure.lattice)
    return make_err(CalcError::invalid_input("periodic XTB calculations require a cell"));
  return {};
}

CalcResult<std::optional<AdapterSelector>> check_mlip_settings(const MlipSpec& spec) {
  if (spec.runtime != "nequix" && spec.runtime != "nequip" && spec.runtime != "equiformer")
    return make_err(CalcError::message(
        fmt("unsupported runtime '{}'. expected one of: nequix|nequip|equiformer", spec.runtime)));
  std::optional<AdapterSelector> selector = ZTRY(parse_optional_selector(spec.adapter));
  // The loader's first step: the model file must be readable.
  std::ifstream in(spec.model, std::ios::binary);
  if (!in) {
    int code = errno;
    return make_err(CalcError::invalid_input(fmt("failed to load {} model {}: {}", spec.runtime, spec.model,
                                                 code ? std::strerror(code) : "cannot open file")));
  }
  return selector;
}

void register_engine_precheck_builders() {
  register_engine_builder(2, &xtb_branch);
  register_engine_builder(3, &mlip_branch);
  register_engine_builder(4, &qc_branch);
}

}  // namespace zephra
