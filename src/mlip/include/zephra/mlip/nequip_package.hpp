// What a NequIP package says about itself besides its weights: the YAML package metadata, the
// values the loader needs from the YAML configuration (found at any depth), and the walks of the
// pickled module tree that collect every numeric attribute and every parameter and buffer
// tensor under its dotted state-dict name ("sole_model.model.func.type_embed.embed_module.weight").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zephra/checkpoint/context_error.hpp"
#include "zephra/checkpoint/pickle.hpp"

namespace zephra::mlip {

struct NequipPackageMetadata {
  std::map<std::uint64_t, std::string> atom_types;  // type index -> type name
  std::vector<std::string> available_models;
  std::map<std::string, std::string> external_modules;
  std::uint32_t package_version_id = 0;
  std::map<std::string, std::string> versions;
};

// Reads "model/package_metadata.txt": all five keys required, each once; other keys ignored.
Result<NequipPackageMetadata, std::string> read_package_metadata(std::string_view yaml);

struct NequipConfigScan {
  std::vector<double> r_max;             // every "r_max" number, in document order
  std::vector<std::string> modifiers;    // every "modifier" text
  std::optional<std::string> checkpoint_path;  // the first "checkpoint_path" text
};

// Parses "model/config.yaml" (its first document) and scans it depth-first in document order;
// mappings under a custom tag are not entered.
Result<NequipConfigScan, std::string> scan_nequip_config(std::string_view yaml);

// Every Int and Float attribute of every module, under its dotted name.
void collect_module_scalars(const std::string& prefix, const checkpoint::PickleValue& value,
                            std::map<std::string, double>& scalars);
// Every parameter and buffer tensor of every module, under its dotted name (a buffer replaces a
// parameter of the same name).
void collect_module_tensors(const std::string& prefix, const checkpoint::PickleValue& value,
                            std::map<std::string, checkpoint::TensorRef>& tensors);

}  // namespace zephra::mlip
