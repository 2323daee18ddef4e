// Selected eigenpairs of a symmetric tridiagonal matrix: eigenvalues by bisection on Sturm
// counts, eigenvectors by twisted factorisations of LDL^T representations (one per block at
// its root shift, or one per eigenvalue with Rayleigh-quotient refinement), with explicit
// re-orthogonalisation inside clusters of close eigenvalues and inverse iteration as the
// last resort.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "mrrr_kernels.hpp"
#include "pool.hpp"
#include "zephra/linalg/lapack.hpp"
#include "zephra/support/format.hpp"

namespace zephra::linalg {

namespace {

constexpr double kEps = 0x1p-52;
constexpr double kSafmin = 0x1p-1022;
constexpr double kEdgeTol = 0x1p-45;
constexpr double kRmin = 0x1p-485;
const double kRmaxStemr = std::sqrt(2.0) * 0x1p255;

// Sign-adjusted bit pattern: IEEE total order as an integer order.
std::int64_t total_order_key(double x) {
  std::int64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b < 0 ? (b ^ INT64_MAX) : b;
}
bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

std::size_t sturm_count(const double* d, const double* e2, std::size_t s, double x, double pivmin) {
  double p = d[0] - x;
  std::size_t count = p <= 0.0 ? 1 : 0;
  auto guard = [&] {
    if (std::fabs(p) < pivmin) p = p <= 0.0 ? -pivmin : pivmin;
  };
  guard();
  for (std::size_t i = 1; i < s; ++i) {
    p = d[i] - x - e2[i - 1] / p;
    if (p <= 0.0) ++count;
    guard();
  }
  return count;
}

double nanless_min(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
double nanless_max(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

void gershgorin(const double* d, const double* e, std::size_t s, double& gl, double& gu) {
  gl = INFINITY;
  gu = -INFINITY;
  for (std::size_t i = 0; i < s; ++i) {
    const double r = (i > 0 ? std::fabs(e[i - 1]) : 0.0) + (i + 1 < s ? std::fabs(e[i]) : 0.0);
    gl = nanless_min(gl, d[i] - r);
    gu = nanless_max(gu, d[i] + r);
  }
}

double block_pivmin(const double* e2, std::size_t s) {
  double m = 1.0;
  for (std::size_t i = 0; i + 1 < s; ++i) m = std::max(m, e2[i]);
  return s <= 1 ? kSafmin : m * kSafmin;
}

}  // namespace

void factor_shifted_ldl(const double* d, const double* e, std::size_t s, LdlRepresentation& rep, double sigma,
                        double pivmin) {
  rep.d.resize(s, 0.0);
  const std::size_t m = s > 0 ? s - 1 : 0;
  rep.l.resize(m, 0.0);
  rep.ld.resize(m, 0.0);
  rep.lld.resize(m, 0.0);
  auto guard = [&](double p) {
    if (std::fabs(p) < pivmin || std::isnan(p)) return p < 0.0 ? -pivmin : pivmin;
    return p;
  };
  if (s == 0) return;
  rep.d[0] = guard(d[0] - sigma);
  for (std::size_t i = 0; i + 1 < s; ++i) {
    rep.l[i] = e[i] / rep.d[i];
    rep.ld[i] = e[i];
    rep.lld[i] = e[i] * rep.l[i];
    rep.d[i + 1] = guard(d[i + 1] - sigma - e[i] * rep.l[i]);
  }
}

// Twisted factorisation of L D L^T - lambda I and the vector it yields (one-based formulas
// of the reference in comments; the block is rows 0..bn).
LResult<Dlar1vResult> dlar1v(std::size_t n, std::size_t bn, const std::vector<double>& d, const std::vector<double>& l,
                             const std::vector<double>& ld, const std::vector<double>& lld, double lambda,
                             double pivmin, double gaptol, std::vector<double>& z, bool r_given, std::size_t r_in,
                             std::vector<double>& work) {
  if (n == 0) return invalid_input("DLAR1V: N must be positive");
  if (bn >= n) return invalid_input("DLAR1V: invalid block bounds");
  if (z.size() < n || d.size() < n) return invalid_input("DLAR1V: D/Z length is smaller than N");
  if (n > 1 && (lld.size() < n - 1 || ld.size() < n - 1 || l.size() < n - 1))
    return invalid_input("DLAR1V: L/LD/LLD length is smaller than N-1");
  if (work.size() < 4 * n) return invalid_input("DLAR1V: WORK length is smaller than 4*N");
  if (r_given && r_in > bn) return invalid_input("DLAR1V: twist index outside block");
  std::fill(z.begin(), z.end(), 0.0);
  std::fill(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(4 * n), 0.0);
  // One-based accessors.
  const std::size_t b1 = 1, BN = bn + 1;
  auto D = [&](std::size_t i) { return d[i - 1]; };
  auto L = [&](std::size_t i) { return l[i - 1]; };
  auto LD = [&](std::size_t i) { return ld[i - 1]; };
  auto LLD = [&](std::size_t i) { return lld[i - 1]; };
  auto LPL = [&](std::size_t i) -> double& { return work[i - 1]; };
  auto UMN = [&](std::size_t i) -> double& { return work[n + i - 1]; };
  auto S = [&](std::size_t i) -> double& { return work[2 * n + i]; };  // i from 0
  auto P = [&](std::size_t i) -> double& { return work[3 * n + i]; };  // i from 0
  auto Z = [&](std::size_t i) -> double& { return z[i - 1]; };
  std::size_t r1, r2;
  if (!r_given) {
    r1 = b1;
    r2 = BN;
  } else {
    r1 = r2 = r_in + 1;
  }
  S(b1 - 1) = 0.0;
  // Stationary qd transform from the top.
  auto stationary = [&](bool guarded) {
    double s = S(b1 - 1) - lambda;
    for (std::size_t i = b1; i < r2; ++i) {
      double dplus = D(i) + s;
      if (guarded && std::fabs(dplus) < pivmin) dplus = -pivmin;
      LPL(i) = LD(i) / dplus;
      S(i) = s * LPL(i) * L(i);
      if (guarded && LPL(i) == 0.0) S(i) = LLD(i);
      s = S(i) - lambda;
    }
    return s;
  };
  bool sawnan1 = std::isnan(stationary(false));
  if (sawnan1) stationary(true);
  // Progressive qd transform from the bottom.
  auto progressive = [&](bool guarded) {
    P(BN - 1) = D(BN) - lambda;
    for (std::size_t i = BN - 1; i >= r1; --i) {
      double dminus = LLD(i) + P(i);
      if (guarded && std::fabs(dminus) < pivmin) dminus = -pivmin;
      const double tmp = D(i) / dminus;
      UMN(i) = L(i) * tmp;
      P(i - 1) = P(i) * tmp - lambda;
      if (guarded && tmp == 0.0) P(i - 1) = D(i) - lambda;
      if (i == 1) break;
    }
    return P(r1 - 1);
  };
  bool sawnan2 = BN > r1 ? std::isnan(progressive(false)) : false;
  if (BN <= r1) P(BN - 1) = D(BN) - lambda;
  if (sawnan2) progressive(true);
  // Twist index: smallest |gamma|.
  double mingma = S(r1 - 1) + P(r1 - 1);
  if (mingma == 0.0) mingma = kEps * S(r1 - 1);
  std::size_t r = r1;
  for (std::size_t i = r1; i < r2; ++i) {
    double tmp = S(i) + P(i);
    if (tmp == 0.0) tmp = kEps * S(i);
    if (std::fabs(tmp) <= std::fabs(mingma)) {
      mingma = tmp;
      r = i + 1;
    }
  }
  Dlar1vResult res;
  std::size_t supp1 = b1, supp2 = BN;
  Z(r) = 1.0;
  double ztz = 1.0;
  const bool clean = !sawnan1 && !sawnan2;
  for (std::size_t i = r - 1; i >= b1; --i) {
    if (clean || Z(i + 1) != 0.0)
      Z(i) = -(LPL(i) * Z(i + 1));
    else
      Z(i) = -(LD(i + 1) / LD(i)) * Z(i + 2);
    if ((std::fabs(Z(i)) + std::fabs(Z(i + 1))) * std::fabs(LD(i)) < gaptol) {
      Z(i) = 0.0;
      supp1 = i + 1;
      break;
    }
    ztz += Z(i) * Z(i);
    if (i == 1) break;
  }
  for (std::size_t i = r; i + 1 <= BN; ++i) {
    if (clean || Z(i) != 0.0)
      Z(i + 1) = -(UMN(i) * Z(i));
    else
      Z(i + 1) = -(LD(i - 1) / LD(i)) * Z(i - 1);
    if ((std::fabs(Z(i)) + std::fabs(Z(i + 1))) * std::fabs(LD(i)) < gaptol) {
      Z(i + 1) = 0.0;
      supp2 = i;
      break;
    }
    ztz += Z(i + 1) * Z(i + 1);
  }
  const double tmp = 1.0 / ztz;
  res.isuppz_first = supp1 - 1;
  res.isuppz_last = supp2 - 1;
  res.ztz = ztz;
  res.mingma = mingma;
  res.r = r - 1;
  res.nrminv = std::sqrt(tmp);
  res.resid = std::fabs(mingma) * res.nrminv;
  res.rqcorr = mingma * tmp;
  return res;
}

namespace {
bool finite_positive(double x) { return std::isfinite(x) && x > 0.0; }
}  // namespace

LStatus rayleigh_quotient_iteration(const LdlRepresentation& rep, std::vector<double>& z, std::vector<double>& work,
                                    double pivmin, double gaptol) {
  const std::size_t s = rep.d.size();
  z.assign(s, 0.0);
  if (work.size() < 4 * s) work.resize(4 * s, 0.0);
  double mu = 0.0;
  bool first = true;
  std::size_t r = 0;
  for (int it = 0; it < 8; ++it) {
    const Dlar1vResult res = ZTRY(dlar1v(s, s - 1, rep.d, rep.l, rep.ld, rep.lld, mu, pivmin, gaptol, z, !first, r, work));
    bool bad = !finite_positive(res.ztz) || !finite_positive(res.nrminv) || !std::isfinite(res.resid);
    for (double x : z) bad = bad || !std::isfinite(x);
    if (bad) return numerical_error("DSTEMR: DLAR1V produced a non-finite vector");
    for (double& x : z) {
      x *= res.nrminv;
      if (!std::isfinite(x)) return numerical_error("DSTEMR: DLAR1V normalization produced a non-finite vector");
    }
    if (res.resid <= 0x1p-46 || !std::isfinite(res.rqcorr)) return {};
    mu += res.rqcorr;
    first = false;
    r = res.r;
  }
  for (double x : z)
    if (std::isfinite(x) && x != 0.0) return {};
  return numerical_error("DSTEMR: DLAR1V did not produce a finite vector");
}

namespace {

double norm2(const std::vector<double>& x) { return vector_norm2(x.data(), x.size()); }

// Modified Gram-Schmidt of x (rows f..f+s) against columns c..k-1 of the vector matrix.
void orthogonalise_once(std::vector<double>& x, const Matrix& vecs, std::size_t f, std::size_t c, std::size_t k) {
  const std::size_t s = x.size();
  for (std::size_t j = c; j < k; ++j) {
    double t = 0.0;
    for (std::size_t i = 0; i < s; ++i) t += x[i] * vecs(f + i, j);
    if (t == 0.0) continue;
    for (std::size_t i = 0; i < s; ++i) x[i] -= t * vecs(f + i, j);
  }
}

}  // namespace

// Gram-Schmidt against the cluster, repeated once when the first pass cancelled most of the
// vector (one pass alone leaves an orthogonality error of eps over the remaining norm).
void orthogonalise(std::vector<double>& x, const Matrix& vecs, std::size_t f, std::size_t c, std::size_t k) {
  if (c >= k) return;
  const double before = norm2(x);
  orthogonalise_once(x, vecs, f, c, k);
  if (norm2(x) < 0.5 * before) orthogonalise_once(x, vecs, f, c, k);
}

double tridiagonal_residual_norm(const double* d, const double* e, std::size_t s, double lambda,
                                 const std::vector<double>& v) {
  double rho = 0.0;
  for (std::size_t i = 0; i < s; ++i) {
    double r = (d[i] - lambda) * v[i];
    if (i > 0) r += e[i - 1] * v[i - 1];
    if (i + 1 < s) r += e[i] * v[i + 1];
    rho += r * r;
  }
  return std::sqrt(rho);
}

// Inverse iteration for the eigenvalue lambda of the block rows f..f+s, orthogonal to the
// cluster columns c..k-1. Inside a group of eigenvalues a few ulps to 1e-9 apart the
// iteration converges only at the ratio of neighbouring distances, so it runs until the
// residual is a small multiple of eps*||T||: a vector left with a larger residual is
// orthogonal to its own cluster but not to the eigenvectors of the neighbouring clusters
// (its error along them is residual/gap), which no cluster orthogonalisation repairs.
std::optional<std::vector<double>> inverse_iteration_fallback(const double* d, const double* e, std::size_t s,
                                                              const Matrix& vecs, std::size_t f, std::size_t c,
                                                              double lambda, double pivmin, double scale,
                                                              std::size_t k) {
  double h = 1.0;
  for (std::size_t i = 0; i < s; ++i) h = std::max(h, std::fabs(d[i]));
  for (std::size_t i = 0; i + 1 < s; ++i) h = std::max(h, std::fabs(e[i]));
  const double sc = std::max({scale, h, std::fabs(lambda), 1.0});
  const double g = sc * kEps;
  const double shifts[7] = {0.0, 16 * g, -16 * g, 256 * g, -256 * g, 4096 * g, -4096 * g};
  const double accept = 2.0 * g;
  constexpr int kMaxIterations = 64;
  std::optional<std::vector<double>> best;
  double best_res = INFINITY;
  std::vector<double> x(s), y(s), yn(s), piv(s), mult(s);
  auto residual_norm = [&](const std::vector<double>& v) { return tridiagonal_residual_norm(d, e, s, lambda, v); };
  // A few starting vectors: when none reaches the residual target the best one is kept
  // (its residual is then a few eps*||T|| at most in practice, and the search is bounded).
  const std::size_t starts = std::min<std::size_t>(s, 3);
  for (std::size_t t = 0; t < starts; ++t) {
    std::fill(x.begin(), x.end(), 0.0);
    x[(t + (k - c)) % s] = 1.0;
    orthogonalise(x, vecs, f, c, k);
    double nx = norm2(x);
    if (!std::isfinite(nx) || nx <= kEdgeTol) continue;
    for (double& v : x) v /= nx;
    for (double delta : shifts) {
      const double mu = lambda + delta;
      // Gaussian elimination without pivoting on T - mu I, once per shift.
      bool ok = true;
      double p = d[0] - mu;
      if (std::fabs(p) < pivmin) p = p <= 0.0 ? -pivmin : pivmin;
      piv[0] = p;
      for (std::size_t i = 1; i < s && ok; ++i) {
        const double m = e[i - 1] / piv[i - 1];
        if (!std::isfinite(m)) ok = false;
        mult[i] = m;
        p = d[i] - mu - m * e[i - 1];
        if (std::fabs(p) < pivmin) p = p <= 0.0 ? -pivmin : pivmin;
        if (!std::isfinite(p)) ok = false;
        piv[i] = p;
      }
      if (!ok) continue;
      y = x;
      double rho = INFINITY;
      for (int it = 0; it < kMaxIterations && ok; ++it) {
        yn[0] = y[0];
        for (std::size_t i = 1; i < s; ++i) yn[i] = y[i] - mult[i] * yn[i - 1];
        for (std::size_t i = s; i-- > 0;) {
          double v = yn[i];
          if (i + 1 < s) v -= e[i] * yn[i + 1];
          yn[i] = v / piv[i];
          if (!std::isfinite(yn[i])) ok = false;
        }
        if (!ok) break;
        orthogonalise(yn, vecs, f, c, k);
        const double ny = norm2(yn);
        if (!std::isfinite(ny) || ny <= kEdgeTol) {
          ok = false;
          break;
        }
        for (std::size_t i = 0; i < s; ++i) y[i] = yn[i] / ny;
        rho = residual_norm(y);
        if (rho <= accept) break;
      }
      if (!ok) continue;
      if (std::isfinite(rho) && rho < best_res) {
        best_res = rho;
        best = y;
        if (rho <= accept) return best;
      }
    }
  }
  return best;
}

namespace {

void two_by_two_pairs(double a, double b, double c, double w[2], double v[2][2]) {
  const Eigen2x2 ev = symmetric_2x2_eigen(a, b, c);
  if (!total_less(ev.rt1, ev.rt2)) {  // rt1 >= rt2 in the total order
    w[0] = ev.rt2;
    w[1] = ev.rt1;
    v[0][0] = -ev.sn1;
    v[0][1] = ev.cs1;
    v[1][0] = ev.cs1;
    v[1][1] = ev.sn1;
  } else {
    w[0] = ev.rt1;
    w[1] = ev.rt2;
    v[0][0] = ev.cs1;
    v[0][1] = ev.sn1;
    v[1][0] = -ev.sn1;
    v[1][1] = ev.cs1;
  }
}

void support_of_pair(double x, double y, std::size_t f, std::vector<std::size_t>& support) {
  if (x == 0.0 && y != 0.0) {
    support.push_back(f + 1);
    support.push_back(f + 1);
  } else if (y == 0.0) {
    support.push_back(f);
    support.push_back(f);
  } else {
    support.push_back(f);
    support.push_back(f + 1);
  }
}

// Finishes column k from the unit vector z of the block rows f..l: cluster
// re-orthogonalisation, fallback, normalisation, support.
LStatus finish_vector(const double* d, const double* e, std::size_t f, std::size_t s, double lambda, double pivmin,
                      double tnrm, std::size_t k, std::size_t c, std::vector<double>& z, Matrix& vecs,
                      std::vector<std::size_t>& support) {
  if (c < k) orthogonalise(z, vecs, f, c, k);
  double nz = norm2(z);
  if (!std::isfinite(nz) || nz <= kEdgeTol) {
    if (auto alt = inverse_iteration_fallback(d + f, e + f, s, vecs, f, c, lambda, pivmin, std::max(tnrm, 1.0), k))
      z = std::move(*alt);
  }
  nz = norm2(z);
  if (nz == 0.0 || !std::isfinite(nz)) return numerical_error("DSTEMR: failed to normalize eigenvector");
  std::size_t first = s, last = 0;
  for (std::size_t i = 0; i < s; ++i) {
    z[i] /= nz;
    vecs(f + i, k) = z[i];
    if (z[i] != 0.0) {
      first = std::min(first, i);
      last = i;
    }
  }
  if (first == s) first = 0;
  support.push_back(f + first);
  support.push_back(f + last);
  return {};
}

LStatus eigenvector_standard(const double* d, const double* e, std::size_t f, std::size_t l, std::size_t local_index,
                             double lambda, double tnrm, std::size_t k, std::size_t c, Matrix& vecs,
                             std::vector<std::size_t>& support, DstemrWorkspace& ws) {
  const std::size_t s = l - f + 1;
  if (s == 1) {
    vecs(f, k) = 1.0;
    support.push_back(f);
    support.push_back(f);
    return {};
  }
  if (s == 2) {
    double w[2], v[2][2];
    two_by_two_pairs(d[f], e[f], d[f + 1], w, v);
    const std::size_t idx = std::min<std::size_t>(local_index, 1);
    vecs(f, k) = v[idx][0];
    vecs(f + 1, k) = v[idx][1];
    support_of_pair(v[idx][0], v[idx][1], f, support);
    return {};
  }
  double emax = 0.0;
  for (std::size_t i = f; i < l; ++i) emax = std::max(emax, std::fabs(e[i]));
  const double pivmin = std::max(1.0, emax * emax) * kSafmin;
  factor_shifted_ldl(d + f, e + f, s, ws.scratch, lambda, pivmin);
  const double gaptol = std::max(tnrm, 1.0) * kEps * 0.001;
  LStatus rqi = rayleigh_quotient_iteration(ws.scratch, ws.z, ws.work, pivmin, gaptol);
  if (!rqi) {
    auto alt = inverse_iteration_fallback(d + f, e + f, s, vecs, f, c, lambda, pivmin, std::max(tnrm, 1.0), k);
    if (!alt) return rqi;
    ws.z = std::move(*alt);
  }
  return finish_vector(d, e, f, s, lambda, pivmin, tnrm, k, c, ws.z, vecs, support);
}

LStatus eigenvector_from_root(const double* d, const double* e, const EigenvalueRecord& rec, std::size_t k,
                              std::size_t c, double tnrm, bool root_in_use, Matrix& vecs,
                              std::vector<std::size_t>& support, DstemrWorkspace& ws) {
  const std::size_t f = rec.first, l = rec.last, s = l - f + 1;
  if (s <= 2 || !root_in_use)
    return eigenvector_standard(d, e, f, l, rec.local_rank - 1, rec.value, tnrm, k, c, vecs, support, ws);
  const double gaptol =
      (rec.local_rank == 1 || rec.local_rank == s) ? 0.0 : std::max(rec.gap, rec.tolerance) * kEps;
  ws.z.assign(s, 0.0);
  if (ws.work.size() < 4 * s) ws.work.resize(4 * s, 0.0);
  auto res = dlar1v(s, s - 1, ws.root.d, ws.root.l, ws.root.ld, ws.root.lld, rec.value - rec.root_shift, rec.pivmin,
                    gaptol, ws.z, false, 0, ws.work);
  bool failed = !res;
  if (!failed) {
    failed = !finite_positive(res->ztz) || !finite_positive(res->nrminv) || !std::isfinite(res->resid);
    for (double x : ws.z) failed = failed || !std::isfinite(x);
    if (!failed)
      for (double& x : ws.z) {
        x *= res->nrminv;
        failed = failed || !std::isfinite(x);
      }
    // The root representation serves the eigenvalues it resolves to full accuracy; a
    // vector whose residual is well above eps*||T|| would carry residual/gap along the
    // eigenvectors of the neighbouring clusters, so it is refined from a factorisation at
    // the eigenvalue itself instead.
    failed = failed || res->resid > 4.0 * kEps * std::max({tnrm, std::fabs(rec.value), 1.0});
  }
  if (failed)
    return eigenvector_standard(d, e, f, l, rec.local_rank - 1, rec.value, tnrm, k, c, vecs, support, ws);
  return finish_vector(d, e, f, s, rec.value, rec.pivmin, tnrm, k, c, ws.z, vecs, support);
}

LStatus selected_bisection(const double* d, const double* e, const double* e2, std::size_t n, std::size_t ne2,
                           std::size_t il, std::size_t iu, DstemrWorkspace& ws) {
  if (n < iu || iu < il)
    return invalid_input(fmt("DSTEMR: invalid bisection index range IL={} IU={} for N={}", il, iu, n));
  if (ne2 + 1 < n) return invalid_input(fmt("DSTEMR: E2 length {} is less than required {}", ne2, n - 1));
  double gl, gu;
  gershgorin(d, e, n, gl, gu);
  ws.bisection.clear();
  if (gl == gu) {
    ws.bisection.assign(iu - il + 1, gl);
    return {};
  }
  const double w = 0x1p-49 * std::max(std::fabs(gu - gl), 1.0) + 0x1p-1020;
  const double lo = gl - w, hi = gu + w;
  const double pivmin = block_pivmin(e2, n);
  const std::size_t clo = sturm_count(d, e2, n, lo, pivmin), chi = sturm_count(d, e2, n, hi, pivmin);
  if (clo >= iu || chi < il) return numerical_error("DSTEMR: selected bisection bounds do not bracket requested ranks");
  ws.slots.assign(iu - il + 1, RankSlot{});
  ws.stack.clear();
  ws.stack.push_back({lo, hi, clo, chi, 0});
  while (!ws.stack.empty()) {
    const BisectionInterval iv = ws.stack.back();
    ws.stack.pop_back();
    const std::size_t r1 = std::max(il, iv.count_lo + 1), r2 = std::min(iv.count_hi, iu);
    if (r2 < r1) continue;
    auto resolve = [&](double v) {
      for (std::size_t r = r1; r <= r2; ++r) ws.slots[r - il] = {true, v};
    };
    const double a = iv.lo, b = iv.hi;
    if (std::fabs(b - a) <= kEps * std::max({std::fabs(a), std::fabs(b), 1.0}) || a == b || iv.depth >= 512) {
      resolve((a + b) * 0.5);
      continue;
    }
    const double mid = (a + b) * 0.5;
    if (mid == a || mid == b) {
      resolve(mid);
      continue;
    }
    const std::size_t cm = sturm_count(d, e2, n, mid, pivmin);
    if (cm < iv.count_hi) ws.stack.push_back({mid, b, cm, iv.count_hi, iv.depth + 1});
    if (iv.count_lo < cm) ws.stack.push_back({a, mid, iv.count_lo, cm, iv.depth + 1});
  }
  for (const RankSlot& s : ws.slots)
    if (!s.resolved) return numerical_error("DSTEMR: selected bisection failed to resolve a requested rank");
  for (const RankSlot& s : ws.slots) ws.bisection.push_back(s.value);
  for (std::size_t i = 0; i + 1 < ws.bisection.size(); ++i)
    if (ws.bisection[i] > ws.bisection[i + 1])
      return numerical_error("DSTEMR: selected bisection produced unordered eigenvalues");
  return {};
}

LStatus bisect_block_eigenvalues(const double* d, const double* e, const double* e2, std::size_t s,
                                 std::vector<double>& out) {
  out.clear();
  double gl, gu;
  gershgorin(d, e, s, gl, gu);
  if (gl == gu) {
    out.assign(s, gl);
    return {};
  }
  const double pivmin = block_pivmin(e2, s);
  const double w = 0x1p-49 * std::max(std::fabs(gu - gl), 1.0) + 0x1p-1020;
  const double lo0 = gl - w, hi0 = gu + w;
  for (std::size_t k = 1; k <= s; ++k) {
    double lo = lo0, hi = hi0;
    // Start from the previous eigenvalue's lower bound when it is already above lo0.
    for (int step = 0; step < 512; ++step) {
      const double mid = (lo + hi) * 0.5;
      if (mid == lo || mid == hi) break;
      if (sturm_count(d, e2, s, mid, pivmin) < k)
        lo = mid;
      else
        hi = mid;
      if (std::fabs(hi - lo) <= kEps * std::max({std::fabs(lo), std::fabs(hi), 1.0})) break;
    }
    out.push_back((lo + hi) * 0.5);
  }
  for (std::size_t i = 0; i + 1 < out.size(); ++i)
    if (out[i] > out[i + 1]) return numerical_error("DSTEMR: bisection produced unordered eigenvalues");
  return {};
}

// Stable sort: insertion sort for short lists, else runs of 16 merged bottom-up through
// `buffer`, which the caller keeps so that repeated sorts of one size allocate nothing. Stable,
// so the order is that of any stable sort under `less`.
template <class Vec, class Less>
void insertion_or_stable_sort(Vec& v, Less less, Vec& buffer) {
  constexpr std::size_t kRun = 16;
  const std::size_t n = v.size();
  auto insertion = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo + 1; i < hi; ++i) {
      auto x = v[i];
      std::size_t j = i;
      while (j > lo && less(x, v[j - 1])) {
        v[j] = v[j - 1];
        --j;
      }
      v[j] = x;
    }
  };
  if (n <= 20) {
    insertion(0, n);
    return;
  }
  for (std::size_t lo = 0; lo < n; lo += kRun) insertion(lo, std::min(n, lo + kRun));
  buffer.resize(n);
  Vec* from = &v;
  Vec* to = &buffer;
  for (std::size_t width = kRun; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(n, lo + width), hi = std::min(n, lo + 2 * width);
      const auto first = from->begin();
      std::merge(first + lo, first + mid, first + mid, first + hi, to->begin() + lo, less);
    }
    std::swap(from, to);
  }
  if (from != &v) std::copy(from->begin(), from->begin() + n, v.begin());
}

void choose_root_shifts(const double* d, const double* e, const double* e2, const std::vector<std::size_t>& block_last,
                        double tnrm, std::vector<EigenvalueRecord>& records) {
  std::vector<std::size_t> pos, pos_buffer;
  std::size_t f = 0;
  for (std::size_t b = 0; b < block_last.size(); ++b) {
    const std::size_t l = block_last[b], s = l - f + 1;
    pos.clear();
    for (std::size_t i = 0; i < records.size(); ++i)
      if (records[i].block == b) pos.push_back(i);
    if (pos.empty()) {
      f = l + 1;
      continue;
    }
    insertion_or_stable_sort(pos, [&](std::size_t x, std::size_t y) {
      return records[x].local_rank < records[y].local_rank;
    }, pos_buffer);
    const double pivmin = block_pivmin(e2 + f, s);
    const EigenvalueRecord& r1 = records[pos.front()];
    const EigenvalueRecord& rz = records[pos.back()];
    const double l1 = r1.value, lz = rz.value;
    double avgap, left, right;
    if (pos.size() == 1) {
      avgap = 0.0;
      left = std::max({std::fabs(l1), tnrm, 1.0}) * kEps;
      right = std::max({std::fabs(lz), tnrm, 1.0}) * kEps;
    } else {
      avgap = std::fabs(lz - l1) / static_cast<double>(pos.size() - 1);
      left = std::fabs(records[pos[1]].value - l1);
      right = std::fabs(lz - records[pos[pos.size() - 2]].value);
    }
    double gl, gu;
    gershgorin(d + f, e + f, s, gl, gu);
    const double spdiam = std::max({std::fabs(gu - gl), tnrm, 1.0});
    double sign, sigma0;
    if (r1.local_rank != rz.local_rank) {
      const double delta = 100.0 * kEps * std::max({std::fabs(l1), std::fabs(lz), 1.0});
      const double isleft = std::max(gl, l1 - delta), isright = std::min(gu, lz + delta);
      const double q = 0.25 * std::max(std::fabs(isright - isleft), spdiam * kEps);
      const std::size_t nl = sturm_count(d + f, e2 + f, s, isleft + q, pivmin);
      const std::size_t nr = sturm_count(d + f, e2 + f, s, isright - q, pivmin);
      const std::size_t a = nl > r1.local_rank ? nl - r1.local_rank : 0;
      const std::size_t bb = rz.local_rank > nr ? rz.local_rank - nr : 0;
      if (bb <= a) {
        sign = 1.0;
        sigma0 = isleft;
      } else {
        sign = -1.0;
        sigma0 = isright;
      }
    } else {
      sign = 1.0;
      sigma0 = gl;
    }
    const double le = sign > 0 ? l1 : lz;
    double tau = 4.0 * pivmin + 0x1p-49 * std::max(std::fabs(le - sigma0), 1.0);
    if (r1.local_rank != rz.local_rank) tau = 0.5 * std::max({sign > 0 ? left : right, avgap, tau});
    auto accepted = [&](double sig) {
      double p = d[f] - sig;
      if (std::fabs(p) < pivmin || !std::isfinite(p)) return false;
      double largest = std::fabs(p);
      for (std::size_t k = f; k < l; ++k) {
        if (!std::isfinite(e[k] / p)) return false;
        p = (d[k + 1] - sig) - e2[k] / p;
        if (std::fabs(p) < pivmin || !std::isfinite(p)) return false;
        largest = std::max(largest, std::fabs(p));
      }
      return largest <= 64.0 * spdiam;
    };
    double sigma;
    bool found = false;
    double cand = sigma0;
    if (accepted(cand)) {
      sigma = cand;
      found = true;
    }
    if (!found) {
      tau = std::max(tau, 2.0 * kEps * std::max(std::fabs(sigma0), 1.0));
      double step = tau;
      cand = sigma0;
      for (int t = 0; t < 4 && !found; ++t) {
        cand = cand - sign * step;
        step *= 2.0;
        if (accepted(cand)) {
          sigma = cand;
          found = true;
        }
      }
    }
    if (!found) {
      const double fb = sign > 0 ? gl - 2.0 * spdiam * kEps * static_cast<double>(s) - 4.0 * pivmin
                                 : gu + 4.0 * pivmin + 2.0 * spdiam * kEps * static_cast<double>(s);
      if (accepted(fb)) {
        sigma = fb;
        found = true;
      }
    }
    if (!found) sigma = sign > 0 ? gl - 32.0 * tau : gu + 32.0 * tau;
    for (std::size_t idx = 0; idx < pos.size(); ++idx) {
      EigenvalueRecord& r = records[pos[idx]];
      r.root_shift = sigma;
      r.pivmin = pivmin;
      r.tolerance = 0x1p-49 * std::max(std::fabs(r.value - sigma), 1.0) + 0x1p-1020;
      const double miss = std::max({std::fabs(r.value), tnrm, 1.0}) * kEps;
      const double dp = idx > 0 ? std::fabs(r.value - records[pos[idx - 1]].value) : miss;
      const double dn = idx + 1 < pos.size() ? std::fabs(records[pos[idx + 1]].value - r.value) : miss;
      r.gap = std::max(0.0, std::min(dp, dn));
    }
    f = l + 1;
  }
}

LResult<DstemrOutput> select_eigenpair_subset(DstemrOutput in, const EigenRange& range,
                                              std::optional<std::size_t> max_pairs) {
  if (range.kind == EigenRange::Kind::All) return in;
  const std::size_t n = in.z.rows;
  std::vector<std::size_t> keep;
  if (range.kind == EigenRange::Kind::Index) {
    if (range.il == 0 || range.il - 1 >= range.iu || range.iu > in.m)
      return invalid_input(fmt("DSTEMR: invalid index range IL={} IU={} for M={}", range.il, range.iu, in.m));
    for (std::size_t k = range.il - 1; k < range.iu; ++k) keep.push_back(k);
  } else {
    for (std::size_t k = 0; k < in.m; ++k)
      if (range.vl < in.w[k] && in.w[k] <= range.vu && (!max_pairs || keep.size() < *max_pairs)) keep.push_back(k);
  }
  DstemrOutput out;
  out.m = keep.size();
  out.z = Matrix(n, out.m);
  for (std::size_t j = 0; j < keep.size(); ++j) {
    out.w.push_back(in.w[keep[j]]);
    out.isuppz.push_back(in.isuppz[2 * keep[j]]);
    out.isuppz.push_back(in.isuppz[2 * keep[j] + 1]);
    for (std::size_t i = 0; i < n; ++i) out.z(i, j) = in.z(i, keep[j]);
  }
  return out;
}

// Cluster start: walk back while the relative gap stays below 0.001.
std::size_t cluster_start(const std::vector<double>& lam, std::size_t k, std::size_t floor_index, double tnrm) {
  std::size_t c = k;
  while (c > floor_index) {
    const double a = lam[k], b = lam[c - 1];
    // Close relative to the matrix norm: vectors computed one by one from a factorisation
    // that is not relatively robust are only orthogonal to about eps*||T||/gap.
    if (std::fabs(a - b) <= std::max(0.001 * std::max(std::fabs(a), std::fabs(b)), 0.01 * tnrm))
      --c;
    else
      break;
  }
  return c;
}

}  // namespace

LStatus DSTEMR_into(std::span<double> d, std::span<double> e, EigenRange range, DstemrWorkspace& ws, DstemrOutput& out,
                    std::optional<std::size_t> max_pairs) {
  const std::size_t n = d.size();
  if (max_pairs && *max_pairs == 0) return invalid_input("DSTEMR: max_pairs must be at least 1");
  if (range.kind == EigenRange::Kind::Index && n > 0 && !(1 <= range.il && range.il <= range.iu && range.iu <= n))
    return invalid_input(fmt("DSTEMR: invalid index range IL={} IU={} for N={}", range.il, range.iu, n));
  if (range.kind == EigenRange::Kind::Value && range.vu <= range.vl)
    return invalid_input(fmt("DSTEMR: invalid value range VL={} VU={}", range.vl, range.vu));
  const std::size_t need = n == 0 ? 0 : n - 1;
  if (e.size() < need) return invalid_input(fmt("DSTEMR: E length {} is less than required {}", e.size(), need));
  // The output's storage is reused: an SCF loop solves the same order every cycle.
  out.clear();
  if (n == 0) return {};
  if (n <= 2) {
    resize_scratch_matrix(out.z, n, n);
    if (n == 1) {
      out.w.push_back(d[0]);
      out.z(0, 0) = 1.0;
      out.isuppz.push_back(0);
      out.isuppz.push_back(0);
    } else {
      double w[2], v[2][2];
      two_by_two_pairs(d[0], e[0], d[1], w, v);
      out.w.push_back(w[0]);
      out.w.push_back(w[1]);
      for (int k = 0; k < 2; ++k) {
        out.z(0, k) = v[k][0];
        out.z(1, k) = v[k][1];
        support_of_pair(v[k][0], v[k][1], 0, out.isuppz);
      }
    }
    out.m = n;
    out = ZTRY(select_eigenpair_subset(std::move(out), range, max_pairs));
    return {};
  }
  double tnrm = std::fabs(d[n - 1]);
  for (std::size_t i = 0; i < n; ++i) {
    if (std::fabs(d[i]) > tnrm) tnrm = std::fabs(d[i]);
    if (i + 1 < n && std::fabs(e[i]) > tnrm) tnrm = std::fabs(e[i]);
  }
  if (!std::isfinite(tnrm) || std::isnan(tnrm)) return numerical_error("DSTEMR: tridiagonal matrix has non-finite entries");
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(d[i]) || (i + 1 < n && !std::isfinite(e[i])))
      return numerical_error("DSTEMR: tridiagonal matrix has non-finite entries");
  // The bisection and shift tolerances below are absolute for matrices of norm below 1
  // (they carry max(..., 1) terms), so the matrix is brought to a norm in [1, 2) by a power
  // of two; that is exact and keeps every tolerance relative to the matrix.
  double sigma = 1.0;
  if (tnrm > 0.0) sigma = std::ldexp(1.0, -std::ilogb(tnrm));
  (void)kRmin;
  (void)kRmaxStemr;
  if (sigma != 1.0) {
    for (std::size_t i = 0; i < n; ++i) d[i] *= sigma;
    for (std::size_t i = 0; i + 1 < n; ++i) e[i] *= sigma;
    tnrm *= sigma;
  }
  ws.e2.assign(n, 0.0);
  for (std::size_t i = 0; i + 1 < n; ++i) ws.e2[i] = e[i] * e[i];
  ws.block_last.clear();
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (std::fabs(e[i]) <= kEps * std::sqrt(std::fabs(d[i])) * std::sqrt(std::fabs(d[i + 1]))) {
      e[i] = 0.0;
      ws.e2[i] = 0.0;
      ws.block_last.push_back(i);
    }
  ws.block_last.push_back(n - 1);
  const double* D = d.data();
  const double* E = e.data();
  const double* E2 = ws.e2.data();

  if (range.kind == EigenRange::Kind::All) {
    resize_scratch_matrix(ws.vectors, n, n);
    std::fill(ws.vectors.data.begin(), ws.vectors.data.end(), 0.0);
    ws.support.clear();
    ws.eigenvalues.clear();
    std::size_t f = 0, col = 0;
    for (std::size_t l : ws.block_last) {
      const std::size_t s = l - f + 1;
      if (s == 1) {
        ws.eigenvalues.push_back(D[f]);
        ws.vectors(f, col) = 1.0;
        ws.support.push_back(f);
        ws.support.push_back(f);
        ++col;
      } else if (s == 2) {
        double w[2], v[2][2];
        two_by_two_pairs(D[f], E[f], D[f + 1], w, v);
        for (int k = 0; k < 2; ++k) {
          ws.eigenvalues.push_back(w[k]);
          ws.vectors(f, col) = v[k][0];
          ws.vectors(f + 1, col) = v[k][1];
          support_of_pair(v[k][0], v[k][1], f, ws.support);
          ++col;
        }
      } else {
        ZTRY_VOID(bisect_block_eigenvalues(D + f, E + f, E2 + f, s, ws.bisection));
        const std::size_t first_col = col;
        for (std::size_t k = 0; k < s; ++k) ws.eigenvalues.push_back(ws.bisection[k]);
        for (std::size_t k = 0; k < s; ++k) {
          const std::size_t c = cluster_start(ws.eigenvalues, first_col + k, first_col, tnrm);
          ZTRY_VOID(eigenvector_standard(D, E, f, l, k, ws.eigenvalues[first_col + k], tnrm, first_col + k, c,
                                         ws.vectors, ws.support, ws));
        }
        col += s;
      }
      f = l + 1;
    }
    std::vector<std::pair<double, std::size_t>>& pairs = ws.order;
    pairs.resize(n);
    for (std::size_t k = 0; k < n; ++k) pairs[k] = {ws.eigenvalues[k] / sigma, k};
    insertion_or_stable_sort(pairs, [](const auto& a, const auto& b) { return total_less(a.first, b.first); },
                             ws.order_buffer);
    out.m = n;
    resize_scratch_matrix(out.z, n, n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t src = pairs[k].second;
      out.w.push_back(pairs[k].first);
      out.isuppz.push_back(ws.support[2 * src]);
      out.isuppz.push_back(ws.support[2 * src + 1]);
      for (std::size_t i = 0; i < n; ++i) out.z(i, k) = ws.vectors(i, src);
    }
    return {};
  }

  // Records of the selected eigenvalues.
  ws.records.clear();
  std::size_t il_out = 0, lo_rank = 0;
  auto block_first = [&](std::size_t b) { return b == 0 ? std::size_t{0} : ws.block_last[b - 1] + 1; };
  auto count_block = [&](std::size_t b, double theta) -> std::size_t {
    const std::size_t f = block_first(b), l = ws.block_last[b], s = l - f + 1;
    if (s == 1) return D[f] <= theta ? 1 : 0;
    if (s == 2) {
      double w[2], v[2][2];
      two_by_two_pairs(D[f], E[f], D[f + 1], w, v);
      return (w[0] <= theta ? 1 : 0) + (w[1] <= theta ? 1 : 0);
    }
    return sturm_count(D + f, E2 + f, s, theta, block_pivmin(E2 + f, s));
  };
  if (range.kind == EigenRange::Kind::Index) {
    std::size_t L = range.il, U = range.iu;
    while (true) {
      const std::size_t lp = std::max<std::size_t>(1, L - 1), up = std::min(n, U + 1);
      ZTRY_VOID(selected_bisection(D, E, E2, n, n - 1, lp, up, ws));
      auto lam = [&](std::size_t r) { return ws.bisection[r - lp]; };
      auto tol = [&](double a, double b) { return kEdgeTol * std::max({std::fabs(a), std::fabs(b), tnrm, 1.0}); };
      bool moved = false;
      if (lp < L && std::fabs(lam(L) - lam(L - 1)) <= tol(lam(L), lam(L - 1))) {
        L = lp;
        moved = true;
      }
      if (up > U && std::fabs(lam(U + 1) - lam(U)) <= tol(lam(U + 1), lam(U))) {
        U = up;
        moved = true;
      }
      if (!moved) {
        ws.eigenvalues.assign(ws.bisection.begin() + static_cast<std::ptrdiff_t>(L - lp),
                              ws.bisection.begin() + static_cast<std::ptrdiff_t>(U - lp + 1));
        break;
      }
    }
    lo_rank = L;
    il_out = range.il - L;
    for (std::size_t r = L; r <= U; ++r) {
      const double lambda = ws.eigenvalues[r - L];
      // The block holding rank r: the eigenvalues in (theta_lo, theta] are walked block by
      // block after all those at or below theta_lo (the running count of eigenvalues not
      // above theta alone would pick the wrong block when the blocks are not ordered).
      const double margin = kEdgeTol * std::max(std::fabs(lambda), 1.0);
      const double theta = lambda + margin, theta_lo = lambda - margin;
      std::size_t below = 0;
      for (std::size_t b = 0; b < ws.block_last.size(); ++b) below += count_block(b, theta_lo);
      const std::size_t want = r > below ? r - below : 1;
      std::size_t sum = 0, b = 0, local = 1;
      for (; b < ws.block_last.size(); ++b) {
        const std::size_t lo_count = count_block(b, theta_lo);
        const std::size_t inside = count_block(b, theta) - lo_count;
        if (sum + inside >= want) {
          local = lo_count + (want - sum);
          break;
        }
        sum += inside;
      }
      if (b == ws.block_last.size()) {
        b = ws.block_last.size() - 1;
        local = 1;
      }
      const std::size_t f = block_first(b), l = ws.block_last[b], s = l - f + 1;
      EigenvalueRecord rec;
      rec.block = b;
      rec.first = f;
      rec.last = l;
      rec.local_rank = std::clamp<std::size_t>(local, 1, s);
      rec.value = lambda;
      rec.pivmin = block_pivmin(E2 + f, s);
      ws.records.push_back(rec);
    }
  } else {
    const double vl = sigma * range.vl, vu = sigma * range.vu;
    for (std::size_t b = 0; b < ws.block_last.size(); ++b) {
      const std::size_t f = block_first(b), l = ws.block_last[b], s = l - f + 1;
      auto add = [&](double v, std::size_t rank) {
        EigenvalueRecord rec;
        rec.block = b;
        rec.first = f;
        rec.last = l;
        rec.local_rank = rank;
        rec.value = v;
        rec.pivmin = block_pivmin(E2 + f, s);
        ws.records.push_back(rec);
      };
      if (s == 1) {
        if (vl < D[f] && D[f] <= vu) add(D[f], 1);
      } else if (s == 2) {
        double w[2], v[2][2];
        two_by_two_pairs(D[f], E[f], D[f + 1], w, v);
        for (std::size_t k = 0; k < 2; ++k)
          if (vl < w[k] && w[k] <= vu) add(w[k], k + 1);
      } else {
        const double pm = block_pivmin(E2 + f, s);
        const std::size_t clo = sturm_count(D + f, E2 + f, s, vl, pm), chi = sturm_count(D + f, E2 + f, s, vu, pm);
        if (clo < chi) {
          ZTRY_VOID(selected_bisection(D + f, E + f, E2 + f, s, s - 1, clo + 1, chi, ws));
          for (std::size_t k = 0; k < ws.bisection.size(); ++k) add(ws.bisection[k], clo + 1 + k);
        }
      }
    }
    insertion_or_stable_sort(ws.records, [](const EigenvalueRecord& a, const EigenvalueRecord& b) {
      return total_less(a.value, b.value);
    }, ws.records_buffer);
    if (max_pairs && ws.records.size() > *max_pairs) ws.records.resize(*max_pairs);
    ws.eigenvalues.clear();
    for (const auto& r : ws.records) ws.eigenvalues.push_back(r.value);
  }
  choose_root_shifts(D, E, E2, ws.block_last, tnrm, ws.records);
  const std::size_t count = ws.records.size();
  resize_scratch_matrix(ws.vectors, n, count);
  std::fill(ws.vectors.data.begin(), ws.vectors.data.end(), 0.0);
  ws.support.clear();
  ws.support.reserve(2 * count);
  const bool use_root = std::getenv("TB_DSTEMR_DISABLE_ROOT_RRR") == nullptr;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t c = cluster_start(ws.eigenvalues, k, 0, tnrm);
    const EigenvalueRecord& rec = ws.records[k];
    if (use_root && (k == 0 || ws.records[k - 1].block != rec.block))
      factor_shifted_ldl(D + rec.first, E + rec.first, rec.last - rec.first + 1, ws.root, rec.root_shift, rec.pivmin);
    ZTRY_VOID(eigenvector_from_root(D, E, rec, k, c, tnrm, use_root, ws.vectors, ws.support, ws));
  }
  std::size_t first = 0, m = count;
  if (range.kind == EigenRange::Kind::Index) {
    first = il_out;
    m = range.iu - range.il + 1;
  }
  (void)lo_rank;
  out.m = m;
  resize_scratch_matrix(out.z, n, m);
  for (std::size_t j = 0; j < m; ++j) {
    out.w.push_back(ws.eigenvalues[first + j] / sigma);
    out.isuppz.push_back(ws.support[2 * (first + j)]);
    out.isuppz.push_back(ws.support[2 * (first + j) + 1]);
    for (std::size_t i = 0; i < n; ++i) out.z(i, j) = ws.vectors(i, first + j);
  }
  return {};
}

LResult<DstemrOutput> DSTEMR(std::span<double> d, std::span<double> e, EigenRange range, DstemrWorkspace& ws,
                             std::optional<std::size_t> max_pairs) {
  DstemrOutput out;
  ZTRY_VOID(DSTEMR_into(d, e, range, ws, out, max_pairs));
  return out;
}

LResult<SelectedEigenpairs> DSYEVR(MatView a, EigenRange range, DsyevrWorkspace& ws,
                                   std::optional<std::size_t> max_pairs) {
  if (a.rows != a.cols) return invalid_input("DSYEVR: matrix must be square");
  if (max_pairs && *max_pairs == 0) return invalid_input("DSYEVR: max_pairs must be at least 1");
  const std::size_t n = a.rows;
  SelectedEigenpairs res;
  if (n == 0) return res;
  if (n == 1) {
    const double v = a(0, 0);
    if (!std::isfinite(v)) return numerical_error("DSYEVR: matrix has non-finite entries");
    const bool take = range.kind == EigenRange::Kind::All ||
                      (range.kind == EigenRange::Kind::Value && range.vl < v && v <= range.vu) ||
                      (range.kind == EigenRange::Kind::Index && range.il == 1 && range.iu == 1);
    if (take) {
      res.w = {v};
      res.z = Matrix(1, 1);
      res.z(0, 0) = 1.0;
    } else {
      res.z = Matrix(1, 0);
    }
    return res;
  }
  const double anrm = ZTRY(DLANSY(n, a));
  if (!std::isfinite(anrm)) return numerical_error("DSYEVR: matrix has non-finite entries");
  double sigma = 1.0;
  if (anrm > 0.0 && anrm < kRmin)
    sigma = kRmin / anrm;
  else if (anrm > 0x1p485)
    sigma = 0x1p485 / anrm;
  if (sigma != 1.0) ZTRY_VOID(dlascl(a, sigma));
  ws.d.resize(n, 0.0);
  ws.e.resize(n - 1, 0.0);
  ws.tau.resize(n - 1, 0.0);
  ZTRY_VOID(DSYTRD(a, std::span<double>(ws.d.data(), n), std::span<double>(ws.e.data(), n - 1),
                   std::span<double>(ws.tau.data(), n - 1), ws.tridiagonal));
  if (range.kind == EigenRange::Kind::Value && sigma != 1.0) {
    range.vl *= sigma;
    range.vu *= sigma;
  }
  DstemrOutput out = ZTRY(DSTEMR(std::span<double>(ws.d.data(), n), std::span<double>(ws.e.data(), n - 1), range,
                                 ws.dstemr, max_pairs));
  if (out.isuppz.size() != 2 * out.m)
    return numerical_error("DSYEVR: DSTEMR returned invalid eigenvector support metadata");
  if (out.m > 0) {
    ws.dormtr_work.resize(64 * out.m + 4160, 0.0);
    ZTRY_VOID(DORMTR(n, out.m, a, std::span<const double>(ws.tau.data(), n - 1), out.z.view(), ws.dormtr_work,
                     ws.dormtr));
  }
  if (sigma != 1.0) DSCAL(out.m, 1.0 / sigma, out.w.data());
  res.w = std::move(out.w);
  res.z = std::move(out.z);
  return res;
}

}  // namespace zephra::linalg
