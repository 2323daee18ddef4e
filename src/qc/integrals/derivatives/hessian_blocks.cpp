// The Cartesian derivative rule along one block index, and the transforms and scatter that carry
// shell-pair second derivatives into the nuclear Hessian.
#include "zephra/qc/integrals/derivative_blocks.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

// outer·n·inner, or none when the product does not fit.
std::optional<std::size_t> block_size(std::uint64_t outer, std::size_t n, std::uint64_t inner) {
  std::uint64_t a = 0, b = 0;
  if (__builtin_mul_overflow(outer, static_cast<std::uint64_t>(n), &a) || __builtin_mul_overflow(a, inner, &b))
    return std::nullopt;
  return static_cast<std::size_t>(b);
}

}  // namespace

Status<EngineError> cart_derivative_along_axis(const CartDerivativeAxis& d, std::span<const double> raised,
                                               std::optional<std::span<const double>> lowered, std::span<double> out,
                                               double scale) {
  if (d.l > kMaxDerivativeAxisDegree)
    return make_err(EngineError::invalid_input(fmt("cached Cartesian degree {} exceeds {}", d.l, kMaxDerivativeAxisDegree)));
  if (d.axis > 2) return make_err(EngineError::invalid_input(fmt("derivative axis {} is not 0, 1 or 2", d.axis)));
  const std::size_t l = d.l;
  const auto n_out = block_size(d.outer, ncart(l), d.inner);
  const auto n_raised = block_size(d.outer, ncart(l + 1), d.inner);
  const auto n_lowered = l > 0 ? block_size(d.outer, ncart(l - 1), d.inner) : std::optional<std::size_t>(0);
  if (!n_out || !n_raised || !n_lowered || out.size() < *n_out || raised.size() < *n_raised)
    return make_err(EngineError::invalid_input(
        fmt("derivative block of degree {} with outer {} and inner {} does not fit the blocks given", d.l, d.outer,
            d.inner)));
  if (l > 0 && (!lowered || lowered->size() < *n_lowered))
    return make_err(EngineError::invalid_input(
        fmt("derivative block of degree {} needs a lowered block of {} values", d.l, *n_lowered)));
  if (d.outer == 0 || d.inner == 0) return {};

  const std::size_t inner = d.inner, nq = ncart(l), nr = ncart(l + 1), nl = l > 0 ? ncart(l - 1) : 0;
  const CartPowerTable& comps = cart_powers_cache()[l];
  for (std::size_t q = 0; q < nq; ++q) {
    CartPower up = comps[q];
    const std::size_t n = up[d.axis];
    up[d.axis] += 1;
    const std::size_t r = cart_pos(up[0], up[1], up[2]);
    std::size_t s = 0;
    if (n >= 1) {
      CartPower down = comps[q];
      down[d.axis] -= 1;
      s = cart_pos(down[0], down[1], down[2]);
    }
    const double nd = static_cast<double>(n);
    for (std::size_t o = 0; o < d.outer; ++o) {
      const double* ra = raised.data() + (o * nr + r) * inner;
      double* dst = out.data() + (o * nq + q) * inner;
      if (n >= 1) {
        const double* lo = lowered->data() + (o * nl + s) * inner;
        for (std::size_t u = 0; u < inner; ++u) dst[u] += scale * (ra[u] - nd * lo[u]);
      } else {
        for (std::size_t u = 0; u < inner; ++u) dst[u] += scale * ra[u];
      }
    }
  }
  return {};
}

std::vector<double> ao_block_to_cartesian(std::span<const double> matrix, std::size_t stride, std::size_t row_offset,
                                          std::size_t col_offset, std::size_t l_row, bool spherical_row,
                                          std::size_t l_col, bool spherical_col) {
  std::vector<double> out;
  cart_density_block(out, matrix, stride, row_offset, col_offset, l_row, spherical_row, l_col, spherical_col);
  return out;
}

std::vector<double> ao_segment_to_cartesian(std::span<const double> v, std::size_t offset, std::size_t l,
                                            bool spherical) {
  // A segment is the one-row block of a 1 × n matrix whose row side is an s function.
  return ao_block_to_cartesian(v, 0, 0, offset, 0, false, l, spherical);
}

Status<EngineError> add_pair_hessian_blocks(std::span<double> hessian, std::size_t natm, std::span<const double> blocks,
                                            std::size_t block_len, std::span<const double> density_cart,
                                            std::array<std::size_t, 2> atoms, std::optional<std::size_t> operator_atom) {
  const auto store = block_size(natm, 9, natm);
  if (!store || hessian.size() != *store)
    return make_err(EngineError::invalid_input(
        fmt("nuclear Hessian store has {} values, expected 9 * {}^2", hessian.size(), natm)));
  const auto needed = block_size(kPairHessianBlockCount, block_len, 1);
  if (!needed || blocks.size() < *needed)
    return make_err(EngineError::invalid_input(
        fmt("pair Hessian blocks hold {} values, expected 36 blocks of {}", blocks.size(), block_len)));
  for (std::size_t a : {atoms[0], atoms[1], operator_atom.value_or(0)})
    if (a >= natm)
      return make_err(EngineError::invalid_input(fmt("Hessian atom index {} out of range ({} atoms)", a, natm)));

  struct Weight {
    std::size_t atom;
    double w;
  };
  std::array<std::array<Weight, 2>, 2> lists{};
  const std::size_t nw = operator_atom ? 2 : 1;
  for (std::size_t s = 0; s < 2; ++s) {
    lists[s][0] = {atoms[s], 1.0};
    if (operator_atom) lists[s][1] = {*operator_atom, -1.0};
  }
  const std::size_t n = std::min(block_len, density_cart.size());
  for (std::size_t s1 = 0; s1 < 2; ++s1)
    for (std::size_t s2 = 0; s2 < 2; ++s2)
      for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) {
          const double* b = blocks.data() + (18 * s1 + 9 * s2 + 3 * i + j) * block_len;
          double u = 0.0;
          for (std::size_t k = 0; k < n; ++k) u += b[k] * density_cart[k];
          for (std::size_t x = 0; x < nw; ++x)
            for (std::size_t y = 0; y < nw; ++y) {
              const Weight& wx = lists[s1][x];
              const Weight& wy = lists[s2][y];
              hessian[(natm * wx.atom + wy.atom) * 9 + 3 * i + j] += u * wx.w * wy.w;
            }
        }
  return {};
}

}  // namespace zephra::qc
