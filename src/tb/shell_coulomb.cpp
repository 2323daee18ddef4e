#include "zephra/tb/shell_coulomb.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "zephra/core/periodic_geometry.hpp"
#include "zephra/dispersion/d3_engine.hpp"
#include "zephra/support/format.hpp"
#include "shell_coulomb_internal.hpp"
#include "zephra/tb/gfn2_data.hpp"

namespace zephra::tb {

namespace {
constexpr double kCeiling = 8.988465674311579e307;  // half the largest double: the end of the doubling searches
constexpr double kFallbackAlpha = 0.25;
constexpr double kTwoPi = 6.283185307179586;

// GFN2 third-order shell scaling of the element's hardness derivative, by l (s, p, d).
}  // namespace

namespace shell_coulomb_detail {

Mat3 columns_of(const Mat3& rows) {
  Mat3 c{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) c[i][j] = rows[j][i];
  return c;
}


double tail_cutoff(const std::function<double(double)>& f, double tol) {
  double r = kTol, y = f(r);
  while (y > tol && r <= kCeiling) {
    r *= 2.0;
    y = f(r);
  }
  double rl = r / 2.0, yl = f(rl);
  if (yl - y <= tol) return r;
  double m = r;
  for (int it = 0; it < 30 && yl - y > tol; ++it) {
    m = (r + rl) / 2.0;
    const double ym = f(m);
    if (ym >= tol) {
      rl = m;
      yl = ym;
    } else {
      r = m;
      y = ym;
    }
  }
  return m;
}

double ewald_splitting(double gmin, double rmin, double volume) {
  const auto recip = [&](double a, double g) { return kFourPi * std::exp(-g * g / (4.0 * a * a)) / (volume * g * g); };
  const auto balance = [&](double a) {
    return (recip(a, 4.0 * gmin) - recip(a, 5.0 * gmin)) -
           (std::erfc(2.0 * a * rmin) / (2.0 * rmin) - std::erfc(3.0 * a * rmin) / (3.0 * rmin));
  };
  double a = kTol;
  const double f0 = balance(a);
  if (!(f0 < -kTol)) return kFallbackAlpha;
  while (balance(a) < -kTol && a <= kCeiling) a *= 2.0;
  if (a > kCeiling) return kFallbackAlpha;
  double lo = a / 2.0, hi = a;
  while (balance(hi) < kTol && hi <= kCeiling) hi *= 2.0;
  if (hi > kCeiling) return kFallbackAlpha;
  double m = (lo + hi) / 2.0;
  if (std::fabs(balance(m)) <= kTol) return m;
  for (int it = 0; it < 30; ++it) {
    if (balance(m) < 0.0)
      lo = m;
    else
      hi = m;
    m = (lo + hi) / 2.0;
    if (std::fabs(balance(m)) <= kTol) return m;
  }
  return kFallbackAlpha;
}

TbResult<std::vector<Vec3>> capped_translations(const Mat3& rows, double cutoff, const char* what, const char* term) {
  const auto counts = lattice_translation_counts(columns_of(rows), cutoff);
  double total = 1.0;
  for (std::int64_t c : counts) total *= 2.0 * static_cast<double>(c) + 1.0;
  if (!(total <= static_cast<double>(dispersion::kMaxTranslations)))
    return tb_invalid(fmt("{} cell is too small: {} {} translations exceed {}", term, total, what,
                          dispersion::kMaxTranslations));
  auto t = lattice_translations({true, true, true}, columns_of(rows), cutoff);
  if (!t)
    return make_err(TbError::external(fmt("failed to build {} lattice translations: {}", what, t.error().display())));
  std::vector<Vec3> out;
  out.reserve(t->count);
  for (std::size_t j = 0; j < t->count; ++j) out.push_back(t->column(j));
  return out;
}


TbResult<double> lattice_volume(const AtomicStructure& structure) {
  if (!structure.lattice) return tb_invalid("periodic shell Coulomb requires a lattice");
  const Mat3& a = structure.lattice->matrix;
  const double v = std::fabs(dot(a[0], cross(a[1], a[2])));
  if (v <= kTol) return tb_invalid("periodic shell Coulomb lattice has zero volume");
  return v;
}

TbResult<const PeriodicShellCoulomb*> owned_setup(std::optional<PeriodicShellCoulomb>* owner,
                                                  std::optional<PeriodicShellCoulomb>& local,
                                                  const AtomicStructure& structure) {
  std::optional<PeriodicShellCoulomb>& slot = owner ? *owner : local;
  if (!slot || slot->fingerprint != structure_fingerprint(structure)) {
    auto built = ZTRY(periodic_shell_coulomb(structure));
    if (!built) return tb_invalid("periodic shell Coulomb requires a lattice");
    slot = std::move(*built);
  }
  return &*slot;
}

TbResult<HubbardReader> shell_matrix_reader(const EffectiveCoulombModel& model, const AtomicStructure& structure,
                                            const BasisSet& basis) {
  if (!model.hubbard) return tb_invalid("effective Coulomb model has no Hubbard tensor");
  const std::size_t nat = structure.positions.size();
  if (basis.nat() < nat || basis.ish_at.size() < nat || structure.atomic_numbers.size() < nat)
    return make_err(TbError::internal("shell Coulomb basis does not cover the structure"));
  return HubbardReader{model, structure, *model.hubbard};
}

TbResult<EwaldLattice> ewald_lattice(const AtomicStructure& structure, double tail_tol, const char* term) {
  const Mat3& a = structure.lattice->matrix;
  const double det = dot(a[0], cross(a[1], a[2]));
  if (std::fabs(det) <= kTol) return tb_invalid(fmt("{} lattice has zero volume", term));
  EwaldLattice e;
  e.volume = std::fabs(det);
  const Mat3 b{kTwoPi / det * cross(a[1], a[2]), kTwoPi / det * cross(a[2], a[0]), kTwoPi / det * cross(a[0], a[1])};
  double g2 = std::numeric_limits<double>::max(), r2 = std::numeric_limits<double>::max();
  for (std::size_t k = 0; k < 3; ++k) {
    g2 = std::min(g2, dot(b[k], b[k]));
    r2 = std::min(r2, dot(a[k], a[k]));
  }
  if (!(g2 > 0.0) || !(r2 > 0.0)) return tb_numerical(fmt("failed to determine {} Ewald splitting parameter", term));
  e.alpha = ewald_splitting(std::sqrt(g2), std::sqrt(r2), e.volume);
  const double alpha = e.alpha, volume = e.volume;
  const double rc = tail_cutoff([alpha](double r) { return std::erfc(alpha * r) / r; }, tail_tol);
  const double gc = tail_cutoff(
      [alpha, volume](double g) { return kFourPi * std::exp(-g * g / (4.0 * alpha * alpha)) / (volume * g * g); },
      tail_tol);
  e.direct = ZTRY(capped_translations(a, rc, "direct", term));
  e.reciprocal = ZTRY(capped_translations(b, gc, "reciprocal", term));
  e.reciprocal.erase(e.reciprocal.begin());
  return e;
}

}  // namespace shell_coulomb_detail

namespace {

using namespace shell_coulomb_detail;

constexpr std::array<double, 3> kGfn2ThirdOrderShell{1.0, 0.5, 0.25};

// The periodic real-space pair function: switched gamma plus the long-range 1/r it turns into,
// minus the smooth part that the reciprocal sum carries.
double real_space_phi(const EffectiveCoulombModel& model, double r, double eta, double alpha) {
  const double w = shell_switch(r, model.switch_radius);
  return w * shell_gamma(model, r, eta) + (1.0 - w) / r - std::erf(alpha * r) / r;
}

double direct_sum(const EffectiveCoulombModel& model, const PeriodicShellCoulomb& p, const Vec3& d, double eta) {
  double s = 0.0;
  for (const Vec3& l : p.direct_translations) {
    const double r = norm(d + l);
    if (r < kTol) continue;
    s += real_space_phi(model, r, eta, p.alpha);
  }
  return s;
}

double reciprocal_weight(double g2, double alpha, double volume) {
  return kFourPi / volume * std::exp(-g2 / (4.0 * alpha * alpha)) / g2;
}

double reciprocal_sum(const PeriodicShellCoulomb& p, const Vec3& d) {
  if (!(p.alpha > 0.0)) return 0.0;
  double s = 0.0;
  for (const Vec3& g : p.reciprocal_translations) {
    const double g2 = dot(g, g);
    if (g2 < kTol) continue;
    s += reciprocal_weight(g2, p.alpha, p.volume) * std::cos(dot(g, d));
  }
  return s;
}

}  // namespace

EffectiveCoulombModel effective_coulomb_model(const EffectiveCoulombRecord& record) {
  EffectiveCoulombModel m;
  m.exponential_hubbard = record.mode != 0;
  m.hubbard_exponent = record.settings[2];
  m.atom_types = record.species_of_atom;
  m.switch_radius = record.settings[3];
  m.kernel_exponent = record.kernel_exponent();
  const std::size_t nid = record.nid;
  m.hubbard = HubbardTensor{{3, 3, nid, nid}, record.hubbard};
  return m;
}

double shell_switch(double r, double switch_radius) {
  if (r < switch_radius - 1.0) return 1.0;
  if (r > switch_radius) return 0.0;
  const double x = r - (switch_radius - 1.0);
  const double x3 = x * x * x;
  return 1.0 - 10.0 * x3 + 15.0 * x3 * x - 6.0 * x3 * x * x;
}

double shell_gamma(const EffectiveCoulombModel& model, double r, double eta) {
  const double g = model.kernel_exponent;
  double e = eta;
  if (model.exponential_hubbard) e = std::max(eta * std::exp(model.hubbard_exponent * r), kHubbardFloor);
  return 1.0 / std::pow(std::pow(r, g) + std::pow(e, -g), 1.0 / g);
}

TbResult<std::optional<PeriodicShellCoulomb>> periodic_shell_coulomb(const AtomicStructure& structure) {
  if (structure.periodic_dimensions == 0) return std::optional<PeriodicShellCoulomb>{};
  if (!structure.lattice) return tb_invalid("periodic shell Coulomb requires a lattice");
  EwaldLattice e = ZTRY(ewald_lattice(structure, kTol, "periodic shell Coulomb"));
  PeriodicShellCoulomb p;
  p.alpha = e.alpha;
  p.volume = e.volume;
  p.direct_translations = std::move(e.direct);
  p.reciprocal_translations = std::move(e.reciprocal);
  p.wigner_seitz = new_wigner_seitz_cell(structure);
  p.fingerprint = structure_fingerprint(structure);
  return std::optional<PeriodicShellCoulomb>{std::move(p)};
}

namespace {

// Walks the shell pairs of a structure in a fixed order (atom i, its partners j < i, then i
// itself) and accumulates what a kernel gives for each into the nsh x nsh matrix. The matrix and
// its Hubbard derivative differ only in the kernel:
//   pair(r, eta)              molecule, shells on different atoms
//   same_atom(eta)            molecule, shells on one atom
//   image(d)                  cell, shared by all shell pairs of one image (the reciprocal sum)
//   cell_pair(d, shared, eta) cell, different atoms
//   cell_self(t, shared, eta) cell, the atom's own lattice images
template <class Kernel>
TbStatus accumulate_shell_matrix(const Kernel& kernel, const HubbardReader& hr, const BasisSet& basis,
                                 const PeriodicShellCoulomb* setup, linalg::Matrix& j) {
  const AtomicStructure& structure = hr.structure;
  const std::size_t nat = structure.positions.size();
  for (std::size_t i = 0; i < nat; ++i) {
    const std::size_t ii = basis.ish_at[i], ni = basis.nsh_at[i];
    const std::size_t si = ZTRY(hr.species(i));
    for (std::size_t at = 0; at < i; ++at) {
      const std::size_t jj = basis.ish_at[at], nj = basis.nsh_at[at];
      const std::size_t sj = ZTRY(hr.species(at));
      const Vec3 dij = structure.positions[i] - structure.positions[at];
      if (!setup) {
        const double r = norm(dij);
        if (r < kTol) continue;
        for (std::size_t ki = 0; ki < ni; ++ki)
          for (std::size_t kj = 0; kj < nj; ++kj) {
            const double v = kernel.pair(r, ZTRY(hr.eta(kj, ki, sj, si)));
            j(ii + ki, jj + kj) += v;
            j(jj + kj, ii + ki) += v;
          }
        continue;
      }
      const WignerSeitzCell& ws = setup->wigner_seitz;
      const std::uint64_t n = ws.images(i, at);
      if (n == 0) continue;
      const double w = 1.0 / static_cast<double>(n);
      for (std::size_t k = 0; k < n; ++k) {
        const Vec3 d = dij - ws.trans[ws.image(i, at, k)];
        const double shared = kernel.image(d);
        for (std::size_t ki = 0; ki < ni; ++ki)
          for (std::size_t kj = 0; kj < nj; ++kj) {
            const double v = w * kernel.cell_pair(d, shared, ZTRY(hr.eta(kj, ki, sj, si)));
            j(jj + kj, ii + ki) += v;
            j(ii + ki, jj + kj) += v;
          }
      }
    }
    // Same atom: the pair value of the lower slot first, the diagonal from its own entry.
    if (!setup) {
      for (std::size_t ki = 0; ki < ni; ++ki) {
        for (std::size_t kj = 0; kj < ki; ++kj) {
          const double v = kernel.same_atom(ZTRY(hr.eta(kj, ki, si, si)));
          j(ii + ki, ii + kj) += v;
          j(ii + kj, ii + ki) += v;
        }
        j(ii + ki, ii + ki) += kernel.same_atom(ZTRY(hr.eta(ki, ki, si, si)));
      }
      continue;
    }
    const WignerSeitzCell& ws = setup->wigner_seitz;
    const std::uint64_t n = ws.images(i, i);
    if (n == 0) continue;
    const double w = 1.0 / static_cast<double>(n);
    for (std::size_t k = 0; k < n; ++k) {
      const Vec3 t = ws.trans[ws.image(i, i, k)];
      const double shared = kernel.image(t);
      for (std::size_t ki = 0; ki < ni; ++ki) {
        for (std::size_t kj = 0; kj < ki; ++kj) {
          const double v = w * kernel.cell_self(t, shared, ZTRY(hr.eta(kj, ki, si, si)));
          j(ii + kj, ii + ki) += v;
          j(ii + ki, ii + kj) += v;
        }
        j(ii + ki, ii + ki) += w * kernel.cell_self(t, shared, ZTRY(hr.eta(ki, ki, si, si)));
      }
    }
  }
  return {};
}

// J itself. A cell's same-atom value enters once in total over the images (their weights sum to
// one), with the Ewald self term -2 alpha / sqrt(pi).
struct CoulombKernel {
  const EffectiveCoulombModel& model;
  const PeriodicShellCoulomb* setup;
  double pair(double r, double eta) const { return shell_gamma(model, r, eta); }
  double same_atom(double eta) const { return eta; }
  double image(const Vec3& d) const { return reciprocal_sum(*setup, d); }
  double cell_pair(const Vec3& d, double rho, double eta) const { return rho + direct_sum(model, *setup, d, eta); }
  double cell_self(const Vec3& t, double rho, double eta) const {
    return eta + rho - 2.0 * setup->alpha / kSqrtPi + direct_sum(model, *setup, t, eta);
  }
};

// dJ / d eta: the reciprocal sum and the self term do not depend on eta.
struct HubbardKernel {
  const EffectiveCoulombModel& model;
  const PeriodicShellCoulomb* setup;
  // d gamma / d eta of gamma = (r^g + (eta e^{kappa r})^-g)^(-1/g); the floor acts on eta alone.
  double dgamma(double r, double eta) const {
    const double g = model.kernel_exponent;
    const double kappa = model.exponential_hubbard ? model.hubbard_exponent : 0.0;
    const double rr = std::exp(-g * kappa * r);
    return rr * std::pow(eta, -g - 1.0) * std::pow(std::pow(r, g) + rr * std::pow(eta, -g), -1.0 / g - 1.0);
  }
  double switched(const Vec3& d, double eta) const {
    double s = 0.0;
    for (const Vec3& l : setup->direct_translations) {
      const double r = norm(d + l);
      if (r < kTol) continue;
      s += shell_switch(r, model.switch_radius) * dgamma(r, eta);
    }
    return s;
  }
  double pair(double r, double eta) const { return dgamma(r, eta); }
  double same_atom(double) const { return 1.0; }
  double image(const Vec3&) const { return 0.0; }
  double cell_pair(const Vec3& d, double, double eta) const { return switched(d, eta); }
  double cell_self(const Vec3& t, double, double eta) const { return 1.0 + switched(t, eta); }
};


}  // namespace

TbResult<linalg::Matrix> build_shell_coulomb_matrix(const EffectiveCoulombModel& model,
                                                    const AtomicStructure& structure, const BasisSet& basis,
                                                    const PeriodicShellCoulomb* setup) {
  const HubbardReader hr = ZTRY(shell_matrix_reader(model, structure, basis));
  std::optional<PeriodicShellCoulomb> local;
  if (structure.periodic_dimensions == 0) {
    setup = nullptr;
  } else {
    if (!setup) {
      local = ZTRY(periodic_shell_coulomb(structure));
      if (!local) return tb_invalid("periodic shell Coulomb requires periodic geometry");
      setup = &*local;
    }
    ZTRY(lattice_volume(structure));
  }
  linalg::Matrix j(basis.nsh, basis.nsh);
  ZTRY_VOID(accumulate_shell_matrix(CoulombKernel{model, setup}, hr, basis, setup, j));
  return j;
}

TbResult<linalg::Matrix> shell_coulomb_hubbard(std::optional<PeriodicShellCoulomb>& owner,
                                               const EffectiveCoulombModel& model, const AtomicStructure& structure,
                                               const BasisSet& basis) {
  const HubbardReader hr = ZTRY(shell_matrix_reader(model, structure, basis));
  const PeriodicShellCoulomb* setup = nullptr;
  linalg::Matrix k(basis.nsh, basis.nsh);
  std::optional<PeriodicShellCoulomb> unused;
  if (structure.periodic_dimensions != 0) {
    setup = ZTRY(owned_setup(&owner, unused, structure));
    if (!lattice_volume(structure)) return k;  // a cell without volume has no Hubbard dependence
  }
  ZTRY_VOID(accumulate_shell_matrix(HubbardKernel{model, setup}, hr, basis, setup, k));
  return k;
}

// ---- Cache, potential, energy -------------------------------------------------------------

TbResult<ShellCoulombCache> get_shell_coulomb_matrix(const EffectiveCoulombModel& model,
                                                     const AtomicStructure& structure, const BasisSet& basis) {
  ShellCoulombCache c;
  c.periodic = ZTRY(periodic_shell_coulomb(structure));
  c.matrix = ZTRY(build_shell_coulomb_matrix(model, structure, basis, c.periodic ? &*c.periodic : nullptr));
  const std::size_t n = basis.nsh;
  if (!c.matrix.has_shape(n, n))
    return tb_invalid(fmt("shell Coulomb matrix has shape ({}, {}), expected ({}, {})", c.matrix.rows, c.matrix.cols,
                          n, n));
  c.stored_charges.assign(n, 0.0);
  c.potential.assign(n, 0.0);
  return c;
}

TbStatus refresh_shell_coulomb_potential(ShellCoulombCache& cache, ConstVecView q) {
  if (cache.matrix.rows != cache.matrix.cols)
    return make_err(TbError::internal("shell Coulomb cache matrix must be square"));
  const std::size_t n = cache.matrix.rows;
  if (q.size != n) return tb_invalid(fmt("shell Coulomb cache needs {} shell charges, got {}", n, q.size));
  if (cache.stored_charges.size() < n || cache.potential.size() < n)
    return make_err(TbError::internal("shell Coulomb cache vectors are shorter than its matrix"));
  if (n == 0) {
    std::fill(cache.potential.begin(), cache.potential.end(), 0.0);
    cache.stored_count = 0;
    cache.valid = true;
    return {};
  }
  if (cache.valid && cache.stored_count == n) {
    bool same = true;
    for (std::size_t k = 0; k < n && same; ++k)
      same = std::bit_cast<std::uint64_t>(cache.stored_charges[k]) == std::bit_cast<std::uint64_t>(q[k]);
    if (same) return {};
  }
  if (q.stride != 1 && n != 1) return make_err(TbError::external("qsh array is not contiguous"));
  const double* j = cache.matrix.data.data();
  for (std::size_t r = 0; r < n; ++r) {
    const double* row = j + r * n;
    double v = 0.0;
    for (std::size_t k = 0; k < n; ++k) v += row[k] * q.data[k];
    cache.potential[r] = v;
  }
  std::fill(cache.potential.begin() + static_cast<std::ptrdiff_t>(n), cache.potential.end(), 0.0);
  std::fill(cache.stored_charges.begin(), cache.stored_charges.end(), 0.0);
  for (std::size_t k = 0; k < n; ++k) cache.stored_charges[k] = q.data[k];
  cache.stored_count = n;
  cache.valid = true;
  return {};
}

TbStatus get_shell_coulomb_potential(ShellCoulombCache& cache, ConstVecView q, VecView potential) {
  if (cache.matrix.rows != cache.matrix.cols)
    return make_err(TbError::internal("shell Coulomb cache matrix must be square"));
  const std::size_t n = cache.matrix.rows;
  if (q.size != n || potential.size != n)
    return tb_invalid(
        fmt("shell Coulomb potential needs {} input and output shells, got {}/{}", n, q.size, potential.size));
  if (n == 0) return {};
  ZTRY_VOID(refresh_shell_coulomb_potential(cache, q));
  for (std::size_t k = 0; k < n; ++k) potential[k] += cache.potential[k];
  return {};
}

TbResult<double> shell_coulomb_energy(ShellCoulombCache& cache, ConstVecView q) {
  ZTRY_VOID(refresh_shell_coulomb_potential(cache, q));
  double e = 0.0;
  for (std::size_t i = 0; i < cache.stored_count; ++i) e += (q[i] * 0.5) * cache.potential[i];
  return e;
}

// ---- Third order --------------------------------------------------------------------------

TbResult<ThirdOrderModel> third_order_shell_model(const AtomicStructure& structure,
                                                  std::vector<std::vector<double>> gamma,
                                                  const std::optional<std::vector<std::uint64_t>>& counts) {
  ThirdOrderModel m;
  m.atom_count = structure.atomic_numbers.size();
  if (counts) {
    std::uint64_t offset = 0;
    for (std::uint8_t z : structure.atomic_numbers) {
      const std::size_t e = z == 0 ? std::numeric_limits<std::size_t>::max() : z - 1u;
      if (e >= counts->size()) return tb_invalid("third-order shell counts must cover every species");
      const std::uint64_t c = (*counts)[e];
      if (c == 0) return tb_invalid("third-order shell-resolved model needs at least one shell per species");
      if (e >= gamma.size()) return tb_invalid("third-order derivatives must cover every species");
      if (gamma[e].size() < c) return tb_invalid("third-order derivatives do not cover every species shell");
      m.shell_counts.push_back(c);
      m.shell_offsets.push_back(offset);
      offset += c;
    }
    m.shell_resolved = true;
  }
  m.gamma = std::move(gamma);
  return m;
}

TbResult<ThirdOrderModel> gfn2_third_order_model(const AtomicStructure& structure) {
  std::vector<std::vector<double>> gamma(kGfn2MaxElement);
  std::vector<std::uint64_t> counts(kGfn2MaxElement, 0);
  for (unsigned z = 1; z <= kGfn2MaxElement; ++z) {
    const Gfn2ElementData& e = gfn2_element(z);
    counts[z - 1] = e.nshell;
    for (unsigned k = 0; k < e.nshell; ++k)
      gamma[z - 1].push_back(e.hubbard_derivative * kGfn2ThirdOrderShell[std::min(e.l[k], 2u)]);
  }
  return third_order_shell_model(structure, std::move(gamma), counts);
}

namespace {

// The element row of an atom, refused when the table does not reach it.
TbResult<std::size_t> third_order_row(const ThirdOrderModel& m, std::uint8_t z) {
  if (z == 0 || z > m.gamma.size())
    return make_err(TbError::internal(fmt("third-order table does not cover atomic number {}", unsigned{z})));
  return static_cast<std::size_t>(z - 1u);
}

TbStatus check_shell_tables(const ThirdOrderModel& m, std::size_t nat) {
  if (m.shell_offsets.size() != nat)
    return make_err(TbError::internal("third-order shell offsets need one entry per atom"));
  if (m.shell_counts.size() != nat)
    return make_err(TbError::internal("third-order shell counts need one entry per atom"));
  return {};
}

}  // namespace

TbStatus third_order_energy(const ThirdOrderModel& m, const ElectronicState& state, const AtomicStructure& structure,
                            std::vector<double>& energies) {
  const std::size_t nat = structure.atomic_numbers.size();
  if (energies.size() != nat) return make_err(TbError::internal("third-order energy needs one output per atom"));
  if (m.shell_resolved) {
    ZTRY_VOID(check_shell_tables(m, nat));
    if (state.qsh.empty()) return make_err(TbError::internal("third-order energy needs a shell-charge channel"));
    const std::vector<double>& q = state.qsh[0];
    if (nat > 0 && m.shell_offsets.back() + m.shell_counts.back() != q.size())
      return make_err(TbError::internal("third-order energy needs one charge per shell"));
    for (std::size_t a = 0; a < nat; ++a) {
      const std::size_t e = ZTRY(third_order_row(m, structure.atomic_numbers[a]));
      if (m.gamma[e].size() < m.shell_counts[a])
        return make_err(TbError::internal("third-order derivatives do not cover every species shell"));
      for (std::size_t l = 0; l < m.shell_counts[a]; ++l) {
        const double qs = q[m.shell_offsets[a] + l];
        energies[a] += qs * (qs * qs) * m.gamma[e][l] / 3.0;
      }
    }
    return {};
  }
  if (state.qat.empty()) return {};
  const std::vector<double>& q = state.qat[0];
  if (q.size() < nat) return make_err(TbError::internal("third-order energy needs one charge per atom"));
  for (std::size_t a = 0; a < nat; ++a) {
    const std::size_t e = ZTRY(third_order_row(m, structure.atomic_numbers[a]));
    if (m.gamma[e].empty()) continue;
    energies[a] += m.gamma[e][0] * (q[a] * (q[a] * q[a])) / 3.0;
  }
  return {};
}

TbStatus third_order_potential(const ThirdOrderModel& m, const ElectronicState& state,
                               const AtomicStructure& structure, TbPotential& potential) {
  if (potential.nspin == 0) return make_err(TbError::internal("third-order potential needs a spin channel"));
  const std::size_t nat = structure.atomic_numbers.size();
  if (m.shell_resolved) {
    if (state.qsh.empty()) return make_err(TbError::internal("third-order potential needs a shell-charge channel"));
    ZTRY_VOID(check_shell_tables(m, nat));
    const std::vector<double>& q = state.qsh[0];
    if (potential.vsh.size() / potential.nspin != q.size())
      return make_err(TbError::internal("third-order potential needs one charge per output shell"));
    for (std::size_t a = 0; a < nat; ++a) {
      const std::size_t e = ZTRY(third_order_row(m, structure.atomic_numbers[a]));
      if (m.gamma[e].size() < m.shell_counts[a])
        return make_err(TbError::internal("third-order derivatives do not cover every species shell"));
      for (std::size_t l = 0; l < m.shell_counts[a]; ++l) {
        const std::size_t s = m.shell_offsets[a] + l;
        if (s >= q.size()) return make_err(TbError::internal("third-order potential needs one charge per output shell"));
        potential.shell(s, 0) += q[s] * q[s] * m.gamma[e][l];
      }
    }
    return {};
  }
  if (state.qat.empty()) return {};
  const std::vector<double>& q = state.qat[0];
  if (q.size() < nat || potential.vat.size() < nat * potential.nspin)
    return make_err(TbError::internal("third-order potential needs one charge per atom"));
  for (std::size_t a = 0; a < nat; ++a) {
    const std::size_t e = ZTRY(third_order_row(m, structure.atomic_numbers[a]));
    if (m.gamma[e].empty()) continue;
    potential.atom(a, 0) += m.gamma[e][0] * q[a] * q[a];
  }
  return {};
}

}  // namespace zephra::tb
