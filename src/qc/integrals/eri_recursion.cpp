// The recursion path of the four-centre integrals: for every primitive quartet the Obara-Saika
// vertical recurrence in the Head-Gordon-Pople arrangement builds [e0|f0]^(0), all angular
// momentum on the first centre of each side, contracted into one table over the primitives;
// the horizontal transfer then moves it onto the second centres.
#include <cassert>
#include <cmath>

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

// The generic vertical recurrence for any class (t, u) with t, u ≤ 14.
//
// Ket level k holds [e|f]^(m) for the ket components f of degree k, every bra component e of
// degree 0..t and the orders m = 0..t+u−k−deg(e) that later levels still need. Element (f, e, m)
// lies at region(k) + level_sizes[k]·cart_pos(f) + level_offsets[k·nct + cart_index(e)] + m;
// level k reads only levels k−1 and k−2, so three regions serve every u.
void generic_vrr(EriScratch& s, std::size_t t, std::size_t u, std::span<const PrimitivePair> bra,
                 std::span<const PrimitivePair> ket) {
  const std::size_t nct = degree_start(t + 1), ncu = degree_start(u + 1);
  const std::size_t L = t + u;

  grow(s.level_sizes, u + 1);
  grow(s.level_offsets, (u + 1) * nct);
  std::size_t R = 0;
  for (std::size_t k = 0; k <= u; ++k) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < nct; ++i) {
      s.level_offsets[k * nct + i] = run;
      run += L + 1 - k - cart_components[i].degree;
    }
    s.level_sizes[k] = run;
    R = std::max(R, run * ncart(k));
  }
  grow(s.vrr_levels, 3 * R);
  if (bra.empty() || ket.empty()) return;

  const std::size_t* off = s.level_offsets.data();
  const std::size_t* size = s.level_sizes.data();
  double* levels = s.vrr_levels.data();
  double* table = s.vrr_table.data();
  double boys[kMaxBoysOrder + 1];

  for (const PrimitivePair& bp : bra) {
    for (const PrimitivePair& kp : ket) {
      const QuartetRecord r = make_quartet_record(bp, kp);
      boys_fm(static_cast<unsigned>(L), std::span<double>(boys, L + 1), r.T);
      // The coefficient product rides on the prefactor, so every value is already weighted.
      const double pref = r.prefactor * r.coef;

      // Level 0: the bra recurrence
      //   [e]^(m) = PA_d [e−1_d]^(m) + WP_d [e−1_d]^(m+1) + (e_d−1)/(2p) ([e−2_d]^(m) − q/(p+q) [e−2_d]^(m+1)).
      double* lev0 = levels;
      for (std::size_t m = 0; m <= L; ++m) lev0[m] = pref * boys[m];
      for (std::size_t i = 1; i < nct; ++i) {
        const auto& c = cart_components[i];
        const int d = c.dir;
        const std::size_t mmax = L - c.degree;
        double* dst = lev0 + off[i];
        const double* e1 = lev0 + off[c.down[d]];
        const double pa = bp.PA[d], wp = r.WP[d];
        if (c.e[d] >= 2) {
          const double* e2 = lev0 + off[cart_components[c.down[d]].down[d]];
          const double f = static_cast<double>(c.e[d] - 1) * bp.inv_2p;
          const double qs = r.q_over_s;
          for (std::size_t m = 0; m <= mmax; ++m) dst[m] = pa * e1[m] + wp * e1[m + 1] + f * (e2[m] - qs * e2[m + 1]);
        } else {
          for (std::size_t m = 0; m <= mmax; ++m) dst[m] = pa * e1[m] + wp * e1[m + 1];
        }
      }
      for (std::size_t i = 0; i < nct; ++i) table[i * ncu] += lev0[off[i]];

      // Ket levels:
      //   [e|f]^(m) = QC_d [e|f−1_d]^(m) + WQ_d [e|f−1_d]^(m+1)
      //             + (f_d−1)/(2q) ([e|f−2_d]^(m) − p/(p+q) [e|f−2_d]^(m+1)) + e_d/(2(p+q)) [e−1_d|f−1_d]^(m+1).
      for (std::size_t k = 1; k <= u; ++k) {
        double* cur = levels + (k % 3) * R;
        const double* prev = levels + ((k - 1) % 3) * R;
        const double* prev2 = levels + ((k + 1) % 3) * R;  // level k − 2
        const std::size_t* off_k = off + k * nct;
        const std::size_t* off_1 = off + (k - 1) * nct;
        const std::size_t* off_2 = k >= 2 ? off + (k - 2) * nct : nullptr;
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
          const double qc = kp.PA[d], wq = r.WQ[d], ps = r.p_over_s;
          double* blk = cur + size[k] * pf;
          for (std::size_t i = 0; i < nct; ++i) {
            const auto& ec = cart_components[i];
            const std::size_t mmax = L - k - ec.degree;
            double* dst = blk + off_k[i];
            const double* a1 = blk1 + off_1[i];
            if (blk2) {
              const double* a2 = blk2 + off_2[i];
              for (std::size_t m = 0; m <= mmax; ++m)
                dst[m] = qc * a1[m] + wq * a1[m + 1] + ff * (a2[m] - ps * a2[m + 1]);
            } else {
              for (std::size_t m = 0; m <= mmax; ++m) dst[m] = qc * a1[m] + wq * a1[m + 1];
            }
            if (ec.e[d] > 0) {
              const double fe = static_cast<double>(ec.e[d]) * r.inv_2s;
              const double* b1 = blk1 + off_1[ec.down[d]];
              for (std::size_t m = 0; m <= mmax; ++m) dst[m] += fe * b1[m + 1];
            }
          }
          const std::size_t col = f0 + pf;
          for (std::size_t i = 0; i < nct; ++i) table[i * ncu + col] += blk[off_k[i]];
        }
      }
    }
  }
}

}  // namespace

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

  generic_vrr(scratch, t, u, bra_pairs, ket_pairs);

  std::array<double, 3> AB, CD;
  for (int k = 0; k < 3; ++k) {
    AB[k] = a.center[k] - b.center[k];
    CD[k] = c.center[k] - d.center[k];
  }
  eri_hrr_bra(la, lb, lc, ld, ncu, std::span<const double>(scratch.vrr_table.data(), nct * ncu), AB, CD, out,
              scratch.transfer_buffers, scratch.cart_tables);
}

}  // namespace zephra::qc
