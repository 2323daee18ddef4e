#include "zephra/tb/multipole_gradient.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace zephra::tb {
namespace {

struct Moments {
  std::vector<Vec3> positions;
  std::vector<double> radii, charges;
  linalg::Matrix dipoles, quadrupoles;
  MultipoleMoments view() const { return {positions, radii, charges, dipoles, quadrupoles}; }
};

Moments cluster(std::size_t n, bool moments = true) {
  Moments m;
  m.dipoles = linalg::Matrix(3, n);
  m.quadrupoles = linalg::Matrix(6, n);
  for (std::size_t a = 0; a < n; ++a) {
    const double t = static_cast<double>(a);
    m.positions.push_back({2.1 * std::cos(1.7 * t) + 0.9 * t, 2.3 * std::sin(1.1 * t), 1.4 * std::cos(0.7 * t) + 0.3 * t});
    m.radii.push_back(2.5 + 0.4 * std::sin(t));
    m.charges.push_back(0.3 * std::sin(2.3 * t + 0.4));
    if (!moments) continue;
    for (std::size_t c = 0; c < 3; ++c) m.dipoles(c, a) = 0.2 * std::cos(1.3 * t + static_cast<double>(c));
    for (std::size_t c = 0; c < 6; ++c) m.quadrupoles(c, a) = 0.15 * std::sin(0.9 * t + 0.5 * static_cast<double>(c));
  }
  return m;
}

double energy(const Moments& m) {
  double e = 0.0;
  for (std::size_t a = 0; a < m.positions.size(); ++a)
    for (std::size_t i = 0; i < a; ++i) e += multipole_pair_energy(m.view(), a, i);
  return e;
}

TEST(MultipoleGradient, MatchesCentralDifferencesOfTheEnergy) {
  const Moments m = cluster(5);
  const std::size_t n = m.positions.size();
  std::vector<double> radius(n, 0.0);
  linalg::Matrix g(n, 3), s(3, 3);
  ASSERT_TRUE(multipole_coulomb_gradient_parallel(m.view(), radius, g, s));
  const double h = 1e-5;
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t c = 0; c < 3; ++c) {
      Moments p = m, q = m;
      p.positions[a][c] += h;
      q.positions[a][c] -= h;
      const double fd = (energy(p) - energy(q)) / (2 * h);
      EXPECT_NEAR(g(a, c), fd, 1e-6 * std::max(1.0, std::fabs(fd))) << a << c;
    }
    // The accumulator holds minus dE / d radius of the atom.
    Moments p = m, q = m;
    p.radii[a] += h;
    q.radii[a] -= h;
    const double fd = (energy(p) - energy(q)) / (2 * h);
    EXPECT_NEAR(-radius[a], fd, 1e-6 * std::max(1.0, std::fabs(fd))) << a;
  }
  // Finite strain x_al += e x_be at fixed moments; the kernel's strain is the symmetric part.
  const auto strain_fd = [&](std::size_t al, std::size_t be) {
    const auto strained = [&](double e) {
      Moments t = m;
      for (Vec3& x : t.positions) x[al] += e * x[be];
      return energy(t);
    };
    return (strained(h) - strained(-h)) / (2 * h);
  };
  for (std::size_t al = 0; al < 3; ++al)
    for (std::size_t be = 0; be < 3; ++be) {
      const double fd = 0.5 * (strain_fd(al, be) + strain_fd(be, al));
      EXPECT_NEAR(s(al, be), fd, 1e-6 * std::max(1.0, std::fabs(fd))) << al << be;
    }
}

TEST(MultipoleGradient, RowsKernelAgreesAndChargesAloneAddNothing) {
  const Moments m = cluster(7);
  std::vector<double> r1(7, 0.0), r2(7, 0.0);
  linalg::Matrix g1(7, 3), g2(7, 3), s1(3, 3), s2(3, 3);
  multipole_gradient_rows(0, 3, m.view(), r1, g1, s1);
  multipole_gradient_rows(3, 7, m.view(), r1, g1, s1);
  multipole_gradient_rows(5, 2, m.view(), r1, g1, s1);  // empty range
  ASSERT_TRUE(multipole_coulomb_gradient_parallel(m.view(), r2, g2, s2));
  for (std::size_t k = 0; k < g1.data.size(); ++k) EXPECT_NEAR(g1.data[k], g2.data[k], 1e-13);
  for (std::size_t k = 0; k < 9; ++k) EXPECT_NEAR(s1.data[k], s2.data[k], 1e-13);
  for (std::size_t k = 0; k < 7; ++k) EXPECT_NEAR(r1[k], r2[k], 1e-13);

  const Moments bare = cluster(6, false);
  std::vector<double> r(6, 0.0);
  linalg::Matrix g(6, 3), s(3, 3);
  ASSERT_TRUE(multipole_coulomb_gradient_parallel(bare.view(), r, g, s));
  for (double v : g.data) EXPECT_EQ(v, 0.0);
  for (double v : r) EXPECT_EQ(v, 0.0);

  Moments coincident = cluster(2);
  coincident.positions[1] = coincident.positions[0];
  std::vector<double> rc(2, 0.0);
  linalg::Matrix gc(2, 3), sc(3, 3);
  ASSERT_TRUE(multipole_coulomb_gradient_parallel(coincident.view(), rc, gc, sc));
  for (double v : gc.data) EXPECT_EQ(v, 0.0);

  std::vector<double> short_r(1, 0.0);
  auto bad = multipole_coulomb_gradient_parallel(m.view(), short_r, g1, s1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Invalid input: multipole gradient: the radius accumulator does not cover the atoms");
}

TEST(MultipoleGradient, ThreadCountDoesNotChangeABit) {
  const Moments m = cluster(300);  // 44,851 pairs: up to 22 workers' worth
  std::vector<std::vector<double>> grads, strains, radii;
  for (const char* threads : {"1", "4", "8"}) {
    setenv("TB_THREADS", threads, 1);
    std::vector<double> r(300, 0.0);
    linalg::Matrix g(300, 3), s(3, 3);
    ASSERT_TRUE(multipole_coulomb_gradient_parallel(m.view(), r, g, s));
    grads.push_back(g.data);
    strains.push_back(s.data);
    radii.push_back(r);
  }
  unsetenv("TB_THREADS");
  for (std::size_t k = 1; k < 3; ++k) {
    EXPECT_EQ(grads[k], grads[0]);
    EXPECT_EQ(strains[k], strains[0]);
    EXPECT_EQ(radii[k], radii[0]);
  }
}

}  // namespace
}  // namespace zephra::tb
