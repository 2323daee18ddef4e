// The Verlet neighbour list of the Lennard-Jones engine. It holds every pair that was within
// cutoff + skin at the last build, each with the integer lattice translation m that places the
// partner next to the atom, and is reused until some atom has moved more than skin/2. Positions and
// lattice are in Bohr; the lattice holds the cell vectors as rows, so n · L = n_x a1 + n_y a2 + n_z a3.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "zephra/support/errors.hpp"

namespace zephra {

// The geometry the cache reads: positions, an optional lattice and the periodicity flags.
struct LjStructureView {
  std::span<const std::array<double, 3>> positions;
  const std::array<std::array<double, 3>, 3>* lattice = nullptr;
  std::array<bool, 3> pbc{};
};

// How an entry's image translation is stored: one byte code for translations in {-1, 0, 1}³
// (code = m_x + 3 m_y + 9 m_z + 13), or three 16-bit integers.
enum class ShiftEncoding : std::uint8_t { Packed, Wide };
// Which pair search produced the list.
enum class NeighborSearch : std::uint8_t { None, CellList, AllPairs };

inline constexpr std::uint8_t kZeroShiftCode = 13;
// The translation of each packed code.
inline constexpr std::array<std::array<int, 3>, 27> kPackedShifts = [] {
  std::array<std::array<int, 3>, 27> t{};
  for (int c = 0; c < 27; ++c) t[c] = {c % 3 - 1, (c / 3) % 3 - 1, c / 9 - 1};
  return t;
}();

// True when the lattice is diagonal (off-diagonal magnitudes at most 1e-12) with positive,
// finite diagonal lengths.
bool is_orthorhombic(const std::array<std::array<double, 3>, 3>& lattice);

class LjNeighborCache {
 public:
  // Brings the list up to date for the list radius cutoff + skin (both validated by the caller):
  // reused while atom count, periodicity and cell are unchanged and no atom moved more than skin/2,
  // rebuilt otherwise; either way the wrap offsets are brought up to date: per atom the whole cell
  // vectors it has been wrapped by since the build, so that an integrator that wraps atoms back
  // into the cell does not force a rebuild. Orthorhombic cells wider than twice the list radius
  // along every periodic axis use a cell list; every other structure an all-pairs search over every
  // lattice translation within the radius, so that atoms in small cells also meet their own
  // periodic images.
  Status<CalcError> update(const LjStructureView& s, double cutoff, double skin);

  ShiftEncoding encoding() const { return encoding_; }
  std::span<const std::uint32_t> row_offsets() const { return row_offsets_; }
  std::span<const std::uint32_t> neighbours() const { return neighbours_; }
  std::span<const std::uint8_t> packed_shifts() const { return packed_; }
  std::span<const std::array<std::int16_t, 3>> wide_shifts() const { return wide_; }
  std::array<int, 3> shift(std::size_t entry) const;
  std::span<const std::array<std::int32_t, 3>> wrap_offsets() const { return wrap_; }
  bool no_wrap() const { return no_wrap_; }
  std::size_t entry_count() const { return neighbours_.size(); }

  // Diagnostics for tests and benchmarks: number of successful builds and the last search used.
  std::uint64_t build_count() const { return builds_; }
  NeighborSearch last_search() const { return last_search_; }

 private:
  // True, with the wrap offsets recorded, when the list still holds for s.
  bool reuse(const LjStructureView& s, double skin);
  Status<CalcError> rebuild(const LjStructureView& s, double radius);
  void reset(ShiftEncoding enc, std::size_t atoms);
  // Appends the rows of atoms 0..n-1, scan(i, emit) calling emit(j, m) for each partner of i.
  template <class Scan>
  Status<CalcError> fill_rows(std::size_t n, Scan&& scan);
  Status<CalcError> build_cell_list(const LjStructureView& s, double radius, ShiftEncoding enc);
  Status<CalcError> build_all_pairs(const LjStructureView& s, double radius);

  ShiftEncoding encoding_ = ShiftEncoding::Packed;
  std::vector<std::uint32_t> row_offsets_;
  std::vector<std::uint32_t> neighbours_;
  std::vector<std::uint8_t> packed_;
  std::vector<std::array<std::int16_t, 3>> wide_;
  bool has_lattice_ = false;
  std::array<std::array<double, 3>, 3> lattice_{};
  std::vector<std::array<double, 3>> reference_;
  std::array<bool, 3> pbc_{};
  std::vector<std::array<std::int32_t, 3>> wrap_;
  bool no_wrap_ = true;
  std::uint64_t builds_ = 0;
  NeighborSearch last_search_ = NeighborSearch::None;
};

}  // namespace zephra
