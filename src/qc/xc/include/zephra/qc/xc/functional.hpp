// The native XC functional library: fifteen semilocal exchange and correlation terms on a
// batch of grid points, spin-restricted and unrestricted, with exact first and second
// derivatives of the energy density (Hartree per Bohr^3) from forward-mode dual numbers.
//
// Input densities are in electrons per Bohr^3, sigma = grad rho . grad rho in Bohr^-8, tau
// (the kinetic-energy density, 1/2 sum |grad phi|^2) in Hartree per Bohr^3.
//
// Derivative layout per point: first derivatives in variable order (rho, sigma, tau; or
// rho_a, rho_b, sigma_aa, sigma_ab, sigma_bb, tau_a, tau_b); second derivatives in the block
// order rho-rho, rho-sigma, sigma-sigma, rho-tau, sigma-tau, tau-tau, first index slowest,
// diagonal blocks upper triangle only.
//
// No state and no locks: every call may run on any thread. The LDA and GGA terms run on the
// calling thread; the r2SCAN terms run chunks of 256 points on the shared oneTBB pool unless
// the calling thread's serial-region depth (zephra/linalg/threads.hpp) is non-zero.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zephra/support/errors.hpp"
#include "zephra/support/result.hpp"

namespace zephra::qc::xc {

// The native terms; the value is the term identifier.
enum class NativeXcFunctional : std::uint8_t {
  LdaX = 0,
  LdaCVwn = 1,
  LdaCVwn3 = 2,
  LdaCVwnRpa = 3,
  GgaXPbe = 4,
  GgaCPbe = 5,
  GgaXPbeSol = 6,
  GgaCPbeSol = 7,
  GgaXRevPbe = 8,
  GgaXRpbe = 9,
  GgaXB88 = 10,
  GgaCLyp = 11,
  GgaCP86 = 12,
  MggaXR2scan = 13,
  MggaCR2scan = 14,
};

// The variant name exactly ("GgaXB88"); "Unknown(id)" for a value outside the enumeration.
std::string native_xc_name(NativeXcFunctional f);
bool is_lda_functional(NativeXcFunctional f);  // ids 0-3
bool is_gga_functional(NativeXcFunctional f);  // ids 4-12

// A borrowed view of one batch: rho has ngrids << spin values ((rho_a, rho_b) per point for
// spin 1), sigma ngrids or 3 ngrids ((aa, ab, bb) per point), tau as many as rho.
struct NativeXcInput {
  std::span<const double> rho;
  std::size_t ngrids = 0;
  std::optional<std::span<const double>> sigma;
  std::optional<std::span<const double>> tau;
};

// exc: energy per particle (ngrids); vxc: first derivatives of the energy density, point
// major; fxc: second derivatives (empty at order 1).
struct NativeXcOutput {
  std::vector<double> exc;
  std::vector<double> vxc;
  std::vector<double> fxc;
};

class XcError {
 public:
  struct LengthMismatch { const char* field; std::uint64_t got; std::uint64_t expected; };
  struct MissingField { const char* field; };
  struct UnsupportedDerivOrder { std::uint64_t order; };
  struct NotTranslated { NativeXcFunctional functional; };
  struct Message { std::string text; };
  using Payload = std::variant<LengthMismatch, MissingField, UnsupportedDerivOrder, NotTranslated, Message>;

  XcError(Payload p) : payload_(std::move(p)) {}  // NOLINT
  const Payload& payload() const { return payload_; }
  template <class V>
  bool is() const { return std::holds_alternative<V>(payload_); }

  // "{} length {}, expected {}", "missing XC input field {}", "unsupported XC derivative
  // order {}", "native XC functional {} is not translated", or the message itself.
  std::string display() const;

 private:
  Payload payload_;
};

template <class T>
using XcResult = Result<T, XcError>;

// Writes the display text of an error (no prefix).
void format_xc_error(const XcError& error, std::string& sink);

// LengthMismatch and MissingField (and Message) become invalid input, UnsupportedDerivOrder
// and NotTranslated unsupported, each with the display text.
EngineError xc_error_to_message(const XcError& error);

// Shapes (rows, columns) of the alpha and beta density rows of an open-shell meta-GGA
// evaluation: returns ngrids or an invalid-input error naming the label.
Result<std::size_t, EngineError> check_uks_mgga_rho_shapes(std::array<std::size_t, 2> alpha,
                                                          std::array<std::size_t, 2> beta,
                                                          std::string_view label);

// Checks the input against the term's family and evaluates it; order 1 or 2 (other orders are
// refused with UnsupportedDerivOrder).
XcResult<NativeXcOutput> eval_native_xc(NativeXcFunctional functional, unsigned spin, unsigned order,
                                        const NativeXcInput& input);

// The family routines: callers that build correct inputs themselves may call them directly.
XcResult<NativeXcOutput> eval_lda_family(NativeXcFunctional functional, unsigned spin, unsigned order,
                                         const NativeXcInput& input);
XcResult<NativeXcOutput> eval_gga_family(NativeXcFunctional functional, unsigned spin, unsigned order,
                                         const NativeXcInput& input);
XcResult<NativeXcOutput> eval_r2scan_family(NativeXcFunctional functional, unsigned spin, unsigned order,
                                            const NativeXcInput& input);

// A (rows, ngrids) row-major table: row 0 the energy per particle, then first and second
// derivatives of the energy density in the layout above.
struct XcTable {
  std::size_t rows = 0;
  std::size_t ngrids = 0;
  std::vector<double> data;
  double& at(std::size_t r, std::size_t g) { return data[r * ngrids + g]; }
  double at(std::size_t r, std::size_t g) const { return data[r * ngrids + g]; }
};

// r2SCAN exchange plus correlation in one table: 4 rows (order 1) or 10 (order 2) for
// unpolarized input; 8 or 36 rows for polarized input (rho and tau 2 ngrids, sigma 3 ngrids).
XcResult<XcTable> eval_r2scan_xc_table_unpolarized(std::span<const double> rho, std::span<const double> sigma,
                                                   std::span<const double> tau, std::size_t ngrids,
                                                   unsigned order);
XcResult<XcTable> eval_r2scan_xc_table_polarized(std::span<const double> rho, std::span<const double> sigma,
                                                 std::span<const double> tau, std::size_t ngrids, unsigned order);

// ---- r2SCAN for the Kohn-Sham potential -----------------------------------------------------

// Density rows (nvar >= 5, ngrids): rho, d/dx, d/dy, d/dz, tau; any strides (in doubles).
struct DensityRows {
  const double* data = nullptr;
  std::size_t nvar = 0;
  std::size_t ngrids = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 1;
  double operator()(std::size_t r, std::size_t g) const {
    return data[static_cast<std::ptrdiff_t>(r) * row_stride + static_cast<std::ptrdiff_t>(g) * col_stride];
  }
};

// exc (ngrids) and vxc, row-major (3, ngrids): vrho, vsigma, vtau; or (7, ngrids):
// vrho_a, vrho_b, vsigma_aa, vsigma_ab, vsigma_bb, vtau_a, vtau_b.
struct R2scanRaw {
  std::vector<double> exc;
  XcTable vxc;
};
// exc and the effective-potential rows: (5, ngrids) closed shell, (2, 5, ngrids) open shell
// (spin first, flattened as rows 0-4 alpha and 5-9 beta).
struct R2scanEffective {
  std::vector<double> exc;
  XcTable wv;
};

Result<R2scanRaw, EngineError> eval_r2scan_rks(const DensityRows& rho);
Result<R2scanRaw, EngineError> eval_r2scan_uks(const DensityRows& alpha, const DensityRows& beta);
Result<R2scanEffective, EngineError> transform_vxc_mgga_rks(const DensityRows& rho, std::span<const double> exc,
                                                            const XcTable& vxc);
Result<R2scanEffective, EngineError> transform_vxc_mgga_uks(const DensityRows& alpha, const DensityRows& beta,
                                                            std::span<const double> exc, const XcTable& vxc);

}  // namespace zephra::qc::xc
