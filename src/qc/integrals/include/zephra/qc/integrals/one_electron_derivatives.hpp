// Nuclear first derivatives of the one-electron energy terms, contracted at once with a density:
// the core Hamiltonian Σ D_μν (T_μν + V_μν) and the overlap Σ W_μν S_μν, one (x, y, z) row per
// distinct shell centre in Hartree/Bohr. No derivative matrix is ever formed.
//
// The atoms are the distinct shell centres in first-seen order (all three coordinates equal means
// one centre); callers pass shells grouped by atom, in atom order. Derivatives with respect to the
// ket centre and to a charge follow from translational invariance. Densities are nao × nao,
// row-major, taken as symmetric: only shell pairs j ≤ i are read, the off-diagonal ones twice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "zephra/qc/integrals/integrals.hpp"
#include "zephra/qc/integrals/one_electron.hpp"

namespace zephra::qc {

// Largest shell l of the first-derivative contractions: the derivative raises a shell to l+1.
inline constexpr std::size_t kMaxGradientShellL = 6;

// The Cartesian block X = T_rowᵀ · M[row shell, column shell] · T_col of a square AO matrix M
// (row stride `stride`), ncart(l_row) × ncart(l_col) row-major, T the table matrix of a spherical
// shell and the identity for a Cartesian one; `out` is resized to exactly that length. Then
// Σ M_block·(φφ|X) = Σ X·(χχ|X) for any operator. Every read must lie inside the matrix.
void cart_density_block(std::vector<double>& out, std::span<const double> matrix, std::size_t stride,
                        std::size_t row_offset, std::size_t col_offset, std::size_t l_row, bool spherical_row,
                        std::size_t l_col, bool spherical_col);

// Index of `point` among the distinct centres of the shells (exact equality), or none.
std::optional<std::size_t> find_shell_center(std::span<const PositionedShell> shells, const std::array<double, 3>& point);

// Largest density magnitude over the AO block of shells (i, j): an off-diagonal element counts
// (|D[r][c]| + |D[c][r]|)/2, a diagonal one |D[r][r]|; NaN elements are passed over, an empty
// block gives 0.
double pair_density_bound(std::span<const double> density, std::size_t nbf, std::span<const std::size_t> offsets,
                          std::span<const PositionedShell> shells, std::size_t i, std::size_t j);

// ---------------------------------------------------------------------------------------------
// Attraction integrals of one shell pair with one side raised or lowered, compiled once and
// evaluated at many charges.
// ---------------------------------------------------------------------------------------------

enum class PlanSide : std::uint8_t { Bra, Ket };

// One recurrence step: slots[target + n] from slots[source + n], slots[source + n + 1] and,
// when present, the second source, for n < count.
struct NuclearPlanStep {
  std::size_t target;
  std::size_t source;
  std::optional<std::size_t> source2;
  std::size_t axis;
  double coefficient;
  std::size_t count;
};

// One primitive pair: p, 1/(2p), P, P−A and the prefactor w·2π/p·exp(−αβ/p·|A−B|²), w carrying
// c_A·c_B and, for a raised side, its 2α or 2β.
struct NuclearPlanPair {
  double p;
  double inv2p;
  std::array<double, 3> P;
  std::array<double, 3> PA;
  double prefactor;
};

// (a'|1/|r−C||b') for every component pair of a shell pair whose bra or ket is modified to degree
// l': a vertical recursion on the bra centre over all triples of degree 0..L = l_A'+l_B' with an s
// function on the ket, then each component pair as a fixed linear combination of those triples
// (the ket monomial expanded about the bra centre).
struct NuclearAttractionPlan {
  std::vector<NuclearPlanPair> pairs;
  std::vector<NuclearPlanStep> steps;
  std::vector<std::size_t> outputs;  // the m = 0 slot of every triple
  std::vector<std::vector<std::pair<std::size_t, double>>> rows;  // (triple, coefficient), bra outer
  std::size_t L = 0;
  std::size_t slot_count = 0;
  std::size_t ncart_a = 0;
  std::size_t ncart_b = 0;
};

// Scratch of eval_nuclear_plan: Boys values, slots and accumulated outputs, reused across calls.
struct NuclearPlanScratch {
  std::vector<double> boys;
  std::vector<double> slots;
  std::vector<double> accumulated;
};

// Plan for shells a (bra) and b (ket) with `side` modified to degree `l_modified`; a raised plan
// folds 2α (bra) or 2β (ket) into the weights.
NuclearAttractionPlan build_nuclear_plan(const PositionedShell& a, const PositionedShell& b, PlanSide side,
                                         std::size_t l_modified, bool raised);
// Writes ncart_a·ncart_b integrals Σ_pairs w·(a'|1/|r−C||b') into out (bra rows); no sign and no
// charge applied.
void eval_nuclear_plan(const NuclearAttractionPlan& plan, const std::array<double, 3>& c, NuclearPlanScratch& scratch,
                       std::span<double> out);
// Adds the expansion of coefficient·t^a·(t+R)^b into `terms` (keyed by the packed triple a').
// Triples are keyed packed as three bytes, x lowest.
void expand_shifted_monomial(const CartPower& a, const CartPower& b, const std::array<double, 3>& r,
                             std::map<std::uint32_t, double>& terms, double coefficient);
// Σ_ab D_ab ∂/∂X_i (a|O|b) for X the bra (side Bra) or ket centre, from the raised block (which
// carries 2α or 2β) and the lowered block (none for l = 0).
std::array<double, 3> contract_center_derivative(std::span<const double> density_cart, std::size_t la, std::size_t lb,
                                                 PlanSide side, std::span<const double> raised,
                                                 std::span<const double> lowered);

// ---------------------------------------------------------------------------------------------
// Gradients
// ---------------------------------------------------------------------------------------------

struct HcoreGradient {
  std::vector<std::array<double, 3>> gradient;
  std::size_t hcore_shell_pairs_total = 0;
  std::size_t hcore_shell_pairs_evaluated = 0;
};

// Optional screening of contract_hcore_gradient: nshell × nshell pair bounds (row-major) and a
// threshold; a pair is evaluated when threshold < b and threshold < 4·b·max|D| of the pair, with
// b = max(B[i][j], B[j][i]).
struct PairScreening {
  std::span<const double> bounds;
  double threshold = 0.0;
};

// ∂/∂R of Σ D (T + V), V the attraction to the point charges, each of which must sit on a shell
// centre. Refuses, in order, l > 6 (AngularMomentumTooHighForGradient), a density that is not
// nbf² long (GammaLengthMismatch), a charge off every centre (ChargeNotOnAtom) and a bound table
// that is not nshell² long (GammaLengthMismatch).
IntegralResult<HcoreGradient> contract_hcore_gradient(std::span<const PositionedShell> shells,
                                                      std::span<const PointCharge> charges,
                                                      std::span<const double> density,
                                                      std::optional<PairScreening> screening);

// Scratch of the primitive derivative kernels: three one-dimensional tables.
struct DerivativeKernelScratch {
  std::array<OverlapTable1d, 3> tables;
};

// A primitive derivative kernel: adds c·∂/∂A of its primitive pair's integrals into the three
// x, y, z blocks of `out` (block_len = 3·ncart(la)·ncart(lb)); c = c_a·c_b, the last argument is
// c_b alone.
using PrimitiveDerivativeKernel = void (*)(const GaussianPrimitive& bra, const GaussianPrimitive& ket,
                                           std::span<double> out, std::size_t block_len,
                                           DerivativeKernelScratch& scratch, double c, double c_ket);

// ∂/∂A_i ⟨a|b⟩ and ∂/∂A_i ⟨a|−½∇²|b⟩ of one primitive pair, A the bra centre.
void overlap_derivative_kernel(const GaussianPrimitive& bra, const GaussianPrimitive& ket, std::span<double> out,
                               std::size_t block_len, DerivativeKernelScratch& scratch, double c, double c_ket);
void kinetic_derivative_kernel(const GaussianPrimitive& bra, const GaussianPrimitive& ket, std::span<double> out,
                               std::size_t block_len, DerivativeKernelScratch& scratch, double c, double c_ket);

// The three Cartesian blocks (x, y, z) of ∂/∂A⟨a|O|b⟩ for a contracted shell pair into `out`
// (grown when needed, zeroed over the block length); returns the block length
// 3·ncart(la)·ncart(lb).
std::size_t primitive_pair_derivative_block(const PositionedShell& a, const PositionedShell& b,
                                            PrimitiveDerivativeKernel kernel, DerivativeKernelScratch& scratch,
                                            std::vector<double>& out);

// ∂/∂R of Σ W S for a symmetric W; refuses l > 6 and a W that is not nbf² long.
IntegralResult<std::vector<std::array<double, 3>>> contract_overlap_gradient(std::span<const PositionedShell> shells,
                                                                             std::span<const double> w);

}  // namespace zephra::qc
