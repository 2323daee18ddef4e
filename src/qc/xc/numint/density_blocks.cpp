// The spin-block record of densities and potentials and its checks.
#include "zephra/qc/xc/density_blocks.hpp"

#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

EngineError invalid(std::string m) { return EngineError::invalid_input(std::move(m)); }

std::size_t required_blocks(SpinTreatment s) { return s == SpinTreatment::Unrestricted ? 2 : 1; }

}  // namespace

const char* spin_treatment_name(SpinTreatment s) {
  return s == SpinTreatment::Unrestricted ? "Unrestricted" : "Restricted";
}

EngineStatus check_spin_blocks(std::string_view label, SpinTreatment spin, const std::vector<linalg::Matrix>& blocks,
                               std::size_t nao) {
  const std::size_t need = required_blocks(spin);
  if (blocks.size() != need)
    return make_err(invalid(
        fmt("{} for {} spin requires {} block(s), got {}", label, spin_treatment_name(spin), need, blocks.size())));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    if (b.rows != b.cols) return make_err(invalid(fmt("{} block {} must be square, got ({}, {})", label, i, b.rows, b.cols)));
    if (b.rows != nao)
      return make_err(
          invalid(fmt("{} block {} has shape ({}, {}), expected ({}, {})", label, i, b.rows, b.cols, nao, nao)));
  }
  return {};
}

EngineResult<DensityBlocks> density_blocks_new(SpinTreatment spin, std::vector<linalg::Matrix> blocks) {
  if (blocks.empty()) return make_err(invalid("density requires at least one matrix block"));
  const std::size_t nao = blocks.front().rows;
  ZTRY_VOID(check_spin_blocks("density", spin, blocks, nao));
  DensityBlocks d;
  d.blocks = std::move(blocks);
  d.nao = nao;
  d.spin = spin;
  return d;
}

EngineResult<DensityBlocks> attach_mo_tags(DensityBlocks density, std::vector<linalg::Matrix> coefficients,
                                           std::vector<std::vector<double>> occupations) {
  const std::size_t need = required_blocks(density.spin);
  if (coefficients.size() != need || occupations.size() != need)
    return make_err(invalid(fmt("density MO tags have {}/{} coefficient/occupation blocks, expected {}",
                                coefficients.size(), occupations.size(), need)));
  for (std::size_t i = 0; i < need; ++i) {
    const auto& c = coefficients[i];
    if (c.rows != density.nao || c.cols != occupations[i].size())
      return make_err(invalid(fmt("density MO tag {} has coefficient shape ({}, {}) and {} occupations, expected ({}, nmo)",
                                  i, c.rows, c.cols, occupations[i].size(), density.nao)));
  }
  density.mo_coefficients = std::move(coefficients);
  density.mo_occupations = std::move(occupations);
  return density;
}

}  // namespace zephra::qc
