// The molecular grid record: build, spatial grouping, selection and padding.
#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "zephra/core/element.hpp"
#include "zephra/qc/xc/grid_screening.hpp"
#include "zephra/qc/xc/grids.hpp"
#include "zephra/support/checked.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

EngineError invalid(std::string m) { return EngineError::invalid_input(std::move(m)); }

std::string shape_text(const GridArray& a) { return fmt("({}, {})", a.rows, a.cols); }

// Padded size of n points at the given alignment, or nothing beyond the point limit.
std::optional<std::uint64_t> padded_size(std::uint64_t n, std::uint64_t alignment) {
  if (alignment < 2) return n;
  const std::uint64_t blocks = n / alignment + (n % alignment != 0);
  const auto padded = checked_mul<std::uint64_t>(blocks, alignment);
  if (!padded || *padded > kMaxGridPoints) return std::nullopt;
  return padded;
}

}  // namespace

const char* becke_scheme_name(BeckeScheme s) {
  switch (s) {
    case BeckeScheme::OriginalBecke: return "OriginalBecke";
    case BeckeScheme::Stratmann: return "Stratmann";
    case BeckeScheme::BeckeLko: return "BeckeLko";
  }
  return "OriginalBecke";
}

GridResult<Unit> validate_grid_arrays(const GridArray& coords, std::span<const double> weights) {
  if (coords.cols != 3 || coords.rows == 0)
    return make_err(invalid(fmt("qc Grids coords shape {}, expected (ngrids, 3) with positive ngrids", shape_text(coords))));
  if (weights.size() != coords.rows)
    return make_err(invalid(fmt("qc Grids weights length {}, expected {}", weights.size(), coords.rows)));
  for (std::size_t i = 0; i < coords.rows; ++i)
    for (std::size_t c = 0; c < 3; ++c)
      if (!std::isfinite(coords(i, c)))
        return make_err(invalid(fmt("qc Grids coords[{},{}] must be finite, got {}", i, c, coords(i, c))));
  for (std::size_t i = 0; i < weights.size(); ++i)
    if (!std::isfinite(weights[i]))
      return make_err(invalid(fmt("qc Grids weights[{}] must be finite, got {}", i, weights[i])));
  return unit;
}

GridResult<std::vector<std::size_t>> arg_group_grids(std::span<const QcAtom> atoms, const GridArray& coords) {
  if (coords.cols != 3)
    return make_err(invalid(fmt("qc arg_group_grids coords shape {}, expected (ngrids, 3)", shape_text(coords))));
  if (atoms.empty()) return make_err(invalid("qc arg_group_grids requires at least one atom"));
  constexpr double inf = std::numeric_limits<double>::infinity();
  double lo[3] = {inf, inf, inf};
  double hi[3] = {-inf, -inf, -inf};
  for (const auto& a : atoms)
    for (int k = 0; k < 3; ++k) {
      if (a.position[k] < lo[k]) lo[k] = a.position[k];
      if (a.position[k] > hi[k]) hi[k] = a.position[k];
    }
  double lower[3], inv_h[3];
  std::int64_t nbox[3];
  for (int k = 0; k < 3; ++k) {
    lower[k] = lo[k] - 4.2;
    const double extent = (hi[k] + 4.2) - lower[k];
    nbox[k] = saturating_cast<std::int64_t>(std::round(extent * 0.8333333333333334));
    if (nbox[k] < 1)
      return make_err(invalid(fmt("qc arg_group_grids produced non-positive box count {} on axis {}", nbox[k], k)));
  }
  for (int k = 0; k < 3; ++k) {
    const double extent = (hi[k] + 4.2) - lower[k];
    inv_h[k] = 1.0 / (extent / static_cast<double>(nbox[k]));
  }
  using Box = std::array<std::int64_t, 3>;
  std::vector<Box> box(coords.rows);
  for (std::size_t p = 0; p < coords.rows; ++p)
    for (int k = 0; k < 3; ++k) {
      std::int64_t b = saturating_cast<std::int64_t>(std::floor((coords(p, k) - lower[k]) * inv_h[k]));
      box[p][k] = b < -1 ? -1 : std::min(b, nbox[k]);
    }
  // Ranking the distinct boxes and sorting stably by rank is sorting stably by the box id.
  std::vector<std::size_t> idx(coords.rows);
  for (std::size_t p = 0; p < idx.size(); ++p) idx[p] = p;
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return box[a] < box[b]; });
  return idx;
}

void Grids::renew_identity() {
  ++generation;
  build_token = std::make_shared<const int>(0);
}

GridResult<Unit> Grids::select_grids(std::span<const std::size_t> idx) {
  if (!coords) return make_err(invalid("qc Grids._select_grids requires coords"));
  if (!weights) return make_err(invalid("qc Grids._select_grids requires weights"));
  if (!atm_idx) return make_err(invalid("qc Grids._select_grids requires atm_idx"));
  if (!quadrature_weights) return make_err(invalid("qc Grids._select_grids requires quadrature_weights"));
  const std::size_t n = weights->size();
  const bool in_range = std::all_of(idx.begin(), idx.end(), [n](std::size_t i) { return i < n; });
  if (idx.size() != n || !in_range)
    return make_err(invalid(fmt("qc Grids._select_grids index length {} for {} grids", idx.size(), n)));
  GridArray c(n, 3);
  std::vector<double> w(n), q(n);
  std::vector<std::uint32_t> a(n);
  for (std::size_t t = 0; t < n; ++t) {
    const std::size_t s = idx[t];
    c(t, 0) = (*coords)(s, 0);
    c(t, 1) = (*coords)(s, 1);
    c(t, 2) = (*coords)(s, 2);
    w[t] = (*weights)[s];
    a[t] = (*atm_idx)[s];
    q[t] = (*quadrature_weights)[s];
  }
  coords = std::move(c);
  weights = std::move(w);
  atm_idx = std::move(a);
  quadrature_weights = std::move(q);
  return unit;
}

GridResult<Unit> Grids::add_padding() {
  if (alignment < 2) return unit;
  const std::size_t n = weights ? weights->size() : 0;
  const auto padded = padded_size(n, alignment);
  if (!padded)
    return make_err(invalid(fmt("qc Grids._add_padding alignment {} pads {} points beyond the limit of {} points",
                                alignment, n, kMaxGridPoints)));
  const std::size_t padding = *padded - n;
  if (padding == 0) return unit;
  if (!coords) return make_err(invalid("qc Grids._add_padding requires coords to be initialized"));
  if (!weights) return make_err(invalid("qc Grids._add_padding requires weights to be initialized"));
  if (coords->cols != 3 || coords->rows != n)
    return make_err(invalid(
        fmt("qc Grids._add_padding coords shape {} and weights length {} are inconsistent", shape_text(*coords), n)));
  coords->rows = n + padding;
  coords->data.resize(3 * (n + padding), 1e-4);
  weights->resize(n + padding, 0.0);
  if (atm_idx) atm_idx->resize(n + padding, kPaddingAtom);
  if (quadrature_weights) quadrature_weights->resize(n + padding, 0.0);
  return unit;
}

GridResult<std::vector<std::size_t>> Grids::sort_spatially(std::span<const QcAtom> atoms) {
  if (!coords) return make_err(invalid("qc Grids.sort_spatially requires built coords"));
  std::vector<std::size_t> order = ZTRY(arg_group_grids(atoms, *coords));
  ZTRY_VOID(select_grids(order));
  screen_index.reset();
  non0tab.reset();
  renew_identity();
  return order;
}

GridResult<Unit> Grids::build(std::span<const QcAtom> atoms, const GaussianBasis& basis,
                              bool sort_grids) {
  const bool rebuild = !coords || !weights;
  if (!rebuild) {
    ZTRY_VOID(validate_grid_arrays(*coords, *weights));
  } else {
    AtomGridTable table = ZTRY(gen_atomic_grids(atoms, atom_grid, radial_scheme, level, prune));
    if (becke_scheme != BeckeScheme::OriginalBecke)
      return make_err(EngineError::unsupported(fmt("qc dft.gen_grid.get_partition becke_scheme {} is not translated yet",
                                                   becke_scheme_name(becke_scheme))));
    // The padded size is known before the partition: refuse an alignment that would pad beyond
    // the point limit while the grid is still untouched.
    std::uint64_t total = 0;
    for (const auto& atom : atoms) {
      if (atom.atomic_number < 1 || atom.atomic_number > 118) continue;
      const auto it = table.find(std::string(symbol_of_atomic_number(static_cast<std::uint8_t>(atom.atomic_number))));
      if (it != table.end()) total = saturating_add<std::uint64_t>(total, it->second.weights.size());
    }
    if (total > kMaxGridPoints || !padded_size(total, alignment))
      return make_err(invalid(fmt("qc Grids.build grid of {} points at alignment {} exceeds the limit of {} points",
                                  total, alignment, kMaxGridPoints)));
    PartitionedGrid part = ZTRY(get_partition(atoms, table, radii_adjust));
    const std::size_t ngrids = part.weights.size();
    coords = std::move(part.coords);
    weights = std::move(part.weights);
    // The points changed: caches keyed on the identity must see it whatever fails below.
    renew_identity();

    std::vector<std::uint32_t> owners(ngrids, 0);
    std::vector<double> raw(ngrids, 0.0);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      if (atoms[i].atomic_number < 1 || atoms[i].atomic_number > 118)
        return make_err(invalid(fmt("qc Grids.build unknown atomic number {}", atoms[i].atomic_number)));
      const std::string symbol(symbol_of_atomic_number(static_cast<std::uint8_t>(atoms[i].atomic_number)));
      const auto it = table.find(symbol);
      if (it == table.end()) return make_err(invalid(fmt("qc Grids.build missing atom_grids_tab entry for {}", symbol)));
      const auto& w = it->second.weights;
      if (offset + w.size() > ngrids) return make_err(invalid("qc Grids.build atom grid volumes exceed total grid size"));
      for (std::size_t k = 0; k < w.size(); ++k) {
        owners[offset + k] = static_cast<std::uint32_t>(i);
        raw[offset + k] = w[k];
      }
      offset += w.size();
    }
    atm_idx = std::move(owners);
    quadrature_weights = std::move(raw);
    if (sort_grids) {
      if (!coords) return make_err(invalid("qc Grids.build requires coords before sorting"));
      const std::vector<std::size_t> idx = ZTRY(arg_group_grids(atoms, *coords));
      ZTRY_VOID(select_grids(idx));
    }
    ZTRY_VOID(add_padding());
    built = true;
  }
  if (!coords) return make_err(invalid("qc Grids.build(with_non0tab=True) requires coords"));
  ByteTable mask = ZTRY(make_mask(atoms, basis, *coords, cutoff));
  non0tab = mask;
  screen_index = std::move(mask);
  return unit;
}

}  // namespace zephra::qc
