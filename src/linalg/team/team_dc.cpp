// Divide and conquer for the symmetric tridiagonal eigenproblem on the algebra team: the
// shared merge tree, with the rank-one work of every large merge (secular roots, updated
// weights, eigenvectors) spread over the team, and a prefix mode that forms only the
// eigenvectors of the lowest eigenvalues in the final merge when T does not split.
#include <algorithm>

#include "zephra/linalg/team.hpp"
#include "zephra/support/format.hpp"

namespace zephra::linalg::team {

namespace {

constexpr std::size_t kSmallOrder = 25;
// A merge with fewer roots runs on one thread; otherwise each thread gets at least this
// much of the K^2 work of the secular solve.
constexpr std::size_t kThreadedRoots = 256;
constexpr std::uint64_t kRootGrain = 40000;

class TeamMerge final : public MergeParallelism {
 public:
  LResult<std::size_t> tasks(std::size_t k) const override {
    if (k < kThreadedRoots) return std::size_t{1};
    return routine_threads(static_cast<std::uint64_t>(k) * k, kRootGrain, k);
  }
  LStatus run(std::size_t count, StatusTaskRef task) const override {
    AlgebraTeam* team = ZTRY(current_algebra_team());
    return run_parallel_cohort(*team, count, task);
  }
};

}  // namespace

const MergeParallelism& team_merge() {
  static const TeamMerge m;
  return m;
}

LStatus DSTEDC(std::span<double> d, std::span<double> e, Matrix& z, std::size_t c, DivideConquerWorkspace& ws) {
  const std::size_t n = d.size();
  if (n == 0 ? !e.empty() : !(e.size() == n || e.size() == n - 1))
    return invalid_input("DSTEDC: E length must be N or N-1");
  if (z.rows < std::max<std::size_t>(1, n)) return Err<LinalgError>{parameter_error("DSTEDC", 6, ParameterSign::Negative)};
  const std::size_t wanted = std::min(n, c);
  if (z.cols < wanted)
    return invalid_input(fmt("DSTEDC: Z has {} columns but the requested prefix needs at least {}", z.cols, wanted));
  if (n == 0) return {};
  if (n == 1) {
    if (wanted >= 1) z(0, 0) = 1.0;
    return {};
  }
  if (n <= kSmallOrder) {
    if (z.cols < n) z = Matrix(n, n);
    return DSTEQR(d, e.subspan(0, n - 1), z.view().block(0, 0, n, n), ws.rotations);
  }
  const std::size_t cols = dstedc_prefix_mode(d, e, c) ? c : n;
  if (!z.has_shape(n, cols) || z.data.size() != n * cols) z = Matrix(n, cols);
  return dstedc_blocks(d, e, z.view(), ws, team_product(), c, team_merge());
}

}  // namespace zephra::linalg::team
