#include "zephra/tb/shell_coulomb_derivatives.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>

#include "coulomb_fixtures.hpp"
#include "zephra/support/format.hpp"
#include "zephra/tb/gfn2_model.hpp"

namespace zephra::tb {
namespace {

using testing::bohr_structure;

using System = testing::CoulombSystem;
using testing::water_cell;
const Mat3& kCell = testing::kWaterCell;
System gfn(AtomicStructure s) { return testing::coulomb_system(std::move(s)); }
AtomicStructure water_molecule() { return testing::water_molecule_bohr(); }

std::vector<double> charges(std::size_t n, double phase) {
  std::vector<double> q(n);
  for (std::size_t i = 0; i < n; ++i) q[i] = 0.4 * std::sin(1.3 * static_cast<double>(i) + phase);
  return q;
}

double bilinear(const System& s, const AtomicStructure& st, const std::vector<double>& l, const std::vector<double>& r) {
  auto j = build_shell_coulomb_matrix(s.model, st, s.basis);
  EXPECT_TRUE(j) << j.error().display();
  double e = 0.0;
  for (std::size_t a = 0; a < l.size(); ++a)
    for (std::size_t b = 0; b < r.size(); ++b) e += l[a] * (*j)(a, b) * r[b];
  return e;
}

// Central differences of f over atom positions and over homogeneous strain (positions and
// cell rows scaled by 1 + eps).
void expect_matches_differences(const AtomicStructure& st, const std::function<double(const AtomicStructure&)>& f,
                                const ShellCoulombGradient& g, const char* what) {
  const double h = 1e-5;
  for (std::size_t a = 0; a < st.positions.size(); ++a)
    for (std::size_t x = 0; x < 3; ++x) {
      AtomicStructure p = st, m = st;
      p.positions[a][x] += h;
      m.positions[a][x] -= h;
      const double fd = (f(p) - f(m)) / (2 * h);
      EXPECT_NEAR(g.gradient(a, x), fd, 1e-6 * std::max(1.0, std::fabs(fd))) << what << " atom " << a << " " << x;
    }
  for (std::size_t a = 0; a < 3; ++a)
    for (std::size_t b = 0; b < 3; ++b) {
      const auto strained = [&](double e) {
        AtomicStructure t = st;
        const auto apply = [&](Vec3 v) {
          Vec3 r = v;
          r[a] += e * v[b];
          return r;
        };
        for (Vec3& p : t.positions) p = apply(p);
        if (t.lattice) t.lattice = Lattice::from_matrix(Mat3{apply(kCell[0]), apply(kCell[1]), apply(kCell[2])});
        return t;
      };
      const double fd = (f(strained(h)) - f(strained(-h))) / (2 * h);
      EXPECT_NEAR(g.strain(a, b), fd, 1e-6 * std::max(1.0, std::fabs(fd))) << what << " strain " << a << b;
    }
}

TEST(ShellCoulombDerivatives, EnergyGradientAndStrainMatchCentralDifferences) {
  for (bool periodic : {false, true}) {
    for (bool exponential : {false, true}) {
      System s = gfn(periodic ? water_cell() : water_molecule());
      s.model.exponential_hubbard = exponential;
      s.model.hubbard_exponent = exponential ? 0.15 : 0.0;
      const std::vector<double> q = charges(s.basis.nsh, 0.2);
      std::optional<PeriodicShellCoulomb> owner;
      auto g = shell_coulomb_gradient(&owner, s.model, s.structure, s.basis, q);
      ASSERT_TRUE(g) << g.error().display();
      expect_matches_differences(
          s.structure, [&](const AtomicStructure& st) { return 0.5 * bilinear(s, st, q, q); }, *g,
          periodic ? "cell" : "molecule");
      if (!periodic) {
        // Translation invariance, and the strain as the virial of the gradient.
        for (std::size_t x = 0; x < 3; ++x) {
          double sum = 0.0;
          for (std::size_t a = 0; a < 3; ++a) sum += g->gradient(a, x);
          EXPECT_NEAR(sum, 0.0, 1e-13);
        }
        for (std::size_t a = 0; a < 3; ++a)
          for (std::size_t b = 0; b < 3; ++b) {
            double v = 0.0;
            for (std::size_t at = 0; at < 3; ++at) v += s.structure.positions[at][a] * g->gradient(at, b);
            EXPECT_NEAR(g->strain(a, b), v, 1e-12);
          }
      }
    }
  }
}

TEST(ShellCoulombDerivatives, BilinearFormMatchesDifferencesAndItsIdentities) {
  for (bool periodic : {false, true}) {
    const System s = gfn(periodic ? water_cell() : water_molecule());
    const std::vector<double> l = charges(s.basis.nsh, 0.2), r = charges(s.basis.nsh, 1.1);
    std::optional<PeriodicShellCoulomb> owner;
    auto g = shell_bilinear_derivative(&owner, s.model, s.structure, s.basis, l, r);
    ASSERT_TRUE(g) << g.error().display();
    auto swapped = shell_bilinear_derivative(&owner, s.model, s.structure, s.basis, r, l);
    ASSERT_TRUE(swapped);
    for (std::size_t k = 0; k < g->gradient.data.size(); ++k)
      EXPECT_NEAR(g->gradient.data[k], swapped->gradient.data[k], 1e-13);
    if (!periodic) {
      expect_matches_differences(
          s.structure, [&](const AtomicStructure& st) { return bilinear(s, st, l, r); }, *g, "bilinear");
      auto twice = shell_bilinear_derivative(&owner, s.model, s.structure, s.basis, l, l);
      auto quad = shell_coulomb_gradient(&owner, s.model, s.structure, s.basis, l);
      ASSERT_TRUE(twice && quad);
      for (std::size_t k = 0; k < 9; ++k) EXPECT_NEAR(twice->strain.data[k], 2.0 * quad->strain.data[k], 1e-12);
    } else {
      // Between different atoms only: the gradient equals that of the full form; each atom's own
      // images drop out of the strain.
      expect_matches_differences(
          s.structure,
          [&](const AtomicStructure& st) {
            double e = bilinear(s, st, l, r);
            for (std::size_t j = 0; j < st.positions.size(); ++j) {
              std::vector<double> lj(l.size(), 0.0), rj(r.size(), 0.0);
              for (std::size_t k = 0; k < s.basis.nsh_at[j]; ++k) {
                lj[s.basis.ish_at[j] + k] = l[s.basis.ish_at[j] + k];
                rj[s.basis.ish_at[j] + k] = r[s.basis.ish_at[j] + k];
              }
              e -= bilinear(s, st, lj, rj);  // the same-atom block of atom j
            }
            return e;
          },
          *g, "periodic bilinear");
    }
  }
  // A one-atom cell has nothing between different atoms.
  const System neon = gfn(bohr_structure({10}, {{0, 0, 0}}, kCell));
  const std::vector<double> q = charges(neon.basis.nsh, 0.3);
  auto z = shell_bilinear_derivative(nullptr, neon.model, neon.structure, neon.basis, q, q);
  ASSERT_TRUE(z);
  for (double v : z->strain.data) EXPECT_NEAR(v, 0.0, 1e-14);
}

TEST(ShellCoulombDerivatives, RefusalsAndRestrictedMode) {
  const System mol = gfn(water_molecule());
  const std::size_t n = mol.basis.nsh;
  std::vector<double> q = charges(n, 0.0);
  // A molecule with a restricted atom adds nothing, for any index.
  Array3 d, l;
  linalg::Matrix g(3, 3), s(3, 3);
  ASSERT_TRUE(shell_coulomb_derivatives(mol.model, mol.structure, mol.basis, q, nullptr, 7, d, l, g, s));
  for (double v : g.data) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(d.d0 * d.d1 * d.d2, 3 * 3 * n);

  const System cell = gfn(water_cell());
  auto out = shell_coulomb_gradient_restricted(nullptr, cell.model, cell.structure, cell.basis, q, 3);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "Invalid input: shell Coulomb restricted atom 3 is outside 3 atoms");
  auto self = shell_coulomb_gradient_restricted(nullptr, cell.model, cell.structure, cell.basis, q, 2);
  ASSERT_TRUE(self);
  for (double v : self->gradient.data) EXPECT_EQ(v, 0.0);

  std::vector<double> short_q(n - 1, 0.0);
  auto bad = shell_coulomb_gradient(nullptr, mol.model, mol.structure, mol.basis, short_q);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            fmt("Invalid input: shell charge length {} does not match basis shell count {}", n - 1, n));
  auto bl = shell_bilinear_derivative(nullptr, mol.model, mol.structure, mol.basis, short_q, q);
  ASSERT_FALSE(bl);
  EXPECT_EQ(bl.error().display(),
            fmt("Invalid input: shell bilinear derivative needs exactly {} entries, got {}/{}", n, n - 1, n));
  std::vector<double> wide(2 * n, 0.1);
  auto strided = shell_bilinear_derivative(nullptr, mol.model, mol.structure, mol.basis, ConstVecView(wide.data(), n, 2), q);
  ASSERT_FALSE(strided);
  EXPECT_EQ(strided.error().display(), "External library error: left shell vector is not contiguous");
  EXPECT_TRUE(shell_bilinear_derivative(nullptr, cell.model, cell.structure, cell.basis, ConstVecView(wide.data(), n, 2), q));

  EXPECT_EQ(shell_pair_work({2, 1, 3}, 3), (std::vector<std::uint64_t>{1, 2, 9}));
}

TEST(ShellCoulombDerivatives, ThreadCountDoesNotChangeABit) {
  // 400 waters (1,600 shells): enough shell pairs for eight workers.
  std::vector<std::uint8_t> z;
  std::vector<Vec3> pos;
  for (int i = 0; i < 400; ++i) {
    const Vec3 o{5.5 * (i % 8), 5.5 * ((i / 8) % 10), 5.5 * (i / 80)};
    z.insert(z.end(), {8, 1, 1});
    pos.insert(pos.end(), {o, o + Vec3{1.8, 0.1, 0.0}, o + Vec3{-0.4, 1.8, 0.2}});
  }
  const System s = gfn(bohr_structure(z, pos));
  const std::vector<double> q = charges(s.basis.nsh, 0.4), r = charges(s.basis.nsh, 0.9);
  std::vector<ShellCoulombGradient> runs, bilin;
  for (const char* threads : {"1", "4", "8"}) {
    setenv("TB_THREADS", threads, 1);
    auto g = shell_coulomb_gradient(nullptr, s.model, s.structure, s.basis, q);
    auto b = shell_bilinear_derivative(nullptr, s.model, s.structure, s.basis, q, r);
    ASSERT_TRUE(g && b);
    runs.push_back(std::move(*g));
    bilin.push_back(std::move(*b));
  }
  unsetenv("TB_THREADS");
  for (std::size_t k = 1; k < runs.size(); ++k) {
    EXPECT_EQ(runs[k].gradient.data, runs[0].gradient.data);
    EXPECT_EQ(runs[k].strain.data, runs[0].strain.data);
    EXPECT_EQ(bilin[k].gradient.data, bilin[0].gradient.data);
    EXPECT_EQ(bilin[k].strain.data, bilin[0].strain.data);
  }
}

}  // namespace
}  // namespace zephra::tb
