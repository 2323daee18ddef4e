// The ragged numerical-integration plan: per block of 56 points the active shells and AOs, the
// shell pairs worth a product and the product counts.
#include <algorithm>
#include <cmath>

#include "grids/parallel.hpp"
#include "zephra/qc/xc/grid_screening.hpp"
#include "zephra/support/checked.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

EngineError invalid(std::string m) { return EngineError::invalid_input(std::move(m)); }

constexpr std::size_t kRowsPerTask = 32;

struct RowRecord {
  std::uint8_t points = 0;
  std::vector<std::uint32_t> shells;
  std::vector<std::uint32_t> aos;
  std::vector<std::uint64_t> mixed_words;
  std::uint64_t mixed_products = 0;
  std::uint64_t tau_products = 0;
  std::uint64_t tau_words = 0;
  std::uint64_t ao_grid_products = 0;
};

struct RowInputs {
  const ByteTable& screen;
  const std::vector<std::uint8_t>& pair_mask;
  const std::vector<std::uint64_t>& ao_loc;
  std::uint64_t ngrids;
  std::uint64_t nshell;
  std::int64_t bins;
};

// Threshold the partner of active shell value v must reach on its row.
std::int64_t pair_threshold(std::int64_t bins, std::uint8_t v) { return v < bins ? bins - v : 1; }

GridResult<std::uint64_t> mul_or(std::uint64_t a, std::uint64_t b, const char* what) {
  const auto r = checked_mul<std::uint64_t>(a, b);
  if (!r) return make_err(invalid(what));
  return *r;
}
GridResult<std::uint64_t> add_or(std::uint64_t a, std::uint64_t b, const char* what) {
  const auto r = checked_add<std::uint64_t>(a, b);
  if (!r) return make_err(invalid(what));
  return *r;
}

GridResult<RowRecord> build_row(const RowInputs& in, std::uint64_t r) {
  RowRecord rec;
  const std::uint64_t first = ZTRY(mul_or(r, kGridBlockSize, "qc ragged NumInt grid offset overflow"));
  const std::uint64_t g = std::min<std::uint64_t>(in.ngrids - first, kGridBlockSize);
  rec.points = static_cast<std::uint8_t>(g);
  const std::uint8_t* row = &in.screen.data[r * in.nshell];
  std::uint64_t nao_active = 0;
  for (std::uint64_t s = 0; s < in.nshell; ++s) {
    if (row[s] == 0) continue;
    rec.shells.push_back(static_cast<std::uint32_t>(s));
    nao_active = ZTRY(add_or(nao_active, in.ao_loc[s + 1] - in.ao_loc[s], "qc ragged NumInt active AO count overflow"));
    for (std::uint64_t ao = in.ao_loc[s]; ao < in.ao_loc[s + 1]; ++ao) rec.aos.push_back(static_cast<std::uint32_t>(ao));
  }
  const std::uint64_t n = rec.shells.size();
  const std::uint64_t n2 = ZTRY(mul_or(n, n, "qc ragged NumInt row-local mixed-pair count overflow"));
  rec.mixed_words.assign(n2 / 64 + (n2 % 64 != 0), 0);
  const std::uint64_t ntau = ZTRY(mul_or(n, n + 1, "qc ragged NumInt row-local tau-pair count overflow"));
  rec.tau_words = ntau / 128 + (ntau % 128 != 0);

  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint32_t si = rec.shells[i];
    const std::int64_t threshold = pair_threshold(in.bins, row[si]);
    const std::uint64_t nao_i = in.ao_loc[si + 1] - in.ao_loc[si];
    for (std::uint64_t j = 0; j < n; ++j) {
      const std::uint32_t sj = rec.shells[j];
      if (row[sj] < threshold || !in.pair_mask[si * in.nshell + sj]) continue;
      const std::uint64_t bit = n * i + j;
      rec.mixed_words[bit / 64] |= std::uint64_t{1} << (bit % 64);
      const std::uint64_t nao_j = in.ao_loc[sj + 1] - in.ao_loc[sj];
      const auto p = checked_mul<std::uint64_t>(nao_i, nao_j);
      const auto pg = p ? checked_mul<std::uint64_t>(*p, g) : std::nullopt;
      if (!pg) return make_err(invalid("qc ragged NumInt mixed Vxc product count overflow"));
      rec.mixed_products = ZTRY(add_or(rec.mixed_products, *pg, "qc ragged NumInt cumulative mixed Vxc product count overflow"));
    }
    for (std::uint64_t j = 0; j <= i; ++j) {
      const std::uint32_t sj = rec.shells[j];
      if (row[sj] < threshold) continue;
      const std::uint64_t nao_j = in.ao_loc[sj + 1] - in.ao_loc[sj];
      std::uint64_t pairs;
      if (j == i) {
        const auto p = checked_mul<std::uint64_t>(nao_i, nao_i + 1);
        if (!p) return make_err(invalid("qc ragged NumInt diagonal AO-pair overflow"));
        pairs = *p / 2;
      } else {
        pairs = ZTRY(mul_or(nao_i, nao_j, "qc ragged NumInt off-diagonal AO-pair overflow"));
      }
      if (!in.pair_mask[si * in.nshell + sj]) continue;
      const auto p3 = checked_mul<std::uint64_t>(pairs, 3);
      const auto pg = p3 ? checked_mul<std::uint64_t>(*p3, g) : std::nullopt;
      if (!pg) return make_err(invalid("qc ragged NumInt tau Vxc product count overflow"));
      rec.tau_products = ZTRY(add_or(rec.tau_products, *pg, "qc ragged NumInt cumulative tau Vxc product count overflow"));
    }
  }
  rec.ao_grid_products = ZTRY(mul_or(nao_active, g, "qc ragged NumInt row AO-grid product overflow"));
  return rec;
}

}  // namespace

const RaggedNumIntPlan::TauTable& RaggedNumIntPlan::tau_table() const {
  std::call_once(tau_once_, [this] {
    TauTable t;
    t.offsets.reserve(rows() + 1);
    t.offsets.push_back(0);
    t.words.reserve(tau_table_words);
    const std::int64_t bins = screen_bins;
    for (std::uint64_t r = 0; r < rows(); ++r) {
      const std::uint64_t s0 = row_shell_offsets[r];
      const std::uint64_t n = row_shell_offsets[r + 1] - s0;
      const std::uint64_t ntau = n * (n + 1);
      const std::size_t base = t.words.size();
      t.words.resize(base + ntau / 128 + (ntau % 128 != 0), 0);
      const std::uint8_t* row = &screen_index.data[r * nshell];
      for (std::uint64_t j = 0; j < n; ++j) {
        const std::uint32_t sj = row_shells[s0 + j];
        const std::int64_t threshold = pair_threshold(bins, row[sj]);
        for (std::uint64_t k = 0; k <= j; ++k) {
          const std::uint32_t sk = row_shells[s0 + k];
          if (row[sk] < threshold || !(overlap_cond(sj, sk) < kOverlapCondKeep)) continue;
          const std::uint64_t bit = j * (j + 1) / 2 + k;
          t.words[base + bit / 64] |= std::uint64_t{1} << (bit % 64);
        }
      }
      t.offsets.push_back(t.words.size());
    }
    tau_ = std::move(t);
    tau_filled_.store(true, std::memory_order_release);
  });
  return tau_;
}

GridResult<std::shared_ptr<RaggedNumIntPlan>> build_ragged_numint_plan(std::span<const QcAtom> atoms,
                                                                       const GaussianBasis& basis,
                                                                       const Grids& grid) {
  ZTRY_VOID(validate_mol_basis(basis, atoms));
  const auto& shells = basis.shells;
  if (!grid.coords) return make_err(invalid("qc ragged NumInt plan requires built PySCF grids.coords"));
  if (!grid.weights) return make_err(invalid("qc ragged NumInt plan requires built PySCF grids.weights"));
  if (!grid.screen_index) return make_err(invalid("qc ragged NumInt plan requires PySCF grids.screen_index"));
  const GridArray& coords = *grid.coords;
  if (coords.cols != 3 || coords.rows != grid.weights->size())
    return make_err(invalid(fmt("qc ragged NumInt grid shapes ({}, {})/{} are inconsistent", coords.rows, coords.cols,
                                grid.weights->size())));
  const std::uint64_t ngrids = coords.rows;
  const std::uint64_t nrows = (ngrids + kGridBlockSize - 1) / kGridBlockSize;
  const std::uint64_t nshell = shells.size();
  const ByteTable& screen = *grid.screen_index;
  if (screen.rows != nrows || screen.cols != nshell)
    return make_err(invalid(fmt("qc ragged NumInt screen shape ({}, {}), expected ({}, {})", screen.rows, screen.cols,
                                nrows, nshell)));
  std::vector<std::uint64_t> ao_loc = make_ao_loc(basis);
  std::uint64_t nao = 0;
  for (const auto& s : shells) {
    const auto l = static_cast<std::uint64_t>(std::max<std::int32_t>(s.l, 0));
    nao += s.spherical ? 2 * l + 1 : (l + 1) * (l + 2) / 2;
  }
  if (ao_loc.size() != nshell + 1 || ao_loc.back() != nao)
    return make_err(invalid(fmt("qc ragged NumInt AO offsets end at {}, expected {}",
                                ao_loc.empty() ? std::string("None") : fmt("Some({})", ao_loc.back()), nao)));
  const double cutoff = grid.cutoff;
  if (!(cutoff > 0.0 && cutoff < 1.0))
    return make_err(invalid(fmt("qc ragged NumInt grid cutoff must be in (0, 1), got {}", cutoff)));
  const std::int64_t bins = screen_bins(cutoff);
  GridArray cond = ZTRY(get_overlap_cond(atoms, basis));
  if (cond.rows != nshell || cond.cols != nshell)
    return make_err(invalid(fmt("qc ragged NumInt overlap screen shape ({}, {}), expected ({}, {})", cond.rows,
                                cond.cols, nshell, nshell)));
  std::vector<std::uint8_t> pair_mask(nshell * nshell);
  for (std::size_t k = 0; k < pair_mask.size(); ++k) pair_mask[k] = cond.data[k] < kOverlapCondKeep;
  if (nshell > 4294967295u || nao > 4294967295u)
    return make_err(invalid("qc ragged NumInt shell or AO count exceeds u32"));

  const RowInputs in{screen, pair_mask, ao_loc, ngrids, nshell, bins};
  std::vector<RowRecord> records(nrows);
  const std::size_t tasks = (nrows + kRowsPerTask - 1) / kRowsPerTask;
  ZTRY_VOID(detail::parallel_chunks(tasks, [&](std::size_t t) -> GridResult<Unit> {
    const std::uint64_t r1 = std::min<std::uint64_t>(nrows, (t + 1) * kRowsPerTask);
    for (std::uint64_t r = t * kRowsPerTask; r < r1; ++r) records[r] = ZTRY(build_row(in, r));
    return unit;
  }));

  auto plan = std::make_shared<RaggedNumIntPlan>();
  std::uint64_t mixed_words = 0;
  std::uint64_t tau_words = 0;
  for (const auto& rec : records) {
    mixed_words = ZTRY(add_or(mixed_words, rec.mixed_words.size(), "qc ragged NumInt row-local mixed table overflow"));
    tau_words = ZTRY(add_or(tau_words, rec.tau_words, "qc ragged NumInt row-local tau table overflow"));
  }
  RaggedNumIntPlan& p = *plan;
  p.row_grid_counts.reserve(nrows);
  p.row_shell_offsets.reserve(nrows + 1);
  p.row_ao_offsets.reserve(nrows + 1);
  p.row_mixed_offsets.reserve(nrows + 1);
  p.row_mixed_words.reserve(mixed_words);
  p.row_shell_offsets.push_back(0);
  p.row_ao_offsets.push_back(0);
  p.row_mixed_offsets.push_back(0);
  for (auto& rec : records) {
    p.row_grid_counts.push_back(rec.points);
    p.row_shells.insert(p.row_shells.end(), rec.shells.begin(), rec.shells.end());
    p.row_aos.insert(p.row_aos.end(), rec.aos.begin(), rec.aos.end());
    p.row_mixed_words.insert(p.row_mixed_words.end(), rec.mixed_words.begin(), rec.mixed_words.end());
    p.row_shell_offsets.push_back(p.row_shells.size());
    p.row_ao_offsets.push_back(p.row_aos.size());
    p.row_mixed_offsets.push_back(p.row_mixed_words.size());
    p.row_ao_grid_products.push_back(rec.ao_grid_products);
    p.row_mixed_products.push_back(rec.mixed_products);
    p.row_tau_products.push_back(rec.tau_products);
    p.total_ao_grid_products = ZTRY(add_or(p.total_ao_grid_products, rec.ao_grid_products,
                                           "qc ragged NumInt cumulative active AO-grid product count overflow"));
    p.total_mixed_products = ZTRY(add_or(p.total_mixed_products, rec.mixed_products,
                                         "qc ragged NumInt cumulative mixed Vxc product count overflow"));
    p.total_tau_products = ZTRY(
        add_or(p.total_tau_products, rec.tau_products, "qc ragged NumInt cumulative tau Vxc product count overflow"));
    rec = RowRecord();
  }
  if (p.total_ao_grid_products >= (std::uint64_t{1} << 62))
    return make_err(invalid("qc ragged NumInt AO component count overflow"));
  const auto grid_bytes = checked_mul<std::uint64_t>(8, ngrids);
  const auto ao_bytes = checked_mul<std::uint64_t>(32, p.total_ao_grid_products);
  const auto payload = (grid_bytes && ao_bytes) ? checked_add<std::uint64_t>(*grid_bytes, *ao_bytes) : std::nullopt;
  if (p.total_ao_grid_products >= (std::uint64_t{1} << 59) || !payload)
    return make_err(invalid("qc ragged NumInt payload byte count overflow"));
  p.ao_loc = std::move(ao_loc);
  p.screen_index = screen;
  p.overlap_cond = std::move(cond);
  p.ngrids = ngrids;
  p.nao = nao;
  p.nshell = nshell;
  p.screen_bins = bins;
  p.tau_table_words = tau_words;
  p.payload_bytes = *payload;
  return plan;
}

}  // namespace zephra::qc
