// Horizontal transfer: the contracted [e0|f0] table to the (ab|cd) block.
#include <cassert>

#include "cart_components.hpp"
#include "zephra/qc/integrals/integrals.hpp"

namespace zephra::qc {

using detail::cart_components;
using detail::degree_start;

namespace {

void grow(std::vector<double>& v, std::size_t n) {
  if (v.size() < n) v.resize(n, 0.0);
}

// One transfer step onto the second centre: for every target component of degree k + 1 (its
// block at stride·pos in `next`), reduced along its axis i to the source of degree k, every
// first-centre component e in [first, end) gets (e+1_i, src| + R_i (e, src|.
void transfer_step(double* next, const double* cur, std::size_t stride, std::size_t k, std::size_t first,
                   std::size_t end, const std::array<double, 3>& R) {
  const std::size_t target0 = degree_start(k + 1);
  for (std::size_t pos = 0; pos < ncart(k + 1); ++pos) {
    const auto& tc = cart_components[target0 + pos];
    const int i = tc.dir;
    const std::size_t src_pos = static_cast<std::size_t>(tc.down[i]) - degree_start(k);
    const double r = R[i];
    double* dst = next + stride * pos;
    const double* src = cur + stride * src_pos;
    for (std::size_t e = first; e < end; ++e) dst[e] = src[cart_components[e].up[i]] + r * src[e];
  }
}

}  // namespace

void eri_hrr_bra(std::size_t la, std::size_t lb, std::size_t lc, std::size_t ld, std::size_t ncols,
                 std::span<const double> table, const std::array<double, 3>& AB, const std::array<double, 3>& CD,
                 std::span<double> out, std::array<std::vector<double>, 5>& buffers,
                 std::span<const CartPowerTable> cart_tables) {
  const std::size_t na = ncart(la), nb = ncart(lb), nc = ncart(lc), nd = ncart(ld);
  const std::size_t t = la + lb;
  const std::size_t O = degree_start(t + 1);
  const std::size_t j0 = degree_start(lc);
  const std::size_t nf = ncols - j0;
  const std::size_t a0 = degree_start(la);
  assert(ncols == degree_start(lc + ld + 1));
  assert(table.size() >= O * ncols && out.size() >= na * nb * nc * nd);
  assert(cart_tables.size() > std::max(t, lc + ld));
  (void)cart_tables;

  std::vector<double>& S1 = buffers[0];
  grow(S1, na * nb * nf);
  grow(buffers[1], nb * O);
  grow(buffers[2], nb * O);
  grow(buffers[3], ncols * nd);
  grow(buffers[4], ncols * nd);

  // Bra stage, one table column at a time: (e, s| for e of degree la..t, then b one degree higher
  // per step, each b reduced along its reduction axis, down to (a, b| for a of degree la.
  for (std::size_t j = j0; j < ncols; ++j) {
    double* cur = buffers[1].data();
    double* nxt = buffers[2].data();
    for (std::size_t e = a0; e < O; ++e) cur[e] = table[e * ncols + j];
    for (std::size_t k = 0; k < lb; ++k) {
      transfer_step(nxt, cur, O, k, a0, degree_start(t - k), AB);  // e of degrees la .. t − k − 1
      std::swap(cur, nxt);
    }
    for (std::size_t ia = 0; ia < na; ++ia)
      for (std::size_t ib = 0; ib < nb; ++ib) S1[(ia * nb + ib) * nf + (j - j0)] = cur[O * ib + a0 + ia];
  }

  // Ket stage, one (a, b) pair at a time, the same relation on the columns.
  for (std::size_t ia = 0; ia < na; ++ia) {
    for (std::size_t ib = 0; ib < nb; ++ib) {
      double* cur = buffers[3].data();
      double* nxt = buffers[4].data();
      const double* row = S1.data() + (ia * nb + ib) * nf;
      for (std::size_t f = j0; f < ncols; ++f) cur[f] = row[f - j0];
      for (std::size_t m = 0; m < ld; ++m) {
        transfer_step(nxt, cur, ncols, m, j0, degree_start(lc + ld - m), CD);  // c of degrees lc .. lc + ld − m − 1
        std::swap(cur, nxt);
      }
      double* block = out.data() + (ia * nb + ib) * nc * nd;
      for (std::size_t ic = 0; ic < nc; ++ic)
        for (std::size_t id = 0; id < nd; ++id) block[ic * nd + id] += cur[ncols * id + j0 + ic];
    }
  }
}

}  // namespace zephra::qc
