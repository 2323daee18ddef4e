// Local part of GTH/HGH pseudopotentials: the attenuated Coulomb tail through the attraction
// kernel, and the Gaussian-times-even-polynomial term through one-dimensional moments of the
// Gaussian product about the potential's centre.
#include <cmath>

#include "one_electron/obara_saika.hpp"
#include "one_electron/pair_assembly.hpp"
#include "zephra/qc/integrals/one_electron.hpp"

namespace zephra::qc {

namespace {

using namespace os;

constexpr std::size_t kMaxLocalTerms = 4;

// One-dimensional moments of one axis: M[i][j][k] = ∫ (t−A)^i (t−B)^j (t−C)^(2k)
// exp(−α(t−A)² − β(t−B)² − γ(t−C)²) dt for i ≤ la, j ≤ lb, k < nk, from the Gaussian product at
// P = (αA+βB+γC)/g, g = α+β+γ, and the even moments ∫ s^n exp(−g s²) ds.
class AxisMoments {
 public:
  AxisMoments(double alpha, double a, double beta, double b, double gamma, double c, std::size_t la, std::size_t lb,
              std::size_t nk)
      : lb_(lb), nk_(nk), v_((la + 1) * (lb + 1) * nk) {
    const double g = alpha + beta + gamma;
    const double p = (alpha * a + beta * b + gamma * c) / g;
    const double pa = p - a, pb = p - b, pc = p - c;
    const double e = std::exp(-alpha * pa * pa - beta * pb * pb - gamma * pc * pc);
    // I(s) = sqrt(π/g)·(s−1)!!/(2g)^(s/2) for even s, 0 for odd s.
    const std::size_t smax = la + lb + 2 * (nk == 0 ? 0 : nk - 1);
    std::vector<double> gauss(smax + 1, 0.0);
    double even = std::sqrt(kPi / g);
    for (std::size_t s = 0; s <= smax; s += 2) {
      gauss[s] = even;
      even *= static_cast<double>(s + 1) / (2.0 * g);
    }
    for (std::size_t i = 0; i <= la; ++i)
      for (std::size_t j = 0; j <= lb; ++j)
        for (std::size_t k = 0; k < nk; ++k) {
          double sum = 0.0;
          for (std::size_t i1 = 0; i1 <= i; ++i1)
            for (std::size_t i2 = 0; i2 <= j; ++i2)
              for (std::size_t i3 = 0; i3 <= 2 * k; ++i3) {
                const std::size_t s = i1 + i2 + i3;
                if (s % 2 != 0) continue;
                sum += binomial(i, i1) * int_pow(pa, i - i1) * binomial(j, i2) * int_pow(pb, j - i2) *
                       binomial(2 * k, i3) * int_pow(pc, 2 * k - i3) * gauss[s];
              }
          v_[(i * (lb_ + 1) + j) * nk_ + k] = e * sum;
        }
  }
  double operator()(std::size_t i, std::size_t j, std::size_t k) const { return v_[(i * (lb_ + 1) + j) * nk_ + k]; }

 private:
  std::size_t lb_, nk_;
  std::vector<double> v_;
};

// w·⟨a|exp(−γ|r−C|²)·Σ_i c_i|r−C|^(2i)|b⟩, |r−C|^(2i) expanded multinomially over the axes.
void add_even_radial_polynomial(const GaussianPrimitive& a, const GaussianPrimitive& b, const std::array<double, 3>& c,
                                std::span<const double> coefficients, double gamma, std::span<double> block, double w) {
  const std::size_t n = coefficients.size();
  if (n == 0) return;
  const CartPowerTable& pa = cart_powers_cache().at(a.l);
  const CartPowerTable& pb = cart_powers_cache().at(b.l);
  std::array<AxisMoments, 3> m{
      AxisMoments(a.exponent, a.center[0], b.exponent, b.center[0], gamma, c[0], a.l, b.l, n),
      AxisMoments(a.exponent, a.center[1], b.exponent, b.center[1], gamma, c[1], a.l, b.l, n),
      AxisMoments(a.exponent, a.center[2], b.exponent, b.center[2], gamma, c[2], a.l, b.l, n)};
  std::size_t r = 0;
  for (const CartPower& ia : pa)
    for (const CartPower& jb : pb) {
      double value = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        if (coefficients[i] == 0.0) continue;
        double term = 0.0;
        for (std::size_t kx = 0; kx <= i; ++kx)
          for (std::size_t ky = 0; ky + kx <= i; ++ky) {
            const std::size_t kz = i - kx - ky;
            term += factorial(i) / (factorial(kx) * factorial(ky) * factorial(kz)) * m[0](ia[0], jb[0], kx) *
                    m[1](ia[1], jb[1], ky) * m[2](ia[2], jb[2], kz);
          }
        value += coefficients[i] * term;
      }
      block[r++] += w * value;
    }
}

bool valid_potential(const GaussianLocalPotential& v) {
  if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z) || !std::isfinite(v.charge)) return false;
  if (!(v.omega > 0.0) || !std::isfinite(v.omega)) return false;
  if (!std::isfinite(v.gamma) || !(v.gamma >= 0.0)) return false;
  if (v.coefficients.size() > kMaxLocalTerms) return false;
  for (double c : v.coefficients)
    if (!std::isfinite(c)) return false;
  return true;
}

}  // namespace

Status<EngineError> add_primitive_gaussian_polynomial(const GaussianPrimitive& a, const GaussianPrimitive& b,
                                                      const std::array<double, 3>& c,
                                                      std::span<const double> coefficients, double gamma,
                                                      std::span<double> block, double w) {
  if (coefficients.size() > kMaxLocalTerms)
    return make_err(EngineError::invalid_input("Gaussian radial polynomials support the four published GTH/HGH terms"));
  add_even_radial_polynomial(a, b, c, coefficients, gamma, block, w);
  return {};
}

void add_primitive_radial_moment(const GaussianPrimitive& a, const GaussianPrimitive& b, const std::array<double, 3>& c,
                                 std::size_t u, std::span<double> block, double w) {
  std::vector<double> only_u(u + 1, 0.0);
  only_u[u] = 1.0;
  add_even_radial_polynomial(a, b, c, only_u, 0.0, block, w);
}

std::vector<double> gth_local_pair_block(const PositionedShell& a, const PositionedShell& b,
                                         std::span<const AttenuatedCharge> charges,
                                         std::span<const GaussianLocalPotential> potentials) {
  return detail::contracted_pair_block(a, b, [&](const GaussianPrimitive& pa, const GaussianPrimitive& pb,
                                                 std::span<double> block, double w) {
    add_primitive_attenuated_nuclear(pa, pb, charges, block, w);
    for (const GaussianLocalPotential& v : potentials)
      add_even_radial_polynomial(pa, pb, {v.x, v.y, v.z}, v.coefficients, v.gamma, block, w);
  });
}

Result<std::vector<double>, EngineError> build_gth_local_matrix(std::span<const PositionedShell> shells,
                                                                std::span<const GaussianLocalPotential> potentials) {
  if (potentials.empty()) {
    std::size_t nao = 0;
    for (const PositionedShell& s : shells) nao += shell_ao_count(s);
    return std::vector<double>(nao * nao, 0.0);
  }
  for (const GaussianLocalPotential& v : potentials)
    if (!valid_potential(v))
      return make_err(EngineError::invalid_input(
          "Gaussian local potentials require finite parameters, omega > 0, gamma >= 0, and at most four finite "
          "polynomial coefficients"));
  std::vector<AttenuatedCharge> charges;
  charges.reserve(potentials.size());
  for (const GaussianLocalPotential& v : potentials) charges.push_back({v.x, v.y, v.z, v.charge, v.omega});
  return detail::assemble_symmetric_matrix(shells, detail::upper_shell_pairs(shells.size()),
                                           [&](std::size_t i, std::size_t j) {
                                             return gth_local_pair_block(shells[i], shells[j], charges, potentials);
                                           });
}

}  // namespace zephra::qc
