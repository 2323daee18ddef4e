// Energy terms: spin polarisation, halogen-bond correction with its derivatives, GFN2 multipole
// potentials as derivatives of their energies, the external field and the polarizability
// summary.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tb_fixtures.hpp"
#include "zephra/tb/gfn2_data.hpp"
#include "zephra/tb/terms.hpp"

namespace zephra::tb {
namespace {

using testing::bohr_structure;
using V = std::vector<double>;

ElectronicState state_for(const AtomicStructure& s) {
  auto b = build_gfn2_basis_set(s);
  EXPECT_TRUE(b);
  return new_electronic_state(*b, s);
}

TEST(SpinPolarizationTest, OneShellAtomAndRestrictedState) {
  SpinPolarization t{{1}, {0}, {0}, {Matrix(1, 1)}};
  t.matrices[0](0, 0) = 2.0;
  const AtomicStructure h = bohr_structure({1}, {{0, 0, 0}});
  ElectronicState s = state_for(h);
  TbPotential v = new_tb_potential(1, 1, 1, 2);
  EXPECT_EQ(spin_polarization_atom_energies(t, 1, s), V{0.0});  // one channel: nothing
  add_spin_polarization_potential(t, 1, s, v);
  EXPECT_EQ(v.shell(0, 1), 0.0);
  set_electron_count_and_spin(s, 1, 2);
  s.qsh[1][0] = 0.5;
  EXPECT_EQ(spin_polarization_atom_energies(t, 1, s), V{0.25});
  add_spin_polarization_potential(t, 1, s, v);
  EXPECT_EQ(v.shell(0, 1), 1.0);
  EXPECT_EQ(v.shell(0, 0), 0.0);
}

TEST(SpinPolarizationTest, PotentialIsTheEnergyDerivativeAndBlocksAreBounded) {
  const AtomicStructure s = testing::molecule({26, 8}, {{0, 0, 0}, {1.6, 0, 0}});
  auto b = build_gfn2_basis_set(s);
  ASSERT_TRUE(b);
  const SpinPolarization t = gfn2_shell_pair_table(s, *b);
  ASSERT_TRUE(t.matrices[0].has_shape(3, 3));
  EXPECT_EQ(t.matrices[0](0, 0), -0.017125);
  EXPECT_EQ(t.matrices[0](1, 0), -0.003288);
  EXPECT_EQ(t.matrices[0](2, 1), -0.012025);
  ElectronicState st = new_electronic_state(*b, s);
  set_electron_count_and_spin(st, 10, 2);
  st.qsh[1] = {0.3, -0.2, 0.1, 0.25, -0.05};
  TbPotential v = new_tb_potential(2, 5, b->nao, 2);
  add_spin_polarization_potential(t, 2, st, v);
  const auto total = [&](const ElectronicState& x) {
    double e = 0.0;
    for (double a : spin_polarization_atom_energies(t, 2, x)) e += a;
    return e;
  };
  for (std::size_t sh = 0; sh < 5; ++sh) {
    ElectronicState p = st, m = st;
    const double h = 1e-5;
    p.qsh[1][sh] += h;
    m.qsh[1][sh] -= h;
    EXPECT_NEAR(v.shell(sh, 1), (total(p) - total(m)) / (2 * h), 1e-10);
  }
  // A species matrix smaller than the atom's shell count bounds the block.
  SpinPolarization small = t;
  small.matrices[0] = Matrix(1, 1);
  small.matrices[0](0, 0) = 1.0;
  EXPECT_NEAR(spin_polarization_atom_energies(small, 2, st)[0], 0.5 * 0.3 * 0.3, 1e-15);
  // Atomic number outside the table: every entry -1.
  const AtomicStructure ghost = bohr_structure({0, 1}, {{0, 0, 0}, {1, 0, 0}});
  auto gb = build_gfn2_basis_set(ghost);
  ASSERT_TRUE(gb);
  EXPECT_TRUE(gfn2_shell_pair_table(ghost, *gb).matrices[0].has_shape(0, 0));
}

TEST(ClassicalPairGeometryTest, TranslationsAlongPeriodicAxes) {
  const AtomicStructure chain = bohr_structure({1, 8, 1}, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}},
                                               Mat3{{{4, 0, 0}, {0, 30, 0}, {0, 0, 30}}}, 1);
  auto g = new_classical_pair_geometry(chain, 10.0);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->translations.size(), 5u);  // floor(10 / 4) = 2 images each way
  EXPECT_EQ(g->translations[0][0], -8.0);
  EXPECT_EQ(g->species, (std::vector<std::uint64_t>{1, 8}));
  EXPECT_EQ(g->species_of_atom, (std::vector<std::uint64_t>{0, 1, 0}));
  EXPECT_EQ(g->positions(0, 2), 2.0);
  auto molecule = new_classical_pair_geometry(bohr_structure({1}, {{0, 0, 0}}), 10.0);
  ASSERT_TRUE(molecule);
  EXPECT_EQ(molecule->translations.size(), 1u);
  auto sliver = classical_translations(bohr_structure({1}, {{0, 0, 0}}, Mat3{{{1e-9, 0, 0}, {0, 5, 0}, {0, 0, 5}}}), 20.0);
  ASSERT_FALSE(sliver);
  EXPECT_NE(sliver.error().display().find("lattice translations"), std::string::npos);
}

// X-A...B: chlorine donor A bound to carbon X, oxygen acceptor B.
struct Contact {
  AtomicStructure structure;
  HalogenBondParameters parameters;
};
Contact contact(double angle_deg) {
  const double t = angle_deg * M_PI / 180.0, d = 5.5;
  Contact c{bohr_structure({6, 17, 8}, {{-3.3, 0.0, 0.0}, {0.0, 0.0, 0.0}, {-d * std::cos(t), d * std::sin(t), 0.0}}), {}};
  c.parameters = gfn2_halogen_bond_parameters(c.structure);
  c.parameters.strength = {0.0, 0.05, 0.0};
  return c;
}

double xb_energy(const Contact& c) {
  V e(3, 0.0);
  EXPECT_TRUE(halogen_bond_correction(c.parameters, c.structure, e, {}, {}));
  return e[0] + e[1] + e[2];
}

TEST(HalogenBondTest, AngularDampingAndCutoff) {
  const Contact linear = contact(180.0), bent = contact(90.0);
  V e(3, 0.0);
  ASSERT_TRUE(halogen_bond_correction(linear.parameters, linear.structure, e, {}, {}));
  EXPECT_EQ(e[0], 0.0);
  EXPECT_EQ(e[2], 0.0);
  const double rho = (gfn2_element(17).covalent_radius_b + gfn2_element(8).covalent_radius_b) / 5.5;
  const double radial = 0.05 * (std::pow(rho, 12) - std::pow(rho, 6)) / (1 + std::pow(rho, 12));
  EXPECT_NEAR(e[1], radial, 1e-15);
  EXPECT_NEAR(xb_energy(bent), radial / 64.0, 1e-15);
  Contact far = contact(180.0);
  far.parameters.cutoff = 5.5;  // exactly at the cut-off: counted
  EXPECT_NEAR(xb_energy(far), radial, 1e-15);
  far.parameters.cutoff = 5.4999;
  EXPECT_EQ(xb_energy(far), 0.0);
  Contact none = contact(180.0);
  none.parameters.acceptor = {false, false, false};
  V g(9, 1.0), w(9, 2.0);
  ASSERT_TRUE(halogen_bond_correction(none.parameters, none.structure, e, g, w));
  EXPECT_EQ(g, V(9, 1.0));
  EXPECT_EQ(w, V(9, 2.0));
}

TEST(HalogenBondTest, GradientAndVirialAreEnergyDerivatives) {
  Contact c = contact(150.0);
  V e(3, 0.0), g(9, 0.0), w(9, 0.0);
  ASSERT_TRUE(halogen_bond_correction(c.parameters, c.structure, e, g, w));
  const double h = 1e-6;
  for (std::size_t a = 0; a < 3; ++a)
    for (std::size_t k = 0; k < 3; ++k) {
      Contact p = c, m = c;
      p.structure.positions[a][k] += h;
      m.structure.positions[a][k] -= h;
      EXPECT_NEAR(g[3 * a + k], (xb_energy(p) - xb_energy(m)) / (2 * h), 1e-8) << a << " " << k;
    }
  // Virial: the derivative with respect to a homogeneous strain of all positions.
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) {
      Contact p = c, m = c;
      for (auto* s : {&p, &m}) {
        const double eps = s == &p ? h : -h;
        for (Vec3& r : s->structure.positions) r[i] += eps * r[j];
      }
      EXPECT_NEAR(w[3 * i + j], (xb_energy(p) - xb_energy(m)) / (2 * h), 1e-8) << i << " " << j;
    }
}

// A molecular pair operator with arbitrary damped factors.
MoleculeMultipoles pair_operator(const std::vector<Vec3>& r) {
  MoleculeMultipoles op{r.size(), {}};
  for (std::size_t a = 0; a < r.size(); ++a)
    for (std::size_t b = a + 1; b < r.size(); ++b) {
      const Vec3 d = r[a] - r[b];
      const double r2 = dot(d, d);
      op.pairs.push_back({d, 1.0 / (r2 * std::sqrt(r2) + 0.5), 1.0 / (r2 * r2 * std::sqrt(r2) + 0.7)});
    }
  return op;
}

TEST(MultipoleTest, TwoAtomsChargeOnTheFirst) {
  const MoleculeMultipoles op = pair_operator({{0, 0, 0}, {1.0, 2.0, -0.5}});
  Matrix mu(3, 2), theta(6, 2), vdp(3, 2), vqp(6, 2);
  ASSERT_TRUE(gfn2_multipole_potential(op, V{1.0, 0.0}, mu, theta, vdp, vqp));
  const MultipolePair& p = op.pairs[0];
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(vdp(k, 0), 0.0);
    EXPECT_DOUBLE_EQ(vdp(k, 1), -p.g3 * p.r[k]);
  }
  const double t[6] = {p.r[0] * p.r[0], 2 * p.r[0] * p.r[1], p.r[1] * p.r[1], 2 * p.r[0] * p.r[2], 2 * p.r[1] * p.r[2], p.r[2] * p.r[2]};
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_DOUBLE_EQ(vqp(k, 1), p.g5 * t[k]);
    EXPECT_EQ(vqp(k, 0), 0.0);
  }
  const MoleculeMultipoles single = pair_operator({{0, 0, 0}});
  Matrix mu1(3, 1), th1(6, 1), vd1(3, 1), vq1(6, 1);
  ASSERT_TRUE(gfn2_multipole_potential(single, V{2.0}, mu1, th1, vd1, vq1));
  EXPECT_EQ(vd1.data, V(3, 0.0));
}

// With q fixed, E_qmu = sum mu . Vdp(q, 0), E_qtheta = sum Theta . Vqp(q) and E_mumu = sum mu .
// Vdp(0, mu) (the pair energy 1/2 mu Kdd mu, since the kernel enters with half weight). The
// potentials are the derivatives of E_qmu + E_qtheta + E_mumu / 2: exact for the charge terms,
// half the dipole-dipole derivative, which is what lets sum mu . Vdp be E_qmu + E_mumu.
double multipole_energy(const MultipoleOperator& op, const V& q, const Matrix& mu, const Matrix& theta) {
  const std::size_t n = q.size();
  Matrix vdp_q(3, n), vqp(6, n), vdp_mu(3, n), dummy(6, n);
  EXPECT_TRUE(gfn2_multipole_potential(op, q, Matrix(3, n), theta, vdp_q, vqp));
  EXPECT_TRUE(gfn2_multipole_potential(op, V(n, 0.0), mu, theta, vdp_mu, dummy));
  double e = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < 3; ++k) e += mu(k, i) * (vdp_q(k, i) + 0.5 * vdp_mu(k, i));
    for (std::size_t k = 0; k < 6; ++k) e += theta(k, i) * vqp(k, i);
  }
  return e;
}

TEST(MultipoleTest, PotentialsAreDerivativesOfTheEnergyInBothForms) {
  const std::vector<Vec3> r = {{0, 0, 0}, {2.1, 0.3, -0.4}, {-0.7, 1.9, 1.1}, {1.0, -1.5, 2.2}};
  const std::size_t n = r.size();
  const MoleculeMultipoles pairs = pair_operator(r);
  // The same operator as dense kernels.
  DenseMultipoles dense{n, V(3 * n * n, 0.0), V(9 * n * n, 0.0), V(6 * n * n, 0.0)};
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = 0; b < n; ++b) {
      if (a == b) continue;
      const MultipolePair& p = pairs.pairs[MoleculeMultipoles::pair_index(n, std::min(a, b), std::max(a, b))];
      const Vec3 d = a < b ? p.r : -1.0 * p.r;  // R_a - R_b
      const double r2 = dot(d, d);
      for (std::size_t c = 0; c < 3; ++c) {
        dense.ksd[(c * n + a) * n + b] = p.g3 * d[c];
        for (std::size_t c2 = 0; c2 < 3; ++c2)
          dense.kdd[((c * n + a) * 3 + c2) * n + b] = p.g5 * ((c == c2 ? r2 : 0.0) - 3.0 * d[c] * d[c2]);
      }
      const double t[6] = {d[0] * d[0], 2 * d[0] * d[1], d[1] * d[1], 2 * d[0] * d[2], 2 * d[1] * d[2], d[2] * d[2]};
      for (std::size_t c = 0; c < 6; ++c) dense.ksq[(c * n + a) * n + b] = p.g5 * t[c];
    }
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  V q(n);
  Matrix mu(3, n), theta(6, n);
  for (double& x : q) x = u(rng);
  for (double& x : mu.data) x = u(rng);
  for (double& x : theta.data) x = u(rng);
  for (const MultipoleOperator& op : {MultipoleOperator(pairs), MultipoleOperator(dense)}) {
    Matrix vdp(3, n), vqp(6, n);
    ASSERT_TRUE(gfn2_multipole_potential(op, q, mu, theta, vdp, vqp));
    const double e0 = multipole_energy(op, q, mu, theta);
    const double h = 1e-6;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < 3; ++k) {
        Matrix p = mu, m = mu;
        p(k, i) += h;
        m(k, i) -= h;
        const double fd = (multipole_energy(op, q, p, theta) - multipole_energy(op, q, m, theta)) / (2 * h);
        EXPECT_NEAR(vdp(k, i), fd, 1e-7 * std::max(1.0, std::fabs(fd))) << i << " " << k;
      }
      for (std::size_t k = 0; k < 6; ++k) {
        Matrix p = theta, m = theta;
        p(k, i) += h;
        m(k, i) -= h;
        const double fd = (multipole_energy(op, q, mu, p) - multipole_energy(op, q, mu, m)) / (2 * h);
        EXPECT_NEAR(vqp(k, i), fd, 1e-7 * std::max(1.0, std::fabs(fd)));
      }
    }
    EXPECT_TRUE(std::isfinite(e0));
  }
}

TEST(MultipoleTest, ChannelSelectionAndShapeRefusals) {
  const AtomicStructure w = testing::water();
  ElectronicState s = state_for(w);
  auto ok = select_multipole_channel(s, 3);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->charges.size(), 3u);
  s.dpat[0] = Matrix(3, 4);
  EXPECT_EQ(select_multipole_channel(s, 3).error().display(),
            "Invalid input: multipole input needs dipole shape (3,3), got [3, 4]");
  EXPECT_EQ(select_multipole_channel(s, 2).error().display(), "Invalid input: multipole input needs 2 atomic charges, got 3");
  s.qat.clear();
  EXPECT_EQ(select_multipole_channel(s, 3).error().display(),
            "Invalid input: multipole input has no atomic-charge spin channel 0");
  const MoleculeMultipoles op = pair_operator({{0, 0, 0}, {1, 1, 1}});
  Matrix mu(3, 2), theta(6, 2), vdp(3, 2), vqp(6, 2), bad(3, 3);
  EXPECT_EQ(gfn2_multipole_potential(op, V{1.0}, mu, theta, vdp, vqp).error().display(),
            "Invalid input: GFN2 multipole needs one charge per atom");
  EXPECT_EQ(gfn2_multipole_potential(op, V{1.0, 2.0}, bad, theta, vdp, vqp).error().display(),
            "Invalid input: GFN2 multipole dipoles have the wrong shape");
  EXPECT_EQ(gfn2_multipole_potential(op, V{1.0, 2.0}, mu, theta, bad, vqp).error().display(),
            "Invalid input: GFN2 multipole dipole potential has the wrong shape");
  MoleculeMultipoles short_op = op;
  short_op.pairs.clear();
  EXPECT_EQ(gfn2_multipole_potential(short_op, V{1.0, 2.0}, mu, theta, vdp, vqp).error().display(),
            "Invalid input: 0D multipole contraction atom count does not match the operator");
}

TEST(ElectricFieldTest, PotentialIsTheEnergyDerivative) {
  const AtomicStructure s = bohr_structure({8, 1}, {{0.1, 0.2, 0.3}, {1.9, -0.4, 0.8}});
  const ElectricField field{{0.0, 0.0, 2.0}, 0.01};
  EXPECT_EQ(field.vector(), (Vec3{0.0, 0.0, 0.01}));
  ElectronicState st = state_for(s);
  st.qat[0] = {-0.4, 0.4};
  st.dpat[0](0, 0) = 0.2;
  st.dpat[0](2, 1) = -0.3;
  TbPotential v = new_tb_potential(2, st.nsh, st.nao(), 1);
  ASSERT_TRUE(add_electric_field_potential(field, s, v));
  auto e0 = electric_field_energy(field, s, st);
  ASSERT_TRUE(e0);
  EXPECT_NEAR(*e0, -(-0.4 * 0.003 + 0.4 * 0.008 - 0.003), 1e-17);
  // E is linear in q and mu: the potential increments are its exact derivatives.
  for (std::size_t i = 0; i < 2; ++i) {
    ElectronicState p = st;
    p.qat[0][i] += 1.0;
    EXPECT_NEAR(*electric_field_energy(field, s, p) - *e0, v.atom(i, 0), 1e-16);
    for (std::size_t k = 0; k < 3; ++k) {
      ElectronicState d = st;
      d.dpat[0](k, i) += 1.0;
      EXPECT_NEAR(*electric_field_energy(field, s, d) - *e0, v.dipole(k, i, 0), 1e-16);
    }
  }
  const ElectricField none{{0, 0, 0}, 5.0};
  TbPotential z = new_tb_potential(2, st.nsh, st.nao(), 1);
  ASSERT_TRUE(add_electric_field_potential(none, s, z));
  EXPECT_EQ(z.vat, V(2, 0.0));
  EXPECT_EQ(*electric_field_energy(none, s, st), 0.0);
  TbPotential small = new_tb_potential(1, 1, 1, 1);
  EXPECT_EQ(add_electric_field_potential(field, s, small).error().display(),
            "Invalid input: electric field potential shape does not match structure");
  ElectronicState empty = st;
  empty.dpat.clear();
  EXPECT_EQ(electric_field_energy(field, s, empty).error().display(),
            "Invalid input: electric field energy requires atomic dipoles");
  EXPECT_TRUE(electric_field_energy(field, AtomicStructure{}, st));
}

TEST(ElectricFieldTest, PolarizabilitySummary) {
  const auto iso = summarize_polarizability({10, 0, 0, 0, 10, 0, 0, 0, 10}, 5e-4);
  EXPECT_EQ(iso.isotropic_au, 10.0);
  EXPECT_EQ(iso.anisotropy_au, 0.0);
  EXPECT_EQ(iso.max_asymmetry_au, 0.0);
  EXPECT_EQ(iso.field_au, 5e-4);
  EXPECT_NEAR(summarize_polarizability({10, 0, 0, 0, 10, 0, 0, 0, 16}, 0).anisotropy_au, 6.0, 1e-14);
  const auto skew = summarize_polarizability({1, 2, 0, 1.5, 1, std::nan(""), 0, 0.25, 1}, 0);
  EXPECT_EQ(skew.max_asymmetry_au, 0.5);
}

}  // namespace
}  // namespace zephra::tb
