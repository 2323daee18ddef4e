// The Boys function F_k(T) = ∫₀¹ t^(2k) exp(−T t²) dt for k = 0..m.
//
// Below T = 93 (and for m ≤ 24) the highest order comes from a degree-8 Taylor expansion about
// the nearest point of a 0.1-spaced grid (dF_k/dT = −F_(k+1), so the table's higher orders are
// the derivatives), exp(−T) from the grid value times the Taylor polynomial of exp(x), and the
// lower orders from the downward recursion F_(k−1) = (2T F_k + exp(−T)) / (2k − 1) with stored
// reciprocals: no exponential, no division. Beyond the table a series (moderate T) or the
// asymptotic form (large T) gives the highest order and the recursion divides exactly.
//
// The operations and their order are fixed: the one-, two- and four-argument forms perform the
// same ones lane by lane, so their results agree bit for bit. This file is compiled without
// contraction into fused multiply-adds (the project-wide -ffp-contract=off).
#include <cassert>
#include <cmath>
#include <vector>

#include "zephra/qc/integrals/integrals.hpp"

namespace zephra::qc {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kGridStep = 0.1;
constexpr double kTableLimit = 93.0;
constexpr unsigned kTableMaxOrder = 32;  // slots 0..32 hold F_0..F_32
constexpr unsigned kTaylorDegree = 8;    // the table path needs m + 8 ≤ 32
constexpr double kSeriesStop = 1e-17;
constexpr int kSeriesMaxTerms = 999;

// 1/k!, k = 0..8.
constexpr double kTaylor[9] = {1.0,
                               1.0,
                               0.5,
                               0.16666666666666666,
                               0.041666666666666664,
                               0.008333333333333333,
                               0.001388888888888889,
                               0.0001984126984126984,
                               2.48015873015873e-05};

// R[k] = 1/(2k − 1), k = 1..24 (R[0] unused).
constexpr double kOddReciprocal[25] = {1.0,      1.0 / 1,  1.0 / 3,  1.0 / 5,  1.0 / 7,  1.0 / 9,  1.0 / 11,
                                       1.0 / 13, 1.0 / 15, 1.0 / 17, 1.0 / 19, 1.0 / 21, 1.0 / 23, 1.0 / 25,
                                       1.0 / 27, 1.0 / 29, 1.0 / 31, 1.0 / 33, 1.0 / 35, 1.0 / 37, 1.0 / 39,
                                       1.0 / 41, 1.0 / 43, 1.0 / 45, 1.0 / 47};

bool table_path(unsigned m, double T) { return T < kTableLimit && m + kTaylorDegree < kTableMaxOrder + 1; }

// Σ_j (2T)^j / ((2m+1)(2m+3)…(2m+2j+1)): F_m(T) = exp(−T) times this sum.
double boys_series(unsigned m, double two_t) {
  double term = 1.0 / static_cast<double>(2 * m + 1);
  double s = term;
  double d = static_cast<double>(2 * m + 3);
  for (int added = 0; added < kSeriesMaxTerms; ++added) {
    term = term * (two_t / d);
    s = s + term;
    if (term <= s * kSeriesStop) break;
    d += 2.0;
  }
  return s;
}

double* build_boys_table() {
  auto* table = new double[kBoysGridPoints * kBoysSlots];
  for (std::size_t n = 0; n < kBoysGridPoints; ++n) {
    const double t0 = static_cast<double>(n) * kGridStep;
    const double e = std::exp(-t0);
    const double c = 2.0 * t0;
    double* row = table + kBoysSlots * n;
    double f = e * boys_series(kTableMaxOrder, c);
    row[kTableMaxOrder] = f;
    for (unsigned k = kTableMaxOrder; k-- > 0;) {
      f = (e + c * f) / static_cast<double>(2 * k + 1);
      row[k] = f;
    }
    row[kBoysSlots - 1] = e;
  }
  return table;
}

// Built once, never freed.
const double* table_data() {
  static const double* const table = build_boys_table();
  return table;
}

// Grid point nearest to T (halves away from zero; negative T maps to 0).
std::size_t grid_point(double T) {
  const double scaled = T * 10.0;
  if (!(scaled > 0.0)) return 0;
  const double whole = std::trunc(scaled);
  return static_cast<std::size_t>(whole) + (scaled - whole >= 0.5 ? 1 : 0);
}

// One lane of the table path up to the Taylor sum of the highest order.
struct TableLane {
  const double* row;
  double x;
  double top;
};

inline TableLane table_lane(const double* table, unsigned m, double T) {
  const std::size_t n = grid_point(T);
  const double t0 = static_cast<double>(n) * kGridStep;
  const double x = t0 - T;
  const double* row = table + kBoysSlots * n;
  const double* t = row + m;
  double acc = t[8] * kTaylor[8];
  for (int k = 7; k >= 2; --k) acc = x * acc + t[k] * kTaylor[k];
  acc = x * acc + t[1];
  acc = x * acc + t[0];
  return {row, x, acc};
}

// exp(−T) = exp(−T0) · exp(x) with the degree-8 Taylor polynomial of exp(x).
inline double table_exp(const TableLane& lane) {
  const double x = lane.x;
  const double p =
      1.0 + x * (1.0 + x * (0.5 + x * (kTaylor[3] +
                                       x * (kTaylor[4] +
                                            x * (kTaylor[5] + x * (kTaylor[6] + x * (kTaylor[7] + x * kTaylor[8])))))));
  return lane.row[kBoysSlots - 1] * p;
}

// Outside the table: the series or the asymptotic form for F_m, then the exact downward recursion.
void boys_outside_table(unsigned m, double* out, double T) {
  const double e = std::exp(-T);
  const double two_t = 2.0 * T;
  double f;
  if (T < 2.5 * static_cast<double>(m) + 33.0) {
    f = e * boys_series(m, two_t);
  } else {
    f = 0.5 * std::sqrt(kPi / T);
    for (unsigned k = 1; k <= m; ++k) f = f * (static_cast<double>(2 * k - 1) / two_t);
  }
  out[m] = f;
  for (unsigned k = m; k >= 1; --k) {
    f = (e + two_t * f) / static_cast<double>(2 * k - 1);
    out[k - 1] = f;
  }
}

// The table path for L lanes side by side; lane j of order k goes to out[j][k * stride].
template <std::size_t L>
inline void boys_table_lanes(unsigned m, const double* T, double* const* out, std::size_t stride) {
  const double* table = table_data();
  TableLane lane[L];
  for (std::size_t j = 0; j < L; ++j) lane[j] = table_lane(table, m, T[j]);
  for (std::size_t j = 0; j < L; ++j) out[j][m * stride] = lane[j].top;
  if (m == 0) return;
  double e[L], two_t[L], f[L];
  for (std::size_t j = 0; j < L; ++j) {
    e[j] = table_exp(lane[j]);
    two_t[j] = 2.0 * T[j];
    f[j] = lane[j].top;
  }
  for (unsigned k = m; k >= 1; --k) {
    const double r = kOddReciprocal[k];
    for (std::size_t j = 0; j < L; ++j) {
      f[j] = (e[j] + two_t[j] * f[j]) * r;
      out[j][(k - 1) * stride] = f[j];
    }
  }
}

}  // namespace

std::span<const double> boys_table() { return {table_data(), kBoysGridPoints * kBoysSlots}; }

void boys_fm(unsigned m, std::span<double> out, double T) {
  assert(out.size() > m);
  double* dst[1] = {out.data()};
  if (table_path(m, T))
    boys_table_lanes<1>(m, &T, dst, 1);
  else
    boys_outside_table(m, out.data(), T);
}

void boys_fm_x2(unsigned m, std::span<double> out1, std::span<double> out2, double T1, double T2) {
  assert(out1.size() > m && out2.size() > m);
  if (table_path(m, T1) && table_path(m, T2)) {
    const double T[2] = {T1, T2};
    double* dst[2] = {out1.data(), out2.data()};
    boys_table_lanes<2>(m, T, dst, 1);
    return;
  }
  boys_fm(m, out1, T1);
  boys_fm(m, out2, T2);
}

void boys_fm_x4(unsigned m, const std::array<double, 4>& T, std::span<std::array<double, 4>> out) {
  assert(out.size() > m);
  // Orders with m + 8 > 32 would read past the 34 slots of a grid point: they take the per-lane
  // path like any argument outside the table.
  if (table_path(m, T[0]) && table_path(m, T[1]) && table_path(m, T[2]) && table_path(m, T[3])) {
    double* base = out.data()->data();
    double* dst[4] = {base, base + 1, base + 2, base + 3};
    boys_table_lanes<4>(m, T.data(), dst, 4);
    return;
  }
  double scratch[kTableMaxOrder + 1] = {};
  std::vector<double> wide;
  std::span<double> lane_out(scratch, m + 1 <= kTableMaxOrder + 1 ? m + 1 : 0);
  if (lane_out.empty()) {
    wide.assign(m + 1, 0.0);
    lane_out = wide;
  }
  for (std::size_t j = 0; j < 4; ++j) {
    boys_fm(m, lane_out, T[j]);
    for (unsigned k = 0; k <= m; ++k) out[k][j] = lane_out[k];
  }
}

}  // namespace zephra::qc
