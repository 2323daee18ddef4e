// Roots of the secular equation 1/rho + sum_j z_j^2 / (d_j - lambda) = 0 of a rank-one
// modification of a diagonal matrix (the merge step of divide and conquer), by rational
// interpolation from both sides of the root, with the closed form for two poles and the
// cubically convergent three-pole correction.
#include <algorithm>
#include <cmath>

#include "zephra/linalg/lapack.hpp"

namespace zephra::linalg {

namespace {

constexpr double kEps = 0x1p-52;
constexpr int kMaxIt = 30;

void dlaed5(std::size_t i, const double* d, const double* z, double* delta, double rho, double& dlam) {
  const double del = d[1] - d[0];
  double tau;
  if (i == 0) {
    const double w = 1.0 + 2.0 * rho * (z[1] * z[1] - z[0] * z[0]) / del;
    if (w > 0.0) {
      const double b = del + rho * (z[0] * z[0] + z[1] * z[1]);
      const double c = rho * z[0] * z[0] * del;
      tau = 2.0 * c / (b + std::sqrt(std::fabs(b * b - 4.0 * c)));
      dlam = d[0] + tau;
      delta[0] = -z[0] / tau;
      delta[1] = z[1] / (del - tau);
    } else {
      const double b = -del + rho * (z[0] * z[0] + z[1] * z[1]);
      const double c = rho * z[1] * z[1] * del;
      if (b > 0.0)
        tau = -2.0 * c / (b + std::sqrt(b * b + 4.0 * c));
      else
        tau = (b - std::sqrt(b * b + 4.0 * c)) / 2.0;
      dlam = d[1] + tau;
      delta[0] = -z[0] / (del + tau);
      delta[1] = -z[1] / tau;
    }
  } else {
    const double b = -del + rho * (z[0] * z[0] + z[1] * z[1]);
    const double c = rho * z[1] * z[1] * del;
    if (b > 0.0)
      tau = (b + std::sqrt(b * b + 4.0 * c)) / 2.0;
    else
      tau = 2.0 * c / (std::sqrt(b * b + 4.0 * c) - b);
    dlam = d[1] + tau;
    delta[0] = -z[0] / (del + tau);
    delta[1] = -z[1] / tau;
  }
  const double nrm = std::sqrt(delta[0] * delta[0] + delta[1] * delta[1]);
  delta[0] /= nrm;
  delta[1] /= nrm;
}

}  // namespace

LResult<double> DLAED6(bool orgati, double rho, const double d[3], const double z[3], double finit) {
  double lbd, ubd;
  if (orgati) {
    lbd = d[1];
    ubd = d[2];
  } else {
    lbd = d[0];
    ubd = d[1];
  }
  if (finit < 0.0)
    lbd = 0.0;
  else
    ubd = 0.0;
  double tau = 0.0;
  {
    double a, b, c;
    if (orgati) {
      const double temp = (d[2] - d[1]) / 2.0;
      c = rho + z[0] / ((d[0] - d[1]) - temp);
      a = c * (d[1] + d[2]) + z[1] + z[2];
      b = c * d[1] * d[2] + z[1] * d[2] + z[2] * d[1];
    } else {
      const double temp = (d[0] - d[1]) / 2.0;
      c = rho + z[2] / ((d[2] - d[1]) - temp);
      a = c * (d[0] + d[1]) + z[0] + z[1];
      b = c * d[0] * d[1] + z[0] * d[1] + z[1] * d[0];
    }
    const double temp = std::max({std::fabs(a), std::fabs(b), std::fabs(c)});
    a /= temp;
    b /= temp;
    c /= temp;
    if (c == 0.0)
      tau = b / a;
    else if (a <= 0.0)
      tau = (a - std::sqrt(std::fabs(a * a - 4.0 * b * c))) / (2.0 * c);
    else
      tau = 2.0 * b / (a + std::sqrt(std::fabs(a * a - 4.0 * b * c)));
    if (tau < lbd || tau > ubd) tau = (lbd + ubd) / 2.0;
    if (d[0] == tau || d[1] == tau || d[2] == tau) {
      tau = 0.0;
    } else {
      const double t = finit + tau * z[0] / (d[0] * (d[0] - tau)) + tau * z[1] / (d[1] * (d[1] - tau)) +
                       tau * z[2] / (d[2] * (d[2] - tau));
      if (t <= 0.0)
        lbd = tau;
      else
        ubd = tau;
      if (std::fabs(finit) <= std::fabs(t)) tau = 0.0;
    }
  }
  constexpr double small1 = 0x1p-340, sminv1 = 0x1p340, small2 = 0x1p-680, sminv2 = 0x1p680;
  double dscale[3], zscale[3];
  bool scale = false;
  double sclinv = 1.0;
  const double gap = orgati ? std::min(std::fabs(d[1] - tau), std::fabs(d[2] - tau))
                            : std::min(std::fabs(d[0] - tau), std::fabs(d[1] - tau));
  if (gap <= small1) {
    scale = true;
    double sclfac;
    if (gap <= small2) {
      sclfac = sminv2;
      sclinv = small2;
    } else {
      sclfac = sminv1;
      sclinv = small1;
    }
    for (int i = 0; i < 3; ++i) {
      dscale[i] = d[i] * sclfac;
      zscale[i] = z[i] * sclfac;
    }
    tau *= sclfac;
    lbd *= sclfac;
    ubd *= sclfac;
  } else {
    for (int i = 0; i < 3; ++i) {
      dscale[i] = d[i];
      zscale[i] = z[i];
    }
  }
  double fc = 0.0, df = 0.0, ddf = 0.0;
  for (int i = 0; i < 3; ++i) {
    const double temp = 1.0 / (dscale[i] - tau);
    const double t1 = zscale[i] * temp, t2 = t1 * temp, t3 = t2 * temp;
    fc += t1 / dscale[i];
    df += t2;
    ddf += t3;
  }
  double f = finit + tau * fc;
  bool converged = std::fabs(f) <= 0.0;
  if (!converged) {
    if (f <= 0.0)
      lbd = tau;
    else
      ubd = tau;
    for (int niter = 2; niter <= 40; ++niter) {
      double t1, t2;
      if (orgati) {
        t1 = dscale[1] - tau;
        t2 = dscale[2] - tau;
      } else {
        t1 = dscale[0] - tau;
        t2 = dscale[1] - tau;
      }
      double a = (t1 + t2) * f - t1 * t2 * df;
      double b = t1 * t2 * f;
      double c = f - (t1 + t2) * df + t1 * t2 * ddf;
      const double temp = std::max({std::fabs(a), std::fabs(b), std::fabs(c)});
      a /= temp;
      b /= temp;
      c /= temp;
      double eta;
      if (c == 0.0)
        eta = b / a;
      else if (a <= 0.0)
        eta = (a - std::sqrt(std::fabs(a * a - 4.0 * b * c))) / (2.0 * c);
      else
        eta = 2.0 * b / (a + std::sqrt(std::fabs(a * a - 4.0 * b * c)));
      if (f * eta >= 0.0) eta = -f / df;
      tau += eta;
      if (tau < lbd || tau > ubd) tau = (lbd + ubd) / 2.0;
      fc = 0.0;
      double erretm = 0.0;
      df = 0.0;
      ddf = 0.0;
      bool hit_pole = false;
      for (int i = 0; i < 3; ++i) {
        if (dscale[i] - tau != 0.0) {
          const double tp = 1.0 / (dscale[i] - tau);
          const double q1 = zscale[i] * tp, q2 = q1 * tp, q3 = q2 * tp, q4 = q1 / dscale[i];
          fc += q4;
          erretm += std::fabs(q4);
          df += q2;
          ddf += q3;
        } else {
          hit_pole = true;
          break;
        }
      }
      if (hit_pole) {
        converged = true;
        break;
      }
      f = finit + tau * fc;
      erretm = 8.0 * (std::fabs(finit) + std::fabs(tau) * erretm) + std::fabs(tau) * df;
      if (std::fabs(f) <= 4.0 * kEps * erretm || (ubd - lbd) <= 4.0 * kEps * std::fabs(tau)) {
        converged = true;
        break;
      }
      if (f <= 0.0)
        lbd = tau;
      else
        ubd = tau;
    }
  }
  if (!converged) return numerical_error("DLAED6: algorithm failed to converge");
  if (scale) tau *= sclinv;
  return tau;
}

LResult<double> DLAED4(std::size_t n, std::size_t i, const double* d, const double* z, double* delta, double rho) {
  if (n == 1) {
    delta[0] = 1.0;
    return d[0] + rho * z[0] * z[0];
  }
  if (n == 2) {
    double dlam;
    dlaed5(i, d, z, delta, rho, dlam);
    return dlam;
  }
  const double rhoinv = 1.0 / rho;
  if (i == n - 1) {
    // The last root, above the largest pole: origin at d[n-1].
    const std::size_t ii = n - 2;
    const double midpt = rho / 2.0;
    for (std::size_t j = 0; j < n; ++j) delta[j] = (d[j] - d[i]) - midpt;
    double psi = 0.0;
    for (std::size_t j = 0; j + 2 < n; ++j) psi += z[j] * z[j] / delta[j];
    double c = rhoinv + psi;
    double w = c + z[ii] * z[ii] / delta[ii] + z[n - 1] * z[n - 1] / delta[n - 1];
    double tau, dltlb, dltub;
    auto quadratic = [&]() {
      const double del = d[n - 1] - d[n - 2];
      const double a = -c * del + z[n - 2] * z[n - 2] + z[n - 1] * z[n - 1];
      const double b = z[n - 1] * z[n - 1] * del;
      if (a < 0.0) return 2.0 * b / (std::sqrt(a * a + 4.0 * b * c) - a);
      return (a + std::sqrt(a * a + 4.0 * b * c)) / (2.0 * c);
    };
    if (w <= 0.0) {
      const double temp = z[n - 2] * z[n - 2] / (d[n - 1] - d[n - 2] + rho) + z[n - 1] * z[n - 1] / rho;
      tau = c <= temp ? rho : quadratic();
      dltlb = midpt;
      dltub = rho;
    } else {
      tau = quadratic();
      dltlb = 0.0;
      dltub = midpt;
    }
    for (std::size_t j = 0; j < n; ++j) delta[j] = (d[j] - d[i]) - tau;
    double dpsi, phi, dphi, erretm;
    auto evaluate = [&]() {
      dpsi = 0.0;
      psi = 0.0;
      erretm = 0.0;
      for (std::size_t j = 0; j <= ii; ++j) {
        const double t = z[j] / delta[j];
        psi += z[j] * t;
        dpsi += t * t;
        erretm += psi;
      }
      erretm = std::fabs(erretm);
      const double t = z[n - 1] / delta[n - 1];
      phi = z[n - 1] * t;
      dphi = t * t;
      erretm = 8.0 * (-phi - psi) + erretm - phi + rhoinv + std::fabs(tau) * (dpsi + dphi);
      w = rhoinv + phi + psi;
    };
    evaluate();
    auto correct = [&]() {
      if (w <= 0.0)
        dltlb = std::max(dltlb, tau);
      else
        dltub = std::min(dltub, tau);
      double cc = w - delta[n - 2] * dpsi - delta[n - 1] * dphi;
      const double a = (delta[n - 2] + delta[n - 1]) * w - delta[n - 2] * delta[n - 1] * (dpsi + dphi);
      const double b = delta[n - 2] * delta[n - 1] * w;
      if (cc < 0.0) cc = std::fabs(cc);
      double eta;
      if (cc == 0.0)
        eta = dltub - tau;
      else if (a >= 0.0)
        eta = (a + std::sqrt(std::fabs(a * a - 4.0 * b * cc))) / (2.0 * cc);
      else
        eta = 2.0 * b / (a - std::sqrt(std::fabs(a * a - 4.0 * b * cc)));
      if (w * eta > 0.0) eta = -w / (dpsi + dphi);
      const double temp = tau + eta;
      if (temp > dltub || temp < dltlb) eta = w < 0.0 ? (dltub - tau) / 2.0 : (dltlb - tau) / 2.0;
      for (std::size_t j = 0; j < n; ++j) delta[j] -= eta;
      tau += eta;
      evaluate();
    };
    if (std::fabs(w) <= kEps * erretm) return d[i] + tau;
    correct();  // iteration 2
    for (int niter = 3; niter <= kMaxIt; ++niter) {
      if (std::fabs(w) <= kEps * erretm) return d[i] + tau;
      correct();
    }
    return numerical_error("DLAED4: algorithm failed to converge");
  }

  // Interior root between d[i] and d[i+1].
  const std::size_t ip1 = i + 1;
  const double del = d[ip1] - d[i];
  const double midpt = del / 2.0;
  for (std::size_t j = 0; j < n; ++j) delta[j] = (d[j] - d[i]) - midpt;
  double psi = 0.0;
  for (std::size_t j = 0; j < i; ++j) psi += z[j] * z[j] / delta[j];
  double phi = 0.0;
  for (std::size_t j = n - 1; j >= i + 2; --j) phi += z[j] * z[j] / delta[j];
  double c = rhoinv + psi + phi;
  double w = c + z[i] * z[i] / delta[i] + z[ip1] * z[ip1] / delta[ip1];
  bool orgati;
  double tau, dltlb, dltub;
  if (w > 0.0) {
    orgati = true;
    const double a = c * del + z[i] * z[i] + z[ip1] * z[ip1];
    const double b = z[i] * z[i] * del;
    if (a > 0.0)
      tau = 2.0 * b / (a + std::sqrt(std::fabs(a * a - 4.0 * b * c)));
    else
      tau = (a - std::sqrt(std::fabs(a * a - 4.0 * b * c))) / (2.0 * c);
    dltlb = 0.0;
    dltub = midpt;
  } else {
    orgati = false;
    const double a = c * del - z[i] * z[i] - z[ip1] * z[ip1];
    const double b = z[ip1] * z[ip1] * del;
    if (a < 0.0)
      tau = 2.0 * b / (a - std::sqrt(std::fabs(a * a + 4.0 * b * c)));
    else
      tau = -(a + std::sqrt(std::fabs(a * a + 4.0 * b * c))) / (2.0 * c);
    dltlb = -midpt;
    dltub = 0.0;
  }
  const double origin = orgati ? d[i] : d[ip1];
  for (std::size_t j = 0; j < n; ++j) delta[j] = (d[j] - origin) - tau;
  const std::size_t ii = orgati ? i : ip1;
  const std::size_t iim1 = ii - 1, iip1 = ii + 1;  // iim1 only used when ii > 0
  double dpsi = 0.0, dphi = 0.0, erretm = 0.0, dw = 0.0;
  // psi over poles below ii, phi over poles above; w without the ii-th term.
  auto partial_sums = [&]() {
    dpsi = 0.0;
    psi = 0.0;
    erretm = 0.0;
    for (std::size_t j = 0; j < ii; ++j) {
      const double t = z[j] / delta[j];
      psi += z[j] * t;
      dpsi += t * t;
      erretm += psi;
    }
    erretm = std::fabs(erretm);
    dphi = 0.0;
    phi = 0.0;
    for (std::size_t j = n - 1; j >= iip1; --j) {
      const double t = z[j] / delta[j];
      phi += z[j] * t;
      dphi += t * t;
      erretm += phi;
    }
    w = rhoinv + phi + psi;
  };
  auto add_origin_term = [&](double abs_tau) {
    double t = z[ii] / delta[ii];
    dw = dpsi + dphi + t * t;
    t = z[ii] * t;
    w += t;
    erretm = 8.0 * (phi - psi) + erretm + 2.0 * rhoinv + 3.0 * std::fabs(t) + abs_tau * dw;
  };
  partial_sums();
  bool swtch3 = orgati ? w < 0.0 : w > 0.0;
  if (ii == 0 || ii == n - 1) swtch3 = false;
  add_origin_term(std::fabs(tau));
  if (std::fabs(w) <= kEps * erretm) return origin + tau;

  bool swtch = false;
  bool first = true;
  // One correction; `first` selects the formulas of the first step.
  auto correct = [&]() -> LStatus {
    if (w <= 0.0)
      dltlb = std::max(dltlb, tau);
    else
      dltub = std::min(dltub, tau);
    double eta;
    if (!swtch3) {
      double cc;
      if (first || !swtch) {
        if (orgati) {
          const double t = z[i] / delta[i];
          cc = w - delta[ip1] * dw - (d[i] - d[ip1]) * t * t;
        } else {
          const double t = z[ip1] / delta[ip1];
          cc = w - delta[i] * dw - (d[ip1] - d[i]) * t * t;
        }
      } else {
        const double t = z[ii] / delta[ii];
        if (orgati)
          dpsi += t * t;
        else
          dphi += t * t;
        cc = w - delta[i] * dpsi - delta[ip1] * dphi;
      }
      double a = (delta[i] + delta[ip1]) * w - delta[i] * delta[ip1] * dw;
      const double b = delta[i] * delta[ip1] * w;
      if (cc == 0.0) {
        if (a == 0.0) {
          if (first || !swtch) {
            a = orgati ? z[i] * z[i] + delta[ip1] * delta[ip1] * (dpsi + dphi)
                       : z[ip1] * z[ip1] + delta[i] * delta[i] * (dpsi + dphi);
          } else {
            a = delta[i] * delta[i] * dpsi + delta[ip1] * delta[ip1] * dphi;
          }
        }
        eta = b / a;
      } else if (a <= 0.0) {
        eta = (a - std::sqrt(std::fabs(a * a - 4.0 * b * cc))) / (2.0 * cc);
      } else {
        eta = 2.0 * b / (a + std::sqrt(std::fabs(a * a - 4.0 * b * cc)));
      }
    } else {
      const double temp = rhoinv + psi + phi;
      double cc, zz[3];
      if (!first && swtch) {
        cc = temp - delta[iim1] * dpsi - delta[iip1] * dphi;
        zz[0] = delta[iim1] * delta[iim1] * dpsi;
        zz[2] = delta[iip1] * delta[iip1] * dphi;
      } else if (orgati) {
        double t1 = z[iim1] / delta[iim1];
        t1 *= t1;
        cc = temp - delta[iip1] * (dpsi + dphi) - (d[iim1] - d[iip1]) * t1;
        zz[0] = z[iim1] * z[iim1];
        zz[2] = delta[iip1] * delta[iip1] * ((dpsi - t1) + dphi);
      } else {
        double t1 = z[iip1] / delta[iip1];
        t1 *= t1;
        cc = temp - delta[iim1] * (dpsi + dphi) - (d[iip1] - d[iim1]) * t1;
        zz[0] = delta[iim1] * delta[iim1] * (dpsi + (dphi - t1));
        zz[2] = z[iip1] * z[iip1];
      }
      zz[1] = z[ii] * z[ii];
      eta = ZTRY(DLAED6(orgati, cc, delta + iim1, zz, w));
    }
    if (w * eta >= 0.0) eta = -w / dw;
    const double temp = tau + eta;
    if (temp > dltub || temp < dltlb) eta = w < 0.0 ? (dltub - tau) / 2.0 : (dltlb - tau) / 2.0;
    const double prew = w;
    for (std::size_t j = 0; j < n; ++j) delta[j] -= eta;
    partial_sums();
    add_origin_term(std::fabs(tau + eta));
    tau += eta;
    if (first) {
      swtch = orgati ? (-w > std::fabs(prew) / 10.0) : (w > std::fabs(prew) / 10.0);
      first = false;
    } else if (w * prew > 0.0 && std::fabs(w) > std::fabs(prew) / 10.0) {
      swtch = !swtch;
    }
    return {};
  };
  ZTRY_VOID(correct());  // iteration 2
  for (int niter = 3; niter <= kMaxIt; ++niter) {
    if (std::fabs(w) <= kEps * erretm) return origin + tau;
    ZTRY_VOID(correct());
  }
  return numerical_error("DLAED4: algorithm failed to converge");
}

}  // namespace zephra::linalg
