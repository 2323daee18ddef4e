#include "zephra/tb/terms.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zephra/dispersion/d3_engine.hpp"
#include "zephra/support/format.hpp"
#include "zephra/tb/gfn2_data.hpp"

namespace zephra::tb {

// ---- Spin polarisation --------------------------------------------------------------------

SpinPolarization gfn2_shell_pair_table(const AtomicStructure& structure, const BasisSet& basis) {
  SpinPolarization t{basis.nsh_at, basis.ish_at, basis.id_at, {}};
  const std::size_t nid = basis.nid();
  std::vector<std::uint64_t> z_of(nid, 0);
  for (std::size_t a = 0; a < basis.id_at.size() && a < structure.atomic_numbers.size(); ++a)
    if (basis.id_at[a] < nid && z_of[basis.id_at[a]] == 0) z_of[basis.id_at[a]] = structure.atomic_numbers[a];
  for (std::size_t s = 0; s < nid; ++s) {
    const std::size_t n = basis.nsh_id[s];
    linalg::Matrix m(n, n);
    const std::uint64_t z = z_of[s];
    const auto l_of = [&](std::size_t slot) -> std::uint64_t {
      const Cgto* c = basis.shell_cgto(slot, s);
      return c ? c->l : 0;
    };
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t k = 0; k < n; ++k)
        m(k, j) = (z >= 1 && z <= kGfn2MaxElement)
                      ? gfn2_spin_constant(static_cast<unsigned>(z), static_cast<unsigned>(l_of(j)),
                                           static_cast<unsigned>(l_of(k)))
                      : -1.0;
    t.matrices.push_back(std::move(m));
  }
  return t;
}

namespace {

// Calls f(first shell, block size, species matrix) for every atom the term can evaluate.
template <class F>
void for_each_spin_block(const SpinPolarization& t, std::size_t nat, std::size_t nsh, std::size_t row_limit, F&& f) {
  const std::size_t atoms = std::min({nat, t.nsh_at.size(), t.ish_at.size(), t.id_at.size()});
  for (std::size_t a = 0; a < atoms; ++a) {
    if (t.id_at[a] >= t.matrices.size()) continue;
    const linalg::Matrix& w = t.matrices[t.id_at[a]];
    const std::size_t o = t.ish_at[a];
    if (o >= nsh || o >= row_limit) continue;
    const std::size_t c = std::min({static_cast<std::size_t>(t.nsh_at[a]), w.rows, w.cols, nsh - o, row_limit - o});
    f(a, o, c, w);
  }
}

}  // namespace

std::vector<double> spin_polarization_atom_energies(const SpinPolarization& t, std::size_t nat,
                                                    const ElectronicState& state) {
  std::vector<double> e(nat, 0.0);
  if (state.nspin <= 1 || state.qsh.size() < 2) return e;
  const std::vector<double>& m = state.qsh[1];
  for_each_spin_block(t, nat, m.size(), m.size(), [&](std::size_t a, std::size_t o, std::size_t c, const linalg::Matrix& w) {
    double sum = 0.0;
    for (std::size_t j = 0; j < c; ++j)
      for (std::size_t k = 0; k < c; ++k) sum += 0.5 * m[o + j] * m[o + k] * w(k, j);
    e[a] = sum;
  });
  return e;
}

void add_spin_polarization_potential(const SpinPolarization& t, std::size_t nat, const ElectronicState& state,
                                     TbPotential& v) {
  if (state.nspin <= 1 || state.qsh.size() < 2 || v.nspin <= 1) return;
  const std::vector<double>& m = state.qsh[1];
  for_each_spin_block(t, nat, m.size(), v.nsh, [&](std::size_t, std::size_t o, std::size_t c, const linalg::Matrix& w) {
    for (std::size_t j = 0; j < c; ++j) {
      double sum = 0.0;
      for (std::size_t k = 0; k < c; ++k) sum += w(k, j) * m[o + k];
      v.shell(o + j, 1) += sum;
    }
  });
}

// ---- Classical pair geometry and halogen bonds --------------------------------------------

TbResult<std::vector<Vec3>> classical_translations(const AtomicStructure& structure, double cutoff) {
  if (!structure.lattice || structure.periodic_dimensions == 0) return std::vector<Vec3>{Vec3{0.0, 0.0, 0.0}};
  const Mat3& a = structure.lattice->matrix;
  std::array<std::int64_t, 3> c{0, 0, 0};
  double total = 1.0;
  for (std::size_t k = 0; k < 3 && k < structure.periodic_dimensions; ++k) {
    const double len2 = dot(a[k], a[k]);
    if (!(len2 > 0.0)) continue;
    const double images = std::floor(cutoff / std::sqrt(len2));
    total *= 2.0 * std::max(images, 0.0) + 1.0;
    if (!std::isfinite(images) || total > static_cast<double>(dispersion::kMaxTranslations))
      return tb_invalid(fmt("classical pair cut-off of {} Bohr needs more than {} lattice translations", cutoff,
                            dispersion::kMaxTranslations));
    c[k] = static_cast<std::int64_t>(std::max(images, 0.0));
  }
  std::vector<Vec3> out;
  for (std::int64_t m1 = -c[0]; m1 <= c[0]; ++m1)
    for (std::int64_t m2 = -c[1]; m2 <= c[1]; ++m2)
      for (std::int64_t m3 = -c[2]; m3 <= c[2]; ++m3)
        out.push_back(double(m1) * a[0] + double(m2) * a[1] + double(m3) * a[2]);
  return out;
}

TbResult<ClassicalPairGeometry> new_classical_pair_geometry(const AtomicStructure& structure, double cutoff) {
  ClassicalPairGeometry g;
  const std::vector<std::uint64_t> numbers = structure_numbers(structure);
  g.species = distinct_in_order(numbers);
  for (std::uint64_t z : numbers)
    g.species_of_atom.push_back(
        static_cast<std::uint64_t>(std::find(g.species.begin(), g.species.end(), z) - g.species.begin()));
  const std::size_t nat = structure.positions.size();
  g.positions = linalg::Matrix(3, nat);
  for (std::size_t i = 0; i < nat; ++i)
    for (std::size_t k = 0; k < 3; ++k) g.positions(k, i) = structure.positions[i][k];
  g.translations = ZTRY(classical_translations(structure, cutoff));
  return g;
}

HalogenBondParameters gfn2_halogen_bond_parameters(const AtomicStructure& structure) {
  HalogenBondParameters p;
  for (std::uint8_t z : structure.atomic_numbers) {
    p.acceptor.push_back(z == 7 || z == 8 || z == 15 || z == 16);
    p.donor.push_back(z == 17 || z == 35 || z == 53 || z == 85);
    p.strength.push_back(0.0);
    p.radius.push_back(z <= kGfn2MaxElement ? gfn2_element(z).covalent_radius_b : 0.0);
  }
  p.k = 1.0;
  p.cutoff = 20.0;
  return p;
}

void add_scaled_outer_product(std::span<double> m, const Vec3& v, double w) {
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) m[3 * i + j] += w * v[i] * v[j];
}

TbStatus halogen_bond_correction(const HalogenBondParameters& p, const AtomicStructure& structure,
                                 std::span<double> energies, std::span<double> gradient, std::span<double> virial) {
  const std::size_t nat = std::min({structure.positions.size(), p.donor.size(), p.acceptor.size()});
  std::vector<std::size_t> donors, acceptors;
  for (std::size_t i = 0; i < nat; ++i) {
    if (p.donor[i]) donors.push_back(i);
    if (p.acceptor[i]) acceptors.push_back(i);
  }
  if (donors.empty() || acceptors.empty()) return {};
  const std::vector<Vec3> trans = ZTRY(classical_translations(structure, p.cutoff));
  const std::vector<Vec3>& r = structure.positions;
  const double rc2 = p.cutoff * p.cutoff;
  for (std::size_t a : donors)
    for (std::size_t b : acceptors)
      for (const Vec3& tb : trans) {
        const Vec3 rab = r[b] + tb - r[a];
        if (!(dot(rab, rab) <= rc2)) continue;
        // The donor's nearest partner X (the covalently bound atom of the X-A...B motif).
        double best = std::numeric_limits<double>::infinity();
        std::size_t xi = 0;
        Vec3 rax{};
        for (std::size_t x = 0; x < structure.positions.size(); ++x)
          for (const Vec3& tx : trans) {
            const Vec3 d = r[x] + tx - r[a];
            const double d2 = dot(d, d);
            if (d2 > 1e-10 && d2 < best) {
              best = d2;
              rax = d;
              xi = x;
            }
          }
        if (!std::isfinite(best)) continue;
        const Vec3 rxb = rab - rax;
        const double dab = norm(rab), dax = norm(rax), dxb = norm(rxb);
        // c = 2 cos(theta) of the angle X-A...B; the damping is 1 for a linear contact.
        const double c = (dab * dab + dax * dax - dxb * dxb) / (dab * dax);
        const double base = 0.5 - 0.25 * c;
        const double damp = std::pow(base, 6);
        const double rho = (p.radius[a] + p.radius[b]) / (dab + 1e-18);
        const double r6 = std::pow(rho, 6), r12 = r6 * r6;
        const double radial = p.strength[a] * (r12 - p.k * r6) / (1.0 + r12);
        energies[a] += radial * damp;
        if (gradient.empty() && virial.empty()) continue;
        const double dradial_drho =
            p.strength[a] * ((12.0 * r12 - 6.0 * p.k * r6) * (1.0 + r12) - (r12 - p.k * r6) * 12.0 * r12) /
            (rho * (1.0 + r12) * (1.0 + r12));
        const double ddamp_dc = -1.5 * std::pow(base, 5);
        const double de_dab = dradial_drho * (-rho / (dab + 1e-18)) * damp + radial * ddamp_dc * (2.0 / dax - c / dab);
        const double de_dax = radial * ddamp_dc * (2.0 / dab - c / dax);
        const double de_dxb = radial * ddamp_dc * (-2.0 * dxb / (dab * dax));
        // Each distance vector points from atom `from` to atom `to`.
        const struct {
          Vec3 v;
          double g;
          std::size_t from, to;
        } terms[3] = {{rab, de_dab / dab, a, b}, {rax, de_dax / dax, a, xi}, {rxb, de_dxb / dxb, xi, b}};
        for (const auto& t : terms) {
          if (!gradient.empty())
            for (std::size_t k = 0; k < 3; ++k) {
              gradient[3 * t.from + k] -= t.g * t.v[k];
              gradient[3 * t.to + k] += t.g * t.v[k];
            }
          if (!virial.empty()) add_scaled_outer_product(virial, t.v, t.g);
        }
      }
  return {};
}

// ---- GFN2 multipoles ----------------------------------------------------------------------

TbResult<MultipoleChannel> select_multipole_channel(const ElectronicState& s, std::size_t nat) {
  const auto shape = [](const linalg::Matrix& m) { return fmt("[{}, {}]", m.rows, m.cols); };
  if (s.qat.empty()) return tb_invalid(fmt("multipole input has no atomic-charge spin channel {}", 0));
  if (s.qat[0].size() != nat) return tb_invalid(fmt("multipole input needs {} atomic charges, got {}", nat, s.qat[0].size()));
  if (s.dpat.empty()) return tb_invalid(fmt("multipole input has no dipole spin channel {}", 0));
  if (!s.dpat[0].has_shape(3, nat))
    return tb_invalid(fmt("multipole input needs dipole shape (3,{}), got {}", nat, shape(s.dpat[0])));
  if (s.qpat.empty()) return tb_invalid(fmt("multipole input has no quadrupole spin channel {}", 0));
  if (!s.qpat[0].has_shape(6, nat))
    return tb_invalid(fmt("multipole input needs quadrupole shape (6,{}), got {}", nat, shape(s.qpat[0])));
  return MultipoleChannel{std::span<const double>(s.qat[0]), &s.dpat[0], &s.qpat[0]};
}

TbStatus gfn2_multipole_potential(const MultipoleOperator& op, std::span<const double> q, const linalg::Matrix& mu,
                                  const linalg::Matrix& theta, linalg::Matrix& vdp, linalg::Matrix& vqp) {
  const std::size_t nat = std::visit([](const auto& o) { return o.nat; }, op);
  if (q.size() != nat) return tb_invalid("GFN2 multipole needs one charge per atom");
  if (!mu.has_shape(3, nat)) return tb_invalid("GFN2 multipole dipoles have the wrong shape");
  if (!theta.has_shape(6, nat)) return tb_invalid("GFN2 multipole quadrupoles have the wrong shape");
  if (!vdp.has_shape(3, nat)) return tb_invalid("GFN2 multipole dipole potential has the wrong shape");
  if (!vqp.has_shape(6, nat)) return tb_invalid("GFN2 multipole quadrupole potential has the wrong shape");
  if (const auto* m = std::get_if<MoleculeMultipoles>(&op)) {
    if (m->pairs.size() != (nat < 2 ? 0 : nat * (nat - 1) / 2))
      return tb_invalid("0D multipole contraction atom count does not match the operator");
    for (std::size_t a = 0; a < nat; ++a)
      for (std::size_t b = a + 1; b < nat; ++b) {
        const MultipolePair& p = m->pairs[MoleculeMultipoles::pair_index(nat, a, b)];
        const Vec3& r = p.r;
        const double r2 = dot(r, r);
        const Vec3 mua{mu(0, a), mu(1, a), mu(2, a)}, mub{mu(0, b), mu(1, b), mu(2, b)};
        const double rmua = dot(r, mua), rmub = dot(r, mub);
        for (std::size_t k = 0; k < 3; ++k) {
          vdp(k, a) += p.g3 * q[b] * r[k];
          vdp(k, b) -= p.g3 * q[a] * r[k];
          vdp(k, a) += 0.5 * p.g5 * (r2 * mub[k] - 3.0 * rmub * r[k]);
          vdp(k, b) += 0.5 * p.g5 * (r2 * mua[k] - 3.0 * rmua * r[k]);
        }
        const double t[6] = {r[0] * r[0], 2.0 * r[0] * r[1], r[1] * r[1], 2.0 * r[0] * r[2], 2.0 * r[1] * r[2], r[2] * r[2]};
        for (std::size_t k = 0; k < 6; ++k) {
          vqp(k, a) += p.g5 * q[b] * t[k];
          vqp(k, b) += p.g5 * q[a] * t[k];
        }
      }
    return {};
  }
  const auto& d = std::get<DenseMultipoles>(op);
  if (d.ksd.size() != 3 * nat * nat || d.kdd.size() != 9 * nat * nat || d.ksq.size() != 6 * nat * nat)
    return tb_invalid("GFN2 multipole kernels have the wrong shape");
  for (std::size_t i = 0; i < nat; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      double sum = 0.0;
      for (std::size_t j = 0; j < nat; ++j) {
        sum += d.ksd[(c * nat + i) * nat + j] * q[j];
        double dd = 0.0;
        for (std::size_t c2 = 0; c2 < 3; ++c2) dd += d.kdd[((c * nat + i) * 3 + c2) * nat + j] * mu(c2, j);
        sum += 0.5 * dd;
      }
      vdp(c, i) += sum;
    }
    for (std::size_t c = 0; c < 6; ++c) {
      double sum = 0.0;
      for (std::size_t j = 0; j < nat; ++j) sum += d.ksq[(c * nat + i) * nat + j] * q[j];
      vqp(c, i) += sum;
    }
  }
  return {};
}

// ---- External electric field --------------------------------------------------------------

Vec3 ElectricField::vector() const {
  const double d2 = dot(direction, direction);
  if (!(d2 > 0.0)) return {0.0, 0.0, 0.0};
  return (strength / std::sqrt(d2)) * direction;
}

TbStatus add_electric_field_potential(const ElectricField& field, const AtomicStructure& structure, TbPotential& v) {
  const std::size_t nat = structure.positions.size();
  if (v.nspin < 1 || v.nat < nat || v.vat.size() < v.nat * v.nspin || v.vdp.size() < 3 * v.nat * v.nspin)
    return tb_invalid("electric field potential shape does not match structure");
  const Vec3 f = field.vector();
  for (std::size_t i = 0; i < nat; ++i) {
    v.atom(i, 0) -= dot(f, structure.positions[i]);
    for (std::size_t k = 0; k < 3; ++k) v.dipole(k, i, 0) -= f[k];
  }
  return {};
}

TbResult<double> electric_field_energy(const ElectricField& field, const AtomicStructure& structure,
                                       const ElectronicState& state) {
  if (state.qat.empty()) return tb_invalid("electric field energy requires atomic charges");
  if (state.dpat.empty()) return tb_invalid("electric field energy requires atomic dipoles");
  const std::size_t nat = structure.positions.size();
  if (state.qat[0].size() < nat || state.dpat[0].rows < 3 || state.dpat[0].cols < nat)
    return tb_invalid("electric field energy shape does not match structure");
  const Vec3 f = field.vector();
  double e = 0.0;
  for (std::size_t i = 0; i < nat; ++i) {
    const Vec3 mu{state.dpat[0](0, i), state.dpat[0](1, i), state.dpat[0](2, i)};
    e -= state.qat[0][i] * dot(f, structure.positions[i]) + dot(f, mu);
  }
  return e;
}

MolecularPolarizability summarize_polarizability(const std::array<double, 9>& a, double field_strength) {
  MolecularPolarizability p;
  p.tensor_au = a;
  const double xx = a[0], yy = a[4], zz = a[8];
  p.isotropic_au = (xx + yy + zz) / 3.0;
  const double axy = (a[1] + a[3]) / 2.0, axz = (a[2] + a[6]) / 2.0, ayz = (a[5] + a[7]) / 2.0;
  p.anisotropy_au = std::sqrt((zz - xx) * (zz - xx) + (xx - yy) * (xx - yy) + (yy - zz) * (yy - zz) +
                              6.0 * (axy * axy + axz * axz + ayz * ayz)) *
                    0.7071067811865476;
  p.field_au = field_strength;
  const auto gap = [](double u, double v) {
    const double d = std::fabs(u - v);
    return std::isnan(d) ? 0.0 : d;
  };
  p.max_asymmetry_au = std::max({gap(a[5], a[7]), gap(a[2], a[6]), gap(a[1], a[3])});
  return p;
}

}  // namespace zephra::tb
