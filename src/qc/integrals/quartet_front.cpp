// The shell-quartet front: per quartet the recursion path or Rys quadrature, then the
// Cartesian-to-spherical transform of the block.
#include <algorithm>
#include <cassert>
#include <limits>

#include "tensor_axis.hpp"
#include "zephra/qc/integrals/integrals.hpp"
#include "zephra/support/checked.hpp"

namespace zephra::qc {

bool eri_quartet_uses_recursion(EriPath path, std::size_t la, std::size_t lb, std::size_t lc, std::size_t ld,
                                std::uint64_t P) {
  if (path == EriPath::Recursion) return true;
  if (path != EriPath::Automatic) return false;
  const std::size_t L = la + lb + lc + ld, M = std::max(la + lb, lc + ld);
  if (L <= 5) return P >= 1;
  if (L <= 16) return M < 7 ? P >= 3 : P >= 16;
  return false;
}

namespace {

std::uint64_t primitive_product(const QuartetShell* const (&s)[4]) {
  std::uint64_t p = 1;
  for (const QuartetShell* q : s) p = saturating_mul<std::uint64_t>(p, q->shell->nprim());
  return p;
}

EriShellRef view(const QuartetShell& s) { return {*s.shell->exponents, s.coefficients, s.shell->center, s.shell->l}; }

// The primitive-quartet loop of the Rys engine for either operator.
void rys_quartet_loop(const QuartetShell& a, const QuartetShell& b, const QuartetShell& c, const QuartetShell& d,
                      RysOperator op, double omega, std::span<double> block) {
  auto prim = [](const QuartetShell& s, std::size_t i) {
    return RysPrimitive{(*s.shell->exponents)[i], s.shell->center, s.shell->l};
  };
  for (std::size_t i = 0; i < a.coefficients.size(); ++i)
    for (std::size_t j = 0; j < b.coefficients.size(); ++j)
      for (std::size_t k = 0; k < c.coefficients.size(); ++k)
        for (std::size_t m = 0; m < d.coefficients.size(); ++m)
          rys_eri_primitive(prim(a, i), prim(b, j), prim(c, k), prim(d, m), op, block, omega,
                            a.coefficients[i] * b.coefficients[j] * c.coefficients[k] * d.coefficients[m]);
}

std::size_t cartesian_size(const QuartetShell& a, const QuartetShell& b, const QuartetShell& c, const QuartetShell& d) {
  return ncart(a.shell->l) * ncart(b.shell->l) * ncart(c.shell->l) * ncart(d.shell->l);
}

std::array<std::size_t, 4> cartesian_dims(const QuartetShell& a, const QuartetShell& b, const QuartetShell& c,
                                          const QuartetShell& d) {
  return {ncart(a.shell->l), ncart(b.shell->l), ncart(c.shell->l), ncart(d.shell->l)};
}

}  // namespace

void eri_quartet_recursion(EriScratch& scratch, const EriShellRef& a, const EriShellRef& b, const EriShellRef& c,
                           const EriShellRef& d, std::span<double> block) {
  scratch.bra_pairs.clear();
  scratch.ket_pairs.clear();
  build_primitive_pairs(scratch.bra_pairs, a, b, 0.0);
  build_primitive_pairs(scratch.ket_pairs, c, d, 0.0);
  eri_vrr_dispatch(scratch, a, b, c, d, scratch.bra_pairs, scratch.ket_pairs, block);
}

void rys_eri_quartet(const QuartetShell& a, const QuartetShell& b, const QuartetShell& c, const QuartetShell& d,
                     std::span<double> block) {
  rys_quartet_loop(a, b, c, d, RysOperator::Coulomb, 0.0, block);
}

void eri_quartet_select(EriPath path, const QuartetShell& a, const QuartetShell& b, const QuartetShell& c,
                        const QuartetShell& d, std::span<double> block) {
  const QuartetShell* const s[4] = {&a, &b, &c, &d};
  if (eri_quartet_uses_recursion(path, a.shell->l, b.shell->l, c.shell->l, d.shell->l, primitive_product(s))) {
    EriScratchLease lease;
    eri_quartet_recursion(*lease, view(a), view(b), view(c), view(d), block);
  } else {
    rys_eri_quartet(a, b, c, d, block);
  }
}

std::size_t quartet_cart_to_spherical(QuartetBuffers& buffers, std::array<std::size_t, 4> dims,
                                      const std::array<std::optional<std::span<const double>>, 4>& matrices) {
  for (std::size_t t = 0; t < 4; ++t) {
    if (!matrices[t]) continue;
    std::size_t outer = 1, inner = 1;
    for (std::size_t a = 0; a < t; ++a) outer *= dims[a];
    for (std::size_t a = t + 1; a < 4; ++a) inner *= dims[a];
    dims[t] = detail::transform_axis(std::span<const double>(buffers.block.data(), outer * dims[t] * inner),
                                     buffers.spare, outer, dims[t], inner, *matrices[t]);
    std::swap(buffers.block, buffers.spare);
  }
  return dims[0] * dims[1] * dims[2] * dims[3];
}

std::size_t eval_eri_quartet_block(QuartetBuffers& buffers, EriPath path, const QuartetShell& a, const QuartetShell& b,
                                   const QuartetShell& c, const QuartetShell& d,
                                   const std::array<std::optional<std::span<const double>>, 4>& matrices) {
  const std::size_t size = cartesian_size(a, b, c, d);
  if (buffers.block.size() < size) buffers.block.resize(size);
  std::fill_n(buffers.block.begin(), size, 0.0);
  eri_quartet_select(path, a, b, c, d, std::span<double>(buffers.block.data(), size));
  return quartet_cart_to_spherical(buffers, cartesian_dims(a, b, c, d), matrices);
}

std::size_t eval_erf_quartet_block(QuartetBuffers& buffers, const QuartetShell& a, const QuartetShell& b,
                                   const QuartetShell& c, const QuartetShell& d,
                                   const std::array<std::optional<std::span<const double>>, 4>& matrices,
                                   double omega) {
  const std::size_t size = cartesian_size(a, b, c, d);
  if (buffers.block.size() < size) buffers.block.resize(size);
  std::fill_n(buffers.block.begin(), size, 0.0);
  rys_quartet_loop(a, b, c, d, RysOperator::ErfAttenuated, omega, std::span<double>(buffers.block.data(), size));
  return quartet_cart_to_spherical(buffers, cartesian_dims(a, b, c, d), matrices);
}

std::uint64_t quartet_cost(EriPath path, const PositionedShell& a, const PositionedShell& b, const PositionedShell& c,
                           const PositionedShell& d) {
  std::uint64_t N = 1;
  for (const PositionedShell* s : {&a, &b, &c, &d}) N = saturating_mul<std::uint64_t>(N, s->nprim());
  const std::size_t t = a.l + b.l, u = c.l + d.l;
  if (eri_quartet_uses_recursion(path, a.l, b.l, c.l, d.l, N)) {
    const std::uint64_t ct = ncart_cum(static_cast<std::int64_t>(t)), cu = ncart_cum(static_cast<std::int64_t>(u));
    return saturating_mul<std::uint64_t>(saturating_mul<std::uint64_t>(ct, cu), N);
  }
  std::uint64_t cost = 1;
  for (const PositionedShell* s : {&a, &b, &c, &d}) cost = saturating_mul<std::uint64_t>(cost, ncart(s->l));
  cost = saturating_mul<std::uint64_t>(cost, (t + u) / 2 + 1);
  return saturating_mul<std::uint64_t>(cost, N);
}

}  // namespace zephra::qc
