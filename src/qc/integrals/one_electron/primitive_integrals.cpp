// Obara–Saika one-electron integrals of one primitive pair: one-dimensional overlap tables for
// overlap and kinetic energy; for the attraction integrals the vertical recursion on the bra
// centre with Boys functions and the horizontal transfer to the ket centre (Obara and Saika,
// J. Chem. Phys. 84, 3963 (1986)).
#include <cmath>
#include <limits>

#include "one_electron/obara_saika.hpp"
#include "zephra/qc/integrals/one_electron.hpp"

namespace zephra::qc {

namespace {

using os::PairGeometry;
using os::pair_geometry;
using os::powers_of;

// Per-thread scratch of the attraction kernels, so that no primitive pair allocates once the
// first has sized it.
struct NuclearScratch {
  std::vector<double> boys;
  std::vector<double> vrr;     // (L+1) orders per cumulative component
  std::vector<double> column;  // accumulated m = 0 column over the charges
  NuclearTransferMemo memo{0, 0};
};

NuclearScratch& nuclear_scratch() {
  thread_local NuclearScratch scratch;
  return scratch;
}

// The vertical recursion in place: `rows` holds (L+1) orders per cumulative component and its
// degree-0 row is already set; fills every row of degree 1..L.
void vrr_fill(std::size_t L, const std::array<double, 3>& pa, const std::array<double, 3>& pc, double inv2p,
              std::span<double> rows) {
  const std::size_t stride = L + 1;
  for (std::size_t d = 1; d <= L; ++d) {
    for (const CartPower& c : powers_of(d)) {
      std::size_t axis = c[0] > 0 ? 0 : (c[1] > 0 ? 1 : 2);
      CartPower c1 = c;
      c1[axis] -= 1;
      const double* v1 = rows.data() + cart_index(c1[0], c1[1], c1[2]) * stride;
      double* out = rows.data() + cart_index(c[0], c[1], c[2]) * stride;
      const std::size_t mmax = L - d;
      if (c[axis] >= 2) {
        CartPower c2 = c1;
        c2[axis] -= 1;
        const double* v2 = rows.data() + cart_index(c2[0], c2[1], c2[2]) * stride;
        const double f = static_cast<double>(c[axis] - 1) * inv2p;
        for (std::size_t m = 0; m <= mmax; ++m)
          out[m] = pa[axis] * v1[m] - pc[axis] * v1[m + 1] + f * (v2[m] - v2[m + 1]);
      } else {
        for (std::size_t m = 0; m <= mmax; ++m) out[m] = pa[axis] * v1[m] - pc[axis] * v1[m + 1];
      }
    }
  }
}

// The attraction block of a primitive pair over a list of charges. The m = 0 columns of the
// vertical recursion are summed over the charges, each weighted, before one transfer to the ket
// (the transfer is linear), which then adds every component pair into the block.
// set_row0(charge, p, T, boys) writes the (possibly attenuated) Boys values F_m for the charge and
// returns its weight −Z·w.
template <class Charges, class Row0>
void attraction_block(const GaussianPrimitive& a, const GaussianPrimitive& b, const Charges& charges, Row0&& set_row0,
                      std::span<double> block) {
  if (charges.empty()) return;
  const PairGeometry g = pair_geometry(a, b);
  const std::size_t L = a.l + b.l;
  const std::size_t stride = L + 1;
  const std::size_t nrows = ncart_cum(static_cast<std::int64_t>(L));
  NuclearScratch& s = nuclear_scratch();
  s.boys.resize(stride);
  s.vrr.resize(nrows * stride);
  s.column.assign(nrows, 0.0);
  for (const auto& c : charges) {
    const std::array<double, 3> pc{g.P[0] - c.x, g.P[1] - c.y, g.P[2] - c.z};
    const double r2 = pc[0] * pc[0] + pc[1] * pc[1] + pc[2] * pc[2];
    // Row 0 holds weight·(2π/p)·K·F_m(T) (times the attenuation factors).
    const double scale = set_row0(c, g.p, g.p * r2, std::span<double>(s.boys));
    const double base = os::kTwoPi / g.p * g.K * scale;
    for (std::size_t m = 0; m <= L; ++m) s.vrr[m] = base * s.boys[m];
    vrr_fill(L, g.PA, pc, g.inv2p, s.vrr);
    for (std::size_t r = 0; r < nrows; ++r) s.column[r] += s.vrr[r * stride];
  }
  const std::array<double, 3> ab{a.center[0] - b.center[0], a.center[1] - b.center[1], a.center[2] - b.center[2]};
  s.memo.reset(a.l, b.l);
  std::size_t k = 0;
  for (const CartPower& ca : powers_of(a.l))
    for (const CartPower& cb : powers_of(b.l)) block[k++] += nuclear_hrr(ca, cb, ab, s.column, s.memo, L);
}

}  // namespace

void os_overlap_1d(OverlapTable1d& table, std::size_t la, std::size_t jmax, double inv2p, double pa, double pb,
                   double start) {
  const std::size_t ld = la + 1;
  auto at = [&](std::size_t i, std::size_t j) -> double& { return table[i + ld * j]; };
  at(0, 0) = start;
  for (std::size_t i = 0; i < la; ++i) {
    double v = pa * at(i, 0);
    if (i > 0) v += static_cast<double>(i) * inv2p * at(i - 1, 0);
    at(i + 1, 0) = v;
  }
  for (std::size_t j = 0; j < jmax; ++j) {
    double v = pb * at(0, j);
    if (j > 0) v += static_cast<double>(j) * inv2p * at(0, j - 1);
    at(0, j + 1) = v;
    for (std::size_t i = 1; i <= la; ++i) {
      double t = static_cast<double>(i) * at(i - 1, j);
      if (j > 0) t += static_cast<double>(j) * at(i, j - 1);
      at(i, j + 1) = pb * at(i, j) + t * inv2p;
    }
  }
}

void add_primitive_overlap(const GaussianPrimitive& a, const GaussianPrimitive& b, std::span<double> block, double w) {
  const CartPowerTable& pa = powers_of(a.l);
  const CartPowerTable& pb = powers_of(b.l);
  const PairGeometry g = pair_geometry(a, b);
  os::OverlapTables s;
  os::overlap_tables(g, a.l, b.l, s);
  const std::size_t ld = a.l + 1;
  std::size_t k = 0;
  for (const CartPower& i : pa)
    for (const CartPower& j : pb)
      block[k++] += w * s[0][i[0] + ld * j[0]] * s[1][i[1] + ld * j[1]] * s[2][i[2] + ld * j[2]];
}

void add_primitive_kinetic(const GaussianPrimitive& a, const GaussianPrimitive& b, std::span<double> block, double w) {
  const CartPowerTable& pa = powers_of(a.l);
  const CartPowerTable& pb = powers_of(b.l);
  const PairGeometry g = pair_geometry(a, b);
  os::OverlapTables s;
  os::overlap_tables(g, a.l, b.l + 2, s);
  const std::size_t ld = a.l + 1;
  const double beta = b.exponent;
  std::size_t k = 0;
  for (const CartPower& i : pa)
    for (const CartPower& j : pb) {
      const double sx = s[0][i[0] + ld * j[0]], sy = s[1][i[1] + ld * j[1]], sz = s[2][i[2] + ld * j[2]];
      const double kx = os::kinetic_1d(s[0], ld, beta, i[0], j[0]);
      const double ky = os::kinetic_1d(s[1], ld, beta, i[1], j[1]);
      const double kz = os::kinetic_1d(s[2], ld, beta, i[2], j[2]);
      block[k++] += w * (kx * sy * sz + sx * ky * sz + sx * sy * kz);
    }
}

void add_primitive_nuclear(const GaussianPrimitive& a, const GaussianPrimitive& b, std::span<const PointCharge> charges,
                           std::span<double> block, double w) {
  const unsigned L = static_cast<unsigned>(a.l + b.l);
  attraction_block(
      a, b, charges,
      [&](const PointCharge& c, double, double T, std::span<double> boys) {
        boys_fm(L, boys, T);
        return -c.charge * w;
      },
      block);
}

void add_primitive_attenuated_nuclear(const GaussianPrimitive& a, const GaussianPrimitive& b,
                                      std::span<const AttenuatedCharge> charges, std::span<double> block, double w) {
  const unsigned L = static_cast<unsigned>(a.l + b.l);
  attraction_block(
      a, b, charges,
      [&](const AttenuatedCharge& c, double p, double T, std::span<double> boys) {
        // erf(ω r)/r: the Boys argument shrinks by s = ω²/(p+ω²) and order m gains s^(m+½).
        const double om2 = c.omega * c.omega;
        const double s = om2 / (p + om2);
        boys_fm(L, boys, s * T);
        double f = std::sqrt(s);
        for (unsigned m = 0; m <= L; ++m) {
          boys[m] *= f;
          f *= s;
        }
        return -c.charge * w;
      },
      block);
}

std::vector<double> nuclear_vrr_table(std::size_t L, const std::array<double, 3>& pa, const std::array<double, 3>& pc,
                                      std::span<const double> boys, double p, double prefactor) {
  const std::size_t stride = L + 1;
  const std::size_t nrows = ncart_cum(static_cast<std::int64_t>(L));
  std::vector<double> rows(nrows * stride);
  for (std::size_t m = 0; m <= L; ++m) rows[m] = prefactor * boys[m];
  vrr_fill(L, pa, pc, 1.0 / (2.0 * p), rows);
  std::vector<double> column(nrows);
  for (std::size_t r = 0; r < nrows; ++r) column[r] = rows[r * stride];
  return column;
}

NuclearTransferMemo::NuclearTransferMemo(std::size_t la, std::size_t lb) { reset(la, lb); }

void NuclearTransferMemo::reset(std::size_t la, std::size_t lb) {
  a_first_ = ncart_cum(static_cast<std::int64_t>(la) - 1);
  a_count_ = ncart_cum(static_cast<std::int64_t>(la + lb)) - a_first_;
  values_.assign(a_count_ * ncart_cum(static_cast<std::int64_t>(lb)), std::numeric_limits<double>::quiet_NaN());
}

double* NuclearTransferMemo::slot(const CartPower& a, const CartPower& b) {
  const std::size_t ia = cart_index(a[0], a[1], a[2]) - a_first_;
  const std::size_t ib = cart_index(b[0], b[1], b[2]);
  return &values_[ib * a_count_ + ia];
}

double nuclear_hrr(const CartPower& a, const CartPower& b, const std::array<double, 3>& ab,
                   std::span<const double> table, NuclearTransferMemo& memo, std::size_t L) {
  if (b[0] == 0 && b[1] == 0 && b[2] == 0) return table[cart_index(a[0], a[1], a[2])];
  double* slot = memo.slot(a, b);
  if (!std::isnan(*slot)) return *slot;
  const std::size_t i = b[0] > 0 ? 0 : (b[1] > 0 ? 1 : 2);
  CartPower a1 = a, b1 = b;
  a1[i] += 1;
  b1[i] -= 1;
  const double v = nuclear_hrr(a1, b1, ab, table, memo, L) + ab[i] * nuclear_hrr(a, b1, ab, table, memo, L);
  *slot = v;
  return v;
}

}  // namespace zephra::qc
