// Moré–Thuente line search (MINPACK-2 dcsrch/dcstep) by reverse communication, with fixed
// tolerances, a cap on the largest atomic displacement of every trial step and a give-up rule
// that also applies before a minimum is bracketed.
#include <algorithm>
#include <cmath>

#include "zephra/dynamics/optimizer.hpp"

namespace zephra {
namespace {
constexpr double kC1 = 0.23, kC2 = 0.46, kBisect = 0.66;
}

double LineSearch::cap(std::span<const double> direction, double candidate) const {
  double dr = candidate - last_step;
  double largest = 0.0;
  for (std::size_t i = 0; i + 3 <= direction.size(); i += 3) {
    const double n = std::sqrt(direction[i] * direction[i] + direction[i + 1] * direction[i + 1] +
                               direction[i + 2] * direction[i + 2]);
    if (n > largest) largest = n;
  }
  const double l = std::fabs(dr) * largest;
  if (l >= maxstep_ && l > 0) dr *= maxstep_ / l;
  return last_step + dr;
}

double LineSearch::step(std::span<const double> direction, double stp, double f, double g) {
  if (task.rfind("START", 0) == 0) {
    if (stp < step_min_) task = "ERROR: STP .LT. minstep";
    if (stp > step_max_) task = "ERROR: STP .GT. maxstep";
    if (g >= 0) task = "ERROR: INITIAL G >= 0";
    if (xtol_ < 0) task = "ERROR: XTOL .LT. 0";
    if (step_min_ < 0) task = "ERROR: minstep .LT. 0";
    if (step_max_ < step_min_) task = "ERROR: maxstep .LT. minstep";
    if (task.rfind("ERROR", 0) == 0) return stp;
    bracketed_ = false;
    f_init_ = best_f_ = other_f_ = f;
    g_init_ = best_g_ = other_g_ = g;
    g_test_ = kC1 * g;
    best_step_ = other_step_ = 0.0;
    interval_lo_ = 0.0;
    interval_hi_ = stp + extrap_upper_ * stp;
    width_ = step_max_ - step_min_;
    prev_width_ = 2.0 * width_;
    task = "FG";
    return cap(direction, stp);
  }

  const double f_test = f_init_ + stp * g_test_;
  if (bracketed_ && (stp <= interval_lo_ || stp >= interval_hi_)) task = "WARNING: ROUNDING ERRORS PREVENT PROGRESS";
  if (bracketed_ && interval_hi_ - interval_lo_ <= xtol_ * interval_hi_) task = "WARNING: XTOL TEST SATISFIED";
  if (stp == step_max_ && f <= f_test && g <= g_test_) task = "WARNING: STP = maxstep";
  if (stp == step_min_ && (f > f_test || g >= g_test_)) task = "WARNING: STP = minstep";
  if (f <= f_test && std::fabs(g) <= kC2 * (-g_init_)) task = "CONVERGENCE";
  if (task.rfind("WARN", 0) == 0 || task.rfind("CONV", 0) == 0) return stp;

  const double sx = best_step_, fx = best_f_, gx = best_g_;
  const double sy = other_step_, fy = other_f_, gy = other_g_;
  double next;
  const double theta = 3.0 * (fx - f) / (stp - sx) + gx + g;
  const double s = std::max({std::fabs(theta), std::fabs(gx), std::fabs(g)});
  if (f > fx) {
    double gamma = s * std::sqrt((theta / s) * (theta / s) - (gx / s) * (g / s));
    if (stp < sx) gamma = -gamma;
    const double r = ((gamma - gx) + theta) / (((gamma - gx) + gamma) + g);
    const double c = sx + r * (stp - sx);
    const double q = sx + ((gx / ((fx - f) / (stp - sx) + gx)) / 2.0) * (stp - sx);
    next = std::fabs(c - sx) < std::fabs(q - sx) ? c : c + (q - c) / 2.0;
    bracketed_ = true;
    other_step_ = stp;
    other_f_ = f;
    other_g_ = g;
  } else if (g * (gx / std::fabs(gx)) < 0) {
    double gamma = s * std::sqrt((theta / s) * (theta / s) - (gx / s) * (g / s));
    if (stp > sx) gamma = -gamma;
    const double r = ((gamma - g) + theta) / (((gamma - g) + gamma) + gx);
    const double c = stp + r * (sx - stp);
    const double q = stp + (g / (g - gx)) * (sx - stp);
    next = std::fabs(c - stp) > std::fabs(q - stp) ? c : q;
    bracketed_ = true;
    other_step_ = sx;
    other_f_ = fx;
    other_g_ = gx;
    best_step_ = stp;
    best_f_ = f;
    best_g_ = g;
  } else if (std::fabs(g) < std::fabs(gx)) {
    double gamma = s * std::sqrt(std::max(0.0, (theta / s) * (theta / s) - (gx / s) * (g / s)));
    if (stp > sx) gamma = -gamma;
    const double r = ((gamma - g) + theta) / ((gamma + (gx - g)) + gamma);
    double c;
    if (r < 0 && gamma != 0) c = stp + r * (sx - stp);
    else c = stp > sx ? interval_hi_ : interval_lo_;
    const double q = stp + (g / (g - gx)) * (sx - stp);
    if (bracketed_) {
      next = std::fabs(c - stp) < std::fabs(q - stp) ? c : q;
      if (stp > sx) next = std::min(stp + kBisect * (sy - stp), next);
      else next = std::max(stp + kBisect * (sy - stp), next);
    } else {
      next = std::fabs(c - stp) > std::fabs(q - stp) ? c : q;
      next = std::min(std::max(next, interval_lo_), interval_hi_);
    }
    best_step_ = stp;
    best_f_ = f;
    best_g_ = g;
  } else {
    if (bracketed_) {
      const double theta2 = 3.0 * (f - fy) / (sy - stp) + gy + g;
      const double s2 = std::max({std::fabs(theta2), std::fabs(gy), std::fabs(g)});
      double gamma = s2 * std::sqrt((theta2 / s2) * (theta2 / s2) - (gy / s2) * (g / s2));
      if (stp > sy) gamma = -gamma;
      const double r = ((gamma - g) + theta2) / (((gamma - g) + gamma) + gy);
      next = stp + r * (sy - stp);
    } else {
      next = stp > sx ? interval_hi_ : interval_lo_;
    }
    best_step_ = stp;
    best_f_ = f;
    best_g_ = g;
  }

  next = cap(direction, next);
  const double bx = best_step_, by = other_step_;
  if (bracketed_) {
    if (std::fabs(by - bx) >= kBisect * prev_width_) next = bx + 0.5 * (by - bx);
    prev_width_ = width_;
    width_ = std::fabs(by - bx);
    interval_lo_ = std::min(bx, by);
    interval_hi_ = std::max(bx, by);
  } else {
    interval_lo_ = next + extrap_lower_ * (next - bx);
    interval_hi_ = next + extrap_upper_ * (next - bx);
  }
  next = std::min(std::max(next, step_min_), step_max_);
  if (bx == next && next == step_max_ && interval_lo_ > step_max_) no_update = true;
  if ((bracketed_ && (next < interval_lo_ || next >= interval_hi_ || interval_hi_ - interval_lo_ < xtol_ * interval_hi_)) ||
      (!bracketed_ && next >= interval_hi_))
    next = bx;
  task = "FG";
  return next;
}

}  // namespace zephra
