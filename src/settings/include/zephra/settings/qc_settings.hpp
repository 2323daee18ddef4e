// The stored settings of a quantum-chemistry calculator: what its constructor validated and
// normalised, and what the factory reads to build the engine. The periodic settings are present
// exactly when the calculator is periodic; `basis`, `auxiliary_basis` and `density_fitting` serve
// the molecular mode only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zephra/settings/qc_periodic_settings.hpp"
#include "zephra/settings/scf_settings.hpp"

namespace zephra {

struct QcSettings {
  std::optional<double> charge;
  std::optional<std::uint64_t> unpaired;
  std::optional<QcPeriodicSettings> periodic;
  std::optional<ScfSettings> scf;  // absent: the engine default (the `default` preset)
  std::string xc = "PBE";
  std::string basis = "def2-SVP";
  std::optional<std::string> auxiliary_basis;
  std::optional<std::string> skala_checkpoint;
  std::optional<std::string> adapter;
  bool density_fitting = true;
  std::string device = "cpu";
  bool require_convergence = true;
};

}  // namespace zephra
