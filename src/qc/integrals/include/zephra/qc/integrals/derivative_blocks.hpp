// Building blocks of the nuclear first and second derivatives that the pseudopotential gradients
// and the molecular Hessian contract: the Cartesian derivative rule of a Gaussian, the transforms
// that carry AO densities into Cartesian shell blocks, the scatter of shell-pair second
// derivatives into the nuclear Hessian, and the derivatives of the GTH local potential and of the
// projector radial moments ⟨p| |r−C|^(2u) |ν⟩.
//
// Atomic units: centres in Bohr, exponents in Bohr⁻², integrals in Hartree. The derivative of a
// Cartesian Gaussian with respect to its own centre along t is 2ζ·(n+1_t) − n_t·(n−1_t): every
// routine here forms a "raised" block (degree l+1, weight 2ζ) and a "lowered" one (degree l−1,
// weight 1) and combines them. Derivatives with respect to a centre that carries the operator
// follow from translational invariance, ∂_C = −Σ ∂_(other centres).
//
// The nuclear Hessian store holds natm × natm blocks of 3 × 3 values, block-major: block (X, Y)
// starts at (natm·X + Y)·9 and entry (i, j) of a block, i the axis on X and j the axis on Y, lies
// at 3i + j.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zephra/qc/integrals/integrals.hpp"
#include "zephra/qc/integrals/one_electron.hpp"
#include "zephra/qc/integrals/one_electron_derivatives.hpp"
#include "zephra/support/errors.hpp"

namespace zephra::qc {

// ---------------------------------------------------------------------------------------------
// The derivative rule along one index of a Cartesian block
// ---------------------------------------------------------------------------------------------

// One differentiated index of a Cartesian block of outer × ncart(l) × inner values, value (o, q, u)
// at (o·ncart(l) + q)·inner + u; axis 0, 1, 2 = x, y, z.
struct CartDerivativeAxis {
  std::uint64_t l = 0;
  std::uint64_t axis = 0;
  std::uint64_t outer = 0;
  std::uint64_t inner = 0;
};

// Highest degree of the differentiated index: the top degree of the process-wide component lists.
inline constexpr std::size_t kMaxDerivativeAxisDegree = kCartPowersCacheMaxDegree;

// out[o, q, u] += scale·(raised[o, q+1_t, u] − n_t·lowered[o, q−1_t, u]) for every component q of
// degree l (n_t its power along the axis; the lowered term only where n_t ≥ 1). `raised` holds
// outer × ncart(l+1) × inner values and `lowered` outer × ncart(l−1) × inner (it may be absent only
// when l = 0). With the raised block already weighted by 2ζ this is the derivative with respect
// to the index's centre. A degree above 24 is refused ("cached Cartesian degree {} exceeds 24")
// and a block shorter than the descriptor asks is refused by name, both before out changes.
Status<EngineError> cart_derivative_along_axis(const CartDerivativeAxis& d, std::span<const double> raised,
                                               std::optional<std::span<const double>> lowered, std::span<double> out,
                                               double scale);

// ---------------------------------------------------------------------------------------------
// Hessian block transforms and accumulation
// ---------------------------------------------------------------------------------------------

// The Cartesian block X[a][b] = Σ_(k,m) C_row[k][a]·M[(r0+k)·stride + c0+m]·C_col[m][b] of one
// shell pair's AO block of M, ncart(l_row) × ncart(l_col), C the table matrix of a spherical shell
// and the identity for a Cartesian one. Σ M_μν V_μν = Σ X_ab V^cart_ab for any Cartesian integral
// block V^cart. Every read must lie inside M.
std::vector<double> ao_block_to_cartesian(std::span<const double> matrix, std::size_t stride, std::size_t row_offset,
                                          std::size_t col_offset, std::size_t l_row, bool spherical_row,
                                          std::size_t l_col, bool spherical_col);

// The ncart(l) Cartesian values of one shell's AO segment v[offset ..]: a copy for a Cartesian
// shell, y[b] = Σ_m v[offset+m]·C_l[m][b] for a spherical one.
std::vector<double> ao_segment_to_cartesian(std::span<const double> v, std::size_t offset, std::size_t l,
                                            bool spherical);

// Number of second-derivative blocks of one shell pair: block 18·s1 + 9·s2 + 3i + j holds
// ∂²⟨a|O|b⟩/∂P_i∂Q_j with P (s1) and Q (s2) each the bra (0) or ket (1) centre.
inline constexpr std::size_t kPairHessianBlockCount = 36;

// Contracts each of the 36 blocks (each `block_len` values, one after the other) with the
// Cartesian density block over min(block_len, density_cart.size()) values and adds the result into
// the natm × natm Hessian store at the atoms of the bra and ket. With an operator atom, each side
// also adds into that atom with weight −1: ∂_C = −(∂_A + ∂_B). Refuses, before any change, a store
// that is not 9·natm² long, fewer than 36·block_len block values and an atom not below natm.
Status<EngineError> add_pair_hessian_blocks(std::span<double> hessian, std::size_t natm, std::span<const double> blocks,
                                            std::size_t block_len, std::span<const double> density_cart,
                                            std::array<std::size_t, 2> atoms, std::optional<std::size_t> operator_atom);

// ---------------------------------------------------------------------------------------------
// GTH local potential and projector radial moments
// ---------------------------------------------------------------------------------------------

// Refusals of the pseudopotential derivative integrals: the integral engines' own error for
// shells, centres and coefficient arrays, or an input no variant covers (a non-finite
// pseudopotential centre) as an EngineError of kind InvalidInput.
class PseudoDerivativeError {
 public:
  using Payload = std::variant<IntegralEngineError, EngineError>;

  PseudoDerivativeError(IntegralEngineError e) : payload_(std::move(e)) {}
  PseudoDerivativeError(EngineError e) : payload_(std::move(e)) {}
  const Payload& payload() const { return payload_; }
  // The integral error's text, or the EngineError's display ("invalid input: …").
  std::string display() const;
  friend bool operator==(const PseudoDerivativeError&, const PseudoDerivativeError&) = default;

 private:
  Payload payload_;
};

template <class T>
using PseudoDerivativeResult = Result<T, PseudoDerivativeError>;

// The three Cartesian blocks (x, y, z), each ncart(la) × ncart(lb) row-major, of ∂/∂X⟨a|V|b⟩ for
// one GTH local potential V (attenuated Coulomb tail plus Gaussian polynomial), X the centre of
// the bra (side Bra) or the ket (side Ket). Refuses (InvalidInput) a shell of l > 6 with the text of
// AngularMomentumTooHighForGradient, and a potential with more than four coefficients as the
// polynomial kernel refuses it.
Result<std::array<std::vector<double>, 3>, EngineError> gth_local_pair_derivative(
    const PositionedShell& a, const PositionedShell& b, PlanSide side, const GaussianLocalPotential& potential);

// ∂M/∂R of the radial moments M = ⟨p| |r−C|^(2u) |ν⟩ between projector shells p (all at C) and
// orbital shells ν: 3·ncentres matrices of nao_p × nao_orb (projector rows), matrix (c, t) at
// (3c + t)·nao_p·nao_orb for the distinct orbital centre c and axis t.
struct RadialMomentGradient {
  std::vector<double> blocks;
  std::size_t ncentres = 0;
  std::size_t nao_p = 0;
  std::size_t nao_orb = 0;
};

// Refuses, in order: a non-finite C (InvalidInput "radial moment derivatives require a finite
// pseudopotential centre, got [x, y, z]"), a projector then an orbital shell of l > 6
// (AngularMomentumTooHighForGradient), a projector shell not exactly at C (ChargeNotOnAtom at
// that shell's centre) and a C that is not an orbital centre (ChargeNotOnAtom at C).
PseudoDerivativeResult<RadialMomentGradient> radial_moment_gradient_blocks(
    std::span<const PositionedShell> projectors, std::span<const PositionedShell> orbitals,
    const std::array<double, 3>& c, std::size_t u);

// Σ_(p,ν) Γ_pν ∂M_pν/∂R: one (x, y, z) triple per distinct orbital centre, without forming the
// matrices. The same refusals, with a Γ that is not nao_p·nao_orb long (GammaLengthMismatch)
// checked after the angular momenta and before the centres.
PseudoDerivativeResult<std::vector<std::array<double, 3>>> radial_moment_gradient_contract(
    std::span<const PositionedShell> projectors, std::span<const PositionedShell> orbitals,
    const std::array<double, 3>& c, std::size_t u, std::span<const double> gamma);

// Σ Γ_pν ∂²M_pν/∂R_X,i∂R_Y,j over the distinct orbital centres, d × d blocks of 3 × 3 in the
// Hessian store layout.
struct RadialMomentHessian {
  std::vector<double> values;
  std::size_t ncentres = 0;
};

// Refuses, in order: a non-finite C (the text above), a projector then an orbital shell of l > 5
// (AngularMomentumTooHighForHessian), a Γ that is not nao_p·nao_orb long, a projector shell off C
// and a C that is not an orbital centre.
PseudoDerivativeResult<RadialMomentHessian> radial_moment_hessian_contract(
    std::span<const PositionedShell> projectors, std::span<const PositionedShell> orbitals,
    const std::array<double, 3>& c, std::size_t u, std::span<const double> gamma);

}  // namespace zephra::qc
