// Molecular integration grids: radial quadratures, NWChem pruning, atomic grids, Becke's
// fuzzy-cell partition, spatial grouping and the molecular grid record `Grids`.
//
// Atoms are the QcAtom records of the molecule (atomic number 1..118, position in Bohr) and the
// orbital basis is its GaussianBasis; an atom's place in the list is its index everywhere.
//
// Units: coordinates and radii in Bohr (the tabulated Bragg-Slater radii are in Angstrom and
// converted with kBraggSlaterBohrPerAngstrom). Angular weights sum to 1; 4 pi travels
// in the radial weights 4 pi r^2 dr, so the weights of an atomic grid approximate the volume
// element d^3r. Every failure is an EngineError whose text names the routine and the value.
//
// Parallel work (the Becke partition, the screening mask, the ragged plan, the grid response)
// runs on the shared oneTBB pool inside an isolated task arena: a caller that holds a lock
// around a build only ever executes tasks of its own build while it waits.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zephra/qc/basis/gaussian_basis.hpp"
#include "zephra/qc/xc/lebedev.hpp"

namespace zephra::qc {

using GridArray = linalg::BasicMatrix<double>;          // rows x columns, row-major
using ByteTable = linalg::BasicMatrix<std::uint8_t>;    // rows x columns, row-major

// Largest number of points of one atomic grid (radial x angular), and of a molecular grid
// including its padding. Requests beyond them (explicit counts, alignment) are refused as
// invalid input before anything is allocated.
inline constexpr std::uint64_t kMaxAtomGridPoints = std::uint64_t{1} << 26;
inline constexpr std::uint64_t kMaxGridPoints = std::uint64_t{1} << 31;

// Bohr per Angstrom with which the Bragg-Slater radii of the pruning scheme are converted: the
// factor the scheme was published with, which differs in its last digits from the structure
// layer's unit constants.
inline constexpr double kBraggSlaterBohrPerAngstrom = 1.8897261246257702;

// ---------------------------------------------------------------------------------------------
// Radial quadratures
// ---------------------------------------------------------------------------------------------

enum class RadialScheme : std::uint8_t { TreutlerAhlrichs = 0, GaussChebyshev = 1 };

struct RadialGrid {
  std::vector<double> r;   // ascending, Bohr
  std::vector<double> dr;  // dr/dx of the mapping times the Chebyshev weight
};

// Treutler-Ahlrichs M4 mapping of Chebyshev nodes, r = -(xi / ln 2) (1 + x)^0.6 ln((1 - x) / 2),
// with the element's scale xi (Z = 1..103). Errors: n = 0 ("Treutler-Ahlrichs radial grid
// requires at least one point", tested first); Z outside 1..103.
GridResult<RadialGrid> treutler_ahlrichs(std::uint64_t z, std::uint64_t n);
// Gauss-Chebyshev grid of the second kind with the logarithmic map r = 1 - log2(t); the same for
// every element. n >= 1.
RadialGrid gauss_chebyshev(std::uint64_t n);

// ---------------------------------------------------------------------------------------------
// Radii, pruning and the Becke size adjustment
// ---------------------------------------------------------------------------------------------

// Bragg-Slater radius of Z = 1..118 in Angstrom; nothing outside.
std::optional<double> bragg_slater_radius_angstrom(std::uint64_t z);

// NWChem pruning: the angular count of every radial point (r in Bohr) for an element whose full
// rule has n_ang points. Counts below 50 are kept unpruned.
GridResult<std::vector<std::uint64_t>> nwchem_prune(std::uint64_t z, std::span<const double> r, std::uint64_t n_ang);

// Treutler's atomic-size adjustment of the Becke cells: the natm x natm row-major matrix
// a_ij = (rho_j / rho_i - rho_i / rho_j) / 4 clamped to [-0.5, 0.5], rho = sqrt(R_BS).
GridResult<std::vector<double>> treutler_radii_adjustment(std::span<const std::uint64_t> z);

// ---------------------------------------------------------------------------------------------
// Atomic grids
// ---------------------------------------------------------------------------------------------

// Explicit (radial, angular) counts per element, or none. An angular count may also be given as
// a Lebedev order of the level tables (11 reads as 50 points).
struct AtomGridSetting {
  enum class Kind : std::uint8_t { Unset, Uniform, PerElement };
  using Counts = std::pair<std::uint64_t, std::uint64_t>;  // (n_rad, n_ang)
  Kind kind = Kind::Unset;
  Counts uniform{0, 0};
  // Keyed by element symbol (case-sensitive); the key "default" serves every element without
  // an entry of its own.
  std::map<std::string, Counts> per_element;

  static AtomGridSetting unset() { return {}; }
  static AtomGridSetting make_uniform(std::uint64_t n_rad, std::uint64_t n_ang) {
    AtomGridSetting s;
    s.kind = Kind::Uniform;
    s.uniform = {n_rad, n_ang};
    return s;
  }
  static AtomGridSetting make_per_element(std::map<std::string, Counts> m) {
    AtomGridSetting s;
    s.kind = Kind::PerElement;
    s.per_element = std::move(m);
    return s;
  }
};

// The grid of one element centred on its nucleus: N x 3 coordinates (Bohr) and N weights.
struct AtomGrid {
  GridArray coords;
  std::vector<double> weights;
};

// One entry per distinct element, keyed and ordered by the bytes of the symbol.
using AtomGridTable = std::map<std::string, AtomGrid>;

// Builds the grid of every distinct element: radial grid times Lebedev rules, pruned when asked.
// Points of one element: by ascending angular count, then in groups of 12 radial shells from the
// nucleus outwards, each group angular-point-major with the radial index varying fastest.
GridResult<AtomGridTable> gen_atomic_grids(std::span<const QcAtom> atoms, const AtomGridSetting& setting,
                                           RadialScheme scheme, std::uint64_t level, bool prune);

// ---------------------------------------------------------------------------------------------
// Becke partition
// ---------------------------------------------------------------------------------------------

// The atom pairs of Becke's fuzzy-cell partition with their distances and size adjustment.
class BeckePartition {
 public:
  struct Pair {
    bool adjusted;
    double a;  // size-adjustment coefficient a_ij (meaningful when adjusted)
    std::size_t i;
    std::size_t j;  // j < i
    double r_ij;    // |R_i - R_j|, Bohr
  };
  // Per-thread scratch: distances and cell values, natm each.
  struct Workspace {
    std::vector<double> d;
    std::vector<double> p;
  };

  static GridResult<BeckePartition> create(std::span<const std::uint64_t> z,
                                           std::span<const std::array<double, 3>> positions, bool radii_adjust);
  std::size_t atom_count() const { return centres_.size(); }
  const std::vector<Pair>& pairs() const { return pairs_; }
  Workspace make_workspace() const { return {std::vector<double>(atom_count()), std::vector<double>(atom_count(), 1.0)}; }
  // The normalised cell weights of every atom at point r (in ws.p), or an error for a
  // non-finite point or a vanishing normalisation.
  GridResult<std::span<const double>> point_weights(const std::array<double, 3>& r, Workspace& ws) const;

 private:
  std::vector<std::array<double, 3>> centres_;
  std::vector<Pair> pairs_;
};

struct PartitionedGrid {
  GridArray coords;             // ngrids x 3, atom after atom
  std::vector<double> weights;  // atomic weight times the owner's Becke cell weight
};

// Places each atom's grid at its nucleus and partitions the weights (concatenated form).
GridResult<PartitionedGrid> get_partition(std::span<const QcAtom> atoms, const AtomGridTable& table,
                                          bool radii_adjust);

// ---------------------------------------------------------------------------------------------
// Spatial grouping
// ---------------------------------------------------------------------------------------------

// A permutation that groups the points by boxes of about 1.2 Bohr over the molecule widened by
// 4.2 Bohr, boxes in lexicographic (x, y, z) order, points of one box in their input order.
GridResult<std::vector<std::size_t>> arg_group_grids(std::span<const QcAtom> atoms, const GridArray& coords);

// ---------------------------------------------------------------------------------------------
// The molecular grid record
// ---------------------------------------------------------------------------------------------

enum class BeckeScheme : std::uint8_t { OriginalBecke = 0, Stratmann = 1, BeckeLko = 2 };
// "OriginalBecke", "Stratmann", "BeckeLko".
const char* becke_scheme_name(BeckeScheme s);

inline constexpr std::uint32_t kPaddingAtom = 4294967295u;
inline constexpr std::size_t kGridBlockSize = 56;

// Checks an already built grid: n x 3 with n > 0, n weights, all values finite.
GridResult<Unit> validate_grid_arrays(const GridArray& coords, std::span<const double> weights);

struct Grids {
  AtomGridSetting atom_grid;
  std::optional<std::vector<double>> weights;
  std::optional<std::vector<std::uint32_t>> atm_idx;  // owner atom, kPaddingAtom for padding
  std::optional<std::vector<double>> quadrature_weights;  // atomic weight before the partition
  // Shared identity of the current points: replaced whenever the points change, shared by copies.
  std::shared_ptr<const int> build_token = std::make_shared<const int>(0);
  std::optional<GridArray> coords;          // ngrids x 3, Bohr
  std::optional<ByteTable> screen_index;    // ceil(ngrids / 56) x nshell
  std::optional<ByteTable> non0tab;         // an independent copy of screen_index
  std::uint64_t level = 3;
  std::uint64_t alignment = 8;
  double cutoff = 1e-15;
  std::uint64_t generation = 0;
  RadialScheme radial_scheme = RadialScheme::TreutlerAhlrichs;
  bool prune = true;
  bool radii_adjust = true;
  bool built = false;
  BeckeScheme becke_scheme = BeckeScheme::OriginalBecke;

  std::size_t size() const { return weights ? weights->size() : 0; }

  // Builds the points when coords or weights are absent (atomic grids, partition, grouping when
  // sort_grids, padding), otherwise re-validates them; then recomputes the screening mask. A
  // real build renews `generation` and `build_token` as soon as the new points are stored, so a
  // later failure (the mask) never leaves new points under the old identity.
  GridResult<Unit> build(std::span<const QcAtom> atoms, const GaussianBasis& basis, bool sort_grids);

  // Reorders (or selects, with repetition) the points: entry t becomes old entry idx[t].
  GridResult<Unit> select_grids(std::span<const std::size_t> idx);
  // Pads to a multiple of `alignment` (>= 2) with points at (1e-4, 1e-4, 1e-4), weight 0.
  GridResult<Unit> add_padding();
  // Groups the points by boxes (arg_group_grids), drops the masks, renews the identity and
  // returns the permutation.
  GridResult<std::vector<std::size_t>> sort_spatially(std::span<const QcAtom> atoms);
  // Marks the point data as changed: generation + 1 and a fresh build_token.
  void renew_identity();
};

}  // namespace zephra::qc
