// Spin-resolved AO matrices as the quantum-chemistry engines pass them: one block (the total
// density) for a spin-restricted treatment, two (alpha, beta) for an unrestricted one, optionally
// with the molecular-orbital coefficients and occupations the blocks were built from. The XC
// integration takes its density in this record and returns its Vxc blocks in the same shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zephra/linalg/matrix.hpp"
#include "zephra/qc/basis/gaussian_basis.hpp"

namespace zephra::qc {

enum class SpinTreatment : std::uint8_t { Restricted = 0, Unrestricted = 1 };
// "Restricted", "Unrestricted".
const char* spin_treatment_name(SpinTreatment s);

struct DensityBlocks {
  std::vector<linalg::Matrix> blocks;
  std::optional<std::vector<linalg::Matrix>> mo_coefficients;  // nao x nmo per block
  std::optional<std::vector<std::vector<double>>> mo_occupations;
  std::size_t nao = 0;
  SpinTreatment spin = SpinTreatment::Restricted;
};

// One block for Restricted, two for Unrestricted, each nao x nao; the label ("density", "Vxc")
// begins every message.
EngineStatus check_spin_blocks(std::string_view label, SpinTreatment spin, const std::vector<linalg::Matrix>& blocks,
                               std::size_t nao);
// Builds the record (MO tags absent); nao is the first block's order.
EngineResult<DensityBlocks> density_blocks_new(SpinTreatment spin, std::vector<linalg::Matrix> blocks);
// Replaces the MO tags: one coefficient matrix (nao x nmo) and one occupation list (nmo) per block.
EngineResult<DensityBlocks> attach_mo_tags(DensityBlocks density, std::vector<linalg::Matrix> coefficients,
                                           std::vector<std::vector<double>> occupations);

}  // namespace zephra::qc
