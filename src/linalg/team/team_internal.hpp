// Hand-offs of the algebra thread team that the reduction uses internally.
#pragma once

#include <cstddef>
#include <functional>

#include "zephra/linalg/team.hpp"

namespace zephra::linalg::team {

// Borrows up to want - 1 workers of the current team for one stretch of work: each borrowed
// worker w (1 .. h) runs helper(w) while the caller runs leader(h); returns once every helper
// has returned. h is 0 (leader alone) when the caller is inside a cohort, the team is busy
// with another leader, or no worker exists. The leader must make its helpers return, also
// when it fails. The result is the leader's, else the first failure of a helper.
LStatus run_with_borrowed_workers(std::size_t want, const CohortItem& leader,
                                  const CohortItem& helper);

}  // namespace zephra::linalg::team
