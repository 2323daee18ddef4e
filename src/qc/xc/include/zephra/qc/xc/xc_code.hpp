// XC codes: the texts that name an exchange-correlation functional ("PBE", "B88,LYP",
// "0.5*B88+0.5*LDA,VWN", "HSE06", "R2SCAN"). Normal form, the parse into weighted semilocal
// terms (term ids in the public Libxc numbering), the family, the range-separation
// coefficients and the exact-exchange test. Pure functions of the text; errors are values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zephra/support/errors.hpp"
#include "zephra/support/result.hpp"

namespace zephra::qc::xc {

// One weighted semilocal term: canonical name (messages only), weight (never 0), term id.
struct XcTerm {
  std::string name;
  double weight = 0.0;
  std::uint32_t id = 0;
  friend bool operator==(const XcTerm&, const XcTerm&) = default;
};

// Exchange-slot terms first, in text order; empty only for an empty code.
using ParsedXc = std::vector<XcTerm>;

// (omega, alpha, beta): range-separation parameter (1/Bohr), full-range and short-range exact
// exchange weights; all zero for a semilocal functional.
struct RshCoeff {
  double omega = 0.0;
  double alpha = 0.0;
  double beta = 0.0;
  friend bool operator==(const RshCoeff&, const RshCoeff&) = default;
};

template <class T>
using XcCodeResult = Result<T, EngineError>;

// Trimmed, trailing commas removed, all white space dropped, upper case.
std::string normalize_xc_code(std::string_view code);

XcCodeResult<ParsedXc> parse_xc(std::string_view code);
// "HF", "LDA", "GGA" or "MGGA".
XcCodeResult<std::string> xc_type(std::string_view code);
XcCodeResult<RshCoeff> rsh_coeff(std::string_view code);
XcCodeResult<bool> has_exact_exchange(std::string_view code);

// True for the LDA term ids (1, 7, 8, 30).
bool is_lda_term_id(std::uint32_t id);

}  // namespace zephra::qc::xc
