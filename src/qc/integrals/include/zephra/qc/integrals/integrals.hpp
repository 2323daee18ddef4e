// The Gaussian-integral core of the quantum-chemistry engine: the integral engines' error, the
// Cartesian component order and its tables, positioned shells with primitive-normalised
// coefficients, the shell layout and Cartesian-to-spherical transforms, and the Boys function.
//
// Units are atomic throughout: centres in Bohr, exponents in inverse square Bohr, integrals in
// Hartree. Every Cartesian block uses one component order: degree ascending, within a degree the
// x exponent descending, then the y exponent descending (d: xx, xy, xz, yy, yz, zz).
//
// Shared tables (the Boys table, the Cartesian exponent cache, the Cartesian-to-spherical table)
// are built once per process on first use under a once-guard and read without locks afterwards.
// Everything else runs on the caller's thread on caller-owned memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zephra/support/result.hpp"

namespace zephra::qc {

// ---------------------------------------------------------------------------------------------
// The integral engines' error
// ---------------------------------------------------------------------------------------------

// The one error type of the Gaussian-integral engines. Seventeen variants; counts, indices and
// angular momenta are unsigned 64-bit, values are doubles, `what` is a static text naming a
// quantity or a cache, centres are in Bohr.
class IntegralEngineError {
 public:
  struct MismatchedContraction {
    std::uint64_t exponents;
    std::uint64_t coefficients;
    friend bool operator==(const MismatchedContraction&, const MismatchedContraction&) = default;
  };
  struct AngularMomentumTooHigh {
    std::uint64_t l;
    std::uint64_t max;
    friend bool operator==(const AngularMomentumTooHigh&, const AngularMomentumTooHigh&) = default;
  };
  struct EmptyContraction {
    friend bool operator==(const EmptyContraction&, const EmptyContraction&) = default;
  };
  struct AngularMomentumTooHighForGradient {
    std::uint64_t l;
    std::uint64_t max;
    friend bool operator==(const AngularMomentumTooHighForGradient&,
                           const AngularMomentumTooHighForGradient&) = default;
  };
  struct AngularMomentumTooHighForHessian {
    std::uint64_t l;
    std::uint64_t max;
    friend bool operator==(const AngularMomentumTooHighForHessian&, const AngularMomentumTooHighForHessian&) = default;
  };
  struct ChargeNotOnAtom {
    std::array<double, 3> center;
    friend bool operator==(const ChargeNotOnAtom&, const ChargeNotOnAtom&) = default;
  };
  struct GammaLengthMismatch {
    std::uint64_t expected;
    std::uint64_t got;
    friend bool operator==(const GammaLengthMismatch&, const GammaLengthMismatch&) = default;
  };
  struct MetricNotPositiveDefinite {
    std::uint64_t pivot;
    double value;
    friend bool operator==(const MetricNotPositiveDefinite&, const MetricNotPositiveDefinite&) = default;
  };
  struct RiPairBoundNonFinite {
    std::uint64_t ish;
    std::uint64_t jsh;
    double value;
    friend bool operator==(const RiPairBoundNonFinite&, const RiPairBoundNonFinite&) = default;
  };
  struct OperatorMomentumTooHigh {
    std::uint64_t l;
    std::uint64_t degree;
    std::uint64_t max;
    friend bool operator==(const OperatorMomentumTooHigh&, const OperatorMomentumTooHigh&) = default;
  };
  struct CoulombS8SizeOverflow {
    std::string_view what;
    std::uint64_t value;
    friend bool operator==(const CoulombS8SizeOverflow&, const CoulombS8SizeOverflow&) = default;
  };
  struct RijPredictorSizeOverflow {
    std::string_view what;
    std::uint64_t value;
    friend bool operator==(const RijPredictorSizeOverflow&, const RijPredictorSizeOverflow&) = default;
  };
  struct CoulombS8IdentityMismatch {
    std::string_view what;
    friend bool operator==(const CoulombS8IdentityMismatch&, const CoulombS8IdentityMismatch&) = default;
  };
  struct RijReplayIdentityMismatch {
    std::string_view what;
    friend bool operator==(const RijReplayIdentityMismatch&, const RijReplayIdentityMismatch&) = default;
  };
  struct CoulombS8NonFiniteStorage {
    std::uint64_t p;
    std::uint64_t q;
    double value;
    friend bool operator==(const CoulombS8NonFiniteStorage&, const CoulombS8NonFiniteStorage&) = default;
  };
  // A shell handed to a three-centre context with a non-finite centre coordinate, a non-positive
  // or non-finite exponent or a non-finite coefficient; `list` is "orbital" or "auxiliary".
  struct InvalidShellInput {
    std::string_view list;
    std::uint64_t shell;
    std::string_view quantity;
    double value;
    friend bool operator==(const InvalidShellInput&, const InvalidShellInput&) = default;
  };
  // The range-separation parameter of an erf-attenuated builder is not finite and positive.
  struct ErfOmegaInvalid {
    double omega;
    friend bool operator==(const ErfOmegaInvalid&, const ErfOmegaInvalid&) = default;
  };

  using Payload =
      std::variant<MismatchedContraction, AngularMomentumTooHigh, EmptyContraction, AngularMomentumTooHighForGradient,
                   AngularMomentumTooHighForHessian, ChargeNotOnAtom, GammaLengthMismatch, MetricNotPositiveDefinite,
                   RiPairBoundNonFinite, OperatorMomentumTooHigh, CoulombS8SizeOverflow, RijPredictorSizeOverflow,
                   CoulombS8IdentityMismatch, RijReplayIdentityMismatch, CoulombS8NonFiniteStorage,
                   InvalidShellInput, ErfOmegaInvalid>;

  template <class V>
  requires std::is_constructible_v<Payload, V> IntegralEngineError(V v) : payload_(std::move(v)) {}

  const Payload& payload() const { return payload_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(payload_);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&payload_);
  }

  // The one-line text callers wrap into messages of their own, e.g.
  // "contraction length mismatch: 3 exponents but 2 coefficients".
  std::string display() const;
  // Variant name and named fields in declaration order, e.g.
  // "MismatchedContraction { exponents: 3, coefficients: 2 }".
  std::string debug() const;

  friend bool operator==(const IntegralEngineError&, const IntegralEngineError&) = default;

 private:
  Payload payload_;
};

template <class T>
using IntegralResult = Result<T, IntegralEngineError>;

// ---------------------------------------------------------------------------------------------
// Cartesian component order and exponent tables
// ---------------------------------------------------------------------------------------------

// Largest angular momentum of one shell anywhere in the integral engines.
inline constexpr std::size_t kMaxShellL = 7;

// Number of Cartesian components of degree l: (l+1)(l+2)/2.
constexpr std::size_t ncart(std::size_t l) { return (l + 1) * (l + 2) / 2; }
// Number of Cartesian components of all degrees 0..l: (l+1)(l+2)(l+3)/6; 0 for l = -1.
constexpr std::size_t ncart_cum(std::int64_t l) {
  if (l < 0) return 0;
  const auto u = static_cast<std::size_t>(l);
  return (u + 1) * (u + 2) * (u + 3) / 6;
}
// Position of the component (x, y, z) within its degree.
constexpr std::size_t cart_pos(std::size_t x, std::size_t y, std::size_t z) {
  (void)x;
  return (y + z) * (y + z + 1) / 2 + z;
}
// Position of (x, y, z) in the list of all degrees 0, 1, 2, ... one after the other: the row
// and column index of the [e0|f0] table of the recursion path.
constexpr std::size_t cart_index(std::size_t x, std::size_t y, std::size_t z) {
  return ncart_cum(static_cast<std::int64_t>(x + y + z) - 1) + cart_pos(x, y, z);
}

// One Cartesian component as its exponents (x, y, z).
using CartPower = std::array<std::size_t, 3>;
// The components of one degree in the component order.
using CartPowerTable = std::vector<CartPower>;

// The exponent table of degree l: ncart(l) triples.
CartPowerTable eri_cart_powers(std::size_t l);
// One table per degree first..last (both included); empty when last < first.
std::vector<CartPowerTable> eri_cart_power_tables(std::size_t first, std::size_t last);
// Highest degree held by the process-wide cache of exponent tables.
inline constexpr std::size_t kCartPowersCacheMaxDegree = 24;
// The process-wide tables of degrees 0..24 (25 entries), built once on first use. Readers check
// that the degree they need is below its length.
const std::vector<CartPowerTable>& cart_powers_cache();

// Constant exponent tables for the kernels: every component of degrees 0..7 in cart_index
// order as (x, y, z, degree) rows, and views of the rows of each degree as (x, y, z) triples.
using CartExponents = std::array<std::uint64_t, 3>;
using CartExponentsWithDegree = std::array<std::uint64_t, 4>;

namespace detail {
constexpr std::array<CartExponentsWithDegree, 120> make_cart_exponents_cumulative() {
  std::array<CartExponentsWithDegree, 120> rows{};
  std::size_t r = 0;
  for (std::uint64_t l = 0; l <= 7; ++l)
    for (std::uint64_t x = l + 1; x-- > 0;)
      for (std::uint64_t y = l - x + 1; y-- > 0;) rows[r++] = {x, y, l - x - y, l};
  return rows;
}
constexpr std::array<CartExponents, 120> make_cart_exponent_triples() {
  std::array<CartExponents, 120> rows{};
  const auto cum = make_cart_exponents_cumulative();
  for (std::size_t r = 0; r < 120; ++r) rows[r] = {cum[r][0], cum[r][1], cum[r][2]};
  return rows;
}
inline constexpr std::array<CartExponents, 120> cart_exponent_triples = make_cart_exponent_triples();
}  // namespace detail

inline constexpr std::array<CartExponentsWithDegree, 120> cart_exponents_cumulative =
    detail::make_cart_exponents_cumulative();

// cart_exponents_by_degree[l] holds the ncart(l) components of degree l (l = 0..7).
inline constexpr std::array<std::span<const CartExponents>, 8> cart_exponents_by_degree = [] {
  std::array<std::span<const CartExponents>, 8> views{};
  for (std::size_t l = 0; l <= 7; ++l)
    views[l] = std::span<const CartExponents>(
        detail::cart_exponent_triples.data() + ncart_cum(static_cast<std::int64_t>(l) - 1), ncart(l));
  return views;
}();

// ---------------------------------------------------------------------------------------------
// Positioned shells
// ---------------------------------------------------------------------------------------------

// A contracted shell placed at its atom for the integral engines. The three arrays have the
// same length, the number of primitives (at least 1), and are shared by every copy.
struct PositionedShell {
  // Primitive exponents α_k (Bohr⁻²), as given.
  std::shared_ptr<const std::vector<double>> exponents;
  // Contraction coefficients c_k, as given.
  std::shared_ptr<const std::vector<double>> coefficients;
  // c_k times the norm of the primitive x^l exp(-α r²); c_k itself where α_k = 0.
  std::shared_ptr<const std::vector<double>> normalized_coefficients;
  // Angular momentum, 0..7.
  std::size_t l = 0;
  // Position of the shell's atom, Bohr.
  std::array<double, 3> center{};
  // Spherical (2l+1 real solid harmonics) or Cartesian (ncart(l) components) functions.
  bool spherical = false;

  std::size_t nprim() const { return exponents ? exponents->size() : 0; }
};

// Builds a positioned shell: keeps the exponents and coefficients and multiplies every
// coefficient by its primitive norm N(α, l) = (2α/π)^(3/4) · sqrt((4α)^l / (2l−1)!!), leaving a
// coefficient of a zero exponent unchanged. The contracted function is not renormalised: that
// belongs to the basis library. Refuses, in this order, an empty exponent list
// (EmptyContraction), lists of unequal length (MismatchedContraction) and l > 7
// (AngularMomentumTooHigh with max 7).
IntegralResult<PositionedShell> normalize_shell_coefficients(std::size_t l, std::array<double, 3> center,
                                                             std::vector<double> exponents,
                                                             std::vector<double> coefficients, bool spherical);

// ---------------------------------------------------------------------------------------------
// Shell layout and angular transforms
// ---------------------------------------------------------------------------------------------

// Number of atomic orbitals of a shell: 2l+1 when spherical, ncart(l) when Cartesian.
constexpr std::size_t shell_ao_count(std::size_t l, bool spherical) { return spherical ? 2 * l + 1 : ncart(l); }
inline std::size_t shell_ao_count(const PositionedShell& s) { return shell_ao_count(s.l, s.spherical); }

// First AO of every shell (entry 0 is 0; no closing entry).
std::vector<std::size_t> shell_ao_offsets(std::span<const PositionedShell> shells);
// Index of every shell's centre among the distinct centres in first-seen order; two centres are
// the same when all three coordinates compare equal. Centres must be finite.
std::vector<std::size_t> shell_center_indices(std::span<const PositionedShell> shells);

// Cartesian-to-spherical matrix of degree l, (2l+1) rows by ncart(l) columns, row-major. Rows
// are the real solid harmonics in the order m = -l..l, except l = 1, which is px, py, pz
// (m = 1, -1, 0). Each row is normalised so that, scaled by sqrt(4π/(2l+1)) for l ≥ 2, it
// yields unit-normalised functions from Cartesian components that carry the norm of x^l.
std::vector<double> cart2sph_coefficients(std::size_t l);
// The eight matrices l = 0..7 of cart2sph_coefficients, multiplied by sqrt(4π/(2l+1)) for l ≥ 2:
// the transform every integral builder applies to a Cartesian block. Built once.
const std::array<std::vector<double>, 8>& cart2sph_table();
// A copy of the table matrix of degree l when spherical is set; nothing otherwise. Degrees beyond
// the table (no shell has them) are computed on the spot with the same scaling.
std::optional<std::vector<double>> cart2sph_cached(std::size_t l, bool spherical);

// Transforms a dense row-major tensor (last index fastest) along each axis that has a matrix:
// axis k's matrix has m_k rows and dims[k] columns, row-major, and replaces the axis by m_k.
// Axes are transformed in order; zero matrix entries cost nothing.
std::vector<double> transform_tensor_axes(std::vector<double> tensor, std::span<const std::size_t> dims,
                                          std::span<const std::optional<std::span<const double>>> matrices);
// A Cartesian ncart(la) × ncart(lb) block turned into its AO block: each spherical shell's axis
// goes through its table matrix.
std::vector<double> cart2sph_pair_block(std::vector<double> block, std::size_t la, bool spherical_a, std::size_t lb,
                                        bool spherical_b);
// The same for a Cartesian quartet block ncart(la) × ncart(lb) × ncart(lc) × ncart(ld).
std::vector<double> cart2sph_quartet_block(std::vector<double> block, std::size_t la, bool sa, std::size_t lb, bool sb,
                                           std::size_t lc, bool sc, std::size_t ld, bool sd);

// Copies of the first nprim normalised contraction coefficients of every shell.
std::vector<std::vector<double>> shell_coefficient_lists(std::span<const PositionedShell> shells);
// Block (a, b) of a store of nine equally long blocks, one per ordered pair of Cartesian axes
// a, b ∈ {0, 1, 2}: entries n·(3a + b) .. n·(3a + b) + n − 1 with n = store.size() / 9.
std::span<const double> axis_pair_block(std::span<const double> store, std::size_t a, std::size_t b);

// ---------------------------------------------------------------------------------------------
// Boys function F_k(T) = ∫₀¹ t^(2k) exp(−T t²) dt
// ---------------------------------------------------------------------------------------------

// Grid of the interpolation table: 931 points T0 = n·0.1 (n = 0..930), 34 values each:
// F_0..F_32(T0) and exp(−T0).
inline constexpr std::size_t kBoysGridPoints = 931;
inline constexpr std::size_t kBoysSlots = 34;
// The process-wide table (31,654 values), built on first use.
std::span<const double> boys_table();

// F_0(T)..F_m(T) into out[0..m] (out.size() ≥ m + 1); elements above m are left alone. T ≥ 0 is
// dimensionless (ρ|PQ|²). T below 93 with m ≤ 24 interpolates the table with no exponential and
// no division; larger T or m use a series or the asymptotic form.
void boys_fm(unsigned m, std::span<double> out, double T);
// Two arguments at once; each output equals boys_fm on its own argument, bit for bit.
void boys_fm_x2(unsigned m, std::span<double> out1, std::span<double> out2, double T1, double T2);
// Four arguments at once: record k, lane j receives F_k(T[j]) (out.size() ≥ m + 1). Every lane
// equals boys_fm on its argument, bit for bit.
void boys_fm_x4(unsigned m, const std::array<double, 4>& T, std::span<std::array<double, 4>> out);

// ---------------------------------------------------------------------------------------------
// Primitive pairs and quartet records
// ---------------------------------------------------------------------------------------------

// A contracted shell as the four-centre engine reads it, borrowing its arrays. The shell has
// min(exponents.size(), coefficients.size()) usable primitives.
struct EriShellRef {
  std::span<const double> exponents;
  std::span<const double> coefficients;
  std::array<double, 3> center{};  // Bohr
  std::uint64_t l = 0;
};
// The view of a positioned shell with its normalised coefficients.
EriShellRef eri_shell_ref(const PositionedShell& shell);

// Primitive i of shell A with primitive j of shell B: the Gaussian-product quantities every
// recursion kernel reads. Fifteen 8-byte words.
struct PrimitivePair {
  std::uint64_t i;
  std::uint64_t j;
  double a;                  // exponent α_i of A
  double b;                  // exponent β_j of B
  double p;                  // a + b
  std::array<double, 3> P;   // product centre (A a + B b) / p
  double K;                  // exp(−a b / p · |AB|²)
  double ci;                 // coefficient of A's primitive
  double cj;                 // coefficient of B's primitive
  double inv_2p;             // 0.5 / p
  std::array<double, 3> PA;  // P − A
};
static_assert(sizeof(PrimitivePair) == 120);

// Every pair contributes no more than |c_i c_j| K; pairs below max(threshold, 1e-32) are dropped
// (a threshold that is not a number counts as 0).
inline constexpr double kPrimitivePairFloor = 1e-32;

// Appends the surviving primitive pairs of (A, B), A's primitive in the outer loop, after the
// records already in `pairs`, and returns the index range [start, end) of the appended records.
std::pair<std::size_t, std::size_t> build_primitive_pairs(std::vector<PrimitivePair>& pairs, const EriShellRef& A,
                                                          const EriShellRef& B, double threshold);

// 2π^(5/2) as the double that 2·π·π·√π gives left to right (one unit in the last place below
// the double nearest to the exact value); every Coulomb prefactor uses this one.
inline constexpr double kTwoPiToFiveHalves = 34.98683665524972;

// One primitive quartet (bra pair, ket pair) in the form the vertical recurrence reads.
struct QuartetRecord {
  std::array<double, 3> WP;  // W − P, W = (p P + q Q) / (p + q)
  std::array<double, 3> WQ;  // W − Q
  double prefactor;          // K_ab · 2π^(5/2) / (p q √(p+q)) · K_cd
  double inv_2s;             // 0.5 / (p + q)
  double q_over_s;           // q / (p + q)
  double p_over_s;           // p / (p + q)
  double coef;               // c_a c_b c_c c_d
  double T;                  // p q / (p + q) · |P − Q|², the Boys argument
};
static_assert(sizeof(QuartetRecord) == 12 * sizeof(double));

QuartetRecord make_quartet_record(const PrimitivePair& bra, const PrimitivePair& ket);

// ---------------------------------------------------------------------------------------------
// Four-centre electron-repulsion integrals by recursion
// ---------------------------------------------------------------------------------------------

// Working storage of the recursion path, one per thread. Every array only grows (new elements
// zero) and is reused from quartet to quartet; contents do not carry meaning between calls,
// except the Cartesian tables.
struct EriScratch {
  std::vector<double> vrr_levels;                       // three level regions of the generic recurrence
  std::vector<double> vrr_table;                        // the contracted [e0|f0] table
  std::array<std::vector<double>, 5> transfer_buffers;  // working arrays of the horizontal transfer
  std::vector<CartPowerTable> cart_tables;              // exponent tables by degree (0..14 at least)
  std::vector<std::size_t> level_offsets;               // layout of the generic recurrence
  std::vector<std::size_t> level_sizes;
  std::vector<double> body_scratch;      // per-primitive working values of class kernels
  std::vector<PrimitivePair> bra_pairs;  // the current quartet's pair lists
  std::vector<PrimitivePair> ket_pairs;
};

// Exclusive use of the calling thread's scratch for as long as the lease lives. A second lease
// taken on the same thread while the first is alive gets a fresh scratch of its own (same
// results, it only does not reuse the grown arrays); when a lease ends its scratch goes back to
// the thread if the thread holds none.
class EriScratchLease {
 public:
  EriScratchLease();
  ~EriScratchLease();
  EriScratchLease(EriScratchLease&& other) noexcept = default;
  EriScratchLease& operator=(EriScratchLease&&) = delete;
  EriScratchLease(const EriScratchLease&) = delete;
  EriScratchLease& operator=(const EriScratchLease&) = delete;

  EriScratch& operator*() { return *scratch_; }
  EriScratch* operator->() { return scratch_.get(); }

 private:
  std::unique_ptr<EriScratch> scratch_;
};
inline EriScratchLease borrow_eri_scratch() { return EriScratchLease(); }

// Adds the contracted Cartesian block (ab|cd) of one shell quartet into `out`, element
// ((ia·nb + ib)·nc + ic)·nd + id for components at positions ia, ib, ic, id (nX = ncart(lX)).
// The bra pairs are those of (a, b) with a first, the ket pairs those of (c, d); their
// coefficients weight the sum. Empty pair lists add a zero block. l ≤ 7 per shell.
void eri_vrr_dispatch(EriScratch& scratch, const EriShellRef& a, const EriShellRef& b, const EriShellRef& c,
                      const EriShellRef& d, std::span<const PrimitivePair> bra_pairs,
                      std::span<const PrimitivePair> ket_pairs, std::span<double> out);

// The vertical recurrence of one primitive quartet, class (t, u) with t, u ≤ 6: the bra ladder
// [e|0]^(m) (e of degree 1..t, m = 0..t+u−|e|), then ket level by ket level [e|f]^(m) (|f| = L,
// m = 0..u−L, every bra component e of degree 0..t), each component reduced along its first
// axis with a non-zero exponent. Slot of [e|f]^(m) with |f| = L in the scratch:
//   base_L + (cart_index(e)·ncart(L) + cart_pos(f))·(t+u+1−L) + m,
// base_0 = 0, base_(L+1) = base_L + ncart_cum(t)·ncart(L)·(t+u+1−L); the scratch holds
// eri_vrr_scratch_size(t, u) = base_(u+1) doubles. Only the slots of the m ranges above are written.
constexpr std::size_t eri_vrr_level_base(std::size_t t, std::size_t u, std::size_t L) {
  std::size_t base = 0;
  for (std::size_t k = 0; k < L; ++k) base += ncart_cum(static_cast<std::int64_t>(t)) * ncart(k) * (t + u + 1 - k);
  return base;
}
constexpr std::size_t eri_vrr_scratch_size(std::size_t t, std::size_t u) { return eri_vrr_level_base(t, u, u + 1); }
constexpr std::size_t eri_vrr_slot(std::size_t t, std::size_t u, std::size_t E, std::size_t L, std::size_t f_pos,
                                   std::size_t m) {
  return eri_vrr_level_base(t, u, L) + (E * ncart(L) + f_pos) * (t + u + 1 - L) + m;
}

// Classes up to (6, 6) have kernels of their own; larger ones take the generic recurrence.
inline constexpr std::size_t kMaxClassKernelDegree = 6;

// The per-primitive body of class (T, U): fills the written slots of `scratch` from the quartet's
// record and its Boys values F_0..F_(T+U) (not yet multiplied by the prefactor). The bra pair is
// not read when T = 0, the ket pair not when U = 0.
template <int T, int U>
void eri_vrr_prim(const PrimitivePair* bra, const PrimitivePair* ket, const QuartetRecord& record, const double* boys,
                  double* scratch);

// The class kernel of (t, u) ≠ (0, 0), t, u ≤ 6: adds c_a c_b c_c c_d [e0|f0]^(0) of every
// primitive quartet (bra pair outer, ket pair inner) into the ncart_cum(t) × ncart_cum(u) table.
// Ket pairs go in groups of four, their Boys values two at a time. Kernels of classes with t ≥ 4
// or u ≥ 4 run the body in `body_scratch`, which they lengthen to eri_vrr_scratch_size(t, u)
// (never shorten); the others keep their values on the stack.
using EriVrrClassKernel = void (*)(std::span<const PrimitivePair> bra, std::span<const PrimitivePair> ket,
                                   std::span<double> table, std::vector<double>& body_scratch);
EriVrrClassKernel eri_vrr_class_kernel(std::size_t t, std::size_t u);

// The generic vertical recurrence for any class (t, u), t, u ≤ 14, the reference the class
// kernels are checked against: adds the same contracted [e0|f0] values into the first
// ncart_cum(t) × ncart_cum(u) entries of scratch.vrr_table (which the caller sizes and zeroes).
void eri_vrr_generic(EriScratch& scratch, std::size_t t, std::size_t u, std::span<const PrimitivePair> bra,
                     std::span<const PrimitivePair> ket);

// Turns a contracted [e0|f0] table (row cart_index(e), column cart_index(f), `ncols` =
// ncart_cum(lc + ld) columns; rows of degree la..la+lb and columns of degree lc..lc+ld are read)
// into the block (ab|cd) by the transfer relations
//   (e, b′+1_i| = (e+1_i, b′| + (A − B)_i (e, b′|   and   |c, d′+1_i) = |c+1_i, d′) + (C − D)_i |c, d′),
// and adds the block into `out` in the layout of eri_vrr_dispatch. AB = A − B, CD = C − D. The
// five buffers grow as needed; cart_tables must reach degree max(la + lb, lc + ld).
void eri_hrr_bra(std::size_t la, std::size_t lb, std::size_t lc, std::size_t ld, std::size_t ncols,
                 std::span<const double> table, const std::array<double, 3>& AB, const std::array<double, 3>& CD,
                 std::span<double> out, std::array<std::vector<double>, 5>& buffers,
                 std::span<const CartPowerTable> cart_tables);

// ---------------------------------------------------------------------------------------------
// Rys quadrature
// ---------------------------------------------------------------------------------------------

inline constexpr unsigned kMaxRysRoots = 15;

// The n-point Rys rule (1 ≤ n ≤ 15) at T ≥ 0: roots u_1 < … < u_n in (0, 1) (the squares t_i²)
// and weights w_i with Σ w_i u_i^m = F_m(T) for m < 2n, into the first n entries of the outputs.
void rys_roots_weights(unsigned n, std::span<double> roots, std::span<double> weights, double T);

// Golub-Welsch: the n-point Gauss rule (nodes ascending) of the measure whose monic orthogonal
// polynomials have recurrence coefficients α_0..α_(n−1), β_0..β_(n−1) (β_0 the total mass).
void gauss_rule_from_recurrence(std::span<const double> alpha, std::span<const double> beta, std::span<double> nodes,
                                std::span<double> weights);
// Implicit QL on a symmetric tridiagonal matrix (diagonal d, off-diagonal e with e[i] coupling
// rows i and i+1), carrying only the first row z of the eigenvector matrix: on return d holds the
// eigenvalues (unordered) and z the first component of each normalised eigenvector.
void tridiagonal_ql_first_row(std::span<double> d, std::span<double> e, std::span<double> z);

// The 128-point Gauss-Legendre rule on [0, 1], nodes ascending then weights (256 values).
std::span<const double> legendre_rule_128();
// The n-point Gauss rule of r^(−1/2) e^(−r) on [0, ∞) (roots, weights), n = 1..15.
std::pair<std::span<const double>, std::span<const double>> rys_asymptotic_rule(unsigned n);

// One primitive Cartesian Gaussian of the Rys path: exponent (Bohr⁻²), centre (Bohr), l ≤ 7.
struct RysPrimitive {
  double exponent = 0.0;
  std::array<double, 3> center{};
  std::size_t l = 0;
};

// The operator of a Rys quartet: 1/r₁₂, or erf(ω r₁₂)/r₁₂ for the long-range part.
enum class RysOperator : unsigned { Coulomb = 0, ErfAttenuated = 1 };

// Adds scale · (ab|cd) of one primitive quartet into out, element ((ia·nb + ib)·nc + ic)·nd + id
// over the Cartesian components of each centre, by Rys quadrature with ⌊L/2⌋ + 1 roots
// (L = la + lb + lc + ld). `omega` (Bohr⁻¹) is read only for the attenuated operator.
void rys_eri_primitive(const RysPrimitive& a, const RysPrimitive& b, const RysPrimitive& c, const RysPrimitive& d,
                       RysOperator op, std::span<double> out, double omega, double scale);

// ---------------------------------------------------------------------------------------------
// The shell-quartet front and the Schwarz bounds
// ---------------------------------------------------------------------------------------------

// Which engine evaluates a shell quartet: automatic (by the rule below), always the recursion
// path, or (any other value) always Rys quadrature.
enum class EriPath : std::uint8_t { Automatic = 0, Recursion = 1, Rys = 2 };

// The automatic rule, with L = la+lb+lc+ld, M = max(la+lb, lc+ld) and P the product of the four
// primitive counts: L ≤ 5 recursion (P ≥ 1); 6 ≤ L ≤ 16 recursion when P ≥ 3 (M < 7) or P ≥ 16
// (M ≥ 7), Rys otherwise; L ≥ 17 Rys. Paths 1 and other values decide alone.
bool eri_quartet_uses_recursion(EriPath path, std::size_t la, std::size_t lb, std::size_t lc, std::size_t ld,
                                std::uint64_t primitive_product);

// One shell of a quartet: a positioned shell with the contraction coefficients the caller hands
// in (the builders pass the normalised ones; at most as many as the shell has exponents).
struct QuartetShell {
  const PositionedShell* shell;
  std::span<const double> coefficients;
};

// Adds the contracted Cartesian block (ab|cd) into `block` (zeroed by the caller), by the engine
// the path chooses. The recursion engine runs on the calling thread's scratch.
void eri_quartet_select(EriPath path, const QuartetShell& a, const QuartetShell& b, const QuartetShell& c,
                        const QuartetShell& d, std::span<double> block);
// The recursion engine on one quartet: pair lists built in the scratch at threshold 0, then the
// driver.
void eri_quartet_recursion(EriScratch& scratch, const EriShellRef& a, const EriShellRef& b, const EriShellRef& c,
                           const EriShellRef& d, std::span<double> block);
// The Rys engine on one quartet (plain Coulomb), primitives of a outermost; an empty coefficient
// list adds nothing.
void rys_eri_quartet(const QuartetShell& a, const QuartetShell& b, const QuartetShell& c, const QuartetShell& d,
                     std::span<double> block);

// The caller's reusable pair of buffers: the block and the target of each transform step.
struct QuartetBuffers {
  std::vector<double> block;
  std::vector<double> spare;
};
// Transforms the block held in `buffers` axis by axis (axes without a matrix stay Cartesian);
// returns the final number of values.
std::size_t quartet_cart_to_spherical(QuartetBuffers& buffers, std::array<std::size_t, 4> dims,
                                      const std::array<std::optional<std::span<const double>>, 4>& matrices);
// Sizes and zeroes the Cartesian block, adds (ab|cd) by the path's engine and transforms it; the
// result is the first `count` values of buffers.block.
std::size_t eval_eri_quartet_block(QuartetBuffers& buffers, EriPath path, const QuartetShell& a, const QuartetShell& b,
                                   const QuartetShell& c, const QuartetShell& d,
                                   const std::array<std::optional<std::span<const double>>, 4>& matrices);
// The same for erf(ω r₁₂)/r₁₂ (ω in Bohr⁻¹), always by Rys quadrature.
std::size_t eval_erf_quartet_block(QuartetBuffers& buffers, const QuartetShell& a, const QuartetShell& b,
                                   const QuartetShell& c, const QuartetShell& d,
                                   const std::array<std::optional<std::span<const double>>, 4>& matrices, double omega);
// Estimated cost of the quartet (ab|cd) under the path rule: C(t)·C(u)·N for the recursion
// (C(t) = ncart_cum(t), N the product of primitive counts), ncart(la)·…·ncart(ld)·(⌊L/2⌋+1)·N for
// Rys; every product saturates at the 64-bit maximum.
std::uint64_t quartet_cost(EriPath path, const PositionedShell& a, const PositionedShell& b, const PositionedShell& c,
                           const PositionedShell& d);

// The AO block of (ij|kl) over shells of the list (automatic path, normalised coefficients,
// spherical axes transformed), nAO(i) × nAO(j) × nAO(k) × nAO(l).
std::vector<double> eri_shell_quartet_block(std::span<const PositionedShell> shells, std::size_t i, std::size_t j,
                                            std::size_t k, std::size_t l);
// Q_ij = sqrt(max |(μν|μν)|) over the AO pairs of every shell pair (i, j ≤ i), packed in the order
// (0,0), (1,0), (1,1), (2,0), …; NaN diagonal entries are ignored.
std::vector<double> shell_pair_schwarz_factors(std::span<const PositionedShell> shells);

// Bounds Q_ij ≥ sqrt(|(μν|μν)|) accumulated from unit primitive pairs with upward rounding.
struct RiPairBounds {
  std::vector<double> bounds;             // packed as shell_pair_schwarz_factors
  std::uint64_t four_center_blocks = 0;   // distinct primitive pairs evaluated
  std::uint64_t primitive_estimates = 0;  // Σ nprim_i · nprim_j over the shell pairs
  std::uint64_t refined_pairs = 0;        // n(n+1)/2
};
// Every distinct primitive pair (same centre bits, l, AO count and exponent bits) is evaluated
// once per call. A non-finite accumulated bound fails with RiPairBoundNonFinite.
IntegralResult<RiPairBounds> ri_shell_pair_bounds(std::span<const PositionedShell> shells);

}  // namespace zephra::qc
