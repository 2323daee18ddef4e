// Three-centre Coulomb integrals for density fitting (RI-J): the three-centre context of one
// (orbital basis, auxiliary basis) and the bridge that evaluates (ab|P) through the shell-quartet
// front as (ab|P s0), s0 a unit s-shell (one primitive of exponent 0 and coefficient 1, the
// constant function 1) at the centre of P.
//
// Units are atomic: centres in Bohr, exponents in inverse square Bohr, integrals in Hartree.
// Blocks use the quartet front's layout with the unit shell as a fourth axis of size 1:
// element (ia, ib, iP) at (ia·nb + ib)·nP + iP.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zephra/qc/integrals/integrals.hpp"

namespace zephra::qc {

// The unit s-shell at `center`: l = 0, exponents {0}, coefficients {1}, normalised coefficients
// {1} (the primitive norm leaves an exponent-0 primitive alone), Cartesian.
PositionedShell unit_s_dummy_shell(std::array<double, 3> center);

// The shell pairs (i, j), j ≤ i, in the order (0,0), (1,0), (1,1), (2,0), …: n(n+1)/2 entries.
std::vector<std::array<std::uint64_t, 2>> build_shell_pairs(std::size_t nshell);

// A flat list of primitive pairs with, per pair index (orbital shell pair or auxiliary shell), a
// range [start, end) into it.
struct PrimitivePairTable {
  std::vector<PrimitivePair> pairs;
  std::vector<std::array<std::uint64_t, 2>> ranges;
};

// Everything the three-centre evaluations of one (orbital basis, auxiliary basis) need, built once
// and then read by every worker. Immutable after construction except the auxiliary unit-pair
// lists, which the first evaluation that needs them fills exactly once (concurrent first users
// wait for it).
class Ri3cContext {
 public:
  // Builds the context over copies of both shell lists (the arrays of a PositionedShell are
  // shared, so the copies are cheap). Refuses, naming list and shell, a non-finite centre
  // coordinate, a non-positive or non-finite exponent and a non-finite coefficient, which would
  // otherwise reach J as a NaN result that looks like success (InvalidShellInput).
  static IntegralResult<Ri3cContext> create(std::span<const PositionedShell> orbital,
                                            std::span<const PositionedShell> auxiliary);

  Ri3cContext(Ri3cContext&&) noexcept;
  Ri3cContext& operator=(Ri3cContext&&) noexcept;
  Ri3cContext(const Ri3cContext&) = delete;
  Ri3cContext& operator=(const Ri3cContext&) = delete;
  ~Ri3cContext();

  const std::vector<PositionedShell>& orbital_shells() const { return orbital_; }
  const std::vector<PositionedShell>& auxiliary_shells() const { return auxiliary_; }
  std::size_t nshell() const { return orbital_.size(); }
  std::size_t nauxsh() const { return auxiliary_.size(); }
  std::size_t nao() const { return nao_; }
  std::size_t naux() const { return naux_; }
  // Σ ncart(l) over the auxiliary shells whatever their spherical flag (saturating).
  std::uint64_t aux_cartesian_total() const { return aux_cart_total_; }

  const std::vector<std::size_t>& ao_offsets() const { return ao_offsets_; }
  const std::vector<std::size_t>& ao_counts() const { return ao_counts_; }
  const std::vector<std::size_t>& aux_offsets() const { return aux_offsets_; }
  const std::vector<std::uint64_t>& aux_cartesian_offsets() const { return aux_cart_offsets_; }
  // Normalised contraction coefficients of orbital shell i and auxiliary shell P.
  std::span<const double> orbital_coefficients(std::size_t i) const { return orbital_coefs_[i]; }
  std::span<const double> auxiliary_coefficients(std::size_t P) const { return aux_coefs_[P]; }
  // Cartesian-to-spherical matrix (the quartet front's scaled table), none for a Cartesian shell.
  std::optional<std::span<const double>> orbital_matrix(std::size_t i) const;
  std::optional<std::span<const double>> auxiliary_matrix(std::size_t P) const;
  // The unit s-shell at the centre of auxiliary shell P.
  const PositionedShell& unit_partner(std::size_t P) const { return unit_partners_[P]; }
  const std::vector<std::array<std::uint64_t, 2>>& shell_pairs() const { return shell_pairs_; }

  // FNV-1a 64 over both shell lists (counts, l, spherical flag, centre bits, exponent and
  // coefficient bits): equal for bit-identical lists, changed by any one-ulp difference.
  std::uint64_t identity() const { return identity_; }
  EriPath path() const { return path_; }
  void set_path(EriPath path) { path_ = path; }

  // Per auxiliary shell the primitive pairs of (P, unit partner of P), built on the first call.
  const std::vector<std::vector<PrimitivePair>>& aux_unit_pairs() const;
  // Whether the unit-pair lists have been built.
  bool aux_unit_pairs_built() const;

 private:
  struct UnitPairSlot;
  Ri3cContext() = default;
  static Ri3cContext build(std::span<const PositionedShell> orbital, std::span<const PositionedShell> auxiliary);
  friend std::vector<double> ri3c_block_coulomb(std::span<const PositionedShell>, std::span<const PositionedShell>);
  friend IntegralResult<std::vector<double>> ri3c_block_erf(std::span<const PositionedShell>,
                                                            std::span<const PositionedShell>, double);
  friend IntegralResult<std::vector<double>> ri_metric_erf(std::span<const PositionedShell>, double);

  std::vector<PositionedShell> orbital_, auxiliary_;
  std::size_t nao_ = 0, naux_ = 0;
  std::uint64_t aux_cart_total_ = 0;
  std::vector<std::size_t> ao_offsets_, ao_counts_, aux_offsets_;
  std::vector<std::uint64_t> aux_cart_offsets_;
  std::vector<std::vector<double>> orbital_coefs_, aux_coefs_;
  std::vector<std::optional<std::vector<double>>> orbital_matrices_, aux_matrices_;
  std::vector<PositionedShell> unit_partners_;
  std::vector<std::array<std::uint64_t, 2>> shell_pairs_;
  std::uint64_t identity_ = 0;
  EriPath path_ = EriPath::Automatic;
  std::unique_ptr<UnitPairSlot> unit_pairs_;
};

// The (ab|P) block of orbital pair `pair_index` and auxiliary shell `aux_index` from primitive
// pairs built beforehand: the bra pairs are the orbital table's range at pair_index, the ket pairs
// the auxiliary table's range at aux_index (pairs of P with its unit shell s0). Both engines see
// exactly these pairs: the recursion path hands them to its driver, Rys quadrature loops over them
// with weight ci·cj·ci·cj. The engine is chosen by the quartet front's rule over (a, b, P, s0).
// Returns the number of values (na·nb·nP) at the front of buffers.block.
std::size_t eval_eri3c_block(QuartetBuffers& buffers, EriPath path, const QuartetShell& a, const QuartetShell& b,
                             const QuartetShell& P, const QuartetShell& s0,
                             const std::array<std::optional<std::span<const double>>, 4>& matrices,
                             const PrimitivePairTable& orbital_pairs, std::size_t pair_index,
                             const PrimitivePairTable& aux_pairs, std::size_t aux_index);

// eval_eri_quartet_block with the pair lists of (ab) and (cd) supplied by the caller: the
// recursion path uses them instead of building its own; Rys quadrature loops over all primitive
// quartets of the coefficient lists and does not read them.
std::size_t eval_quartet_block_with_pairs(QuartetBuffers& buffers, EriPath path, const QuartetShell& a,
                                          const QuartetShell& b, const QuartetShell& c, const QuartetShell& d,
                                          const std::array<std::optional<std::span<const double>>, 4>& matrices,
                                          std::span<const PrimitivePair> bra_pairs,
                                          std::span<const PrimitivePair> ket_pairs);

// The primitive pairs of orbital shells a and b (a's primitive outer) at threshold 0, with the
// context's normalised coefficients.
std::vector<PrimitivePair> build_orbital_pair_primitives(const Ri3cContext& ctx, std::size_t a, std::size_t b);

// Per auxiliary shell in order, the primitive pairs of (shell, unit partner) at threshold 0.
std::vector<std::vector<PrimitivePair>> build_aux_unit_pairs(const Ri3cContext& ctx);

// (ab|P) of orbital shells a, b and auxiliary shell P with the caller's bra pairs of (a, b) and
// the context's unit-pair list of P (built on first need), on the context's path.
std::size_t eval_microtile_quartet(const Ri3cContext& ctx, QuartetBuffers& buffers, std::size_t a, std::size_t b,
                                   std::size_t P, std::span<const PrimitivePair> bra_pairs);

// (ab|P) of orbital shells a, b and auxiliary shell P through the quartet front (pair lists
// built by the front), on the context's path; returns the block's four dimensions (na, nb, nP, 1)
// in AO functions, the values at the front of buffers.block.
std::array<std::size_t, 4> ri3c_context_block(const Ri3cContext& ctx, QuartetBuffers& buffers, std::size_t a,
                                              std::size_t b, std::size_t P);

// The block (a b | P) of the first two orbital shells and the first auxiliary shell of the
// slices, without a context: na·nb·nP values.
std::vector<double> ri3c_block_coulomb(std::span<const PositionedShell> orbital,
                                       std::span<const PositionedShell> auxiliary);

// The same block for the kernel erf(ω r₁₂)/r₁₂ (ω in Bohr⁻¹), the long-range part of a
// range-separated fit; ω not finite and positive is refused (ErfOmegaInvalid) before any work.
IntegralResult<std::vector<double>> ri3c_block_erf(std::span<const PositionedShell> orbital,
                                                   std::span<const PositionedShell> auxiliary, double omega);
// The dense n × n matrix (P|erf(ω r₁₂)/r₁₂|Q) over the functions of the shells, row-major, both
// triangles written from one evaluation so that it is exactly symmetric; same refusal.
IntegralResult<std::vector<double>> ri_metric_erf(std::span<const PositionedShell> shells, double omega);

// Per shell P, sqrt of the largest |(P s0|P s0)| on the diagonal of its self block (the Schwarz
// factor of the auxiliary function; NaN values ignored): bounds |(ab|P)| ≤ Q_ab · bound_P.
std::vector<double> ri_aux_shell_bounds(std::span<const PositionedShell> shells);

// ---------------------------------------------------------------------------------------------
// The auxiliary Coulomb metric and its Cholesky factor
// ---------------------------------------------------------------------------------------------

// The lower Cholesky factor L of the auxiliary metric V[P][Q] = (P|Q) (V = L Lᵀ), or of V + shift·I
// when V itself was not numerically positive definite. Stored column by column: element (r, c)
// at r + c·stride, stride = naux rounded up to a multiple of 8, zeros above the diagonal. In
// memory this is the row-major upper factor U = Lᵀ with row stride `stride`.
struct RiMetricFactor {
  enum class Kind : std::uint8_t { Plain = 0, Shifted = 1 };
  std::vector<double> factor;
  std::size_t naux = 0;
  std::size_t stride = 0;
  double shift = 0.0;
  Kind kind = Kind::Plain;

  double at(std::size_t r, std::size_t c) const { return factor[r + c * stride]; }
};

// The metric of the shells in packed lower-triangular form, element (r, c ≤ r) at
// r(r+1)/2 + c, each diagonal element plus `shift`. Functions in shell order, spherical where a
// shell is flagged; (P|Q) is evaluated as the quartet (P s0|Q s0) with unit partners.
std::vector<double> assemble_ri_metric(std::span<const PositionedShell> shells, double shift);

// Overwrites the packed metric of order n with its packed lower factor. The factorisation runs on
// the diagonally scaled matrix (unit diagonal); a scaled pivot that is not above 64·n·ε — not
// only one ≤ 0 — fails, since a pivot at the rounding level of the unit diagonal means that
// the metric is numerically singular (duplicated fitting functions) and its factor would amplify
// rounding by 1/√pivot. A diagonal element that is not a finite positive number fails before any
// factorisation. Failure gives MetricNotPositiveDefinite {pivot, value} (value: the unscaled
// pivot where a row-by-row recomputation stopped) and leaves `packed` holding the metric.
IntegralResult<void> factor_packed_metric(std::span<double> packed, std::size_t n);

// Assembles and factorises the metric; when the factorisation fails, retries once with the
// diagonal shifted by max(relative · largest finite diagonal element, absolute) (a negative or
// non-finite regularisation counts as 0; no positive shift returns the first error). With
// QC_RI_DIAGNOSTICS=1 one line with sizes and timings goes to standard error.
IntegralResult<RiMetricFactor> ri_metric_factor(std::span<const PositionedShell> shells, double relative,
                                                double absolute);

// Solves V X = B in place for B of naux rows and ncol columns stored row by row (element (P, s)
// at P·ncol + s), by forward and back substitution with the factor. A length other than
// naux·ncol is refused with GammaLengthMismatch and changes nothing.
IntegralResult<void> ri_metric_solve(const RiMetricFactor& factor, std::span<double> rhs, std::size_t ncol);
// The same into a new vector; the right-hand side is left alone.
IntegralResult<std::vector<double>> ri_metric_solve_copy(const RiMetricFactor& factor, std::span<const double> rhs,
                                                         std::size_t ncol);

}  // namespace zephra::qc
