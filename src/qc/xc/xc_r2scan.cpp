// The r2SCAN family: input checks, the zero-filled (rows, ngrids) table, chunks of 256 points
// on the shared pool, the per-chunk evaluators, and the Kohn-Sham evaluation with its
// effective-potential transform.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "xc_kernels.hpp"
#include "zephra/linalg/threads.hpp"
#include "zephra/qc/xc/functional.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc::xc {

namespace {

using namespace kernels;

constexpr std::size_t kChunk = 256;
constexpr double kExchangeThreshold = 1e-11;
constexpr double kCorrelationThreshold = 1e-15;
constexpr double kTauFloor = 1e-20;

constexpr std::array<std::array<int, 2>, 6> kPairs3{{{0, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}, {2, 2}}};
constexpr std::array<std::array<int, 2>, 28> kPairs7{
    {{0, 0}, {0, 1}, {1, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 2}, {1, 3}, {1, 4}, {2, 2}, {2, 3}, {2, 4}, {3, 3}, {3, 4},
     {4, 4}, {0, 5}, {0, 6}, {1, 5}, {1, 6}, {2, 5}, {2, 6}, {3, 5}, {3, 6}, {4, 5}, {4, 6}, {5, 5}, {5, 6}, {6, 6}}};

struct TermRequest {
  std::span<const double> rho, sigma, tau;
  double threshold;
  double gradient_floor;
  bool correlation;
};

template <class T, std::size_t K1, std::size_t K2>
void accumulate(XcTable& table, std::size_t g, const T& e, double n, const std::array<std::array<int, 2>, K2>& pairs) {
  table.at(0, g) += value_of(e) / n;
  if constexpr (!std::is_same_v<T, double>) {
    for (std::size_t i = 0; i < K1; ++i) table.at(1 + i, g) += e.d1(static_cast<int>(i));
    if constexpr (T::kSecond) {
      for (std::size_t k = 0; k < K2; ++k) table.at(1 + K1 + k, g) += e.d2(pairs[k][0], pairs[k][1]);
    }
  }
}

template <class T>
T seed(double v, int i) {
  if constexpr (std::is_same_v<T, double>) {
    return v;
  } else {
    return T::variable(v, i);
  }
}

template <class T>
void eval_chunk_unpolarized(const TermRequest& rq, XcTable& table, std::size_t begin, std::size_t count) {
  for (std::size_t g = begin; g < begin + count; ++g) {
    const double rho = rq.rho[g];
    if (!(rho >= rq.threshold)) continue;
    const double rv = std::max(rho, rq.threshold);
    const T r = seed<T>(rv, 0);
    const T s = seed<T>(std::max(rq.sigma[g], rq.gradient_floor), 1);
    const T t = seed<T>(std::max(rq.tau[g], kTauFloor), 2);
    T e;
    if (rq.correlation) {
      e = r * r2scan_c_eps(r, T(0.0), T(1.0), T(1.0), s, t);
    } else {
      e = 2.0 * r2scan_x_spin(r / 2.0, s / 4.0, t / 2.0);
    }
    accumulate<T, 3, 6>(table, g, e, rv, kPairs3);
  }
}

template <class T>
void eval_chunk_polarized(const TermRequest& rq, XcTable& table, std::size_t begin, std::size_t count) {
  for (std::size_t g = begin; g < begin + count; ++g) {
    const double a = rq.rho[2 * g], b = rq.rho[2 * g + 1];
    if (!(a + b >= rq.threshold)) continue;
    const double av = std::max(a, rq.threshold), bv = std::max(b, rq.threshold);
    const double saa = std::max(rq.sigma[3 * g], rq.gradient_floor);
    const double sbb = std::max(rq.sigma[3 * g + 2], rq.gradient_floor);
    const double bound = (saa + sbb) / 2.0;
    const double sab = std::clamp(rq.sigma[3 * g + 1], -bound, bound);
    const T ra = seed<T>(av, 0), rb = seed<T>(bv, 1);
    const T vaa = seed<T>(saa, 2), vab = seed<T>(sab, 3), vbb = seed<T>(sbb, 4);
    const T ta = seed<T>(std::max(rq.tau[2 * g], kTauFloor), 5);
    const T tb = seed<T>(std::max(rq.tau[2 * g + 1], kTauFloor), 6);
    T e;
    if (rq.correlation) {
      const T n = ra + rb;
      // 1 + zeta and 1 - zeta from the spin densities: they stay positive even where zeta
      // itself rounds to +-1 (one spin at its floor, the other large).
      e = n * r2scan_c_eps(n, (ra - rb) / n, 2.0 * ra / n, 2.0 * rb / n, vaa + 2.0 * vab + vbb, ta + tb);
    } else {
      e = r2scan_x_spin(ra, vaa, ta) + r2scan_x_spin(rb, vbb, tb);
    }
    accumulate<T, 7, 28>(table, g, e, av + bv, kPairs7);
  }
}

template <class T, bool Polarized>
void run_chunks(const TermRequest& rq, XcTable& table) {
  const std::size_t ng = table.ngrids;
  const std::size_t nchunks = (ng + kChunk - 1) / kChunk;
  auto one = [&](std::size_t c) {
    const std::size_t begin = c * kChunk;
    const std::size_t count = std::min(kChunk, ng - begin);
    if constexpr (Polarized) {
      eval_chunk_polarized<T>(rq, table, begin, count);
    } else {
      eval_chunk_unpolarized<T>(rq, table, begin, count);
    }
  };
  if (nchunks <= 1 || linalg::serial_region_depth() != 0) {
    for (std::size_t c = 0; c < nchunks; ++c) one(c);
    return;
  }
  // Chunks cover disjoint columns, so the tasks share the table without a lock.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nchunks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t c = r.begin(); c != r.end(); ++c) one(c);
  });
}

void run_term(bool correlation, std::span<const double> rho, std::span<const double> sigma,
              std::span<const double> tau, unsigned order, XcTable& table, bool polarized) {
  const double threshold = correlation ? kCorrelationThreshold : kExchangeThreshold;
  const TermRequest rq{rho, sigma, tau, threshold, std::pow(threshold, 8.0 / 3.0), correlation};
  if (polarized) {
    if (order == 0) run_chunks<double, true>(rq, table);
    if (order == 1) run_chunks<FirstOrder7, true>(rq, table);
    if (order == 2) run_chunks<SecondOrder7, true>(rq, table);
  } else {
    if (order == 0) run_chunks<double, false>(rq, table);
    if (order == 1) run_chunks<FirstOrder3, false>(rq, table);
    if (order == 2) run_chunks<SecondOrder3, false>(rq, table);
  }
}

bool all_finite(std::span<const double> v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

XcResult<Unit> check_unpolarized(std::span<const double> rho, std::span<const double> sigma,
                                 std::span<const double> tau, std::size_t ngrids, std::string_view label) {
  if (rho.size() != ngrids || sigma.size() != ngrids || tau.size() != ngrids) {
    return make_err(XcError(XcError::Message{fmt("r2SCAN unpolarized {} expects rho/sigma/tau length {}, got {}/{}/{}",
                                                 label, ngrids, rho.size(), sigma.size(), tau.size())}));
  }
  if (!all_finite(rho) || !all_finite(sigma) || !all_finite(tau)) {
    return make_err(XcError(XcError::Message{fmt("r2SCAN unpolarized {} input contains non-finite values", label)}));
  }
  return Unit{};
}

XcResult<Unit> check_polarized(std::span<const double> rho, std::span<const double> sigma,
                               std::span<const double> tau, std::size_t ngrids) {
  if (rho.size() != 2 * ngrids || sigma.size() != 3 * ngrids || tau.size() != 2 * ngrids) {
    return make_err(XcError(XcError::Message{fmt("r2SCAN polarized expects rho/tau length {} and sigma length {}, got {}/{}/{}",
                                                 2 * ngrids, 3 * ngrids, rho.size(), sigma.size(), tau.size())}));
  }
  if (!all_finite(rho) || !all_finite(sigma) || !all_finite(tau)) {
    return make_err(XcError(XcError::Message{"r2SCAN polarized input contains non-finite values"}));
  }
  return Unit{};
}

XcTable zero_table(bool polarized, unsigned order, std::size_t ngrids) {
  XcTable t;
  t.rows = polarized ? (order == 2 ? 36 : 8) : (order == 2 ? 10 : 4);
  t.ngrids = ngrids;
  t.data.assign(t.rows * ngrids, 0.0);
  return t;
}

XcResult<XcTable> eval_table(std::span<const double> rho, std::span<const double> sigma, std::span<const double> tau,
                             std::size_t ngrids, unsigned order, bool polarized) {
  if (order > 2) return make_err(XcError(XcError::UnsupportedDerivOrder{order}));
  auto ok = polarized ? check_polarized(rho, sigma, tau, ngrids) : check_unpolarized(rho, sigma, tau, ngrids, "xc");
  if (!ok) return make_err(std::move(ok).error());
  XcTable table = zero_table(polarized, order, ngrids);
  run_term(false, rho, sigma, tau, order, table, polarized);
  run_term(true, rho, sigma, tau, order, table, polarized);
  return table;
}

}  // namespace

XcResult<XcTable> eval_r2scan_xc_table_unpolarized(std::span<const double> rho, std::span<const double> sigma,
                                                   std::span<const double> tau, std::size_t ngrids,
                                                   unsigned order) {
  return eval_table(rho, sigma, tau, ngrids, order, false);
}

XcResult<XcTable> eval_r2scan_xc_table_polarized(std::span<const double> rho, std::span<const double> sigma,
                                                 std::span<const double> tau, std::size_t ngrids, unsigned order) {
  return eval_table(rho, sigma, tau, ngrids, order, true);
}

XcResult<NativeXcOutput> eval_r2scan_family(NativeXcFunctional functional, unsigned spin, unsigned order,
                                            const NativeXcInput& input) {
  const bool correlation = functional == NativeXcFunctional::MggaCR2scan;
  if (!correlation && functional != NativeXcFunctional::MggaXR2scan) {
    return make_err(XcError(XcError::NotTranslated{functional}));
  }
  if (!input.sigma) return make_err(XcError(XcError::MissingField{"sigma"}));
  if (!input.tau) return make_err(XcError(XcError::MissingField{"tau"}));
  if (order > 2) return make_err(XcError(XcError::UnsupportedDerivOrder{order}));
  const bool polarized = spin == 1;
  const std::size_t ng = input.ngrids;
  auto ok = polarized ? check_polarized(input.rho, *input.sigma, *input.tau, ng)
                      : check_unpolarized(input.rho, *input.sigma, *input.tau, ng, "component xc");
  if (!ok) return make_err(std::move(ok).error());
  XcTable table = zero_table(polarized, order, ng);
  run_term(correlation, input.rho, *input.sigma, *input.tau, order, table, polarized);

  const std::size_t k0 = polarized ? 8 : 4;
  const std::size_t kk = polarized ? 36 : 10;
  NativeXcOutput out;
  out.exc.assign(table.data.begin(), table.data.begin() + static_cast<std::ptrdiff_t>(ng));
  out.vxc.assign(ng * (k0 - 1), 0.0);
  for (std::size_t g = 0; g < ng; ++g) {
    for (std::size_t r = 1; r < k0; ++r) out.vxc[(k0 - 1) * g + r - 1] = table.at(r, g);
  }
  if (order != 1) {
    out.fxc.assign(ng * (kk - k0), 0.0);
    for (std::size_t g = 0; g < ng; ++g) {
      for (std::size_t r = k0; r < table.rows; ++r) out.fxc[(kk - k0) * g + r - k0] = table.at(r, g);
    }
  }
  return out;
}

// ---- Kohn-Sham evaluation and effective potential -------------------------------------------

namespace {

std::string shape2(std::size_t a, std::size_t b) { return fmt("[{}, {}]", a, b); }

Result<Unit, EngineError> check_rks_rows(const DensityRows& rho, std::string_view label) {
  if (rho.nvar < 5 || rho.ngrids == 0) {
    return make_err(EngineError::invalid_input(
        fmt("{} shape {}, expected at least (5, ngrids>0)", label, shape2(rho.nvar, rho.ngrids))));
  }
  return Unit{};
}

// Runs exchange then correlation at order 1 and sums them into (exc, vxc rows).
Result<R2scanRaw, EngineError> sum_terms(const NativeXcInput& in, unsigned spin, std::size_t k1, const char* what) {
  const std::size_t ng = in.ngrids;
  auto x = eval_r2scan_family(NativeXcFunctional::MggaXR2scan, spin, 1, in);
  if (!x) return make_err(xc_error_to_message(x.error()));
  auto c = eval_r2scan_family(NativeXcFunctional::MggaCR2scan, spin, 1, in);
  if (!c) return make_err(xc_error_to_message(c.error()));
  if (x->exc.size() != ng || c->exc.size() != ng || x->vxc.size() != k1 * ng || c->vxc.size() != k1 * ng) {
    return make_err(EngineError::invalid_input(
        fmt("native R2SCAN {} MGGA returned lengths exc_x/exc_c/vxc_x/vxc_c = {}/{}/{}/{}, expected {}/{}/{}/{}", what,
            x->exc.size(), c->exc.size(), x->vxc.size(), c->vxc.size(), ng, ng, k1 * ng, k1 * ng)));
  }
  R2scanRaw raw;
  raw.exc.resize(ng);
  raw.vxc.rows = k1;
  raw.vxc.ngrids = ng;
  raw.vxc.data.assign(k1 * ng, 0.0);
  for (std::size_t g = 0; g < ng; ++g) {
    raw.exc[g] = x->exc[g] + c->exc[g];
    for (std::size_t r = 0; r < k1; ++r) raw.vxc.at(r, g) = x->vxc[k1 * g + r] + c->vxc[k1 * g + r];
  }
  return raw;
}

}  // namespace

Result<R2scanRaw, EngineError> eval_r2scan_rks(const DensityRows& d) {
  if (auto ok = check_rks_rows(d, "qc r2scan RKS MGGA rho"); !ok) return make_err(std::move(ok).error());
  const std::size_t ng = d.ngrids;
  std::vector<double> rho(ng), sigma(ng), tau(ng);
  for (std::size_t g = 0; g < ng; ++g) {
    rho[g] = d(0, g);
    sigma[g] = d(1, g) * d(1, g) + d(2, g) * d(2, g) + d(3, g) * d(3, g);
    tau[g] = d(4, g);
  }
  const NativeXcInput in{rho, ng, std::span<const double>(sigma), std::span<const double>(tau)};
  return sum_terms(in, 0, 3, "RKS");
}

Result<R2scanRaw, EngineError> eval_r2scan_uks(const DensityRows& a, const DensityRows& b) {
  auto ngr = check_uks_mgga_rho_shapes({a.nvar, a.ngrids}, {b.nvar, b.ngrids}, "qc r2scan UKS MGGA rho");
  if (!ngr) return make_err(std::move(ngr).error());
  const std::size_t ng = *ngr;
  if (ng > std::numeric_limits<std::size_t>::max() / 8) {
    return make_err(EngineError::invalid_input(fmt("qc r2scan UKS MGGA ngrids {} is too large", ng)));
  }
  std::vector<double> rho(2 * ng), sigma(3 * ng), tau(2 * ng);
  for (std::size_t g = 0; g < ng; ++g) {
    rho[2 * g] = a(0, g);
    rho[2 * g + 1] = b(0, g);
    double saa = 0, sab = 0, sbb = 0;
    for (std::size_t k = 1; k <= 3; ++k) {
      saa += a(k, g) * a(k, g);
      sab += a(k, g) * b(k, g);
      sbb += b(k, g) * b(k, g);
    }
    sigma[3 * g] = saa;
    sigma[3 * g + 1] = sab;
    sigma[3 * g + 2] = sbb;
    tau[2 * g] = a(4, g);
    tau[2 * g + 1] = b(4, g);
  }
  const NativeXcInput in{rho, ng, std::span<const double>(sigma), std::span<const double>(tau)};
  return sum_terms(in, 1, 7, "UKS");
}

Result<R2scanEffective, EngineError> transform_vxc_mgga_rks(const DensityRows& d, std::span<const double> exc,
                                                            const XcTable& vxc) {
  if (auto ok = check_rks_rows(d, "qc RKS MGGA eval_xc_eff rho"); !ok) return make_err(std::move(ok).error());
  const std::size_t ng = d.ngrids;
  if (exc.size() != ng || vxc.rows != 3 || vxc.ngrids != ng) {
    return make_err(EngineError::invalid_input(
        fmt("qc RKS MGGA eval_xc_eff shapes exc/vxc/rho = {}/{}/{}, expected {}/(3, {})/(>=5, {})", exc.size(),
            shape2(vxc.rows, vxc.ngrids), shape2(d.nvar, d.ngrids), ng, ng, ng)));
  }
  R2scanEffective out;
  out.exc.assign(exc.begin(), exc.end());
  out.wv = XcTable{5, ng, std::vector<double>(5 * ng, 0.0)};
  for (std::size_t g = 0; g < ng; ++g) {
    const double vs2 = 2.0 * vxc.at(1, g);
    out.wv.at(0, g) = vxc.at(0, g);
    for (std::size_t k = 1; k <= 3; ++k) out.wv.at(k, g) = vs2 * d(k, g);
    out.wv.at(4, g) = vxc.at(2, g);
  }
  return out;
}

Result<R2scanEffective, EngineError> transform_vxc_mgga_uks(const DensityRows& a, const DensityRows& b,
                                                            std::span<const double> exc, const XcTable& vxc) {
  auto ngr = check_uks_mgga_rho_shapes({a.nvar, a.ngrids}, {b.nvar, b.ngrids}, "qc UKS MGGA eval_xc_eff rho");
  if (!ngr) return make_err(std::move(ngr).error());
  const std::size_t ng = *ngr;
  if (exc.size() != ng || vxc.rows != 7 || vxc.ngrids != ng) {
    return make_err(EngineError::invalid_input(
        fmt("qc UKS MGGA eval_xc_eff shapes exc/vxc/rhoa/rhob = {}/{}/{}/{}, expected {}/(7, {})/(>=5, {})/(>=5, {})",
            exc.size(), shape2(vxc.rows, vxc.ngrids), shape2(a.nvar, a.ngrids), shape2(b.nvar, b.ngrids), ng, ng, ng,
            ng)));
  }
  R2scanEffective out;
  out.exc.assign(exc.begin(), exc.end());
  out.wv = XcTable{10, ng, std::vector<double>(10 * ng, 0.0)};
  for (std::size_t g = 0; g < ng; ++g) {
    out.wv.at(0, g) = vxc.at(0, g);
    out.wv.at(5, g) = vxc.at(1, g);
    for (std::size_t k = 1; k <= 3; ++k) {
      out.wv.at(k, g) = 2.0 * vxc.at(2, g) * a(k, g) + vxc.at(3, g) * b(k, g);
      out.wv.at(5 + k, g) = 2.0 * vxc.at(4, g) * b(k, g) + vxc.at(3, g) * a(k, g);
    }
    out.wv.at(4, g) = vxc.at(5, g);
    out.wv.at(9, g) = vxc.at(6, g);
  }
  return out;
}

}  // namespace zephra::qc::xc
