// The auxiliary Coulomb metric V[P][Q] = (P|Q), its Cholesky factor with the diagonal-shift
// retry, and the fits V x = b through the factor.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "zephra/linalg/lapack.hpp"
#include "zephra/linalg/team.hpp"
#include "zephra/qc/integrals/rij.hpp"
#include "zephra/support/checked.hpp"

namespace zephra::qc {

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::size_t packed_index(std::size_t r, std::size_t c) { return r * (r + 1) / 2 + c; }

bool finite_positive(double x) { return x > 0.0 && x < std::numeric_limits<double>::infinity(); }

IntegralEngineError not_positive_definite(std::size_t pivot, double value) {
  return IntegralEngineError::MetricNotPositiveDefinite{pivot, value};
}

// Unscaled row-by-row Cholesky of the packed metric V into the packed work array L, stopping at
// row `limit` or at the first pivot m that is not a finite positive number or not above
// tol·V[i][i] (the scaled pivot test). Returns the row where it stopped and that row's m, or
// nothing when every row up to `limit` passed.
std::optional<std::pair<std::size_t, double>> recompute_pivot(std::span<const double> V, std::span<double> L,
                                                             std::size_t limit, std::size_t n, double tol) {
  for (std::size_t i = 0; i < n; ++i) {
    double m = V[packed_index(i, i)];
    for (std::size_t j = 0; j < i; ++j) m -= L[packed_index(i, j)] * L[packed_index(i, j)];
    if (i == limit || !finite_positive(m) || !(m > tol * V[packed_index(i, i)])) return std::pair{i, m};
    L[packed_index(i, i)] = std::sqrt(m);
    for (std::size_t r = i + 1; r < n && r <= limit; ++r) {
      double v = V[packed_index(r, i)];
      for (std::size_t j = 0; j < i; ++j) v -= L[packed_index(r, j)] * L[packed_index(i, j)];
      L[packed_index(r, i)] = v / L[packed_index(i, i)];
    }
  }
  return std::nullopt;
}

void fill_scaled(std::span<const double> V, std::span<const double> q, std::vector<double>& S, std::size_t n) {
  S.assign(n * n, 0.0);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c <= r; ++c) S[r * n + c] = S[c * n + r] = V[packed_index(r, c)] / (q[r] * q[c]);
}

}  // namespace

std::vector<double> assemble_ri_metric(std::span<const PositionedShell> shells, double shift) {
  const std::vector<std::size_t> offsets = shell_ao_offsets(shells);
  std::size_t n = 0;
  for (const PositionedShell& s : shells) n += shell_ao_count(s);
  std::vector<double> packed(n * (n + 1) / 2, 0.0);
  std::vector<PositionedShell> units;
  std::vector<std::vector<double>> coefs;
  std::vector<std::optional<std::vector<double>>> matrices;
  for (const PositionedShell& s : shells) {
    units.push_back(unit_s_dummy_shell(s.center));
    coefs.push_back(s.normalized_coefficients ? *s.normalized_coefficients : std::vector<double>{});
    matrices.push_back(cart2sph_cached(s.l, s.spherical));
  }
  auto mat = [&](std::size_t k) -> std::optional<std::span<const double>> {
    if (!matrices[k]) return std::nullopt;
    return std::span<const double>(*matrices[k]);
  };
  QuartetBuffers buffers;
  for (std::size_t a = 0; a < shells.size(); ++a)
    for (std::size_t b = 0; b <= a; ++b) {
      const QuartetShell A{&shells[a], coefs[a]}, B{&shells[b], coefs[b]};
      const QuartetShell ua{&units[a], *units[a].normalized_coefficients};
      const QuartetShell ub{&units[b], *units[b].normalized_coefficients};
      eval_eri_quartet_block(buffers, EriPath::Automatic, A, ua, B, ub, {mat(a), std::nullopt, mat(b), std::nullopt});
      const std::size_t na = shell_ao_count(shells[a]), nb = shell_ao_count(shells[b]);
      for (std::size_t r = 0; r < na; ++r)
        for (std::size_t c = 0; c < nb; ++c) {
          const std::size_t R = offsets[a] + r, C = offsets[b] + c;
          if (C > R) continue;
          packed[packed_index(R, C)] = buffers.block[r * nb + c] + (R == C ? shift : 0.0);
        }
    }
  return packed;
}

IntegralResult<void> factor_packed_metric(std::span<double> packed, std::size_t n) {
  std::vector<double> q(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double d = packed[packed_index(i, i)];
    q[i] = std::sqrt(d);
    if (!finite_positive(q[i])) return make_err(not_positive_definite(i, d));
  }
  if (n == 0) return {};
  const double tol = 64.0 * static_cast<double>(n) * std::numeric_limits<double>::epsilon();
  std::vector<double> S;
  fill_scaled(packed, q, S, n);
  const linalg::MatView view(S.data(), n, n);
  auto status = linalg::potrf(view);
  if (status.is_err() && !status.error().is_numerical()) {
    // A refused thread setting of the pooled route: the serial factorisation needs none.
    fill_scaled(packed, q, S, n);
    status = linalg::team::potrf(view);
  }
  std::size_t limit = n;  // recompute without a forced stop when the pivot is not known
  if (status.is_ok()) {
    for (std::size_t k = 0; k < n; ++k)
      if (!(S[k * n + k] * S[k * n + k] > tol)) {
        limit = k;
        break;
      }
    if (limit == n) {
      // V = L Lᵀ with L = diag(q) Ls and Ls = Uᵀ from the row-major upper factor.
      for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c <= r; ++c) packed[packed_index(r, c)] = q[r] * S[c * n + r];
      return {};
    }
  }
  // The dense scaled matrix is spent: its storage holds the packed work of the recomputation.
  const std::size_t rows = std::min(limit + 1, n);
  const auto stop = recompute_pivot(packed, std::span<double>(S.data(), rows * (rows + 1) / 2), limit, n, tol);
  if (stop) return make_err(not_positive_definite(stop->first, stop->second));
  // The scaled factorisation failed but the recomputation found no pivot at or below the
  // tolerance: report the last row, the one the rounding of the scaled matrix decided.
  return make_err(not_positive_definite(n - 1, packed[packed_index(n - 1, n - 1)]));
}

IntegralResult<RiMetricFactor> ri_metric_factor(std::span<const PositionedShell> shells, double relative,
                                                double absolute) {
  std::size_t naux = 0;
  for (const PositionedShell& s : shells) naux += shell_ao_count(s);
  const char* env = std::getenv("QC_RI_DIAGNOSTICS");
  const bool diagnostics = env != nullptr && std::strcmp(env, "1") == 0;

  auto t0 = Clock::now();
  std::vector<double> V = assemble_ri_metric(shells, 0.0);
  const double metric_s = seconds_since(t0);
  double largest = 0.0;
  for (std::size_t i = 0; i < naux; ++i) {
    const double d = V[packed_index(i, i)];
    if (std::isfinite(d)) largest = std::max(largest, std::abs(d));
  }
  t0 = Clock::now();
  auto status = factor_packed_metric(V, naux);
  const double factor_s = seconds_since(t0);

  RiMetricFactor f;
  f.naux = naux;
  f.stride = (naux + 7) / 8 * 8;
  auto finish = [&](std::span<const double> L) {
    f.factor.assign(f.stride * naux, 0.0);
    for (std::size_t r = 0; r < naux; ++r)
      for (std::size_t c = 0; c <= r; ++c) f.factor[r + c * f.stride] = L[packed_index(r, c)];
  };
  if (status.is_ok()) {
    finish(V);
    if (diagnostics)
      std::fprintf(stderr, "ri_metric_factor naux=%zu packed_values=%zu metric_s=%.9f factor_s=%.9f regularized=false\n",
                   naux, V.size(), metric_s, factor_s);
    return f;
  }
  if (!status.error().is<IntegralEngineError::MetricNotPositiveDefinite>()) return make_err(status.error());
  const double r = std::isfinite(relative) && relative > 0.0 ? relative : 0.0;
  const double a = std::isfinite(absolute) && absolute > 0.0 ? absolute : 0.0;
  const double shift = std::max(r * largest, a);
  if (!(shift > 0.0)) return make_err(status.error());
  t0 = Clock::now();
  V = assemble_ri_metric(shells, shift);
  const double retry_metric_s = seconds_since(t0);
  t0 = Clock::now();
  auto retry = factor_packed_metric(V, naux);
  const double retry_factor_s = seconds_since(t0);
  if (retry.is_err()) return make_err(retry.error());
  finish(V);
  f.shift = shift;
  f.kind = RiMetricFactor::Kind::Shifted;
  if (diagnostics)
    std::fprintf(stderr,
                 "ri_metric_factor naux=%zu packed_values=%zu metric_s=%.9f factor_s=%.9f retry_metric_s=%.9f "
                 "retry_factor_s=%.9f regularized=true\n",
                 naux, V.size(), metric_s, factor_s, retry_metric_s, retry_factor_s);
  return f;
}

IntegralResult<void> ri_metric_solve(const RiMetricFactor& factor, std::span<double> rhs, std::size_t ncol) {
  const std::uint64_t expected = saturating_mul<std::uint64_t>(factor.naux, ncol);
  if (rhs.size() != expected) return make_err(IntegralEngineError::GammaLengthMismatch{expected, rhs.size()});
  if (factor.naux == 0 || ncol == 0) return {};
  // V = Uᵀ U with U = Lᵀ the row-major upper factor: Uᵀ Y = B, then U X = Y.
  const linalg::ConstMatView U(factor.factor.data(), factor.naux, factor.naux,
                               static_cast<std::ptrdiff_t>(factor.stride), 1);
  const linalg::MatView B(rhs.data(), factor.naux, ncol);
  linalg::TrsmScratch scratch;
  for (const bool transposed : {true, false}) {
    // The pooled solve refuses only a bad thread setting, before touching B; the serial one
    // needs none. Both run on a square factor with a positive diagonal.
    if (linalg::trsm(U, B, transposed, std::nullopt, scratch).is_ok()) continue;
    (void)linalg::team::trsm(U, B, transposed, std::nullopt, scratch);
  }
  return {};
}

IntegralResult<std::vector<double>> ri_metric_solve_copy(const RiMetricFactor& factor, std::span<const double> rhs,
                                                         std::size_t ncol) {
  const std::uint64_t expected = saturating_mul<std::uint64_t>(factor.naux, ncol);
  if (rhs.size() != expected) return make_err(IntegralEngineError::GammaLengthMismatch{expected, rhs.size()});
  std::vector<double> x(rhs.begin(), rhs.end());
  ZTRY_VOID(ri_metric_solve(factor, x, ncol));
  return x;
}

}  // namespace zephra::qc
