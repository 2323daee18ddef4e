// One-electron integrals over contracted Gaussian shells: the primitive Obara–Saika kernels
// (overlap, kinetic energy, attraction to point charges and to error-function attenuated
// charges), the dense AO matrices S, T and V, the cross overlap of two shell lists, and the local
// part of GTH/HGH pseudopotentials with its two extra primitive kernels.
//
// Atomic units throughout: centres in Bohr, exponents in Bohr⁻², integrals in Hartree. Cartesian
// blocks are row-major, bra components as rows, in the component order of the integral engines
// (x power descending, then y power descending). AO matrices are nao × nao, row-major, in shell
// order; the symmetric ones are exactly symmetric (mirror entries have the same bits).
//
// The matrix builders run their shell pairs on the shared oneTBB pool, one pair per slot, and
// assemble serially: the result is bitwise the same for every thread count.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "zephra/qc/integrals/integrals.hpp"
#include "zephra/support/errors.hpp"

namespace zephra::qc {

// One primitive Gaussian of degree l, standing for all its ncart(l) Cartesian components
// (x−Ax)^lx (y−Ay)^ly (z−Az)^lz exp(−α|r−A|²). No norm is applied: the caller's weight carries it.
struct GaussianPrimitive {
  double exponent = 0.0;
  std::array<double, 3> center{};
  std::size_t l = 0;
};

// A point charge Z at (x, y, z), Bohr.
struct PointCharge {
  double x = 0.0, y = 0.0, z = 0.0;
  double charge = 0.0;
};

// The potential Z·erf(ω|r−C|)/|r−C| of a Gaussian-smeared charge at C; ω in Bohr⁻¹.
struct AttenuatedCharge {
  double x = 0.0, y = 0.0, z = 0.0;
  double charge = 0.0;
  double omega = 0.0;
};

// ---------------------------------------------------------------------------------------------
// Primitive kernels. Each adds weight × integral into a caller-zeroed ncart(la) × ncart(lb) block.
// ---------------------------------------------------------------------------------------------

// One-dimensional Obara–Saika overlap table of one axis: entry (i, j), 0 ≤ i ≤ la, 0 ≤ j ≤ jmax,
// at i + (la+1)·j. (la+1)(jmax+1) must not exceed the 100 entries.
inline constexpr std::size_t kOverlapTable1dSize = 100;
using OverlapTable1d = std::array<double, kOverlapTable1dSize>;

// Fills `table` from S(0,0) = start with the recurrences in i (shift pa = P_t − A_t) and in j
// (pb = P_t − B_t); inv2p = 1/(2p).
void os_overlap_1d(OverlapTable1d& table, std::size_t la, std::size_t jmax, double inv2p, double pa, double pb,
                   double start);

// w·⟨a|b⟩.
void add_primitive_overlap(const GaussianPrimitive& a, const GaussianPrimitive& b, std::span<double> block, double w);
// w·⟨a|−½∇²|b⟩.
void add_primitive_kinetic(const GaussianPrimitive& a, const GaussianPrimitive& b, std::span<double> block, double w);
// −w·Σ_C Z_C·⟨a|1/|r−C||b⟩.
void add_primitive_nuclear(const GaussianPrimitive& a, const GaussianPrimitive& b, std::span<const PointCharge> charges,
                           std::span<double> block, double w);
// −w·Σ_C Z_C·⟨a|erf(ω_C|r−C|)/|r−C||b⟩; every ω must satisfy 0 < ω < ∞.
void add_primitive_attenuated_nuclear(const GaussianPrimitive& a, const GaussianPrimitive& b,
                                      std::span<const AttenuatedCharge> charges, std::span<double> block, double w);

// Vertical recursion of the attraction integrals on centre a, reduced to its m = 0 column: one
// value per Cartesian component of degrees 0..L in cumulative order (cart_index). boys holds
// F_0..F_L(T); prefactor is (2π/p)·K times any weight.
std::vector<double> nuclear_vrr_table(std::size_t L, const std::array<double, 3>& pa, const std::array<double, 3>& pc,
                                      std::span<const double> boys, double p, double prefactor);

// Memo of the transfer to centre b for one primitive pair of degrees (la, lb): one slot per
// intermediate (a|b), a of degree la..la+lb, b of degree 0..lb, all starting as "not computed".
class NuclearTransferMemo {
 public:
  NuclearTransferMemo(std::size_t la, std::size_t lb);
  // Marks every slot as not computed for a new pair of degrees, keeping the storage.
  void reset(std::size_t la, std::size_t lb);
  double* slot(const CartPower& a, const CartPower& b);

 private:
  std::size_t a_first_, a_count_;
  std::vector<double> values_;
};

// (a|b) by the horizontal transfer (a|b) = (a+1_i|b−1_i) + (A_i−B_i)·(a|b−1_i), i the first axis
// with b_i > 0; each intermediate is computed once through the memo. `table` is the m = 0 column
// of nuclear_vrr_table for degree L = la+lb.
double nuclear_hrr(const CartPower& a, const CartPower& b, const std::array<double, 3>& ab, std::span<const double> table,
                   NuclearTransferMemo& memo, std::size_t L);

// ---------------------------------------------------------------------------------------------
// Matrix builders
// ---------------------------------------------------------------------------------------------

// AO blocks of one shell pair (rows of shell a, columns of shell b): contracted Cartesian block
// turned to spherical functions where a shell is spherical. Diagonal symmetrisation is the
// builder's job.
std::vector<double> overlap_pair_block(const PositionedShell& a, const PositionedShell& b);
std::vector<double> kinetic_pair_block(const PositionedShell& a, const PositionedShell& b);
std::vector<double> nuclear_pair_block(const PositionedShell& a, const PositionedShell& b,
                                       std::span<const PointCharge> charges);

// S, T and V = −Σ_C Z_C⟨μ|1/|r−C||ν⟩ over the shell list, nao × nao. No failure; an empty list
// gives an empty matrix.
std::vector<double> build_overlap_matrix(std::span<const PositionedShell> shells);
std::vector<double> build_kinetic_matrix(std::span<const PositionedShell> shells);
std::vector<double> build_nuclear_matrix(std::span<const PositionedShell> shells, std::span<const PointCharge> charges);
// ⟨μ_a|ν_b⟩ between two shell lists, nA × nB, computed serially.
std::vector<double> build_cross_overlap_matrix(std::span<const PositionedShell> shells_a,
                                               std::span<const PositionedShell> shells_b);

// ---------------------------------------------------------------------------------------------
// GTH/HGH local pseudopotentials
// ---------------------------------------------------------------------------------------------

// V_C(r) = −Z·erf(ω|r−C|)/|r−C| + exp(−γ|r−C|²)·Σ_{i<n} c_i·|r−C|^(2i), n ≤ 4. For the published
// local part (r_loc, Z_ion, C1..C4): Z = Z_ion, ω = 1/(√2·r_loc), γ = 1/(2·r_loc²),
// c_i = C_(i+1)/r_loc^(2i).
struct GaussianLocalPotential {
  std::vector<double> coefficients;
  double x = 0.0, y = 0.0, z = 0.0;
  double charge = 0.0;
  double omega = 0.0;
  double gamma = 0.0;
};

// ⟨μ|Σ_C V_C|ν⟩, nao × nao. Every potential is checked before any integral is formed (finite
// centre, charge and coefficients; 0 < ω < ∞; finite γ ≥ 0; at most four coefficients); a refused
// one gives InvalidInput "Gaussian local potentials require finite parameters, omega > 0,
// gamma >= 0, and at most four finite polynomial coefficients".
Result<std::vector<double>, EngineError> build_gth_local_matrix(std::span<const PositionedShell> shells,
                                                                std::span<const GaussianLocalPotential> potentials);
// The builder's pair kernel; `charges` is the attenuated-charge view of `potentials`.
std::vector<double> gth_local_pair_block(const PositionedShell& a, const PositionedShell& b,
                                         std::span<const AttenuatedCharge> charges,
                                         std::span<const GaussianLocalPotential> potentials);

// w·⟨a|exp(−γ|r−C|²)·Σ_i c_i|r−C|^(2i)|b⟩ for every component pair; more than four coefficients
// are refused with InvalidInput "Gaussian radial polynomials support the four published GTH/HGH
// terms", no coefficients add nothing.
Status<EngineError> add_primitive_gaussian_polynomial(const GaussianPrimitive& a, const GaussianPrimitive& b,
                                                      const std::array<double, 3>& c,
                                                      std::span<const double> coefficients, double gamma,
                                                      std::span<double> block, double w);
// w·⟨a| |r−C|^(2u) |b⟩ for every component pair (no Gaussian at C).
void add_primitive_radial_moment(const GaussianPrimitive& a, const GaussianPrimitive& b, const std::array<double, 3>& c,
                                 std::size_t u, std::span<double> block, double w);

}  // namespace zephra::qc
