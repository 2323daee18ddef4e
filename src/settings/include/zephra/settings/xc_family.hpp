// The exchange-correlation families the QC engine supports, and the reading of a functional name
// into one of them.
#pragma once

#include <string_view>

#include "zephra/support/errors.hpp"
#include "zephra/support/result.hpp"

namespace zephra {

enum class XcFamily : unsigned char { Lda, Pbe, R2scan, Skala };

// Blanks, tabs, line breaks, form feeds and '-' are dropped and the rest lower-cased before the
// name is matched; an unknown name is "unsupported".
Result<XcFamily, EngineError> qc_xc_family(std::string_view xc);

}  // namespace zephra
