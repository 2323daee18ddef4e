#include "zephra/calculators/lj_neighbor_cache.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>

#include "parallel_ranges.hpp"
#include "zephra/core/atomic_structure.hpp"
#include "zephra/support/checked.hpp"
#include "zephra/support/format.hpp"

namespace zephra {

namespace {

using V3 = std::array<double, 3>;
using M3 = std::array<V3, 3>;

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Upper bound on the lattice translations examined per pair in the all-pairs search; beyond it the
// cut-off spans so many cells that the list would not fit in memory anyway.
constexpr std::int64_t kMaxTranslations = 1 << 20;

CalcError invalid(std::string m) { return CalcError::invalid_input(std::move(m)); }

// Inverse of the lattice; a Cartesian row vector times it gives fractional coordinates.
Result<M3, CalcError> inverse3(const M3& m) {
  M3 inv = m;
  if (!invert_3x3_in_place(inv)) return make_err(invalid("periodic geometry requires a non-singular cell"));
  return inv;
}

double norm2(const V3& d) { return d[0] * d[0] + d[1] * d[1] + d[2] * d[2]; }

bool any_periodic(const std::array<bool, 3>& pbc) { return pbc[0] || pbc[1] || pbc[2]; }

// The whole-cell image of a displacement: round(Δ_k / L_kk) for a diagonal cell, round((Δ · L⁻¹)_k)
// otherwise, on periodic axes only. Rounding is half away from zero.
struct ImageFrame {
  const M3* lattice = nullptr;
  bool ortho = false;
  M3 inverse{};
  std::array<bool, 3> pbc{};

  V3 cells(const V3& delta) const {
    V3 s{};
    if (ortho) {
      for (int k = 0; k < 3; ++k)
        if (pbc[k]) s[k] = std::round(delta[k] / (*lattice)[k][k]);
    } else {
      const V3 f = row_times(delta, inverse);
      for (int k = 0; k < 3; ++k)
        if (pbc[k]) s[k] = std::round(f[k]);
    }
    return s;
  }
};

// Builds the frame of a structure that has a lattice and a periodic axis; none otherwise.
Result<std::optional<ImageFrame>, CalcError> image_frame(const LjStructureView& s) {
  if (!s.lattice || !any_periodic(s.pbc)) return std::optional<ImageFrame>{};
  ImageFrame f;
  f.lattice = s.lattice;
  f.pbc = s.pbc;
  f.ortho = is_orthorhombic(*s.lattice);
  if (!f.ortho) f.inverse = ZTRY(inverse3(*s.lattice));
  return std::optional<ImageFrame>{f};
}

std::int64_t floor_div(std::int64_t a, std::int64_t n) {
  std::int64_t q = a / n;
  if ((a % n != 0) && ((a < 0) != (n < 0))) --q;
  return q;
}

// A float that is a whole number of cells, as a 32-bit integer.
Result<std::int32_t, CalcError> whole_cells(double v) {
  if (!std::isfinite(v) || v < -2147483648.0 || v > 2147483647.0)
    return make_err(invalid("periodic image shift is not finite"));
  return static_cast<std::int32_t>(v);
}

}  // namespace

bool is_orthorhombic(const M3& l) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      if (r != c && !(std::fabs(l[r][c]) <= 1e-12)) return false;
  for (int k = 0; k < 3; ++k)
    if (!(l[k][k] > 0.0) || !std::isfinite(l[k][k])) return false;
  return true;
}

std::array<int, 3> LjNeighborCache::shift(std::size_t e) const {
  if (encoding_ == ShiftEncoding::Packed) return kPackedShifts[packed_[e]];
  const auto& w = wide_[e];
  return {w[0], w[1], w[2]};
}

bool LjNeighborCache::reuse(const LjStructureView& s, double skin) {
  const std::size_t n = s.positions.size();
  if (n != reference_.size()) return false;
  if (s.pbc != pbc_) return false;
  if ((s.lattice != nullptr) != has_lattice_) return false;
  if (s.lattice)
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        if (!(std::fabs((*s.lattice)[r][c] - lattice_[r][c]) <= 1e-12)) return false;
  // An atom counts as moved when its displacement, less the whole cells it was wrapped by, exceeds
  // half the skin. The same pass records those whole cells as the wrap offsets, so the list and
  // the offsets always agree on where each atom's reference image is.
  auto frame = image_frame(s);
  if (!frame) return false;
  const double limit = (skin * 0.5) * (skin * 0.5);
  wrap_.resize(n);
  std::atomic<bool> moved{false}, wrapped{false};
  for_atom_ranges(n, [&](std::size_t begin, std::size_t end) {
    bool any_wrap = false;
    for (std::size_t i = begin; i < end && !moved.load(std::memory_order_relaxed); ++i) {
      V3 d{s.positions[i][0] - reference_[i][0], s.positions[i][1] - reference_[i][1], s.positions[i][2] - reference_[i][2]};
      std::array<std::int32_t, 3> w{0, 0, 0};
      if (*frame) {
        const V3 c = (*frame)->cells(d);
        const V3 back = row_times(c, *s.lattice);
        for (int k = 0; k < 3; ++k) {
          d[k] -= back[k];
          auto whole = whole_cells(c[k]);
          // A displacement of more whole cells than an index holds cannot be followed: rebuild.
          if (!whole) {
            moved.store(true, std::memory_order_relaxed);
            break;
          }
          w[k] = *whole;
          any_wrap |= w[k] != 0;
        }
      }
      wrap_[i] = w;
      if (!(norm2(d) <= limit)) moved.store(true, std::memory_order_relaxed);
    }
    if (any_wrap) wrapped.store(true, std::memory_order_relaxed);
  });
  if (moved.load()) return false;
  no_wrap_ = !wrapped.load();
  return true;
}

void LjNeighborCache::reset(ShiftEncoding enc, std::size_t atoms) {
  encoding_ = enc;
  row_offsets_.clear();
  neighbours_.clear();
  packed_.clear();
  wide_.clear();
  const std::size_t cap = std::max(saturating_mul<std::size_t>(48, atoms), atoms);
  neighbours_.reserve(cap);
  if (enc == ShiftEncoding::Packed) packed_.reserve(cap);
  else wide_.reserve(cap);
  row_offsets_.reserve(atoms + 1);
  row_offsets_.push_back(0);
}

namespace {

// The rows of one range of atoms, built apart from the others and joined in row order.
struct RowPiece {
  std::vector<std::uint32_t> nbr;
  std::vector<std::uint8_t> packed;
  std::vector<std::array<std::int16_t, 3>> wide;
  std::vector<std::size_t> counts;  // entries of each row
  std::optional<CalcError> error;   // set by the first row that failed; later rows are not built
};

Status<CalcError> push_entry(ShiftEncoding enc, RowPiece& piece, std::uint64_t j, const std::array<std::int64_t, 3>& m) {
  std::array<std::int16_t, 3> narrow{};
  for (int k = 0; k < 3; ++k) {
    if (m[k] < std::numeric_limits<std::int16_t>::min() || m[k] > std::numeric_limits<std::int16_t>::max())
      return make_err(invalid("periodic image shift exceeds cached neighbor range"));
    narrow[k] = static_cast<std::int16_t>(m[k]);
  }
  if (j > kU32Max) return make_err(invalid(fmt("Lennard-Jones neighbor cache supports at most {} atoms", kU32Max)));
  if (enc == ShiftEncoding::Packed) {
    for (int k = 0; k < 3; ++k)
      if (narrow[k] < -1 || narrow[k] > 1) return make_err(invalid("periodic image shift is outside packed neighbor range"));
    piece.packed.push_back(static_cast<std::uint8_t>(narrow[0] + 3 * narrow[1] + 9 * narrow[2] + 13));
  } else {
    piece.wide.push_back(narrow);
  }
  piece.nbr.push_back(static_cast<std::uint32_t>(j));
  return {};
}

}  // namespace

// Rows are independent, so ranges of them are searched on the shared pool and joined in order:
// the list, and the first error met in row order, are those of a serial build.
template <class Scan>
Status<CalcError> LjNeighborCache::fill_rows(std::size_t n, Scan&& scan) {
  constexpr std::size_t kRowsPerPiece = 256;
  std::vector<RowPiece> pieces((n + kRowsPerPiece - 1) / kRowsPerPiece);
  const ShiftEncoding enc = encoding_;
  const auto build = [&](std::size_t p) {
    RowPiece& piece = pieces[p];
    const auto emit = [&](std::uint64_t j, const std::array<std::int64_t, 3>& m) { return push_entry(enc, piece, j, m); };
    for (std::size_t i = p * kRowsPerPiece; i < std::min(n, (p + 1) * kRowsPerPiece); ++i) {
      const std::size_t before = piece.nbr.size();
      auto st = scan(i, emit);
      if (!st) {
        piece.error = std::move(st.error());
        return;
      }
      piece.counts.push_back(piece.nbr.size() - before);
    }
  };
  if (n < kParallelAtoms) {
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      build(p);
      if (pieces[p].error) break;
    }
  } else {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pieces.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t p = r.begin(); p != r.end(); ++p) build(p);
    });
  }
  for (RowPiece& piece : pieces) {
    std::size_t entries = neighbours_.size();
    for (std::size_t c : piece.counts) {
      entries += c;
      if (entries > kU32Max) return make_err(invalid(fmt("Lennard-Jones neighbor list supports at most {} entries", kU32Max)));
      row_offsets_.push_back(static_cast<std::uint32_t>(entries));
    }
    if (piece.error) return make_err(std::move(*piece.error));
    neighbours_.insert(neighbours_.end(), piece.nbr.begin(), piece.nbr.end());
    packed_.insert(packed_.end(), piece.packed.begin(), piece.packed.end());
    wide_.insert(wide_.end(), piece.wide.begin(), piece.wide.end());
    piece = RowPiece{};  // give the memory back while joining
  }
  return {};
}

Status<CalcError> LjNeighborCache::update(const LjStructureView& s, double cutoff, double skin) {
  if (reuse(s, skin)) return {};
  // A failed rebuild leaves the cache empty, so the next evaluation builds from scratch.
  reference_.clear();
  has_lattice_ = false;
  wrap_.clear();
  no_wrap_ = true;
  last_search_ = NeighborSearch::None;
  auto st = rebuild(s, cutoff + skin);
  if (!st) {
    reset(ShiftEncoding::Packed, 0);
    return st;
  }
  reference_.assign(s.positions.begin(), s.positions.end());
  has_lattice_ = s.lattice != nullptr;
  if (s.lattice) lattice_ = *s.lattice;
  pbc_ = s.pbc;
  wrap_.assign(s.positions.size(), {0, 0, 0});
  no_wrap_ = true;
  ++builds_;
  return {};
}

Status<CalcError> LjNeighborCache::rebuild(const LjStructureView& s, double radius) {
  bool cell_list = s.lattice && is_orthorhombic(*s.lattice);
  for (int k = 0; k < 3 && cell_list; ++k)
    if (s.pbc[k] && !(radius < (*s.lattice)[k][k] / 2.0)) cell_list = false;
  if (cell_list) {
    auto st = build_cell_list(s, radius, ShiftEncoding::Packed);
    const auto* e = st ? nullptr : st.error().get_if<CalcError::InvalidInput>();
    if (e && e->message == "periodic image shift is outside packed neighbor range")
      st = build_cell_list(s, radius, ShiftEncoding::Wide);
    if (st) last_search_ = NeighborSearch::CellList;
    return st;
  }
  auto st = build_all_pairs(s, radius);
  if (st) last_search_ = NeighborSearch::AllPairs;
  return st;
}

Status<CalcError> LjNeighborCache::build_cell_list(const LjStructureView& s, double radius, ShiftEncoding enc) {
  const std::size_t n = s.positions.size();
  const M3& L = *s.lattice;
  reset(enc, n);

  std::array<std::int64_t, 3> bins{1, 1, 1};
  for (int k = 0; k < 3; ++k)
    if (s.pbc[k] && radius < L[k][k]) bins[k] = std::max<std::int64_t>(static_cast<std::int64_t>(std::floor(L[k][k] / radius)), 1);
  const std::size_t nbins = static_cast<std::size_t>(bins[0] * bins[1] * bins[2]);

  // Each atom's bin and the whole boxes o it lies away from the home cell.
  std::vector<std::uint32_t> bin_of(n);
  std::vector<std::array<std::int32_t, 3>> image(n);
  std::vector<std::array<std::int64_t, 3>> coord(n);
  std::vector<std::uint32_t> start(nbins + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    std::array<std::int64_t, 3> b{};
    for (int k = 0; k < 3; ++k) {
      const double raw = std::floor(s.positions[i][k] / L[k][k] * static_cast<double>(bins[k]));
      // Saturating conversion: atoms absurdly far outside the box end in a huge image index, which
      // the shift range checks then refuse by name.
      const std::int64_t c = raw <= -2147483648.0 ? -2147483648LL : raw >= 2147483647.0 ? 2147483647LL : static_cast<std::int64_t>(raw);
      if (s.pbc[k]) {
        const std::int64_t o = floor_div(c, bins[k]);
        b[k] = c - o * bins[k];
        image[i][k] = static_cast<std::int32_t>(o);
      } else {
        b[k] = std::clamp<std::int64_t>(c, 0, bins[k] - 1);
        image[i][k] = 0;
      }
    }
    coord[i] = b;
    bin_of[i] = static_cast<std::uint32_t>(b[0] + bins[0] * (b[1] + bins[1] * b[2]));
    ++start[bin_of[i] + 1];
  }
  for (std::size_t b = 0; b < nbins; ++b) start[b + 1] += start[b];
  std::vector<std::uint32_t> members(n);
  {
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) members[fill[bin_of[i]]++] = static_cast<std::uint32_t>(i);
  }

  std::array<std::int64_t, 3> reach{};
  for (int k = 0; k < 3; ++k)
    reach[k] = (!s.pbc[k] && bins[k] == 1)
                   ? 0
                   : std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(radius * static_cast<double>(bins[k]) / L[k][k])), 1);

  const double r2max = radius * radius;
  return fill_rows(n, [&](std::size_t i, const auto& emit) -> Status<CalcError> {
    const auto& b = coord[i];
    for (std::int64_t dx = -reach[0]; dx <= reach[0]; ++dx) {
      for (std::int64_t dy = -reach[1]; dy <= reach[1]; ++dy) {
        for (std::int64_t dz = -reach[2]; dz <= reach[2]; ++dz) {
          const std::array<std::int64_t, 3> d{dx, dy, dz};
          std::array<std::int64_t, 3> nb{}, w{};
          bool skip = false;
          for (int k = 0; k < 3; ++k) {
            const std::int64_t c = b[k] + d[k];
            if (s.pbc[k]) {
              w[k] = floor_div(c, bins[k]);
              nb[k] = c - w[k] * bins[k];
            } else {
              if (c < 0 || c >= bins[k]) skip = true;
              nb[k] = c;
            }
          }
          if (skip) continue;
          const std::size_t bin = static_cast<std::size_t>(nb[0] + bins[0] * (nb[1] + bins[1] * nb[2]));
          for (std::uint32_t e = start[bin]; e < start[bin + 1]; ++e) {
            const std::uint32_t j = members[e];
            if (j <= i) continue;
            std::array<std::int64_t, 3> m{};
            V3 dv{};
            for (int k = 0; k < 3; ++k) {
              m[k] = static_cast<std::int64_t>(image[i][k]) + w[k] - image[j][k];
              dv[k] = s.positions[j][k] - s.positions[i][k] + static_cast<double>(m[k]) * L[k][k];
            }
            if (norm2(dv) <= r2max) ZTRY_VOID(emit(j, m));
          }
        }
      }
    }
    return {};
  });
}

Status<CalcError> LjNeighborCache::build_all_pairs(const LjStructureView& s, double radius) {
  const std::size_t n = s.positions.size();
  auto frame = ZTRY(image_frame(s));
  reset(frame ? ShiftEncoding::Wide : ShiftEncoding::Packed, n);
  const double r2max = radius * radius;

  if (!frame) {
    return fill_rows(n, [&](std::size_t i, const auto& emit) -> Status<CalcError> {
      for (std::size_t j = i + 1; j < n; ++j) {
        const V3 d{s.positions[j][0] - s.positions[i][0], s.positions[j][1] - s.positions[i][1],
                   s.positions[j][2] - s.positions[i][2]};
        if (norm2(d) <= r2max) ZTRY_VOID(emit(j, {0, 0, 0}));
      }
      return {};
    });
  }

  // Every lattice translation that can bring an image within the radius: with the fractional
  // difference folded into [-1/2, 1/2], |f_k + n_k| <= R |b_k| (b_k the k-th column of L⁻¹, whose
  // length is the inverse spacing of the lattice planes) bounds n_k.
  const M3& L = *s.lattice;
  const M3 inv = ZTRY(inverse3(L));
  std::array<std::int64_t, 3> reach{};
  std::int64_t count = 1;
  for (int k = 0; k < 3; ++k) {
    if (!s.pbc[k]) continue;
    const double bk = std::sqrt(inv[0][k] * inv[0][k] + inv[1][k] * inv[1][k] + inv[2][k] * inv[2][k]);
    const double span = std::floor(radius * bk + 0.5) + 1.0;
    if (!(span < static_cast<double>(kMaxTranslations)))
      return make_err(invalid("Lennard-Jones cut-off spans too many periodic images of this cell"));
    reach[k] = static_cast<std::int64_t>(span);
    count *= 2 * reach[k] + 1;
    if (count > kMaxTranslations) return make_err(invalid("Lennard-Jones cut-off spans too many periodic images of this cell"));
  }
  std::vector<std::array<std::int64_t, 3>> translations;
  std::vector<V3> offsets;
  translations.reserve(static_cast<std::size_t>(count));
  for (std::int64_t a = -reach[0]; a <= reach[0]; ++a)
    for (std::int64_t b = -reach[1]; b <= reach[1]; ++b)
      for (std::int64_t c = -reach[2]; c <= reach[2]; ++c) {
        translations.push_back({a, b, c});
        offsets.push_back(row_times({static_cast<double>(a), static_cast<double>(b), static_cast<double>(c)}, L));
      }

  return fill_rows(n, [&](std::size_t i, const auto& emit) -> Status<CalcError> {
    for (std::size_t j = i; j < n; ++j) {
      const V3 d{s.positions[j][0] - s.positions[i][0], s.positions[j][1] - s.positions[i][1],
                 s.positions[j][2] - s.positions[i][2]};
      const V3 c = frame->cells(d);
      std::array<std::int64_t, 3> base{};
      for (int k = 0; k < 3; ++k) base[k] = -static_cast<std::int64_t>(ZTRY(whole_cells(c[k])));
      const V3 back = row_times({static_cast<double>(base[0]), static_cast<double>(base[1]), static_cast<double>(base[2])}, L);
      const V3 d0{d[0] + back[0], d[1] + back[1], d[2] + back[2]};
      for (std::size_t t = 0; t < translations.size(); ++t) {
        const auto& tn = translations[t];
        std::array<std::int64_t, 3> m{base[0] + tn[0], base[1] + tn[1], base[2] + tn[2]};
        if (j == i) {
          // An atom meets its own images; each pair {m, -m} is stored once, with the first
          // non-zero component of m positive.
          const std::int64_t lead = m[0] != 0 ? m[0] : m[1] != 0 ? m[1] : m[2];
          if (lead <= 0) continue;
        }
        const V3 dv{d0[0] + offsets[t][0], d0[1] + offsets[t][1], d0[2] + offsets[t][2]};
        if (norm2(dv) <= r2max) ZTRY_VOID(emit(j, m));
      }
    }
    return {};
  });
}

}  // namespace zephra
