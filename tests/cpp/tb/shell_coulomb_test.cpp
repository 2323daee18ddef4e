#include "zephra/tb/shell_coulomb.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "coulomb_fixtures.hpp"
#include "zephra/support/format.hpp"
#include "zephra/tb/gfn2_model.hpp"

namespace zephra::tb {
namespace {

using testing::bohr_structure;

// A two-species model with two shell slots: species 0 and 1 of a hand-made tensor.
EffectiveCoulombModel toy_model(double g) {
  EffectiveCoulombModel m;
  m.kernel_exponent = g;
  m.atom_types = std::vector<std::uint64_t>{0, 1};
  HubbardTensor h{{2, 2, 2, 2}, std::vector<double>(16)};
  for (std::size_t i = 0; i < 16; ++i) h.values[i] = 0.3 + 0.05 * static_cast<double>(i);
  m.hubbard = h;
  return m;
}

BasisSet two_atom_basis(std::uint64_t na, std::uint64_t nb) {
  BasisSet b;
  b.nsh_at = {na, nb};
  b.ish_at = {0, na};
  b.nsh = na + nb;
  return b;
}

using testing::coulomb_system;
using testing::water_cell;

std::vector<double> neutral_charges(std::size_t n) {
  std::vector<double> q(n);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += q[i] = std::sin(1.7 * static_cast<double>(i) + 0.3);
  for (double& x : q) x -= sum / static_cast<double>(n);
  return q;
}

double energy_of(const linalg::Matrix& j, const std::vector<double>& q) {
  double e = 0.0;
  for (std::size_t a = 0; a < q.size(); ++a)
    for (std::size_t b = 0; b < q.size(); ++b) e += 0.5 * q[a] * j(a, b) * q[b];
  return e;
}

TEST(ShellCoulombMatrix, MolecularEntriesFollowTheKernelAndTensorLayout) {
  struct Case {
    double g;
    bool exponential;
    double kappa;
  };
  const double r = 2.5;
  for (const Case c : {Case{2.0, false, 0.7}, Case{1.0, false, 0.0}, Case{2.0, true, 0.0}, Case{1.0, true, 0.3}}) {
    EffectiveCoulombModel m = toy_model(c.g);
    m.exponential_hubbard = c.exponential;
    m.hubbard_exponent = c.kappa;
    const AtomicStructure s = bohr_structure({6, 1}, {{0, 0, 0}, {0, 0, r}});
    auto j = build_shell_coulomb_matrix(m, s, two_atom_basis(2, 1));
    ASSERT_TRUE(j) << j.error().display();
    const HubbardTensor& h = *m.hubbard;
    // Atom 1 (one shell, species 1) against atom 0 (two shells, species 0): H[k0][k1][0][1].
    for (std::size_t k0 = 0; k0 < 2; ++k0) {
      const double eta0 = h.at(k0, 0, 0, 1);
      const double eta = c.exponential ? eta0 * std::exp(c.kappa * r) : eta0;
      const double want = c.g == 1.0 ? 1.0 / (r + 1.0 / eta) : 1.0 / std::sqrt(r * r + 1.0 / (eta * eta));
      EXPECT_NEAR((*j)(2, k0), want, 1e-14);
      EXPECT_EQ((*j)(2, k0), (*j)(k0, 2));
    }
    // Same atom: the pair value itself, lower slot first.
    EXPECT_EQ((*j)(1, 0), h.at(0, 1, 0, 0));
    EXPECT_EQ((*j)(0, 1), h.at(0, 1, 0, 0));
    EXPECT_EQ((*j)(0, 0), h.at(0, 0, 0, 0));
    EXPECT_EQ((*j)(2, 2), h.at(0, 0, 1, 1));
  }
}

TEST(ShellCoulombMatrix, CoincidentAtomsAndFlooredHubbardValues) {
  EffectiveCoulombModel m = toy_model(2.0);
  m.hubbard->values[((0 * 2 + 0) * 2 + 0) * 2 + 1] = std::numeric_limits<double>::quiet_NaN();  // H[0][0][0][1]
  m.hubbard->values[((1 * 2 + 0) * 2 + 0) * 2 + 1] = -1.0;                                    // H[1][0][0][1]
  auto far = build_shell_coulomb_matrix(m, bohr_structure({6, 1}, {{0, 0, 0}, {0, 0, 3.0}}), two_atom_basis(2, 1));
  ASSERT_TRUE(far);
  // gamma ~ eta for a floored eta of 1e-12.
  EXPECT_NEAR((*far)(2, 0), 1e-12, 1e-20);
  auto same = build_shell_coulomb_matrix(toy_model(2.0), bohr_structure({6, 1}, {{1, 1, 1}, {1, 1, 1}}),
                                         two_atom_basis(2, 1));
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)(2, 0), 0.0);
  EXPECT_EQ((*same)(2, 1), 0.0);
  EXPECT_GT((*same)(2, 2), 0.0);
}

TEST(ShellCoulombMatrix, RefusalsNameTheirCause) {
  EffectiveCoulombModel none = toy_model(2.0);
  none.hubbard.reset();
  const AtomicStructure mol = bohr_structure({6, 1}, {{0, 0, 0}, {0, 0, 2}});
  auto a = build_shell_coulomb_matrix(none, mol, two_atom_basis(2, 1));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().display(), "Invalid input: effective Coulomb model has no Hubbard tensor");

  EffectiveCoulombModel short_types = toy_model(2.0);
  short_types.atom_types = std::vector<std::uint64_t>{0};
  auto b = build_shell_coulomb_matrix(short_types, mol, two_atom_basis(2, 1));
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().display().find("shell Coulomb atom-type table is shorter than the structure"), std::string::npos);

  auto c = build_shell_coulomb_matrix(toy_model(2.0), mol, two_atom_basis(3, 1));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().display().find("does not cover the requested shell/species pair"), std::string::npos);

  AtomicStructure no_lattice = mol;
  no_lattice.periodic_dimensions = 3;
  auto d = periodic_shell_coulomb(no_lattice);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().display(), "Invalid input: periodic shell Coulomb requires a lattice");

  const AtomicStructure flat =
      bohr_structure({6, 1}, {{0, 0, 0}, {0, 0, 2}}, Mat3{Vec3{5, 0, 0}, Vec3{0, 5, 0}, Vec3{5, 5, 0}});
  auto e = periodic_shell_coulomb(flat);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "Invalid input: periodic shell Coulomb lattice has zero volume");

  // A needle of a cell would need billions of translations: refused by the work cap.
  const AtomicStructure tiny = bohr_structure({1}, {{0, 0, 0}}, Mat3{Vec3{0.01, 0, 0}, Vec3{0, 0.01, 0}, Vec3{0, 0, 2000.0}});
  auto f = periodic_shell_coulomb(tiny);
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().display().find("periodic shell Coulomb cell is too small"), std::string::npos);

  auto g = periodic_shell_coulomb(mol);
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->has_value());
}

TEST(ShellCoulombMatrix, EwaldEnergyDoesNotDependOnTheSplittingParameter) {
  const auto sys = coulomb_system(water_cell());
  auto base = periodic_shell_coulomb(sys.structure);
  ASSERT_TRUE(base && base->has_value());
  const std::vector<double> q = neutral_charges(sys.basis.nsh);
  const Mat3& a = sys.structure.lattice->matrix;
  const Mat3& b = sys.structure.lattice->reciprocal;
  std::vector<double> energies;
  for (double alpha : {0.35, 0.5, 0.7}) {
    PeriodicShellCoulomb p = **base;
    p.alpha = alpha;
    // Generous lists for every alpha: the real-space tail erfc(alpha r)/r and the reciprocal
    // exp(-G^2 / 4 alpha^2) both fall far below 1e-16 within them.
    AtomicStructure lat = sys.structure;
    lat.lattice = Lattice::from_matrix(a);
    p.direct_translations = *structure_lattice_translations(lat, 40.0);
    AtomicStructure rec = sys.structure;
    rec.lattice = Lattice::from_matrix(b);
    p.reciprocal_translations = *structure_lattice_translations(rec, 14.0);
    p.reciprocal_translations.erase(p.reciprocal_translations.begin());
    auto j = build_shell_coulomb_matrix(sys.model, sys.structure, sys.basis, &p);
    ASSERT_TRUE(j) << j.error().display();
    energies.push_back(energy_of(*j, q));
  }
  EXPECT_NEAR(energies[1], energies[0], 1e-10);
  EXPECT_NEAR(energies[2], energies[0], 1e-10);
  // The searched parameter with its own cut-offs lands on the same energy.
  auto own = build_shell_coulomb_matrix(sys.model, sys.structure, sys.basis);
  ASSERT_TRUE(own);
  EXPECT_NEAR(energy_of(*own, q), energies[0], 1e-7);
}

TEST(ShellCoulombMatrix, SupercellHoldsEightTimesTheEnergy) {
  const AtomicStructure cell = water_cell();
  const auto one = coulomb_system(cell);
  const Mat3& a = cell.lattice->matrix;
  std::vector<std::uint8_t> z;
  std::vector<Vec3> pos;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 2; ++k)
        for (std::size_t at = 0; at < 3; ++at) {
          z.push_back(cell.atomic_numbers[at]);
          pos.push_back(cell.positions[at] + double(i) * a[0] + double(j) * a[1] + double(k) * a[2]);
        }
  const auto big = coulomb_system(bohr_structure(z, pos, Mat3{2.0 * a[0], 2.0 * a[1], 2.0 * a[2]}));
  const std::vector<double> q = neutral_charges(one.basis.nsh);
  std::vector<double> q8;
  for (int c = 0; c < 8; ++c) q8.insert(q8.end(), q.begin(), q.end());
  auto j1 = build_shell_coulomb_matrix(one.model, one.structure, one.basis);
  auto j8 = build_shell_coulomb_matrix(big.model, big.structure, big.basis);
  ASSERT_TRUE(j1 && j8);
  const double e1 = energy_of(*j1, q), e8 = energy_of(*j8, q8);
  EXPECT_NEAR(e8, 8.0 * e1, 1e-7 * std::fabs(8.0 * e1));
}

TEST(ShellCoulombMatrix, SymmetricForCellsAndOneAtomCellCarriesSelfTerms) {
  const auto sys = coulomb_system(water_cell());
  auto j = build_shell_coulomb_matrix(sys.model, sys.structure, sys.basis);
  ASSERT_TRUE(j);
  for (std::size_t a = 0; a < j->rows; ++a)
    for (std::size_t b = 0; b < j->cols; ++b) EXPECT_EQ((*j)(a, b), (*j)(b, a));
  // One atom per cell along a single periodic axis is still a full three-dimensional sum.
  const auto neon =
      coulomb_system(bohr_structure({10}, {{0, 0, 0}}, Mat3{Vec3{6, 0, 0}, Vec3{0, 6.5, 0}, Vec3{0, 0, 7}}, 1));
  auto jn = build_shell_coulomb_matrix(neon.model, neon.structure, neon.basis);
  ASSERT_TRUE(jn);
  const double eta = neon.model.hubbard->at(0, 0, 0, 0);
  EXPECT_NE((*jn)(0, 0), eta);
  EXPECT_TRUE(std::isfinite((*jn)(0, 0)));
}

TEST(ShellCoulombHubbard, MatchesCentralDifferencesOfTheMatrix) {
  for (bool periodic : {false, true}) {
    auto sys = coulomb_system(periodic ? water_cell() : testing::water());
    if (!periodic) sys.model.exponential_hubbard = true, sys.model.hubbard_exponent = 0.1;
    std::optional<PeriodicShellCoulomb> owner;
    auto k = shell_coulomb_hubbard(owner, sys.model, sys.structure, sys.basis);
    ASSERT_TRUE(k) << k.error().display();
    EXPECT_EQ(owner.has_value(), periodic);
    const double h = 1e-5;
    ASSERT_TRUE(sys.model.hubbard);
    EffectiveCoulombModel up = sys.model, down = sys.model;
    HubbardTensor hu = *sys.model.hubbard, hd = *sys.model.hubbard;
    for (double& v : hu.values) v += h;
    for (double& v : hd.values) v -= h;
    up.hubbard = hu;
    down.hubbard = hd;
    auto jp = build_shell_coulomb_matrix(up, sys.structure, sys.basis);
    auto jm = build_shell_coulomb_matrix(down, sys.structure, sys.basis);
    ASSERT_TRUE(jp && jm);
    for (std::size_t a = 0; a < k->rows; ++a)
      for (std::size_t b = 0; b < k->cols; ++b) {
        const double fd = ((*jp)(a, b) - (*jm)(a, b)) / (2.0 * h);
        EXPECT_NEAR((*k)(a, b), fd, 1e-6 * std::max(1.0, std::fabs(fd))) << periodic << " " << a << " " << b;
      }
  }
}

TEST(ShellCoulombCacheTest, RecomputesOnlyForBitwiseDifferentCharges) {
  const auto sys = coulomb_system(testing::water());
  auto cache = get_shell_coulomb_matrix(sys.model, sys.structure, sys.basis);
  ASSERT_TRUE(cache) << cache.error().display();
  EXPECT_FALSE(cache->periodic);
  const std::size_t n = sys.basis.nsh;
  std::vector<double> q(n, 0.0);
  q[0] = 0.3;
  q[n - 1] = -0.3;
  std::vector<double> v(n, 1.0);
  ASSERT_TRUE(get_shell_coulomb_potential(*cache, q, v));
  // Spoil the matrix: a second call with the same charges must not recompute.
  const std::vector<double> first = cache->potential;
  for (double& x : cache->matrix.data) x += 1.0;
  ASSERT_TRUE(get_shell_coulomb_potential(*cache, q, v));
  for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(v[k], (1.0 + first[k]) + first[k]);
  auto e = shell_coulomb_energy(*cache, q);
  ASSERT_TRUE(e);
  double want = 0.0;
  for (std::size_t k = 0; k < n; ++k) want += 0.5 * q[k] * first[k];
  EXPECT_EQ(*e, want);
  // -0.0 differs from +0.0 bit for bit: recomputed with the spoiled matrix.
  q[1] = -0.0;
  ASSERT_TRUE(refresh_shell_coulomb_potential(*cache, q));
  EXPECT_NE(cache->potential[1], first[1]);
}

TEST(ShellCoulombCacheTest, StridedChargesAndRefusals) {
  const auto sys = coulomb_system(testing::water());
  auto cache = get_shell_coulomb_matrix(sys.model, sys.structure, sys.basis);
  ASSERT_TRUE(cache);
  const std::size_t n = sys.basis.nsh;
  std::vector<double> q(n), wide(2 * n, 0.0);
  for (std::size_t k = 0; k < n; ++k) wide[2 * k] = q[k] = 0.1 * static_cast<double>(k) - 0.2;
  const ConstVecView strided(wide.data(), n, 2);
  auto bad = refresh_shell_coulomb_potential(*cache, strided);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "External library error: qsh array is not contiguous");
  EXPECT_FALSE(cache->valid);
  ASSERT_TRUE(refresh_shell_coulomb_potential(*cache, q));
  EXPECT_TRUE(refresh_shell_coulomb_potential(*cache, strided));  // equal to the stored charges

  std::vector<double> short_q(n - 1, 0.0), v(n, 0.0), short_v(n - 1, 0.0);
  auto c1 = refresh_shell_coulomb_potential(*cache, short_q);
  ASSERT_FALSE(c1);
  EXPECT_EQ(c1.error().display(), fmt("Invalid input: shell Coulomb cache needs {} shell charges, got {}", n, n - 1));
  auto c2 = get_shell_coulomb_potential(*cache, q, short_v);
  ASSERT_FALSE(c2);
  EXPECT_EQ(c2.error().display(),
            fmt("Invalid input: shell Coulomb potential needs {} input and output shells, got {}/{}", n, n, n - 1));
  for (double x : short_v) EXPECT_EQ(x, 0.0);

  // An empty basis: nothing to compute, energy zero, the cache valid with count 0.
  ShellCoulombCache empty;
  std::vector<double> none;
  ASSERT_TRUE(refresh_shell_coulomb_potential(empty, none));
  EXPECT_TRUE(empty.valid);
  auto e0 = shell_coulomb_energy(empty, none);
  ASSERT_TRUE(e0);
  EXPECT_EQ(*e0, 0.0);
}

// ---- Third order --------------------------------------------------------------------------

ElectronicState charged_state(std::vector<double> qsh, std::vector<double> qat) {
  ElectronicState s;
  if (!qsh.empty()) s.qsh.push_back(std::move(qsh));
  if (!qat.empty()) s.qat.push_back(std::move(qat));
  return s;
}

TEST(ThirdOrder, ShellAndAtomResolvedEnergiesAndPotentials) {
  const AtomicStructure s = bohr_structure({6, 1}, {{0, 0, 0}, {0, 0, 2}});
  std::vector<std::vector<double>> gamma(6);
  gamma[0] = {0.4};
  gamma[5] = {0.2, 0.1};
  auto shell = third_order_shell_model(s, gamma, std::vector<std::uint64_t>{1, 0, 0, 0, 0, 2});
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->shell_offsets, (std::vector<std::uint64_t>{0, 2}));
  const ElectronicState st = charged_state({-0.5, 0.2, 0.3}, {-0.3, 0.3});
  std::vector<double> e(2, 1.0);
  ASSERT_TRUE(third_order_energy(*shell, st, s, e));
  EXPECT_DOUBLE_EQ(e[0], 1.0 + (-0.125 * 0.2 + 0.008 * 0.1) / 3.0);
  EXPECT_DOUBLE_EQ(e[1], 1.0 + 0.027 * 0.4 / 3.0);
  TbPotential v = new_tb_potential(2, 3, 0, 1);
  ASSERT_TRUE(third_order_potential(*shell, st, s, v));
  EXPECT_DOUBLE_EQ(v.shell(0, 0), 0.25 * 0.2);  // even power: positive for a negative charge
  EXPECT_DOUBLE_EQ(v.shell(2, 0), 0.09 * 0.4);

  auto atom = third_order_shell_model(s, gamma, std::nullopt);
  ASSERT_TRUE(atom);
  std::vector<double> ea(2, 0.0);
  ASSERT_TRUE(third_order_energy(*atom, st, s, ea));
  ASSERT_TRUE(third_order_energy(*atom, st, s, ea));  // accumulates
  EXPECT_DOUBLE_EQ(ea[0], 2.0 * 0.2 * -0.027 / 3.0);
  // Without atom charges the atom-resolved term adds nothing.
  std::vector<double> en(2, 0.0);
  ASSERT_TRUE(third_order_energy(*atom, charged_state({0.1, 0.1, 0.1}, {}), s, en));
  EXPECT_EQ(en, (std::vector<double>{0.0, 0.0}));
  // Shell counts that disagree with the charges are refused.
  std::vector<double> e2(2, 0.0);
  auto mismatch = third_order_energy(*shell, charged_state({0.1, 0.1}, {}), s, e2);
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().display().find("third-order energy needs one charge per shell"), std::string::npos);
}

TEST(ThirdOrder, ModelRefusals) {
  const AtomicStructure s = bohr_structure({6, 1}, {{0, 0, 0}, {0, 0, 2}});
  struct Case {
    std::vector<std::vector<double>> gamma;
    std::vector<std::uint64_t> counts;
    const char* text;
  };
  const std::vector<Case> cases{
      {{{0.4}, {}, {}, {}, {}, {0.1}}, {1, 0, 0}, "third-order shell counts must cover every species"},
      {{{0.4}, {}, {}, {}, {}, {0.1}}, {1, 0, 0, 0, 0, 0}, "needs at least one shell per species"},
      {{{0.4}}, {1, 0, 0, 0, 0, 1}, "third-order derivatives must cover every species"},
      {{{0.4}, {}, {}, {}, {}, {0.1}}, {1, 0, 0, 0, 0, 2}, "third-order derivatives do not cover every species shell"},
  };
  for (const Case& c : cases) {
    auto m = third_order_shell_model(s, c.gamma, c.counts);
    ASSERT_FALSE(m) << c.text;
    EXPECT_NE(m.error().display().find(c.text), std::string::npos) << m.error().display();
  }
  auto gfn2 = gfn2_third_order_model(testing::water());
  ASSERT_TRUE(gfn2);
  EXPECT_EQ(gfn2->shell_counts, (std::vector<std::uint64_t>{2, 1, 1}));
}

}  // namespace
}  // namespace zephra::tb
