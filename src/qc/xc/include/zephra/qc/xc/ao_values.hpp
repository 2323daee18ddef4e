// Atomic-orbital values and their Cartesian derivatives on grid points.
//
// A molecular basis is packed once (`pack_molecular_basis`): every shell gets its Cartesian power
// table and primitive coefficients that already carry the primitive norm, so that one shell on one
// block of at most 56 points is evaluated by `eval_gto_shell_primitives` from the displacements of
// the points from the shell's atom. Two drivers sit on that kernel: `eval_ao`, all AOs at every
// point (optionally skipping the shells a screening table marks negligible on a block), and
// `eval_ragged_ao_segments`, only the shells a ragged integration plan keeps on each block.
//
// Component order (4, 10 or 20 components): value; x, y, z; xx, xy, xz, yy, yz, zz; xxx, xxy, xxz,
// xyy, xyz, xzz, yyy, yyz, yzz, zzz. Cartesian functions run lx descending, then ly descending;
// spherical functions m = -l .. l, real solid harmonics without the Condon-Shortley sign, unit
// normalised. Coordinates are in Bohr. Every failure is an EngineError whose text begins with
// "qc " and the routine's name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zephra/linalg/matrix.hpp"
#include "zephra/qc/xc/grid_screening.hpp"

namespace zephra::qc {

inline constexpr std::size_t kAoBlockSize = 56;

// ---------------------------------------------------------------------------------------------
// Cartesian-to-spherical transforms
// ---------------------------------------------------------------------------------------------

// (lx, ly, lz) of degree l: lx from l down to 0, then ly from l - lx down to 0.
std::vector<std::array<std::uint32_t, 3>> cart_component_powers(std::uint32_t l);

// Turns ncart rows of ldc Cartesian values (row k at k*ldc) into 2l+1 spherical rows (row m' at
// m'*lds, columns ldc .. lds-1 untouched). d, f and g use built-in sparse rows; l >= 5 the
// coefficient matrix of the integral library.
GridResult<Unit> CINTc2s_ket_sph1(std::span<double> sph, std::span<const double> cart, std::size_t lds,
                                  std::size_t ldc, std::uint32_t l);
// The (2l+1) x ncart coefficient matrix, row-major, for spherical l = 2..4; nothing for a
// Cartesian shell or l <= 1; spherical l >= 5 is refused.
GridResult<std::optional<std::vector<double>>> cart2sph_matrix(std::uint32_t l, bool spherical);

// ---------------------------------------------------------------------------------------------
// Packed shells and the shell kernel
// ---------------------------------------------------------------------------------------------

struct PackedShell {
  std::vector<std::array<std::uint32_t, 3>> powers;
  std::vector<double> exponents;
  // c_p (2a/pi)^(3/4) sqrt((4a)^l / (2l-1)!!), times sqrt(4 pi / (2l+1)) for spherical l >= 2.
  std::vector<double> coefficients;
  std::uint32_t atom = 0;
  std::size_t ao_offset = 0;
  std::uint32_t l = 0;
  std::size_t nao = 0;
  std::size_t ncart = 0;
  bool spherical = false;
};

struct PackedMolecularBasis {
  std::vector<std::array<double, 3>> atom_positions;  // Bohr
  std::vector<PackedShell> shells;
  std::size_t nao = 0;
};

// Packs one shell (l = 0..4) whose first AO is ao_offset.
GridResult<PackedShell> eval_gto(const GaussianShell& shell, std::size_t ao_offset);
// Validates the basis against the atoms, then packs every shell in basis order.
GridResult<PackedMolecularBasis> pack_molecular_basis(std::span<const QcAtom> atoms, const GaussianBasis& basis);

// exp(-a_p r_i^2) of one shell on one block; reused by consecutive shells of one atom with the
// same exponents and invalidated at every new block.
struct PrimitiveExpCache {
  std::vector<double> values;     // p * npts + i
  std::vector<double> arguments;  // -a_p r_i^2
  std::vector<double> exponents;
  std::uint32_t atom = 0;
  std::size_t npts = 0;
  bool valid = false;
};

// Displacements of the block's points from one atom (three planes of 56) and their r^2.
struct AtomPlanes {
  std::array<double, kAoBlockSize> x{}, y{}, z{};
};

// Per-worker scratch of the AO drivers, created for natm atoms.
struct AoBlockWorkspace {
  std::vector<AtomPlanes> planes;
  std::vector<std::array<double, kAoBlockSize>> r2;
  PrimitiveExpCache cache;
  std::vector<double> cart_scratch;
  std::vector<double> sph_scratch;
  explicit AoBlockWorkspace(std::size_t natm) : planes(natm), r2(natm) {}
  // Fills every atom's planes and r^2 from rows start .. start+npts-1 of coords.
  void load_block(linalg::ConstMatView coords, std::size_t start, std::size_t npts,
                  std::span<const std::array<double, 3>> atoms);
};

// Where a shell's rows go: row r of the destination starts at r*L + g0.
//   Dense, DenseUnchecked: row c*N + mu.
//   GroupedHessian: c*N + mu for c < 4, 4N + 6mu + (c-4) for the second derivatives.
//   Ragged: 4mu + c (value and gradient only).
struct AoRowDestination {
  enum class Kind : std::uint8_t { Dense, DenseUnchecked, GroupedHessian, Ragged };
  Kind kind = Kind::Dense;
  std::span<double> buffer;
};

struct ShellEvalTarget {
  std::size_t npts = 0;   // points of the block (<= 56)
  std::size_t g0 = 0;     // first column written
  std::size_t L = 0;      // values per destination row
  std::size_t N = 0;      // AOs of the destination
  std::size_t mu0 = 0;    // the shell's first AO in the destination
  std::size_t ncomp = 4;  // 4, 10 or 20
};

// Writes the rows of components 0..ncomp-1 of AOs mu0 .. mu0+nao-1, columns g0 .. g0+npts-1.
GridResult<Unit> eval_gto_shell_primitives(const PackedShell& shell, const AtomPlanes& planes,
                                           std::span<const double> r2, const ShellEvalTarget& t,
                                           const AoRowDestination& dest, AoBlockWorkspace& ws);

// r^2 of the first npts points of one atom's planes.
void block_distance_squared(const AtomPlanes& planes, std::size_t npts, std::span<double> r2);

// exp of every argument in place; refuses more than 2^31 - 1 values
// ("vForce exp length {} exceeds CBLAS i32 range").
GridResult<Unit> vector_exp(std::span<const double> arguments, std::span<double> values);

// ---------------------------------------------------------------------------------------------
// Drivers
// ---------------------------------------------------------------------------------------------

// AO values of logical shape (ncomp, ngrids, nao) stored as (ncomp, nao, ngrids): the points of
// one component and AO are contiguous.
struct AoValues {
  std::size_t ncomp = 0;
  std::size_t ngrids = 0;
  std::size_t nao = 0;
  std::vector<double> data;
  double operator()(std::size_t c, std::size_t g, std::size_t mu) const { return data[(c * nao + mu) * ngrids + g]; }
  // Component c as an (ngrids, nao) view.
  linalg::ConstMatView component(std::size_t c) const {
    return linalg::ConstMatView(data.data() + c * nao * ngrids, ngrids, nao, 1, static_cast<std::ptrdiff_t>(ngrids));
  }
};

// Checks an (ngrids, 3) coordinate view: three columns, every entry finite. Returns ngrids.
GridResult<std::size_t> check_eval_ao_coords(linalg::ConstMatView coords);

// Every AO at every point; with a table, shell s is skipped on block b when non0tab(b, s) is 0.
GridResult<AoValues> eval_ao(std::span<const QcAtom> atoms, const GaussianBasis& basis, linalg::ConstMatView coords,
                             const ByteTable* non0tab, std::size_t ncomp);

// Table rows from `block` to the end, all columns.
ByteTable non0tab_rows_from(const ByteTable& non0tab, std::size_t block);

// Value and gradient rows of the surviving AOs of plan rows [first, end): block j owns
// values[offsets[j] .. offsets[j+1]), row 4mu + c of npts_b points.
struct RaggedAoSegments {
  std::vector<std::uint64_t> offsets;
  std::vector<double> values;
  std::size_t first_block = 0;
  std::size_t end_block = 0;
};

GridResult<RaggedAoSegments> eval_ragged_ao_segments(const RaggedNumIntPlan& plan, const PackedMolecularBasis& basis,
                                                     linalg::ConstMatView coords, std::size_t first, std::size_t end);
// The same into a caller's buffers (reused across calls; no allocation once grown).
GridResult<Unit> eval_ragged_ao_segments_into(const RaggedNumIntPlan& plan, const PackedMolecularBasis& basis,
                                              linalg::ConstMatView coords, std::size_t first, std::size_t end,
                                              RaggedAoSegments& out, AoBlockWorkspace& ws);

// ---------------------------------------------------------------------------------------------
// Effective atomic charges
// ---------------------------------------------------------------------------------------------

// The charge each atom's valence electrons see: Z, less the ECP core electrons, or the GTH ionic
// charge.
GridResult<std::vector<std::int64_t>> effective_atom_charges(const GaussianBasis& basis, std::span<const QcAtom> atoms);

}  // namespace zephra::qc
