// Hubbard +U selections of a periodic Kohn-Sham run: element symbol -> shell label -> U in eV.
// Both levels are ordered by the bytes of their keys; keys are kept as written and resolved by
// the engine ("Fe" + "3d" becomes the AO-label pattern "Fe 3d").
#pragma once

#include <map>
#include <string>

#include "zephra/support/result.hpp"

namespace zephra {

using DftUShells = std::map<std::string, double>;
using DftU = std::map<std::string, DftUShells>;

// At least one element, at least one shell per element, every U finite (negative and zero are
// valid). Elements and shells in key order; the first failure's text.
Result<void, std::string> validate_dft_u(const DftU& map);

}  // namespace zephra
