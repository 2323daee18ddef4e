// Choosing a GPU adapter from the text a user passes as `adapter=`: an enumeration index, a PCI
// bus id ("pci:0000:01:00.0") or a substring of the adapter name. This build carries no GPU
// runtime, so the inventory is empty and every selection ends in "matched no adapter".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zephra/support/errors.hpp"

namespace zephra {

struct AdapterSelector {
  enum class Kind : std::uint8_t { Index, Pci, Name };
  Kind kind = Kind::Index;
  std::uint64_t index = 0;
  std::string text;  // PCI bus id (lowercased) or name substring
  // "index 0", "pci:0000:01:00.0", "name \"RTX\"": the form shown in messages.
  std::string describe() const;
};

struct AdapterInfo {
  std::uint64_t index = 0;
  std::string name;
  std::string device_type;  // "cpu" marks a software (emulated) adapter
  std::string pci_bus_id;
  bool emulated() const { return device_type == "cpu"; }
};

// Trims the text; a decimal number (optionally "+"-prefixed) is an index, "pci:" in any case
// followed by a bus id a PCI selector, anything else a name substring.
CalcResult<AdapterSelector> parse_adapter_selector(std::string_view text);
// The adapters this process can see (none in this build).
CalcResult<std::vector<AdapterInfo>> list_gpu_adapters();
// The one adapter matching a selector.
CalcResult<AdapterInfo> select_gpu_adapter(const AdapterSelector& selector);
// The adapter rules of the engines that pick their GPU at build time: a selected adapter must be
// hardware; without a selector at least one hardware adapter must be visible.
CalcResult<void> require_hardware_adapter(const AdapterSelector* selector);

}  // namespace zephra
