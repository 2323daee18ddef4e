// The two AO drivers: every AO on every point (`eval_ao`) and the surviving AOs of the blocks of
// a ragged plan (`eval_ragged_ao_segments`). Both cut the points into blocks of 56, compute the
// displacements from every atom once per block and call the shell kernel once per shell.
#include <cmath>
#include <limits>

#include "grids/parallel.hpp"
#include "zephra/qc/xc/ao_values.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

EngineError invalid(std::string m) { return EngineError::invalid_input(std::move(m)); }

// Blocks handed to one task of the parallel loop; each task owns one workspace and scratch.
constexpr std::size_t kBlocksPerTask = 4;

}  // namespace

GridResult<std::size_t> check_eval_ao_coords(linalg::ConstMatView coords) {
  if (coords.cols != 3)
    return make_err(invalid(fmt("qc eval_ao coords shape ({}, {}), expected (ngrids, 3)", coords.rows, coords.cols)));
  for (std::size_t i = 0; i < coords.rows; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      if (!std::isfinite(coords(i, j)))
        return make_err(invalid(fmt("qc eval_ao coords[{},{}] must be finite, got {}", i, j, coords(i, j))));
  return coords.rows;
}

ByteTable non0tab_rows_from(const ByteTable& non0tab, std::size_t block) {
  const std::size_t first = std::min(block, non0tab.rows);
  ByteTable out(non0tab.rows - first, non0tab.cols);
  std::copy(non0tab.data.begin() + static_cast<std::ptrdiff_t>(first * non0tab.cols), non0tab.data.end(),
            out.data.begin());
  return out;
}

GridResult<AoValues> eval_ao(std::span<const QcAtom> atoms, const GaussianBasis& basis, linalg::ConstMatView coords,
                             const ByteTable* non0tab, std::size_t ncomp) {
  ZTRY_VOID(validate_mol_basis(basis, atoms));
  const std::size_t ngrids = ZTRY(check_eval_ao_coords(coords));
  const std::size_t nbas = basis.shells.size();
  const std::size_t nblk = (ngrids + kAoBlockSize - 1) / kAoBlockSize;
  if (non0tab && (non0tab->rows < nblk || non0tab->cols != nbas))
    return make_err(invalid(fmt("qc eval_ao non0tab shape ({}, {}), expected at least ({}, {})", non0tab->rows,
                                non0tab->cols, nblk, nbas)));
  if (ncomp != 4 && ncomp != 10 && ncomp != 20)
    return make_err(invalid(fmt("qc eval_gto packed driver expected 4, 10, or 20 components, got {}", ncomp)));
  const PackedMolecularBasis packed = ZTRY(pack_molecular_basis(atoms, basis));
  const std::size_t nao = packed.nao;
  AoValues out;
  out.ncomp = ncomp;
  out.ngrids = ngrids;
  out.nao = nao;
  out.data.assign(ncomp * nao * ngrids, 0.0);
  const std::size_t ntasks = (nblk + kBlocksPerTask - 1) / kBlocksPerTask;
  ZTRY_VOID(detail::parallel_chunks(ntasks, [&](std::size_t task) -> GridResult<Unit> {
    AoBlockWorkspace ws(packed.atom_positions.size());
    std::vector<double> scratch;
    const std::size_t b1 = std::min(nblk, (task + 1) * kBlocksPerTask);
    for (std::size_t b = task * kBlocksPerTask; b < b1; ++b) {
      const std::size_t start = b * kAoBlockSize;
      const std::size_t npts = std::min(kAoBlockSize, ngrids - start);
      scratch.assign(ncomp * nao * npts, 0.0);
      ws.load_block(coords, start, npts, packed.atom_positions);
      const AoRowDestination dest{AoRowDestination::Kind::Dense, scratch};
      for (std::size_t s = 0; s < packed.shells.size(); ++s) {
        if (non0tab && (*non0tab)(b, s) == 0) continue;
        const auto& sh = packed.shells[s];
        const ShellEvalTarget t{npts, 0, npts, nao, sh.ao_offset, ncomp};
        ZTRY_VOID(eval_gto_shell_primitives(sh, ws.planes[sh.atom], ws.r2[sh.atom], t, dest, ws));
      }
      for (std::size_t r = 0; r < ncomp * nao; ++r)
        std::copy(scratch.begin() + static_cast<std::ptrdiff_t>(r * npts),
                  scratch.begin() + static_cast<std::ptrdiff_t>((r + 1) * npts), out.data.begin() + static_cast<std::ptrdiff_t>(r * ngrids + start));
    }
    return unit;
  }));
  return out;
}

GridResult<Unit> eval_ragged_ao_segments_into(const RaggedNumIntPlan& plan, const PackedMolecularBasis& basis,
                                              linalg::ConstMatView coords, std::size_t first, std::size_t end,
                                              RaggedAoSegments& out, AoBlockWorkspace& ws) {
  constexpr std::uint64_t kMaxAo = (std::uint64_t{1} << 62) - 1;
  out.first_block = first;
  out.end_block = end;
  out.offsets.assign(1, 0);
  for (std::size_t b = first; b < end; ++b) {
    const std::uint64_t nao_b = plan.row_ao_offsets[b + 1] - plan.row_ao_offsets[b];
    const std::uint64_t npts = plan.row_grid_counts[b];
    if (nao_b > kMaxAo || (npts != 0 && nao_b > std::numeric_limits<std::uint64_t>::max() / (4 * npts)))
      return make_err(invalid("qc ragged AO segment value count overflow"));
    const std::uint64_t count = nao_b * 4 * npts;
    if (out.offsets.back() > std::numeric_limits<std::uint64_t>::max() - count)
      return make_err(invalid("qc ragged AO segment offset overflow"));
    out.offsets.push_back(out.offsets.back() + count);
  }
  out.values.assign(out.offsets.back(), 0.0);
  for (std::size_t b = first; b < end; ++b) {
    const std::size_t j = b - first;
    const std::size_t npts = plan.row_grid_counts[b];
    ws.load_block(coords, b * kAoBlockSize, npts, basis.atom_positions);
    const std::size_t nao_b = plan.row_ao_offsets[b + 1] - plan.row_ao_offsets[b];
    const AoRowDestination dest{AoRowDestination::Kind::Ragged,
                                std::span<double>(out.values.data() + out.offsets[j], out.offsets[j + 1] - out.offsets[j])};
    std::size_t mu0 = 0;
    for (std::uint64_t q = plan.row_shell_offsets[b]; q < plan.row_shell_offsets[b + 1]; ++q) {
      const auto& sh = basis.shells[plan.row_shells[q]];
      const ShellEvalTarget t{npts, 0, npts, nao_b, mu0, 4};
      ZTRY_VOID(eval_gto_shell_primitives(sh, ws.planes[sh.atom], ws.r2[sh.atom], t, dest, ws));
      mu0 += sh.nao;
    }
  }
  return unit;
}

GridResult<RaggedAoSegments> eval_ragged_ao_segments(const RaggedNumIntPlan& plan, const PackedMolecularBasis& basis,
                                                     linalg::ConstMatView coords, std::size_t first, std::size_t end) {
  RaggedAoSegments out;
  AoBlockWorkspace ws(basis.atom_positions.size());
  ZTRY_VOID(eval_ragged_ao_segments_into(plan, basis, coords, first, end, out, ws));
  return out;
}

}  // namespace zephra::qc
