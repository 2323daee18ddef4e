// Shell screening on grids: AO offsets, primitive normalisation, the overlap condition between
// shells, the per-block screening mask of a grid and the ragged numerical-integration plan that
// the XC integration walks.
//
// The screening mask holds one byte per block of 56 grid points and shell: 0 when the shell is
// negligible everywhere in the block, otherwise 1..255 on a logarithmic scale of its largest
// value there (100 units per factor `cutoff`). The ragged plan lists per block ("row") the
// active shells and AOs and the shell pairs worth a product, with the product counts the
// integration sizes its scratch from.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "zephra/qc/xc/grids.hpp"

namespace zephra::qc {

// AO offsets of the shells: nshell+1 entries, first 0.
std::vector<std::uint64_t> make_ao_loc(const GaussianBasis& basis);

// Integral of r^n exp(-alpha r^2) over r >= 0: Gamma((n+1)/2) / (2 alpha^((n+1)/2)).
GridResult<double> gaussian_int(std::int32_t n, double alpha);
// Norm of the radial part r^l exp(-exponent r^2): 1 / sqrt(gaussian_int(2l+2, 2 exponent)).
GridResult<double> gto_norm(std::int32_t l, double exponent);
// Coefficients with primitive norms applied and the contraction normalised to unit self-overlap.
GridResult<std::vector<double>> normalize_contracted_ao(const GaussianShell& shell);

// Shell range [first, second) pairs for get_overlap_cond.
struct ShellSlice {
  std::size_t ish0, ish1, jsh0, jsh1;
};
// The overlap condition between shells: min over primitive pairs of
// ab/(a+b) |R_i - R_j|^2 - (l_i + l_j + 1)/2 ln(|R_i - R_j|^2 + 1) - ln|c_i| - ln|c_j|
// (capped at 1e9); small values mean strongly overlapping shells. Row-major, one row per shell
// of [ish0, ish1), one column per shell of [jsh0, jsh1); the whole basis without a slice.
GridResult<GridArray> get_overlap_cond(std::span<const QcAtom> atoms, const GaussianBasis& basis,
                                       std::optional<ShellSlice> slice = std::nullopt);

// Screening-scale of a cutoff: -100 / ln(min(cutoff, 0.1)).
double screen_scale(double cutoff);

// The screening mask of a grid: ceil(ngrids / 56) x (sh1 - sh0) bytes, block-major. The whole
// basis without a range.
GridResult<ByteTable> make_mask(std::span<const QcAtom> atoms, const GaussianBasis& basis,
                                const GridArray& coords, double cutoff,
                                std::optional<std::pair<std::size_t, std::size_t>> shell_range = std::nullopt);

// Sum of screen values two active shells need to pair: max(0, 200 - trunc(100 ln(1e-13) / ln(cutoff))).
std::int64_t screen_bins(double cutoff);
// Overlap conditions below this value (-ln 1e-13) keep a shell pair.
inline constexpr double kOverlapCondKeep = 29.933606208922594;

// The ragged numerical-integration plan of a built grid. Immutable after the build except for
// the row-local tau table, which the first user fills (exactly once, other users wait).
struct RaggedNumIntPlan {
  std::vector<std::uint8_t> row_grid_counts;  // points per row (56, the last possibly fewer)
  std::vector<std::uint64_t> ao_loc;
  std::vector<std::uint64_t> row_shell_offsets;
  std::vector<std::uint32_t> row_shells;
  std::vector<std::uint64_t> row_ao_offsets;
  std::vector<std::uint32_t> row_aos;
  std::vector<std::uint64_t> row_ao_grid_products;
  // Row r owns ceil(n_r^2 / 64) words; bit n_r i + j is set when active shells i and j pair.
  std::vector<std::uint64_t> row_mixed_offsets;
  std::vector<std::uint64_t> row_mixed_words;
  std::vector<std::uint64_t> row_mixed_products;
  std::vector<std::uint64_t> row_tau_products;
  ByteTable screen_index;
  GridArray overlap_cond;
  std::uint64_t ngrids = 0;
  std::uint64_t nao = 0;
  std::uint64_t nshell = 0;
  std::int64_t screen_bins = 0;
  std::uint64_t tau_table_words = 0;
  std::uint64_t total_ao_grid_products = 0;
  std::uint64_t total_mixed_products = 0;
  std::uint64_t total_tau_products = 0;
  std::uint64_t payload_bytes = 0;

  std::uint64_t rows() const { return row_grid_counts.size(); }

  struct TauTable {
    std::vector<std::uint64_t> offsets;  // nrows+1, first 0
    std::vector<std::uint64_t> words;    // row r: bit j(j+1)/2 + k for positions k <= j
  };
  // The row-local tau table, filled on first use.
  const TauTable& tau_table() const;
  bool tau_table_filled() const { return tau_filled_.load(std::memory_order_acquire); }

 private:
  mutable std::once_flag tau_once_;
  mutable std::atomic<bool> tau_filled_{false};
  mutable TauTable tau_;
};

// Builds the plan of a built grid (coords, weights and screen_index present).
GridResult<std::shared_ptr<RaggedNumIntPlan>> build_ragged_numint_plan(std::span<const QcAtom> atoms,
                                                                       const GaussianBasis& basis,
                                                                       const Grids& grid);


// A shared copy of a grid's coordinates ("SKALA CPU ragged NumInt lost sorted coordinates"
// when it has none).
GridResult<std::shared_ptr<const GridArray>> snapshot_sorted_coords(const Grids& grid);

// A half-open range [start, end) of points of a built grid.
struct GridSegment {
  std::size_t start = 0;
  std::size_t end = 0;
};

// One segment turned into a spatially sorted sub-grid: its plan, the permutation (sorted point i
// is segment point order[i]) and, when asked for, the sorted coordinates.
struct SortedSegmentPlan {
  std::shared_ptr<const RaggedNumIntPlan> plan;
  std::shared_ptr<const std::vector<std::size_t>> order;
  std::shared_ptr<const GridArray> sorted_coords;
};

// Walks the segments of a built source grid one step at a time. A step that fails stores its
// error in the slot and ends the walk; the caller collects steps until next() yields nothing and
// then checks the slot. The source grid, atoms and basis must outlive the walk.
class SortedSegmentPlans {
 public:
  SortedSegmentPlans(const Grids& source, std::span<const QcAtom> atoms, const GaussianBasis& basis,
                     std::vector<GridSegment> segments, bool want_sorted_coords, std::optional<EngineError>& error_slot)
      : source_(source),
        atoms_(atoms),
        basis_(basis),
        segments_(std::move(segments)),
        want_coords_(want_sorted_coords),
        error_(error_slot) {}
  std::optional<SortedSegmentPlan> next();

 private:
  GridResult<SortedSegmentPlan> step(const GridSegment& seg) const;
  const Grids& source_;
  std::span<const QcAtom> atoms_;
  const GaussianBasis& basis_;
  std::vector<GridSegment> segments_;
  std::size_t next_ = 0;
  bool want_coords_;
  bool done_ = false;
  std::optional<EngineError>& error_;
};

}  // namespace zephra::qc
