// The checks that the tight-binding, machine-learned and quantum-chemistry branches of the
// calculator factory make on the stored settings and on the structure before an engine is built.
// They are separate functions so that an engine can run them again on every calculation: a
// calculator built for a molecule and later handed a slab must refuse it instead of computing
// with a periodicity it was never set up for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zephra/calculators/factory.hpp"
#include "zephra/settings/gpu_adapter.hpp"

namespace zephra {

// The GPU-layer short name accepted wherever "gpu" is (reported as "gpu").
inline constexpr std::string_view kGpuLayerAlias = "wgpu";

// Letters A to Z lowercased, nothing else changed (no trimming).
std::string ascii_lowercase(std::string_view text);
// "cpu" or "gpu" for "cpu", "gpu" or the alias in any case; nothing for anything else.
std::optional<std::string> normalise_device(std::string_view text);
// "unknown {engine} device \"x\"; use \"cpu\" or \"gpu\" (\"wgpu\" is accepted as an alias)".
std::string unknown_device_message(std::string_view engine, std::string_view lowered);
// "adapter= requires device='gpu' (device='wgpu' is accepted as an alias)".
std::string adapter_requires_gpu_message();

// The method/device/adapter combination rules of the tight-binding engine: GPU selection only
// for g-xTB, and an adapter only with the GPU device.
CalcResult<void> check_xtb_combination(std::string_view method, std::string_view device, bool has_adapter);
// "gfn2"/"gxtb" and "cpu"/"gpu" as stored by the XTB class; the adapter selector when one is
// given. Fails with the texts of the XTB constructor, the selector parser and the structure rules.
CalcResult<std::optional<AdapterSelector>> check_xtb_settings(const XtbSpec& spec);
// Periodic-axis mask and cell of a tight-binding structure.
CalcResult<void> check_xtb_structure(const NativeAtoms& atoms);
// Runtime name, adapter text and model file of an MLIP spec.
CalcResult<std::optional<AdapterSelector>> check_mlip_settings(const MlipSpec& spec);

// Registers factory builders for the XTB, MLIP and QC kinds that run the checks above and then report
// that the engine is not part of this build. An engine library replaces them by registering its
// own builder (which should run the same checks).
void register_engine_precheck_builders();

}  // namespace zephra
