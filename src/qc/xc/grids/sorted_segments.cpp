// Spatially sorted sub-grids of segments of a built grid, each with its own ragged plan.
#include <cmath>

#include "zephra/qc/xc/grid_screening.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {

GridResult<std::shared_ptr<const GridArray>> snapshot_sorted_coords(const Grids& grid) {
  if (!grid.coords) return make_err(EngineError::invalid_input("SKALA CPU ragged NumInt lost sorted coordinates"));
  return std::make_shared<const GridArray>(*grid.coords);
}

std::optional<SortedSegmentPlan> SortedSegmentPlans::next() {
  if (done_ || next_ >= segments_.size()) return std::nullopt;
  auto r = step(segments_[next_++]);
  if (!r) {
    error_ = std::move(r).error();
    done_ = true;
    return std::nullopt;
  }
  return std::move(r).value();
}

GridResult<SortedSegmentPlan> SortedSegmentPlans::step(const GridSegment& seg) const {
  const std::size_t npts = source_.size();
  const bool complete = source_.coords && source_.weights && source_.atm_idx && source_.quadrature_weights &&
                        source_.coords->rows == npts && source_.atm_idx->size() == npts &&
                        source_.quadrature_weights->size() == npts;
  // The walk reads only inside the source arrays: a segment beyond them is refused.
  if (!complete || seg.start > seg.end || seg.end > npts)
    return make_err(EngineError::invalid_input(
        fmt("qc sorted grid segment [{}, {}) lies outside the {} points of the grid", seg.start, seg.end, npts)));
  const std::size_t n = seg.end - seg.start;
  GridArray coords(n, 3);
  std::copy(source_.coords->data.begin() + static_cast<std::ptrdiff_t>(3 * seg.start),
            source_.coords->data.begin() + static_cast<std::ptrdiff_t>(3 * seg.end), coords.data.begin());
  std::vector<double> weights(source_.weights->begin() + static_cast<std::ptrdiff_t>(seg.start),
                              source_.weights->begin() + static_cast<std::ptrdiff_t>(seg.end));
  ZTRY_VOID(validate_grid_arrays(coords, weights));
  Grids sub;
  sub.coords = std::move(coords);
  sub.weights = std::move(weights);
  sub.atm_idx.emplace(source_.atm_idx->begin() + static_cast<std::ptrdiff_t>(seg.start),
                      source_.atm_idx->begin() + static_cast<std::ptrdiff_t>(seg.end));
  sub.renew_identity();
  std::vector<double> raw(source_.quadrature_weights->begin() + static_cast<std::ptrdiff_t>(seg.start),
                          source_.quadrature_weights->begin() + static_cast<std::ptrdiff_t>(seg.end));
  for (std::size_t i = 0; i < raw.size(); ++i)
    if (!std::isfinite(raw[i]))
      return make_err(
          EngineError::invalid_input(fmt("qc Grids quadrature_weights[{}] must be finite, got {}", i, raw[i])));
  sub.quadrature_weights = std::move(raw);
  sub.renew_identity();
  auto order = std::make_shared<const std::vector<std::size_t>>(ZTRY(sub.sort_spatially(atoms_)));
  ZTRY_VOID(sub.build(atoms_, basis_, false));
  SortedSegmentPlan out;
  if (want_coords_) out.sorted_coords = ZTRY(snapshot_sorted_coords(sub));
  out.plan = ZTRY(build_ragged_numint_plan(atoms_, basis_, sub));
  out.order = std::move(order);
  return out;
}

}  // namespace zephra::qc
