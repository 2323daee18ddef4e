// The vertical recurrence of one primitive quartet for the classes up to (6, 6), and the class
// kernels that run it over every primitive quartet of a shell quartet and contract the results.
//
// One template serves every class. The value of each slot is formed with a fixed grouping:
// the two coordinate products first, the integer multiplier times 0.5/p (0.5/q, 0.5/(p+q))
// before it multiplies its difference or source, the ratio times the second source subtracted
// inside the difference, terms added left to right; a term with a zero integer multiplier is left
// out. So the kernels keeping their values on the stack and those running the body in the
// caller's scratch give the same bits, and so does any caller of a body.
#include <algorithm>
#include <utility>

#include "cart_components.hpp"
#include "zephra/qc/integrals/integrals.hpp"

namespace zephra::qc {

using detail::cart_components;
using detail::degree_start;

template <int T, int U>
void eri_vrr_prim(const PrimitivePair* bra, const PrimitivePair* ket, const QuartetRecord& r, const double* F,
                  double* S) {
  constexpr std::size_t t = T, u = U;
  constexpr std::size_t M = t + u + 1;
  constexpr std::size_t NB = degree_start(t + 1);

  for (std::size_t m = 0; m < M; ++m) S[m] = r.prefactor * F[m];

  // Bra ladder: [e|0]^(m) = PA_i [e'|0]^(m) + WP_i [e'|0]^(m+1) + k ([e'−1_i|0]^(m) − q/(p+q) [e'−1_i|0]^(m+1)).
  if constexpr (t >= 1) {
    for (std::size_t E = 1; E < NB; ++E) {
      const auto& c = cart_components[E];
      const int i = c.dir;
      const std::size_t mmax = t + u - c.degree;
      double* dst = S + E * M;
      const double* a = S + static_cast<std::size_t>(c.down[i]) * M;
      const double pa = bra->PA[i], wp = r.WP[i];
      if (c.e[i] >= 2) {
        const double* b = S + static_cast<std::size_t>(cart_components[c.down[i]].down[i]) * M;
        const double k = static_cast<double>(c.e[i] - 1) * bra->inv_2p;
        const double qs = r.q_over_s;
        for (std::size_t m = 0; m <= mmax; ++m) dst[m] = pa * a[m] + wp * a[m + 1] + k * (b[m] - qs * b[m + 1]);
      } else {
        for (std::size_t m = 0; m <= mmax; ++m) dst[m] = pa * a[m] + wp * a[m + 1];
      }
    }
  }

  // Ket levels: [e|f]^(m) = QC_i [e|f']^(m) + WQ_i [e|f']^(m+1)
  //                       + k ([e|f'−1_i]^(m) − p/(p+q) [e|f'−1_i]^(m+1)) + h [e−1_i|f']^(m+1).
  if constexpr (u >= 1) {
    for (std::size_t L = 1; L <= u; ++L) {
      const std::size_t base = eri_vrr_level_base(t, u, L), base1 = eri_vrr_level_base(t, u, L - 1);
      const std::size_t base2 = L >= 2 ? eri_vrr_level_base(t, u, L - 2) : 0;
      const std::size_t n = ncart(L), n1 = ncart(L - 1), n2 = L >= 2 ? ncart(L - 2) : 0;
      const std::size_t w = M - L, w1 = M - L + 1, w2 = M - L + 2;
      const std::size_t mmax = u - L;
      for (std::size_t pos = 0; pos < n; ++pos) {
        const auto& fc = cart_components[degree_start(L) + pos];
        const int i = fc.dir;
        const std::size_t p1 = static_cast<std::size_t>(fc.down[i]) - degree_start(L - 1);
        const bool second = fc.e[i] >= 2;
        const std::size_t p2 =
            second ? static_cast<std::size_t>(cart_components[fc.down[i]].down[i]) - degree_start(L - 2) : 0;
        const double k = second ? static_cast<double>(fc.e[i] - 1) * ket->inv_2p : 0.0;
        const double qc = ket->PA[i], wq = r.WQ[i];
        for (std::size_t E = 0; E < NB; ++E) {
          const auto& ec = cart_components[E];
          double* dst = S + base + (E * n + pos) * w;
          const double* a = S + base1 + (E * n1 + p1) * w1;
          const double* b = S + base2 + (E * n2 + p2) * w2;
          const double* c = ec.e[i] >= 1 ? S + base1 + (static_cast<std::size_t>(ec.down[i]) * n1 + p1) * w1 : nullptr;
          const double h = ec.e[i] >= 1 ? static_cast<double>(ec.e[i]) * r.inv_2s : 0.0;
          for (std::size_t m = 0; m <= mmax; ++m) {
            double v = qc * a[m] + wq * a[m + 1];
            if (second) v = v + k * (b[m] - r.p_over_s * b[m + 1]);
            if (c) v = v + h * c[m + 1];
            dst[m] = v;
          }
        }
      }
    }
  }
}

namespace {

template <int T, int U>
void eri_vrr_class(std::span<const PrimitivePair> bra, std::span<const PrimitivePair> ket, std::span<double> table,
                   std::vector<double>& body_scratch) {
  constexpr std::size_t t = T, u = U;
  constexpr bool body = t >= 4 || u >= 4;
  constexpr std::size_t S = eri_vrr_scratch_size(t, u);
  constexpr unsigned L = T + U;
  constexpr std::size_t NB = degree_start(t + 1), NU = degree_start(u + 1);
  constexpr std::size_t M = t + u + 1;
  constexpr std::size_t slot_capacity = body ? 29 : 7;

  if constexpr (body) {
    if (body_scratch.size() < S) body_scratch.resize(S, 0.0);
  }
  QuartetRecord rec[4] = {};
  double F[4][slot_capacity] = {};
  // The inline classes keep their recurrence values here, in the layout of the body scratch.
  std::array<double, body ? 1 : S> local{};
  if (bra.empty() || ket.empty()) return;
  double* work = body ? body_scratch.data() : local.data();

  for (const PrimitivePair& bp : bra) {
    for (std::size_t J = 0; J < ket.size(); J += 4) {
      const std::size_t g = std::min<std::size_t>(4, ket.size() - J);
      std::size_t k = 0;
      for (; k + 1 < g; k += 2) {
        rec[k] = make_quartet_record(bp, ket[J + k]);
        rec[k + 1] = make_quartet_record(bp, ket[J + k + 1]);
        boys_fm_x2(L, std::span<double>(F[k], M), std::span<double>(F[k + 1], M), rec[k].T, rec[k + 1].T);
      }
      if (k < g) {
        rec[k] = make_quartet_record(bp, ket[J + k]);
        boys_fm(L, std::span<double>(F[k], M), rec[k].T);
      }
      for (k = 0; k < g; ++k) {
        eri_vrr_prim<T, U>(&bp, &ket[J + k], rec[k], F[k], work);
        const double c = rec[k].coef;
        for (std::size_t Lf = 0; Lf <= u; ++Lf) {
          const std::size_t base = eri_vrr_level_base(t, u, Lf), n = ncart(Lf), w = M - Lf, col0 = degree_start(Lf);
          for (std::size_t E = 0; E < NB; ++E) {
            double* row = table.data() + E * NU + col0;
            const double* src = work + base + E * n * w;
            for (std::size_t pos = 0; pos < n; ++pos) row[pos] += c * src[pos * w];
          }
        }
      }
    }
  }
}

template <std::size_t... I>
constexpr std::array<EriVrrClassKernel, sizeof...(I)> make_kernels(std::index_sequence<I...>) {
  constexpr std::size_t n = kMaxClassKernelDegree + 1;
  return {(I == 0 ? nullptr : &eri_vrr_class<static_cast<int>(I / n), static_cast<int>(I % n)>)...};
}

constexpr auto kKernels =
    make_kernels(std::make_index_sequence<(kMaxClassKernelDegree + 1) * (kMaxClassKernelDegree + 1)>());

}  // namespace

EriVrrClassKernel eri_vrr_class_kernel(std::size_t t, std::size_t u) {
  if (t > kMaxClassKernelDegree || u > kMaxClassKernelDegree) return nullptr;
  return kKernels[t * (kMaxClassKernelDegree + 1) + u];
}

#define ZEPHRA_VRR_PRIM(T, U)                                                                                       \
  template void eri_vrr_prim<T, U>(const PrimitivePair*, const PrimitivePair*, const QuartetRecord&, const double*, \
                                   double*);
#define ZEPHRA_VRR_PRIM_ROW(T)                                                                                  \
  ZEPHRA_VRR_PRIM(T, 0)                                                                                         \
  ZEPHRA_VRR_PRIM(T, 1) ZEPHRA_VRR_PRIM(T, 2) ZEPHRA_VRR_PRIM(T, 3) ZEPHRA_VRR_PRIM(T, 4) ZEPHRA_VRR_PRIM(T, 5) \
      ZEPHRA_VRR_PRIM(T, 6)
ZEPHRA_VRR_PRIM_ROW(0)
ZEPHRA_VRR_PRIM_ROW(1)
ZEPHRA_VRR_PRIM_ROW(2)
ZEPHRA_VRR_PRIM_ROW(3)
ZEPHRA_VRR_PRIM_ROW(4)
ZEPHRA_VRR_PRIM_ROW(5)
ZEPHRA_VRR_PRIM_ROW(6)
#undef ZEPHRA_VRR_PRIM_ROW
#undef ZEPHRA_VRR_PRIM

}  // namespace zephra::qc
