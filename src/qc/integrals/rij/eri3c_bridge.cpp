// Three-centre integrals (ab|P) through the shell-quartet front as (ab|P s0): the unit s-shell s0
// is the constant 1, so the quartet's ket pair (P s0) is P itself. Primitive pairs are built once
// by the callers and handed in, so a block costs only the recursion or the quadrature.
#include <algorithm>
#include <cassert>
#include <cmath>

#include "zephra/qc/integrals/rij.hpp"
#include "zephra/support/checked.hpp"

namespace zephra::qc {

namespace {

EriShellRef view(const QuartetShell& s) { return {*s.shell->exponents, s.coefficients, s.shell->center, s.shell->l}; }

std::uint64_t primitive_product(const QuartetShell& a, const QuartetShell& b, const QuartetShell& c,
                                const QuartetShell& d) {
  std::uint64_t p = 1;
  for (const QuartetShell* q : {&a, &b, &c, &d}) p = saturating_mul<std::uint64_t>(p, q->shell->nprim());
  return p;
}

std::array<std::size_t, 4> cartesian_dims(const QuartetShell& a, const QuartetShell& b, const QuartetShell& c,
                                          const QuartetShell& d) {
  return {ncart(a.shell->l), ncart(b.shell->l), ncart(c.shell->l), ncart(d.shell->l)};
}

std::span<double> zeroed_block(QuartetBuffers& buffers, const std::array<std::size_t, 4>& dims) {
  const std::size_t size = dims[0] * dims[1] * dims[2] * dims[3];
  if (buffers.block.size() < size) buffers.block.resize(size);
  std::fill_n(buffers.block.begin(), size, 0.0);
  return {buffers.block.data(), size};
}

std::span<const PrimitivePair> table_range(const PrimitivePairTable& table, std::size_t index) {
  const auto [start, end] = table.ranges[index];
  assert(start <= end && end <= table.pairs.size());
  return std::span<const PrimitivePair>(table.pairs).subspan(start, end - start);
}

RysPrimitive rys_primitive(const QuartetShell& s, std::uint64_t i) {
  return {(*s.shell->exponents)[i], s.shell->center, s.shell->l};
}

}  // namespace

std::size_t eval_eri3c_block(QuartetBuffers& buffers, EriPath path, const QuartetShell& a, const QuartetShell& b,
                             const QuartetShell& P, const QuartetShell& s0,
                             const std::array<std::optional<std::span<const double>>, 4>& matrices,
                             const PrimitivePairTable& orbital_pairs, std::size_t pair_index,
                             const PrimitivePairTable& aux_pairs, std::size_t aux_index) {
  const auto dims = cartesian_dims(a, b, P, s0);
  std::span<double> block = zeroed_block(buffers, dims);
  const auto bra = table_range(orbital_pairs, pair_index);
  const auto ket = table_range(aux_pairs, aux_index);
  if (eri_quartet_uses_recursion(path, a.shell->l, b.shell->l, P.shell->l, s0.shell->l,
                                 primitive_product(a, b, P, s0))) {
    EriScratchLease lease;
    eri_vrr_dispatch(*lease, view(a), view(b), view(P), view(s0), bra, ket, block);
  } else {
    for (const PrimitivePair& x : bra)
      for (const PrimitivePair& y : ket)
        rys_eri_primitive(rys_primitive(a, x.i), rys_primitive(b, x.j), rys_primitive(P, y.i),
                          rys_primitive(s0, y.j), RysOperator::Coulomb, block, 0.0, x.ci * x.cj * y.ci * y.cj);
  }
  return quartet_cart_to_spherical(buffers, dims, matrices);
}

std::size_t eval_quartet_block_with_pairs(QuartetBuffers& buffers, EriPath path, const QuartetShell& a,
                                          const QuartetShell& b, const QuartetShell& c, const QuartetShell& d,
                                          const std::array<std::optional<std::span<const double>>, 4>& matrices,
                                          std::span<const PrimitivePair> bra_pairs,
                                          std::span<const PrimitivePair> ket_pairs) {
  const auto dims = cartesian_dims(a, b, c, d);
  std::span<double> block = zeroed_block(buffers, dims);
  if (eri_quartet_uses_recursion(path, a.shell->l, b.shell->l, c.shell->l, d.shell->l,
                                 primitive_product(a, b, c, d))) {
    EriScratchLease lease;
    eri_vrr_dispatch(*lease, view(a), view(b), view(c), view(d), bra_pairs, ket_pairs, block);
  } else {
    rys_eri_quartet(a, b, c, d, block);
  }
  return quartet_cart_to_spherical(buffers, dims, matrices);
}

std::vector<PrimitivePair> build_orbital_pair_primitives(const Ri3cContext& ctx, std::size_t a, std::size_t b) {
  const PositionedShell& A = ctx.orbital_shells()[a];
  const PositionedShell& B = ctx.orbital_shells()[b];
  std::vector<PrimitivePair> pairs;
  build_primitive_pairs(pairs, EriShellRef{*A.exponents, ctx.orbital_coefficients(a), A.center, A.l},
                        EriShellRef{*B.exponents, ctx.orbital_coefficients(b), B.center, B.l}, 0.0);
  return pairs;
}

std::vector<std::vector<PrimitivePair>> build_aux_unit_pairs(const Ri3cContext& ctx) {
  std::vector<std::vector<PrimitivePair>> lists(ctx.nauxsh());
  for (std::size_t P = 0; P < ctx.nauxsh(); ++P) {
    const PositionedShell& S = ctx.auxiliary_shells()[P];
    const PositionedShell& U = ctx.unit_partner(P);
    build_primitive_pairs(lists[P], EriShellRef{*S.exponents, ctx.auxiliary_coefficients(P), S.center, S.l},
                          EriShellRef{*U.exponents, *U.normalized_coefficients, U.center, U.l}, 0.0);
  }
  return lists;
}

namespace {

struct TripleShells {
  QuartetShell a, b, P, s0;
  std::array<std::optional<std::span<const double>>, 4> matrices;
};

TripleShells triple_shells(const Ri3cContext& ctx, std::size_t a, std::size_t b, std::size_t P) {
  const PositionedShell& U = ctx.unit_partner(P);
  return {{&ctx.orbital_shells()[a], ctx.orbital_coefficients(a)},
          {&ctx.orbital_shells()[b], ctx.orbital_coefficients(b)},
          {&ctx.auxiliary_shells()[P], ctx.auxiliary_coefficients(P)},
          {&U, *U.normalized_coefficients},
          {ctx.orbital_matrix(a), ctx.orbital_matrix(b), ctx.auxiliary_matrix(P), std::nullopt}};
}

}  // namespace

std::size_t eval_microtile_quartet(const Ri3cContext& ctx, QuartetBuffers& buffers, std::size_t a, std::size_t b,
                                   std::size_t P, std::span<const PrimitivePair> bra_pairs) {
  const auto& unit_pairs = ctx.aux_unit_pairs();
  const TripleShells t = triple_shells(ctx, a, b, P);
  return eval_quartet_block_with_pairs(buffers, ctx.path(), t.a, t.b, t.P, t.s0, t.matrices, bra_pairs,
                                       unit_pairs[P]);
}

std::array<std::size_t, 4> ri3c_context_block(const Ri3cContext& ctx, QuartetBuffers& buffers, std::size_t a,
                                              std::size_t b, std::size_t P) {
  const TripleShells t = triple_shells(ctx, a, b, P);
  eval_eri_quartet_block(buffers, ctx.path(), t.a, t.b, t.P, t.s0, t.matrices);
  return {ctx.ao_counts()[a], ctx.ao_counts()[b], shell_ao_count(ctx.auxiliary_shells()[P]), 1};
}

std::vector<double> ri3c_block_coulomb(std::span<const PositionedShell> orbital,
                                       std::span<const PositionedShell> auxiliary) {
  const Ri3cContext ctx = Ri3cContext::build(orbital.first(2), auxiliary.first(1));
  QuartetBuffers buffers;
  const auto dims = ri3c_context_block(ctx, buffers, 0, 1, 0);
  const std::size_t n = dims[0] * dims[1] * dims[2];
  return {buffers.block.begin(), buffers.block.begin() + static_cast<std::ptrdiff_t>(n)};
}

namespace {
bool omega_ok(double omega) { return std::isfinite(omega) && omega > 0.0; }
}  // namespace

IntegralResult<std::vector<double>> ri3c_block_erf(std::span<const PositionedShell> orbital,
                                                   std::span<const PositionedShell> auxiliary, double omega) {
  if (!omega_ok(omega)) return make_err(IntegralEngineError(IntegralEngineError::ErfOmegaInvalid{omega}));
  const Ri3cContext ctx = Ri3cContext::build(orbital.first(2), auxiliary.first(1));
  const TripleShells t = triple_shells(ctx, 0, 1, 0);
  QuartetBuffers buffers;
  const std::size_t n = eval_erf_quartet_block(buffers, t.a, t.b, t.P, t.s0, t.matrices, omega);
  return std::vector<double>(buffers.block.begin(), buffers.block.begin() + static_cast<std::ptrdiff_t>(n));
}

IntegralResult<std::vector<double>> ri_metric_erf(std::span<const PositionedShell> shells, double omega) {
  if (!omega_ok(omega)) return make_err(IntegralEngineError(IntegralEngineError::ErfOmegaInvalid{omega}));
  const Ri3cContext ctx = Ri3cContext::build({}, shells);
  std::size_t n = ctx.naux();
  std::vector<double> M(n * n, 0.0);
  QuartetBuffers buffers;
  for (std::size_t i = 0; i < shells.size(); ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      const PositionedShell &ui = ctx.unit_partner(i), &uj = ctx.unit_partner(j);
      eval_erf_quartet_block(buffers, {&shells[i], ctx.auxiliary_coefficients(i)}, {&ui, *ui.normalized_coefficients},
                             {&shells[j], ctx.auxiliary_coefficients(j)}, {&uj, *uj.normalized_coefficients},
                             {ctx.auxiliary_matrix(i), std::nullopt, ctx.auxiliary_matrix(j), std::nullopt}, omega);
      const std::size_t ni = shell_ao_count(shells[i]), nj = shell_ao_count(shells[j]);
      const std::size_t oi = ctx.aux_offsets()[i], oj = ctx.aux_offsets()[j];
      for (std::size_t k = 0; k < ni; ++k)
        for (std::size_t l = 0; l < nj; ++l) {
          const double v = buffers.block[k * nj + l];
          M[(oi + k) * n + oj + l] = v;
          M[(oj + l) * n + oi + k] = v;
        }
    }
  return M;
}

std::vector<double> ri_aux_shell_bounds(std::span<const PositionedShell> shells) {
  std::vector<double> bounds;
  bounds.reserve(shells.size());
  QuartetBuffers buffers;
  for (const PositionedShell& S : shells) {
    const PositionedShell U = unit_s_dummy_shell(S.center);
    const std::vector<double> coefs = S.normalized_coefficients ? *S.normalized_coefficients : std::vector<double>{};
    const QuartetShell p{&S, coefs}, u{&U, *U.normalized_coefficients};
    const auto m = cart2sph_cached(S.l, S.spherical);
    std::optional<std::span<const double>> mv;
    if (m) mv = std::span<const double>(*m);
    eval_eri_quartet_block(buffers, EriPath::Automatic, p, u, p, u, {mv, std::nullopt, mv, std::nullopt});
    // Block (P s0|Q s0) is nf × 1 × nf × 1: the diagonal is every (nf + 1)-th value.
    const std::size_t nf = shell_ao_count(S);
    double largest = 0.0;
    for (std::size_t k = 0; k < nf; ++k) {
      const double v = std::abs(buffers.block[k * (nf + 1)]);
      if (!std::isnan(v)) largest = std::max(largest, v);
    }
    bounds.push_back(std::sqrt(largest));
  }
  return bounds;
}

}  // namespace zephra::qc
