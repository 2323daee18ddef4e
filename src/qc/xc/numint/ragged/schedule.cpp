// Slabs of plan rows under a memory budget, the worker count and the slab order of the
// streamed route.
//
// The budget min(max_memory, 128) MiB caps the AO values a worker holds per slab (times a factor
// for the density rows and potentials that live beside them). The fixed scratch of a worker (its
// packed nao(nao+1)/2 accumulator and product scratch) grows with nao alone; it is budgeted apart,
// against the context's memory setting or a quarter of the machine, so that a large basis lowers
// the worker count instead of being refused.
#include <algorithm>
#include <limits>
#include <unistd.h>

#include "zephra/qc/xc/numint.hpp"
#include "zephra/support/checked.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

EngineError invalid(std::string m) { return EngineError::invalid_input(std::move(m)); }

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return saturating_add<std::uint64_t>(a, b); }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return saturating_mul<std::uint64_t>(a, b); }

std::uint64_t row_aos(const RaggedNumIntPlan& plan, std::size_t r) {
  return plan.row_ao_offsets[r + 1] - plan.row_ao_offsets[r];
}

}  // namespace

GridResult<RaggedScratchSizes> ragged_scratch_sizes(const RaggedNumIntPlan& plan, bool meta_gga) {
  RaggedScratchSizes s;
  std::uint64_t largest_npts = 0;
  for (std::size_t r = 0; r < plan.rows(); ++r) {
    s.width = std::max(s.width, row_aos(plan, r));
    largest_npts = std::max<std::uint64_t>(largest_npts, plan.row_grid_counts[r]);
  }
  const std::uint64_t capacity =
      plan.rows() == 0 ? 0 : std::max(std::min<std::uint64_t>(plan.ngrids, meta_gga ? 56 : 224), largest_npts);
  const auto nn = checked_mul<std::uint64_t>(plan.nao, plan.nao + 1);
  if (!nn) return make_err(invalid("qc ragged packed Vxc size overflow"));
  s.packed = *nn / 2;
  const auto mixed = checked_mul<std::uint64_t>(s.width, capacity);
  if (!mixed) return make_err(invalid("qc ragged mixed Vxc scratch size overflow"));
  s.mixed = *mixed;
  if (meta_gga) {
    const auto t = checked_mul<std::uint64_t>(3, s.mixed);
    if (!t) return make_err(invalid("qc ragged tau Vxc scratch size overflow"));
    s.tau_scratch = *t;
    s.tau_weights = 3 * capacity;
  }
  const auto compact = checked_mul<std::uint64_t>(s.width, s.width);
  if (!compact) return make_err(invalid("qc ragged compact Vxc scratch size overflow"));
  s.compact = *compact;
  return s;
}

std::uint64_t ragged_fixed_worker_bytes(const RaggedScratchSizes& s, std::uint64_t nbas, bool meta_gga) {
  std::uint64_t e = s.packed;
  e = sat_add(e, sat_mul(meta_gga ? 1 : 2, s.mixed));
  e = sat_add(e, sat_mul(3, s.tau_weights));
  e = sat_add(e, s.tau_scratch);
  e = sat_add(e, s.compact);
  e = sat_add(e, nbas);
  e = sat_add(e, s.width);
  return sat_mul(8, e);
}

GridResult<std::uint64_t> ragged_row_bytes(const RaggedNumIntPlan& plan, std::size_t first, std::size_t end) {
  if (!(first < end && end <= plan.rows()))
    return make_err(invalid(fmt("qc ragged AO rows {}..{} outside {} rows", first, end, plan.rows())));
  std::uint64_t sum = 0;
  for (std::size_t r = first; r < end; ++r) {
    const std::uint64_t n = row_aos(plan, r);
    const auto b = checked_mul<std::uint64_t>(n, 32 * static_cast<std::uint64_t>(plan.row_grid_counts[r]));
    if (n >= (std::uint64_t{1} << 62) || !b) return make_err(invalid("qc ragged AO row byte count overflow"));
    const auto s = checked_add<std::uint64_t>(sum, *b);
    if (!s) return make_err(invalid("qc ragged AO slab byte count overflow"));
    sum = *s;
  }
  return sum;
}

GridResult<RaggedAoSchedule> ragged_ao_schedule(const RaggedNumIntPlan& plan, std::uint64_t slab_cap,
                                                std::uint64_t factor, std::uint64_t fixed,
                                                std::uint64_t fixed_budget, std::size_t pool_threads) {
  if (slab_cap == 0 || factor == 0)
    return make_err(invalid("qc ragged parallel AO schedule requires positive memory factors"));
  const std::size_t rows = plan.rows();
  if (rows == 0) return make_err(invalid("qc ragged AO schedule requires grid rows"));
  std::vector<std::uint64_t> bytes(rows);
  std::uint64_t largest = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    bytes[r] = ZTRY(ragged_row_bytes(plan, r, r + 1));
    largest = std::max(largest, bytes[r]);
  }
  const auto slab_minimum = checked_mul<std::uint64_t>(factor, largest);
  if (!slab_minimum) return make_err(invalid("qc ragged AO minimum worker byte count overflow"));
  // Workers allowed by the slab cap and by the fixed-scratch budget; one worker always runs, its
  // slabs then holding at least the largest row.
  std::uint64_t workers = std::min<std::uint64_t>(rows, std::max<std::size_t>(pool_threads, 1));
  if (*slab_minimum > 0) workers = std::min(workers, std::max<std::uint64_t>(1, slab_cap / *slab_minimum));
  if (fixed > 0) workers = std::min(workers, std::max<std::uint64_t>(1, fixed_budget / fixed));
  workers = std::max<std::uint64_t>(workers, 1);
  RaggedAoSchedule s;
  s.slab_budget = std::max(largest, slab_cap / workers / factor);
  s.fixed_worker_bytes = fixed;
  std::size_t start = 0;
  std::uint64_t sum = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint64_t b = bytes[r];
    if (r > start && sat_add(sum, b) > s.slab_budget) {
      s.slabs.emplace_back(start, r);
      start = r;
      sum = b;
    } else {
      sum += b;
    }
  }
  s.slabs.emplace_back(start, rows);
  s.workers = static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(s.slabs.size(), workers)));
  return s;
}

std::vector<std::size_t> ragged_slab_order(const RaggedAoSchedule& s, const RaggedNumIntPlan& plan, bool meta_gga) {
  std::vector<std::uint64_t> cost(s.slabs.size(), 0);
  for (std::size_t k = 0; k < s.slabs.size(); ++k)
    for (std::size_t r = s.slabs[k].first; r < s.slabs[k].second; ++r) {
      cost[k] = sat_add(cost[k], plan.row_mixed_products[r]);
      if (meta_gga) cost[k] = sat_add(cost[k], plan.row_tau_products[r]);
    }
  std::vector<std::size_t> order(s.slabs.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  // Longest first; equal costs keep their index order so that one worker's sum is reproducible.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cost[b] < cost[a]; });
  return order;
}

GridResult<std::span<const std::uint32_t>> ragged_row_ao_indices(const RaggedNumIntPlan& plan, std::size_t row) {
  if (row >= plan.rows()) return make_err(invalid(fmt("qc ragged NumInt row {} outside {} rows", row, plan.rows())));
  return std::span<const std::uint32_t>(plan.row_aos.data() + plan.row_ao_offsets[row], row_aos(plan, row));
}

GridResult<RaggedAoSegments> eval_ragged_slab_ao(const RaggedNumIntPlan& plan, const PackedMolecularBasis& basis,
                                                 linalg::ConstMatView coords, std::size_t first, std::size_t end) {
  if (basis.nao != plan.nao || basis.shells.size() != plan.nshell)
    return make_err(invalid(fmt("qc ragged AO evaluator shape {}/{} differs from plan {}/{}", basis.nao,
                                basis.shells.size(), plan.nao, plan.nshell)));
  if (coords.rows != plan.ngrids || coords.cols != 3)
    return make_err(invalid(
        fmt("qc ragged AO coordinates shape ({}, {}), expected ({}, 3)", coords.rows, coords.cols, plan.ngrids)));
  if (!(first < end && end <= plan.rows()))
    return make_err(invalid(fmt("qc ragged AO slab rows {}..{} outside {} rows", first, end, plan.rows())));
  return eval_ragged_ao_segments(plan, basis, coords, first, end);
}

linalg::Matrix unpack_lower_packed(std::span<const double> packed, std::size_t n) {
  linalg::Matrix m(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) m(i, j) = m(j, i) = packed[i * (i + 1) / 2 + j];
  return m;
}

}  // namespace zephra::qc
