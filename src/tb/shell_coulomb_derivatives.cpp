#include "zephra/tb/shell_coulomb_derivatives.hpp"

#include <cmath>
#include <limits>

#include "atom_ranges.hpp"
#include "shell_coulomb_internal.hpp"
#include "zephra/support/format.hpp"

namespace zephra::tb {
namespace {

using namespace shell_coulomb_detail;

constexpr std::uint64_t kShellPairGrain = 150000;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// fn over atom ranges balanced by the receiving side's shell pairs (every atom meets every other
// atom once), threaded from 150000 shell-pair units of the pair triangle upwards.
template <class Fn>
TbStatus run_over_atoms(const BasisSet& basis, std::size_t nat, Fn fn) {
  const std::vector<std::uint64_t> work = shell_pair_work(basis.nsh_at, nat);
  std::uint64_t total = 0;
  for (std::uint64_t p : work) total = saturating_add(total, p);
  std::vector<std::uint64_t> weights(nat);
  for (std::size_t i = 0; i < nat; ++i) weights[i] = saturating_mul(basis.nsh_at[i], basis.nsh);
  return run_over_atom_ranges(weights, total, kShellPairGrain, fn);
}

// d gamma / dr / r of the generalized-mean kernel at distance r for one Hubbard value, with the
// powers of r and the exponential formed once per atom pair.
struct PairRadial {
  double g, kappa, r, rg, rg1, decay;
  PairRadial(const EffectiveCoulombModel& m, double dist)
      : g(m.kernel_exponent), kappa(m.exponential_hubbard ? m.hubbard_exponent : 0.0), r(dist) {
    rg = g == 1.0 ? r : std::pow(r, g);
    rg1 = g == 1.0 ? 1.0 : std::pow(r, g - 1.0);
    decay = std::exp(-g * kappa * r);
  }
  double operator()(double eta) const {
    const double a = std::pow(eta, -g) * decay;
    const double b = 1.0 / (a + rg);
    const double gamma = g == 1.0 ? b : std::pow(b, 1.0 / g);
    return gamma * b * (-(rg1 - kappa * a)) / r;
  }
};

// Hubbard value of shell slots (ka on atom a, kb on atom b): the lower-index atom's slot first.
TbResult<double> pair_eta(const HubbardReader& hr, std::size_t a, std::size_t ka, std::size_t sa, std::size_t b,
                          std::size_t kb, std::size_t sb) {
  return b < a ? hr.eta(kb, ka, sb, sa) : hr.eta(ka, kb, sa, sb);
}

// Walks, for every receiving atom A in [first, end), every other atom B at distance r >= 2^-26
// and every shell pair (s on A, t on B), handing fn(a, b, d, s, t, Y) with d = R_A - R_B and Y =
// (d gamma / dr) / r. Both molecular kernels are this walk with their own accumulation.
template <class Fn>
TbStatus for_each_receiving_pair(std::size_t first, std::size_t end, const HubbardReader& hr, const BasisSet& basis,
                                 Fn fn) {
  const AtomicStructure& st = hr.structure;
  const std::size_t nat = st.positions.size();
  for (std::size_t a = first; a < end; ++a) {
    const std::size_t sa = ZTRY(hr.species(a));
    for (std::size_t b = 0; b < nat; ++b) {
      if (b == a) continue;
      const Vec3 d = st.positions[a] - st.positions[b];
      const double r = norm(d);
      if (r < kTol) continue;
      const std::size_t sb = ZTRY(hr.species(b));
      const PairRadial radial(hr.model, r);
      for (std::size_t ka = 0; ka < basis.nsh_at[a]; ++ka)
        for (std::size_t kb = 0; kb < basis.nsh_at[b]; ++kb)
          fn(a, b, d, basis.ish_at[a] + ka, basis.ish_at[b] + kb, radial(ZTRY(pair_eta(hr, a, ka, sa, b, kb, sb))));
    }
  }
  return {};
}

// Molecular potential derivatives for the receiving atoms: D(x, B, s) and L(., ., s) for every
// shell s of a receiving atom A and every other atom B.
TbStatus molecular_potential_derivatives(std::size_t first, std::size_t end, const HubbardReader& hr,
                                         const BasisSet& basis, ConstVecView q, Array3& dpot, Array3& dlat) {
  return for_each_receiving_pair(first, end, hr, basis,
                                 [&](std::size_t, std::size_t b, const Vec3& d, std::size_t s, std::size_t t, double y) {
                                   for (std::size_t x = 0; x < 3; ++x) {
                                     dpot(x, b, s) -= q[t] * y * d[x];
                                     for (std::size_t c = 0; c < 3; ++c)
                                       dlat(x * 3 + c, 0, s) += q[t] * y * d[x] * d[c];
                                   }
                                 });
}

// Reciprocal-space derivative of A(G) cos(G.d) summed over G: force part and strain part.
void reciprocal_derivative(const PeriodicShellCoulomb& p, const Vec3& d, Vec3& f, Mat3& w) {
  f = {0.0, 0.0, 0.0};
  w = Mat3{};
  if (!(p.alpha > 0.0)) return;
  const double a2 = 1.0 / (2.0 * p.alpha * p.alpha);
  for (const Vec3& g : p.reciprocal_translations) {
    const double g2 = dot(g, g);
    if (g2 < kTol) continue;
    const double amp = kFourPi / p.volume * std::exp(-g2 / (4.0 * p.alpha * p.alpha)) / g2;
    const double gd = dot(g, d);
    f = f - (amp * std::sin(gd)) * g;
    const double c = amp * std::cos(gd);
    for (std::size_t x = 0; x < 3; ++x)
      for (std::size_t y = 0; y < 3; ++y) w[x][y] += c * (g[x] * g[y] * (a2 + 2.0 / g2) - (x == y ? 1.0 : 0.0));
  }
}

TbStatus periodic_potential_derivatives(const HubbardReader& hr, const BasisSet& basis, const PeriodicShellCoulomb& p,
                                        ConstVecView q, std::optional<std::size_t> restricted, Array3& dpot,
                                        Array3& dlat) {
  const AtomicStructure& st = hr.structure;
  const std::size_t nat = st.positions.size();
  const WignerSeitzCell& ws = p.wigner_seitz;
  const auto add_lat = [&dlat](std::size_t shell, double weight, const Mat3& w) {
    for (std::size_t x = 0; x < 3; ++x)
      for (std::size_t y = 0; y < 3; ++y) dlat(x * 3 + y, 0, shell) += weight * w[x][y];
  };
  for (std::size_t i = 0; i < nat; ++i) {
    if (restricted && *restricted != i) continue;
    const std::size_t si = ZTRY(hr.species(i));
    for (std::size_t j = 0; j < i && !restricted; ++j) {
      const std::uint64_t n = ws.images(i, j);
      if (n == 0) continue;
      const double omega = 1.0 / static_cast<double>(n);
      const std::size_t sj = ZTRY(hr.species(j));
      for (std::size_t k = 0; k < n; ++k) {
        const Vec3 d = st.positions[i] - st.positions[j] - ws.trans[ws.image(i, j, k)];
        Vec3 frec;
        Mat3 wrec;
        reciprocal_derivative(p, d, frec, wrec);
        for (std::size_t ks = 0; ks < basis.nsh_at[i]; ++ks)
          for (std::size_t kt = 0; kt < basis.nsh_at[j]; ++kt) {
            const std::size_t s = basis.ish_at[i] + ks, t = basis.ish_at[j] + kt;
            if (std::fabs(q[s] * q[t]) < kTol) continue;
            const double eta = ZTRY(hr.eta(kt, ks, sj, si));
            const EwaldPairDerivative e = ewald_pair_derivative(d, hr.model, p.direct_translations, eta, p.alpha);
            Mat3 w;
            for (std::size_t x = 0; x < 3; ++x) {
              const double f = omega * (e.f[x] + frec[x]);
              dpot(x, i, t) += q[s] * f;
              dpot(x, j, s) -= q[t] * f;
              for (std::size_t y = 0; y < 3; ++y) w[x][y] = omega * (e.w[x][y] + wrec[x][y]);
            }
            add_lat(t, q[s], w);
            add_lat(s, q[t], w);
          }
      }
    }
    const std::uint64_t n = ws.images(i, i);
    if (n == 0) continue;
    const double omega = 1.0 / static_cast<double>(n);
    for (std::size_t k = 0; k < n; ++k) {
      const Vec3 t_vec = ws.trans[ws.image(i, i, k)];
      Vec3 frec;
      Mat3 wrec;
      reciprocal_derivative(p, t_vec, frec, wrec);
      for (std::size_t ks = 0; ks < basis.nsh_at[i]; ++ks) {
        const std::size_t s = basis.ish_at[i] + ks;
        for (std::size_t kt = 0; kt <= ks; ++kt) {
          const std::size_t t = basis.ish_at[i] + kt;
          if (std::fabs(kt == ks ? q[s] : q[s] * q[t]) < kTol) continue;
          const double eta = ZTRY(hr.eta(kt, ks, si, si));
          const EwaldPairDerivative e = ewald_pair_derivative(t_vec, hr.model, p.direct_translations, eta, p.alpha);
          Mat3 w;
          for (std::size_t x = 0; x < 3; ++x)
            for (std::size_t y = 0; y < 3; ++y) w[x][y] = omega * (e.w[x][y] + wrec[x][y]);
          add_lat(s, q[t], w);
          if (kt != ks) add_lat(t, q[s], w);
        }
      }
    }
  }
  return {};
}

void reshape_zero(Array3& a, std::size_t d0, std::size_t d1, std::size_t d2) {
  if (a.d0 == d0 && a.d1 == d1 && a.d2 == d2 && a.data.size() == d0 * d1 * d2)
    std::fill(a.data.begin(), a.data.end(), 0.0);
  else
    a = Array3::zeros(d0, d1, d2);
}

std::vector<double> copied(ConstVecView v) {
  std::vector<double> out(v.size);
  for (std::size_t i = 0; i < v.size; ++i) out[i] = v[i];
  return out;
}

}  // namespace

std::vector<std::uint64_t> shell_pair_work(const std::vector<std::uint64_t>& nsh_at, std::size_t nat) {
  std::vector<std::uint64_t> p(nat, 1);
  std::uint64_t before = 0;
  for (std::size_t i = 0; i < nat && i < nsh_at.size(); ++i) {
    p[i] = std::max<std::uint64_t>(1, saturating_mul(nsh_at[i], before));
    before = saturating_add(before, nsh_at[i]);
  }
  return p;
}

EwaldPairDerivative ewald_pair_derivative(const Vec3& d, const EffectiveCoulombModel& model,
                                          const std::vector<Vec3>& direct_translations, double eta, double alpha) {
  EwaldPairDerivative out;
  eta = floor_hubbard(eta);
  const double g = model.kernel_exponent;
  const double kappa = model.exponential_hubbard ? model.hubbard_exponent : 0.0;
  const double r0 = model.switch_radius - 1.0;
  for (const Vec3& l : direct_translations) {
    const Vec3 x = d + l;
    const double r = norm(x);
    if (r < kTol) continue;
    double w = 0.0, dw = 0.0;
    if (r < r0) {
      w = 1.0;
    } else if (r <= model.switch_radius) {
      const double u = r - r0, u2 = u * u;
      w = 1.0 - 10.0 * u2 * u + 15.0 * u2 * u2 - 6.0 * u2 * u2 * u;
      dw = -30.0 * u2 + 60.0 * u2 * u - 30.0 * u2 * u2;
    }
    const double eta_r = floor_hubbard(model.exponential_hubbard ? eta * std::exp(model.hubbard_exponent * r) : eta);
    const double sum = std::pow(r, g) + std::pow(eta_r, -g);
    const double gamma = std::pow(sum, -1.0 / g);
    const double dgamma = -gamma * (std::pow(r, g - 1.0) - kappa * std::pow(eta_r, -g)) / sum;
    const double r2 = r * r, r3 = r2 * r;
    const double y = std::erf(alpha * r) / r3 - 2.0 * alpha * std::exp(-alpha * alpha * r2) / (kSqrtPi * r2) +
                     dw * (gamma - 1.0 / r) / r + w * dgamma / r - (1.0 - w) / r3;
    for (std::size_t a = 0; a < 3; ++a) {
      out.f[a] += y * x[a];
      for (std::size_t b = 0; b < 3; ++b) out.w[a][b] += y * x[a] * x[b];
    }
  }
  return out;
}

TbStatus shell_coulomb_derivatives(const EffectiveCoulombModel& model, const AtomicStructure& structure,
                                   const BasisSet& basis, ConstVecView q,
                                   std::optional<PeriodicShellCoulomb>* setup_owner,
                                   std::optional<std::size_t> restricted_atom, Array3& dpot, Array3& dlat,
                                   linalg::Matrix& gradient, linalg::Matrix& strain) {
  if (!model.hubbard) return tb_invalid("effective Coulomb model has no Hubbard tensor");
  const std::size_t nsh = basis.nsh, nat = structure.positions.size();
  if (q.size != nsh)
    return tb_invalid(fmt("shell charge length {} does not match basis shell count {}", q.size, nsh));
  const HubbardReader hr = ZTRY(shell_matrix_reader(model, structure, basis));
  reshape_zero(dpot, 3, nat, nsh);
  reshape_zero(dlat, 9, 1, nsh);  // (3 x 3) x nsh, component a * 3 + b
  if (structure.periodic_dimensions == 0) {
    if (!restricted_atom)
      ZTRY_VOID(run_over_atoms(basis, nat, [&](std::size_t first, std::size_t end) {
        return molecular_potential_derivatives(first, end, hr, basis, q, dpot, dlat);
      }));
  } else {
    std::optional<PeriodicShellCoulomb> local;
    const PeriodicShellCoulomb* setup = ZTRY(owned_setup(setup_owner, local, structure));
    ZTRY(lattice_volume(structure));
    if (restricted_atom && *restricted_atom >= nat)
      return tb_invalid(fmt("shell Coulomb restricted atom {} is outside {} atoms", *restricted_atom, nat));
    ZTRY_VOID(periodic_potential_derivatives(hr, basis, *setup, q, restricted_atom, dpot, dlat));
  }
  if (gradient.cols != 3) return make_err(TbError::internal("shell Coulomb gradient must have three Cartesian columns"));
  if (gradient.rows != nat) return make_err(TbError::internal("shell Coulomb coordinate derivatives have the wrong shape"));
  if (!strain.has_shape(3, 3)) return make_err(TbError::internal("shell Coulomb stress has the wrong shape"));
  for (std::size_t a = 0; a < nat; ++a)
    for (std::size_t x = 0; x < 3; ++x) {
      double s = 0.0;
      for (std::size_t u = 0; u < nsh; ++u) s += q[u] * dpot(x, a, u);
      gradient(a, x) += s;
    }
  for (std::size_t c = 0; c < 9; ++c) {
    double s = 0.0;
    for (std::size_t u = 0; u < nsh; ++u) s += q[u] * dlat(c, 0, u);
    strain(c / 3, c % 3) += 0.5 * s;
  }
  return {};
}

TbResult<ShellCoulombGradient> shell_coulomb_gradient_restricted(std::optional<PeriodicShellCoulomb>* setup_owner,
                                                                 const EffectiveCoulombModel& model,
                                                                 const AtomicStructure& structure,
                                                                 const BasisSet& basis, ConstVecView q,
                                                                 std::optional<std::size_t> restricted_atom) {
  if (q.size != basis.nsh)
    return tb_invalid(fmt("shell charge length {} does not match basis shell count {}", q.size, basis.nsh));
  ShellCoulombGradient out{linalg::Matrix(structure.positions.size(), 3), linalg::Matrix(3, 3)};
  Array3 dpot, dlat;
  ZTRY_VOID(shell_coulomb_derivatives(model, structure, basis, q, setup_owner, restricted_atom, dpot, dlat,
                                      out.gradient, out.strain));
  return out;
}

TbResult<ShellCoulombGradient> shell_coulomb_gradient(std::optional<PeriodicShellCoulomb>* setup_owner,
                                                      const EffectiveCoulombModel& model,
                                                      const AtomicStructure& structure, const BasisSet& basis,
                                                      ConstVecView q) {
  return shell_coulomb_gradient_restricted(setup_owner, model, structure, basis, q, std::nullopt);
}

namespace {

// E(L + R) - E(L) - E(R) = L.J R, differentiated through the quadratic form.
TbResult<ShellCoulombGradient> periodic_bilinear(std::optional<PeriodicShellCoulomb>* owner,
                                                 const EffectiveCoulombModel& model, const AtomicStructure& structure,
                                                 const BasisSet& basis, const std::vector<double>& l,
                                                 const std::vector<double>& r, std::optional<std::size_t> restricted) {
  std::vector<double> m = l;
  for (std::size_t i = 0; i < m.size(); ++i) m[i] += r[i];
  ShellCoulombGradient g1 = ZTRY(shell_coulomb_gradient_restricted(owner, model, structure, basis, m, restricted));
  const ShellCoulombGradient g2 = ZTRY(shell_coulomb_gradient_restricted(owner, model, structure, basis, l, restricted));
  const ShellCoulombGradient g3 = ZTRY(shell_coulomb_gradient_restricted(owner, model, structure, basis, r, restricted));
  for (std::size_t k = 0; k < g1.gradient.data.size(); ++k)
    g1.gradient.data[k] = g1.gradient.data[k] - g2.gradient.data[k] - g3.gradient.data[k];
  for (std::size_t k = 0; k < 9; ++k) g1.strain.data[k] = g1.strain.data[k] - g2.strain.data[k] - g3.strain.data[k];
  return g1;
}

// Molecular bilinear kernel for receiving atoms: grad(A) = sum_B S_AB d_AB with S_AB = sum over
// shell pairs of (L_s R_t + L_t R_s) Y, and half of each pair's strain, kept per atom so that the
// sum over atoms runs in one fixed order.
TbStatus molecular_bilinear(std::size_t first, std::size_t end, const HubbardReader& hr, const BasisSet& basis,
                            ConstVecView l, ConstVecView r, linalg::Matrix& grad, std::vector<double>& strain9) {
  return for_each_receiving_pair(
      first, end, hr, basis, [&](std::size_t a, std::size_t, const Vec3& d, std::size_t s, std::size_t t, double y) {
        const double w = (l[s] * r[t] + l[t] * r[s]) * y;
        for (std::size_t x = 0; x < 3; ++x) {
          grad(a, x) += w * d[x];
          for (std::size_t c = 0; c < 3; ++c) strain9[a * 9 + x * 3 + c] += 0.5 * w * d[x] * d[c];
        }
      });
}

}  // namespace

TbResult<ShellCoulombGradient> shell_bilinear_derivative(std::optional<PeriodicShellCoulomb>* setup_owner,
                                                         const EffectiveCoulombModel& model,
                                                         const AtomicStructure& structure, const BasisSet& basis,
                                                         ConstVecView left, ConstVecView right) {
  const std::size_t nsh = basis.nsh, nat = structure.positions.size();
  if (left.size != nsh || right.size != nsh)
    return tb_invalid(fmt("shell bilinear derivative needs exactly {} entries, got {}/{}", nsh, left.size, right.size));
  if (structure.periodic_dimensions != 0) {
    const std::vector<double> l = copied(left), r = copied(right);
    ShellCoulombGradient res = ZTRY(periodic_bilinear(setup_owner, model, structure, basis, l, r, std::nullopt));
    if (basis.nat() < nat) return make_err(TbError::internal("shell Coulomb basis does not cover the structure"));
    for (std::size_t j = 0; j < nat; ++j) {
      std::vector<double> lj(nsh, 0.0), rj(nsh, 0.0);
      for (std::size_t k = 0; k < basis.nsh_at[j]; ++k) {
        lj[basis.ish_at[j] + k] = l[basis.ish_at[j] + k];
        rj[basis.ish_at[j] + k] = r[basis.ish_at[j] + k];
      }
      const ShellCoulombGradient self = ZTRY(periodic_bilinear(setup_owner, model, structure, basis, lj, rj, j));
      for (std::size_t k = 0; k < res.gradient.data.size(); ++k) res.gradient.data[k] -= self.gradient.data[k];
      for (std::size_t k = 0; k < 9; ++k) res.strain.data[k] -= self.strain.data[k];
    }
    return res;
  }
  if (!model.hubbard) return tb_invalid("effective Coulomb model has no Hubbard tensor");
  if (left.stride != 1 && left.size > 1) return make_err(TbError::external("left shell vector is not contiguous"));
  if (right.stride != 1 && right.size > 1) return make_err(TbError::external("right shell vector is not contiguous"));
  const HubbardReader hr = ZTRY(shell_matrix_reader(model, structure, basis));
  ShellCoulombGradient out{linalg::Matrix(nat, 3), linalg::Matrix(3, 3)};
  std::vector<double> strain9(nat * 9, 0.0);
  ZTRY_VOID(run_over_atoms(basis, nat, [&](std::size_t first, std::size_t end) {
    return molecular_bilinear(first, end, hr, basis, left, right, out.gradient, strain9);
  }));
  for (std::size_t a = 0; a < nat; ++a)
    for (std::size_t c = 0; c < 9; ++c) out.strain.data[c] += strain9[a * 9 + c];
  return out;
}

}  // namespace zephra::tb
