// The worker pool of the molecular three-body term ("dftd3-atm-" threads), private to the
// dispersion library.
#pragma once

#include <functional>

#include "zephra/support/errors.hpp"
#include "zephra/support/result.hpp"

namespace zephra::dispersion {

// Runs fn inside the three-body pool, building the pool on first use. A caller outside the pool
// waits for fn; fn's parallel loops run on the pool's workers.
CalcResult<void> run_in_atm_pool(const std::function<void()>& fn);

}  // namespace zephra::dispersion
