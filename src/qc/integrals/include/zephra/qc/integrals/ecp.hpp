// Semilocal effective core potentials over Gaussian shells and their nuclear gradient.
//
// About its centre C an ECP is U_C = U_local(r) + Σ_{l<L} Σ_m |l m⟩ U_l(r) ⟨l m|, every channel a
// sum of terms d·r^(n−2)·exp(−ζr²). The integrals are semi-numerical: both Gaussians are
// re-expanded about C, angular parts are done analytically with real spherical harmonics, radial
// parts with a 32-point Gauss–Legendre rule on a window around the peak of the Gaussian product,
// using modified spherical Bessel functions scaled by exp(−x). Atomic units throughout.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zephra/qc/integrals/integrals.hpp"

namespace zephra::qc {

// One radial term d·r^(n−2)·exp(−ζr²) of a channel; with the r² of the volume element the radial
// integrand carries r^n.
struct EcpTerm {
  double exponent = 0.0;     // ζ, Bohr⁻²
  double coefficient = 0.0;  // d
  int power = 2;             // n
};

// The ECP of one atom as the integral engine reads it: the local channel acting on every angular
// momentum, the projector channels of l = 0, 1, … (entry l), and the atom that carries it, taken
// as the index of its centre among the distinct shell centres.
struct Ecp {
  std::vector<EcpTerm> local;
  std::vector<std::vector<EcpTerm>> semilocal;
  std::size_t atom = 0;
};

// Refusals of the ECP routines: the integral engines' own error for shells and densities, or an
// ECP record the routine cannot use (its text alone, e.g. "Ecp::atom index 3 out of range (2
// atoms)").
class EcpError {
 public:
  struct InvalidRecord {
    std::string message;
    friend bool operator==(const InvalidRecord&, const InvalidRecord&) = default;
  };
  using Payload = std::variant<IntegralEngineError, InvalidRecord>;

  EcpError(IntegralEngineError e) : payload_(std::move(e)) {}
  EcpError(InvalidRecord e) : payload_(std::move(e)) {}
  const Payload& payload() const { return payload_; }
  std::string display() const;
  friend bool operator==(const EcpError&, const EcpError&) = default;

 private:
  Payload payload_;
};

template <class T>
using EcpResult = Result<T, EcpError>;

// One term of a real spherical harmonic on the unit sphere: coefficient·x̂^a ŷ^b ẑ^c.
struct HarmonicTerm {
  double coefficient;
  std::array<unsigned, 3> powers;
};
// For l = 0..L, the 2l+1 term lists of m = −l..l (no Condon–Shortley phase).
using RealHarmonicTable = std::vector<std::vector<std::vector<HarmonicTerm>>>;

std::vector<HarmonicTerm> real_harmonic_terms(std::size_t l, int m);
RealHarmonicTable real_harmonic_table(std::size_t L);

// The 32-point Gauss–Legendre rule on [−1, 1] as (node, weight), nodes descending; built once per
// process.
const std::array<std::array<double, 2>, 32>& gauss_legendre_32();

// exp(−x)·i_λ(x) for λ = 0..n into out[0..n] (out.size() ≥ n+1), x ≥ 0: a power series below
// x = 100, closed forms for i_0 and i_1 and upward recursion above.
void scaled_bessel_i(std::size_t n, double x, std::span<double> out);

// The n+1 coefficients of (t − s)^n in powers of t.
std::vector<double> shifted_binomial(std::size_t n, double s);

// A shell as ecp_pair_block sees it: exponents, primitive-normalised coefficients, l and the
// centre relative to the ECP centre.
struct EcpShellView {
  std::span<const double> exponents;
  std::span<const double> coefficients;
  std::size_t l = 0;
  std::array<double, 3> center{};
};

// Adds the Cartesian block ⟨a|U_C|b⟩ (ncart(la) × ncart(lb), row-major) of one ECP; the table
// must reach max(la+lb, la+nch−1, lb+nch−1), nch the ECP's channel count.
void ecp_pair_block(const EcpShellView& a, const EcpShellView& b, const Ecp& ecp, const RealHarmonicTable& table,
                    std::span<double> block);

// ⟨μ|Σ_C U_C|ν⟩, nao × nao, exactly symmetric. Refuses an ECP whose atom is not below the number
// of distinct shell centres ("Ecp::atom index {} out of range ({} atoms)") before any work.
EcpResult<std::vector<double>> build_ecp_matrix(std::span<const PositionedShell> shells, std::span<const Ecp> ecps);

// ∂/∂R of Σ D_μν⟨μ|U|ν⟩, one (x, y, z) row per distinct shell centre, Hartree/Bohr. With ECPs
// present, shells of l > 4 are refused (AngularMomentumTooHighForGradient, max 4); a density that
// is not nao² long gives GammaLengthMismatch; then ECP atoms out of range and ECPs of six or more
// channels are refused ("ecp_grad_contract supports projector channels l <= 4, got {} channels").
// With no ECP the result is zero for every centre, whatever the shells' l.
EcpResult<std::vector<std::array<double, 3>>> ecp_grad_contract(std::span<const PositionedShell> shells,
                                                                std::span<const Ecp> ecps,
                                                                std::span<const double> density);

}  // namespace zephra::qc
