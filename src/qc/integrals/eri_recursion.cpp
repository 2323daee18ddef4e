// The recursion path of the four-centre integrals: for every primitive quartet the Obara-Saika
// vertical recurrence in the Head-Gordon-Pople arrangement builds [e0|f0]^(0), all angular
// momentum on the first centre of each side, contracted into one table over the primitives;
// the horizontal transfer then moves it onto the second centres.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <vector>

#include "cart_components.hpp"
#include "zephra/qc/integrals/integrals.hpp"

namespace zephra::qc {

using detail::cart_components;
using detail::degree_start;

namespace {

constexpr std::size_t kMaxPairDegree = 2 * kMaxShellL;     // t and u
constexpr std::size_t kMaxBoysOrder = 2 * kMaxPairDegree;  // t + u

template <class T>
void grow(std::vector<T>& v, std::size_t n) {
  if (v.size() < n) v.resize(n, T{});
}

// (ss|ss): Σ c_a c_b c_c c_d · 2π^(5/2)/(p q √(p+q)) · K_ab K_cd · F_0(T), the ket pairs two at
// a time through the two-argument Boys function.
double ssss_sum(std::span<const PrimitivePair> bra, std::span<const PrimitivePair> ket) {
  double total = 0.0;
  for (const PrimitivePair& b : bra) {
    std::size_t k = 0;
    for (; k + 1 < ket.size(); k += 2) {
      const QuartetRecord r0 = make_quartet_record(b, ket[k]);
      const QuartetRecord r1 = make_quartet_record(b, ket[k + 1]);
      double f0[1], f1[1];
      boys_fm_x2(0, f0, f1, r0.T, r1.T);
      total += r0.coef * r0.prefactor * f0[0];
      total += r1.coef * r1.prefactor * f1[0];
    }
    if (k < ket.size()) {
      const QuartetRecord r = make_quartet_record(b, ket[k]);
      double f[1];
      boys_fm(0, f, r.T);
      total += r.coef * r.prefactor * f[0];
    }
  }
  return total;
}

// Bra components that carry a positive exponent along one axis, in cart_index order, with the
// index one step down along that axis and the exponent: the terms e_d/(2(p+q)) [e−1_d|f′] of the
// ket recurrence exist only for them.
struct AxisNeighbour {
  std::uint32_t e;
  std::uint32_t down;
  double exponent;
};

const std::array<std::vector<AxisNeighbour>, 3>& axis_neighbours() {
  static const std::array<std::vector<AxisNeighbour>, 3> lists = [] {
    std::array<std::vector<AxisNeighbour>, 3> l;
    for (std::size_t i = 0; i < degree_start(kMaxPairDegree + 1); ++i)
      for (int d = 0; d < 3; ++d)
        if (cart_components[i].e[d] > 0)
          l[d].push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(cart_components[i].down[d]),
                          static_cast<double>(cart_components[i].e[d])});
    return l;
  }();
  return lists;
}

// The generic vertical recurrence for any class (t, u) with t, u ≤ 14.
//
// Ket level k holds [e|f]^(m) for the ket components f of degree k, the orders m = 0..t+u−k and,
// at order m, the bra components of degree 0..min(t, t+u−k−m): the values later levels still
// need. Orders are outer and bra components inner, so every loop below runs over a contiguous
// range of bra components. Element (f, e, m) of level k lies at
//   region(k) + level_sizes[k]·cart_pos(f) + level_offsets[k·(t+u+2) + m] + cart_index(e);
// level k reads only levels k−1 and k−2, so three regions serve every u.
}  // namespace

void eri_vrr_generic(EriScratch& s, std::size_t t, std::size_t u, std::span<const PrimitivePair> bra,
                     std::span<const PrimitivePair> ket) {
  const std::size_t nct = degree_start(t + 1), ncu = degree_start(u + 1);
  const std::size_t L = t + u;
  const std::size_t stride = L + 2;  // order offsets per level

  grow(s.level_sizes, u + 1);
  grow(s.level_offsets, (u + 1) * stride);
  std::size_t R = 0;
  for (std::size_t k = 0; k <= u; ++k) {
    std::size_t run = 0;
    for (std::size_t m = 0; m + k <= L; ++m) {
      s.level_offsets[k * stride + m] = run;
      run += degree_start(std::min(t, L - k - m) + 1);
    }
    s.level_sizes[k] = run;
    R = std::max(R, run * ncart(k));
  }
  grow(s.vrr_levels, 3 * R);
  assert(s.vrr_table.size() >= nct * ncu);
  if (bra.empty() || ket.empty()) return;

  const std::size_t* off = s.level_offsets.data();
  const std::size_t* size = s.level_sizes.data();
  double* levels = s.vrr_levels.data();
  double* table = s.vrr_table.data();
  const auto& neighbours = axis_neighbours();
  double boys[kMaxBoysOrder + 1];

  for (const PrimitivePair& bp : bra) {
    for (const PrimitivePair& kp : ket) {
      const QuartetRecord r = make_quartet_record(bp, kp);
      boys_fm(static_cast<unsigned>(L), std::span<double>(boys, L + 1), r.T);
      // The coefficient product rides on the prefactor, so every value is already weighted.
      const double pref = r.prefactor * r.coef;

      // Level 0: the bra recurrence, degree by degree
      //   [e]^(m) = PA_d [e−1_d]^(m) + WP_d [e−1_d]^(m+1) + (e_d−1)/(2p) ([e−2_d]^(m) − q/(p+q) [e−2_d]^(m+1)).
      double* lev0 = levels;
      for (std::size_t m = 0; m <= L; ++m) lev0[off[m]] = pref * boys[m];
      for (std::size_t g = 1; g <= t; ++g) {
        for (std::size_t m = 0; m + g <= L; ++m) {
          double* row = lev0 + off[m];
          const double* row1 = lev0 + off[m + 1];
          for (std::size_t e = degree_start(g); e < degree_start(g + 1); ++e) {
            const auto& c = cart_components[e];
            const int d = c.dir;
            const std::size_t e1 = static_cast<std::size_t>(c.down[d]);
            double v = bp.PA[d] * row[e1] + r.WP[d] * row1[e1];
            if (c.e[d] >= 2) {
              const std::size_t e2 = static_cast<std::size_t>(cart_components[e1].down[d]);
              v = v + static_cast<double>(c.e[d] - 1) * bp.inv_2p * (row[e2] - r.q_over_s * row1[e2]);
            }
            row[e] = v;
          }
        }
      }
      for (std::size_t i = 0; i < nct; ++i) table[i * ncu] += lev0[i];

      // Ket levels:
      //   [e|f]^(m) = QC_d [e|f−1_d]^(m) + WQ_d [e|f−1_d]^(m+1)
      //             + (f_d−1)/(2q) ([e|f−2_d]^(m) − p/(p+q) [e|f−2_d]^(m+1)) + e_d/(2(p+q)) [e−1_d|f−1_d]^(m+1).
      for (std::size_t k = 1; k <= u; ++k) {
        double* cur = levels + (k % 3) * R;
        const double* prev = levels + ((k - 1) % 3) * R;
        const double* prev2 = levels + ((k + 1) % 3) * R;  // level k − 2
        const std::size_t* off_k = off + k * stride;
        const std::size_t* off_1 = off + (k - 1) * stride;
        const std::size_t* off_2 = k >= 2 ? off + (k - 2) * stride : nullptr;
        const std::size_t f0 = degree_start(k);
        for (std::size_t pf = 0; pf < ncart(k); ++pf) {
          const auto& fc = cart_components[f0 + pf];
          const int d = fc.dir;
          const std::size_t f1 = static_cast<std::size_t>(fc.down[d]);
          const double* blk1 = prev + size[k - 1] * (f1 - degree_start(k - 1));
          const double* blk2 = nullptr;
          double ff = 0.0;
          if (fc.e[d] >= 2) {
            const std::size_t f2 = static_cast<std::size_t>(cart_components[f1].down[d]);
            blk2 = prev2 + size[k - 2] * (f2 - degree_start(k - 2));
            ff = static_cast<double>(fc.e[d] - 1) * kp.inv_2p;
          }
          const double qc = kp.PA[d], wq = r.WQ[d], ps = r.p_over_s, inv_2s = r.inv_2s;
          double* blk = cur + size[k] * pf;
          for (std::size_t m = 0; m + k <= L; ++m) {
            const std::size_t n = degree_start(std::min(t, L - k - m) + 1);
            double* dst = blk + off_k[m];
            const double* a0 = blk1 + off_1[m];
            const double* a1 = blk1 + off_1[m + 1];
            if (blk2) {
              const double* b0 = blk2 + off_2[m];
              const double* b1 = blk2 + off_2[m + 1];
              for (std::size_t e = 0; e < n; ++e) dst[e] = qc * a0[e] + wq * a1[e] + ff * (b0[e] - ps * b1[e]);
            } else {
              for (std::size_t e = 0; e < n; ++e) dst[e] = qc * a0[e] + wq * a1[e];
            }
            for (const AxisNeighbour& nb : neighbours[d]) {
              if (nb.e >= n) break;
              dst[nb.e] += nb.exponent * inv_2s * a1[nb.down];
            }
          }
          const std::size_t col = f0 + pf;
          const double* order0 = blk + off_k[0];
          for (std::size_t i = 0; i < nct; ++i) table[i * ncu + col] += order0[i];
        }
      }
    }
  }
}

void eri_vrr_dispatch(EriScratch& scratch, const EriShellRef& a, const EriShellRef& b, const EriShellRef& c,
                      const EriShellRef& d, std::span<const PrimitivePair> bra_pairs,
                      std::span<const PrimitivePair> ket_pairs, std::span<double> out) {
  const std::size_t la = a.l, lb = b.l, lc = c.l, ld = d.l;
  assert(la <= kMaxShellL && lb <= kMaxShellL && lc <= kMaxShellL && ld <= kMaxShellL);
  assert(out.size() >= ncart(la) * ncart(lb) * ncart(lc) * ncart(ld));
  const std::size_t t = la + lb, u = lc + ld;
  if (t + u == 0) {
    out[0] += ssss_sum(bra_pairs, ket_pairs);
    return;
  }
  const std::size_t nct = degree_start(t + 1), ncu = degree_start(u + 1);
  grow(scratch.vrr_table, nct * ncu);
  std::fill_n(scratch.vrr_table.begin(), nct * ncu, 0.0);
  if (scratch.cart_tables.size() <= kMaxPairDegree) scratch.cart_tables = eri_cart_power_tables(0, kMaxPairDegree);

  if (t <= kMaxClassKernelDegree && u <= kMaxClassKernelDegree) {
    eri_vrr_class_kernel(t, u)(bra_pairs, ket_pairs, std::span<double>(scratch.vrr_table.data(), nct * ncu),
                               scratch.body_scratch);
  } else {
    eri_vrr_generic(scratch, t, u, bra_pairs, ket_pairs);
  }

  std::array<double, 3> AB, CD;
  for (int k = 0; k < 3; ++k) {
    AB[k] = a.center[k] - b.center[k];
    CD[k] = c.center[k] - d.center[k];
  }
  eri_hrr_bra(la, lb, lc, ld, ncu, std::span<const double>(scratch.vrr_table.data(), nct * ncu), AB, CD, out,
              scratch.transfer_buffers, scratch.cart_tables);
}

}  // namespace zephra::qc
