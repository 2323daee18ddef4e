// The file formats a retained wavefunction can be exported to, read from the name a user passes.
#pragma once

#include <string_view>

#include "zephra/calculators/electronic_state.hpp"
#include "zephra/support/errors.hpp"

namespace zephra {

// "hdf5", "h5" or "chk"; "molden" or "mol"; "wfn": ASCII letters in any case, nothing trimmed.
// Anything else is invalid input naming the text as passed.
CalcResult<WavefunctionFormat> parse_wavefunction_format(std::string_view name);

}  // namespace zephra
