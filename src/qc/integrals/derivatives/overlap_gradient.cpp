// Bra-centre derivatives of overlap and kinetic-energy integrals from one-dimensional Obara–Saika
// tables with the bra index raised by one, and the overlap part of the molecular gradient.
#include "derivatives/gradient_checks.hpp"
#include "one_electron/obara_saika.hpp"
#include "zephra/qc/integrals/one_electron_derivatives.hpp"

namespace zephra::qc {

namespace {

// dF(s, t) = 2α·F(s+1, t) − s·F(s−1, t): the bra derivative of a one-dimensional quantity.
template <class F>
double bra_derivative(double alpha, std::size_t s, std::size_t t, F&& f) {
  double v = 2.0 * alpha * f(s + 1, t);
  if (s > 0) v -= static_cast<double>(s) * f(s - 1, t);
  return v;
}

}  // namespace

void overlap_derivative_kernel(const GaussianPrimitive& bra, const GaussianPrimitive& ket, std::span<double> out,
                               std::size_t block_len, DerivativeKernelScratch& scratch, double c, double) {
  const os::PairGeometry g = os::pair_geometry(bra, ket);
  os::overlap_tables(g, bra.l + 1, ket.l, scratch.tables);
  const auto& s = scratch.tables;
  const std::size_t ld = bra.l + 2;
  const std::size_t n = block_len / 3;
  const double alpha = bra.exponent;
  std::size_t r = 0;
  for (const CartPower& a : os::powers_of(bra.l))
    for (const CartPower& b : os::powers_of(ket.l)) {
      std::array<double, 3> sv, dv;
      for (int t = 0; t < 3; ++t) {
        const auto& tab = s[t];
        sv[t] = tab[a[t] + ld * b[t]];
        dv[t] = bra_derivative(alpha, a[t], b[t], [&](std::size_t i, std::size_t j) { return tab[i + ld * j]; });
      }
      out[r] += c * dv[0] * sv[1] * sv[2];
      out[n + r] += c * sv[0] * dv[1] * sv[2];
      out[2 * n + r] += c * sv[0] * sv[1] * dv[2];
      ++r;
    }
}

void kinetic_derivative_kernel(const GaussianPrimitive& bra, const GaussianPrimitive& ket, std::span<double> out,
                               std::size_t block_len, DerivativeKernelScratch& scratch, double c, double) {
  const os::PairGeometry g = os::pair_geometry(bra, ket);
  os::overlap_tables(g, bra.l + 1, ket.l + 2, scratch.tables);
  const auto& s = scratch.tables;
  const std::size_t ld = bra.l + 2;
  const std::size_t n = block_len / 3;
  const double alpha = bra.exponent, beta = ket.exponent;
  std::size_t r = 0;
  for (const CartPower& a : os::powers_of(bra.l))
    for (const CartPower& b : os::powers_of(ket.l)) {
      std::array<double, 3> sv, tv, ds, dt;
      for (int t = 0; t < 3; ++t) {
        const auto& tab = s[t];
        auto S = [&](std::size_t i, std::size_t j) { return tab[i + ld * j]; };
        auto T = [&](std::size_t i, std::size_t j) { return os::kinetic_1d(tab, ld, beta, i, j); };
        sv[t] = S(a[t], b[t]);
        tv[t] = T(a[t], b[t]);
        ds[t] = bra_derivative(alpha, a[t], b[t], S);
        dt[t] = bra_derivative(alpha, a[t], b[t], T);
      }
      out[r] += c * (dt[0] * sv[1] * sv[2] + ds[0] * tv[1] * sv[2] + ds[0] * sv[1] * tv[2]);
      out[n + r] += c * (sv[0] * dt[1] * sv[2] + tv[0] * ds[1] * sv[2] + sv[0] * ds[1] * tv[2]);
      out[2 * n + r] += c * (sv[0] * sv[1] * dt[2] + tv[0] * sv[1] * ds[2] + sv[0] * tv[1] * ds[2]);
      ++r;
    }
}

std::size_t primitive_pair_derivative_block(const PositionedShell& a, const PositionedShell& b,
                                            PrimitiveDerivativeKernel kernel, DerivativeKernelScratch& scratch,
                                            std::vector<double>& out) {
  const std::size_t len = 3 * ncart(a.l) * ncart(b.l);
  if (out.size() < len) out.resize(len);
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len), 0.0);
  os::for_each_primitive_pair(a, b, [&](const GaussianPrimitive& pa, const GaussianPrimitive& pb, double c, double cb) {
    kernel(pa, pb, std::span<double>(out.data(), len), len, scratch, c, cb);
  });
  return len;
}

IntegralResult<std::vector<std::array<double, 3>>> contract_overlap_gradient(std::span<const PositionedShell> shells,
                                                                             std::span<const double> w) {
  const std::size_t nbf = ZTRY(detail::check_gradient_inputs(shells, w.size()));
  const std::vector<std::size_t> offsets = shell_ao_offsets(shells);
  const std::vector<std::size_t> centre = shell_center_indices(shells);
  std::vector<std::array<double, 3>> grad(detail::center_count(centre), {0.0, 0.0, 0.0});
  DerivativeKernelScratch scratch;
  std::vector<double> wcart, block;
  for (std::size_t i = 0; i < shells.size(); ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      const double weight = i == j ? 1.0 : 2.0;
      cart_density_block(wcart, w, nbf, offsets[i], offsets[j], shells[i].l, shells[i].spherical, shells[j].l,
                         shells[j].spherical);
      const std::size_t len = primitive_pair_derivative_block(shells[i], shells[j], overlap_derivative_kernel, scratch, block);
      const std::size_t n = std::min(wcart.size(), len / 3);
      for (int t = 0; t < 3; ++t) {
        double sum = 0.0;
        for (std::size_t k = 0; k < n; ++k) sum += wcart[k] * block[t * (len / 3) + k];
        const double g = weight * sum;
        grad[centre[i]][t] += g;
        grad[centre[j]][t] -= g;
      }
    }
  return grad;
}

}  // namespace zephra::qc
