// AO values on grid points: outside reference values from gau2grid, the normalisation and
// transform constants, the row layouts of the shell kernel, the two drivers and their refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "grid_test_support.hpp"
#include "zephra/qc/xc/ao_values.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

using test::error_text;

std::vector<double> read_numbers(std::istream& in, std::size_t n) {
  std::vector<double> v(n);
  for (auto& x : v) in >> x;
  return v;
}

// Every shell of the gau2grid file, values and derivatives to third order at 100 points.
TEST(AoValues, MatchGau2gridToThirdDerivatives) {
  std::ifstream in(ZEPHRA_GAU2GRID_REFERENCE);
  ASSERT_TRUE(in) << ZEPHRA_GAU2GRID_REFERENCE;
  std::string line;
  std::size_t shells_seen = 0;
  while (std::getline(in, line)) {
    if (line.rfind("shell", 0) != 0) continue;
    std::istringstream head(line.substr(5));
    int l = 0, sph = 0;
    std::size_t nprim = 0, npts = 0;
    head >> l >> sph >> nprim >> npts;
    const auto centre = read_numbers(in, 3);
    const auto exps = read_numbers(in, nprim);
    const auto coefs = read_numbers(in, nprim);
    const std::size_t nfun = sph ? 2 * l + 1 : (l + 1) * (l + 2) / 2;
    GridArray coords(npts, 3);
    std::vector<double> ref(npts * 20 * nfun);  // (point, component, function)
    for (std::size_t i = 0; i < npts; ++i) {
      for (std::size_t j = 0; j < 3; ++j) in >> coords(i, j);
      for (std::size_t k = 0; k < 20 * nfun; ++k) in >> ref[i * 20 * nfun + k];
    }
    ASSERT_TRUE(in);
    const std::vector<QcAtom> atoms = {{{}, 8, {centre[0], centre[1], centre[2]}}};
    const auto basis = test::basis_of({test::shell(0, l, exps, coefs, sph != 0)});
    const auto ao = eval_ao(atoms, basis, coords.view(), nullptr, 20);
    ASSERT_TRUE(ao) << error_text(ao);
    for (std::size_t mu = 0; mu < nfun; ++mu) {
      // Spherical rows: gau2grid normalises its solid harmonics differently, by one factor per row.
      double scale = 1.0;
      if (sph && l >= 2) {
        std::size_t best = 0;
        for (std::size_t i = 0; i < npts; ++i)
          if (std::abs(ref[i * 20 * nfun + mu]) > std::abs(ref[best * 20 * nfun + mu])) best = i;
        scale = (*ao)(0, best, mu) / ref[best * 20 * nfun + mu];
      }
      for (std::size_t c = 0; c < 20; ++c) {
        double peak = 0.0;
        for (std::size_t i = 0; i < npts; ++i) peak = std::max(peak, std::abs(ref[(i * 20 + c) * nfun + mu]));
        for (std::size_t i = 0; i < npts; ++i) {
          const double want = scale * ref[(i * 20 + c) * nfun + mu];
          ASSERT_NEAR((*ao)(c, i, mu), want, 1e-13 * std::abs(scale) * peak + 1e-300)
              << "l=" << l << " sph=" << sph << " function " << mu << " component " << c << " point " << i;
        }
      }
    }
    ++shells_seen;
  }
  EXPECT_EQ(shells_seen, 8u);
}

// n points on a folded lattice: coordinate j of point i is step ((a i + b j) mod m) - shift, Bohr.
GridArray lattice_points(std::size_t n, double step, std::size_t a, std::size_t b, std::size_t m, double shift) {
  GridArray g(n, 3);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < 3; ++j) g(i, j) = step * static_cast<double>((a * i + b * j) % m) - shift;
  return g;
}

const std::vector<QcAtom> kOneAtom = {{{}, 8, {0.0, 0.0, 0.0}}};

GridArray points(std::initializer_list<std::array<double, 3>> pts) {
  GridArray g(pts.size(), 3);
  std::size_t i = 0;
  for (const auto& p : pts) {
    for (std::size_t j = 0; j < 3; ++j) g(i, j) = p[j];
    ++i;
  }
  return g;
}

TEST(AoValues, NormalisationConstants) {
  const double s_norm = 0.7127054703549902;  // (2/pi)^(3/4)
  {
    const auto ao = eval_ao(kOneAtom, test::basis_of({test::shell(0, 0, {1.0}, {1.0})}),
                            points({{0, 0, 0}}).view(), nullptr, 4);
    ASSERT_TRUE(ao);
    EXPECT_DOUBLE_EQ((*ao)(0, 0, 0), s_norm);
    for (std::size_t c = 1; c < 4; ++c) EXPECT_EQ((*ao)(c, 0, 0), 0.0);
  }
  {
    const auto ao = eval_ao(kOneAtom, test::basis_of({test::shell(0, 1, {0.5}, {1.0})}),
                            points({{1, 0, 0}}).view(), nullptr, 4);
    ASSERT_TRUE(ao);
    const double c = std::pow(1.0 / M_PI, 0.75) * std::sqrt(2.0);
    EXPECT_NEAR((*ao)(0, 0, 0), c * std::exp(-0.5), 1e-15);
    EXPECT_EQ((*ao)(0, 0, 1), 0.0);
    EXPECT_EQ((*ao)(0, 0, 2), 0.0);
  }
  {
    // Cartesian d: xx and xy share the factor of x^2, so xy is not unit normalised.
    const auto ao = eval_ao(kOneAtom, test::basis_of({test::shell(0, 2, {1.0}, {1.0}, false)}),
                            points({{1, 1, 0}}).view(), nullptr, 4);
    ASSERT_TRUE(ao);
    EXPECT_DOUBLE_EQ((*ao)(0, 0, 0), (*ao)(0, 0, 1));
  }
  {
    // Spherical d, m = -2 at (1, 1, 0), two primitives.
    const std::vector<double> a = {1.3, 0.4}, c = {0.6, 0.5};
    const auto ao = eval_ao(kOneAtom, test::basis_of({test::shell(0, 2, a, c, true)}), points({{1, 1, 0}}).view(),
                            nullptr, 4);
    ASSERT_TRUE(ao);
    double want = 0.0;
    for (int p = 0; p < 2; ++p) {
      const double cp = c[p] * std::pow(2 * a[p] / M_PI, 0.75) * std::sqrt(16 * a[p] * a[p] / 3.0) *
                        std::sqrt(4 * M_PI / 5.0);
      want += cp * 1.0925484305920792 * std::exp(-2 * a[p]);
    }
    EXPECT_NEAR((*ao)(0, 0, 0), want, 1e-15);
  }
}

TEST(AoValues, SphericalRowsOfDFG) {
  struct Term {
    std::uint32_t l, row;
    std::vector<std::pair<const char*, double>> terms;
  };
  const std::vector<Term> table = {
      {2, 0, {{"xy", 1.0925484305920792}}},
      {2, 2, {{"xx", -0.31539156525252}, {"yy", -0.31539156525252}, {"zz", 0.63078313050504}}},
      {2, 4, {{"xx", 0.5462742152960396}, {"yy", -0.5462742152960396}}},
      {3, 3, {{"xxz", -1.1195289977703462}, {"yyz", -1.1195289977703462}, {"zzz", 0.7463526651802308}}},
      {3, 6, {{"xxx", 0.5900435899266435}, {"xyy", -1.7701307697799304}}},
      {4, 4,
       {{"xxxx", 0.3173566407456129}, {"xxyy", 0.6347132814912257}, {"xxzz", -2.5388531259649034},
        {"yyyy", 0.3173566407456129}, {"yyzz", -2.5388531259649034}, {"zzzz", 0.8462843753216345}}},
      {4, 8, {{"xxxx", 0.6258357354491761}, {"xxyy", -3.755014412695057}, {"yyyy", 0.6258357354491761}}},
  };
  for (const auto& t : table) {
    const auto m = cart2sph_matrix(t.l, true);
    ASSERT_TRUE(m && m->has_value());
    const auto powers = cart_component_powers(t.l);
    std::vector<double> want(powers.size(), 0.0);
    for (const auto& [name, v] : t.terms) {
      std::array<std::uint32_t, 3> p{0, 0, 0};
      for (const char* ch = name; *ch; ++ch) ++p[*ch - 'x'];
      const auto it = std::find(powers.begin(), powers.end(), p);
      want[static_cast<std::size_t>(it - powers.begin())] = v;
    }
    for (std::size_t k = 0; k < powers.size(); ++k)
      EXPECT_NEAR((**m)[t.row * powers.size() + k], want[k], 1e-14) << "l=" << t.l << " row " << t.row << " k " << k;
  }
  EXPECT_FALSE(cart2sph_matrix(1, true)->has_value());
  EXPECT_FALSE(cart2sph_matrix(3, false)->has_value());
  EXPECT_EQ(error_text(cart2sph_matrix(5, true)), "qc eval_ao GGA spherical shells above f are pending, got l=5");
}

TEST(AoValues, TransformLengthChecksAndUntouchedColumns) {
  std::vector<double> sph(15, 0.0), cart(18, 0.0);
  EXPECT_TRUE(CINTc2s_ket_sph1(sph, cart, 3, 3, 2));
  std::vector<double> sph14(14), cart17(17);
  EXPECT_EQ(error_text(CINTc2s_ket_sph1(sph14, cart, 3, 3, 2)), "qc CINTc2s_ket_sph1 sph length 14, expected at least 15");
  EXPECT_EQ(error_text(CINTc2s_ket_sph1(sph, cart17, 3, 3, 2)), "qc CINTc2s_ket_sph1 cart length 17, expected at least 18");
  EXPECT_EQ(error_text(CINTc2s_ket_sph1(sph, cart, 2, 3, 2)), "qc CINTc2s_ket_sph1 lds 2, expected >= ldc 3");
  // xx = yy = zz = 1 is r^2: no m = 0 or m = 2 part; lds > ldc keeps the gap columns.
  std::vector<double> c1(6, 0.0);
  c1[0] = c1[3] = c1[5] = 1.0;
  std::vector<double> s1(5 * 2, -7.0);
  ASSERT_TRUE(CINTc2s_ket_sph1(s1, c1, 2, 1, 2));
  EXPECT_EQ(s1[2 * 2], 0.0);
  EXPECT_EQ(s1[4 * 2], 0.0);
  for (std::size_t r = 0; r < 5; ++r) EXPECT_EQ(s1[r * 2 + 1], -7.0);
}

TEST(AoValues, DriverRefusals) {
  const auto basis = test::water_basis();
  const auto atoms = test::water();
  GridArray four(3, 4);
  EXPECT_EQ(error_text(eval_ao(atoms, basis, four.view(), nullptr, 4)), "qc eval_ao coords shape (3, 4), expected (ngrids, 3)");
  GridArray bad(4, 3);
  bad(2, 1) = std::numeric_limits<double>::quiet_NaN();
  bad(3, 0) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(error_text(eval_ao(atoms, basis, bad.view(), nullptr, 4)), "qc eval_ao coords[2,1] must be finite, got NaN");
  GridArray pts(57, 3);
  const std::size_t nbas = basis.shells.size();
  ByteTable one_row(1, nbas), wide(2, nbas + 1), tall(5, nbas);
  EXPECT_EQ(error_text(eval_ao(atoms, basis, pts.view(), &one_row, 4)),
            fmt("qc eval_ao non0tab shape (1, {}), expected at least (2, {})", nbas, nbas));
  EXPECT_EQ(error_text(eval_ao(atoms, basis, pts.view(), &wide, 4)),
            fmt("qc eval_ao non0tab shape (2, {}), expected at least (2, {})", nbas + 1, nbas));
  // An all-zero table: every shell skipped, the full shape of zeros.
  const auto zero = eval_ao(atoms, basis, pts.view(), &tall, 4);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->data.size(), 4 * basis.nao() * 57);
  for (double v : zero->data) ASSERT_EQ(v, 0.0);
  EXPECT_EQ(error_text(eval_ao(atoms, basis, pts.view(), nullptr, 6)),
            "qc eval_gto packed driver expected 4, 10, or 20 components, got 6");
  const auto g = test::basis_of({test::shell(0, 5, {1.0}, {1.0})});
  EXPECT_EQ(error_text(eval_ao(atoms, g, pts.view(), nullptr, 4)),
            "qc packed molecular AO evaluation currently supports angular momentum through g (l=4), received l=5");
  const auto empty = eval_ao(atoms, basis, GridArray(0, 3).view(), nullptr, 10);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ngrids, 0u);
  EXPECT_EQ(empty->nao, basis.nao());
}

// A table that skips shells only zeroes those shells; the kept ones match the unscreened values,
// and a block of one point (ngrids = 57) is handled.
TEST(AoValues, ScreeningTableSkipsOnlyItsShells) {
  const auto basis = test::water_basis();
  const auto atoms = test::water();
  const GridArray pts = lattice_points(57, 0.05, 7, 3, 29, 0.6);
  const auto full = eval_ao(atoms, basis, pts.view(), nullptr, 10);
  ASSERT_TRUE(full);
  ByteTable tab(2, basis.shells.size());
  for (std::size_t s = 0; s < basis.shells.size(); ++s) {
    tab(0, s) = s % 2;
    tab(1, s) = (s + 1) % 2;
  }
  const auto part = eval_ao(atoms, basis, pts.view(), &tab, 10);
  ASSERT_TRUE(part);
  const auto loc = make_ao_loc(basis);
  for (std::size_t s = 0; s < basis.shells.size(); ++s)
    for (std::size_t mu = loc[s]; mu < loc[s + 1]; ++mu)
      for (std::size_t c = 0; c < 10; ++c)
        for (std::size_t g = 0; g < 57; ++g) {
          const bool kept = tab(g / 56, s) != 0;
          ASSERT_EQ((*part)(c, g, mu), kept ? (*full)(c, g, mu) : 0.0);
        }
  const auto rows = non0tab_rows_from(tab, 1);
  ASSERT_EQ(rows.rows, 1u);
  EXPECT_EQ(rows(0, 0), tab(1, 0));
}

// The grouped-Hessian layout keeps value and gradient component-major and the six second
// derivatives of one AO together.
TEST(AoValues, GroupedHessianRows) {
  const auto sh = eval_gto(test::shell(0, 1, {0.8}, {1.0}), 0);
  ASSERT_TRUE(sh);
  AoBlockWorkspace ws(1);
  const auto coords = points({{0.3, -0.2, 0.5}, {0.1, 0.4, -0.3}});
  const std::array<std::array<double, 3>, 1> at{{{0, 0, 0}}};
  ws.load_block(coords.view(), 0, 2, at);
  const std::size_t N = 10, L = 2, mu0 = 3;
  std::vector<double> grouped(10 * N * L, -1.0), dense(10 * N * L, -1.0);
  const ShellEvalTarget t{2, 0, L, N, mu0, 10};
  ASSERT_TRUE(eval_gto_shell_primitives(*sh, ws.planes[0], ws.r2[0], t, {AoRowDestination::Kind::GroupedHessian, grouped}, ws));
  ASSERT_TRUE(eval_gto_shell_primitives(*sh, ws.planes[0], ws.r2[0], t, {AoRowDestination::Kind::Dense, dense}, ws));
  for (std::size_t k = 0; k < 3; ++k)
    for (std::size_t c = 0; c < 10; ++c) {
      const std::size_t row = c < 4 ? c * N + mu0 + k : 4 * N + 6 * (mu0 + k) + (c - 4);
      for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(grouped[row * L + i], dense[(c * N + mu0 + k) * L + i]);
    }
  EXPECT_NE(grouped[58 * L], -1.0);  // xx of AO 3
  EXPECT_NE(grouped[62 * L], -1.0);  // yz of AO 3
}

// A hand-made two-row plan whose second row lists shell 3 before shell 1: the segment rows
// follow the plan's order and equal the dense values.
TEST(AoValues, RaggedSegmentsFollowThePlan) {
  const auto basis = test::water_basis();
  const auto atoms = test::water();
  const auto loc = make_ao_loc(basis);
  const GridArray pts = lattice_points(60, 0.04, 5, 11, 31, 0.5);
  RaggedNumIntPlan plan;
  plan.row_grid_counts = {56, 4};
  plan.ao_loc = loc;
  const std::vector<std::vector<std::uint32_t>> rows = {{0, 2, 5}, {3, 1}};
  plan.row_shell_offsets = {0};
  plan.row_ao_offsets = {0};
  for (const auto& r : rows) {
    std::uint64_t naos = 0;
    for (auto s : r) {
      plan.row_shells.push_back(s);
      for (auto mu = loc[s]; mu < loc[s + 1]; ++mu) plan.row_aos.push_back(static_cast<std::uint32_t>(mu));
      naos += loc[s + 1] - loc[s];
    }
    plan.row_shell_offsets.push_back(plan.row_shells.size());
    plan.row_ao_offsets.push_back(plan.row_ao_offsets.back() + naos);
  }
  const auto packed = pack_molecular_basis(atoms, basis);
  ASSERT_TRUE(packed);
  const auto seg = eval_ragged_ao_segments(plan, *packed, pts.view(), 0, 2);
  ASSERT_TRUE(seg) << error_text(seg);
  const auto dense = eval_ao(atoms, basis, pts.view(), nullptr, 4);
  ASSERT_TRUE(dense);
  for (std::size_t b = 0; b < 2; ++b) {
    const std::size_t npts = plan.row_grid_counts[b];
    for (std::uint64_t q = plan.row_ao_offsets[b]; q < plan.row_ao_offsets[b + 1]; ++q) {
      const std::size_t m = q - plan.row_ao_offsets[b];
      const std::size_t mu = plan.row_aos[q];
      for (std::size_t c = 0; c < 4; ++c)
        for (std::size_t i = 0; i < npts; ++i)
          ASSERT_NEAR(seg->values[seg->offsets[b] + (4 * m + c) * npts + i], (*dense)(c, 56 * b + i, mu), 1e-15);
    }
  }
  const auto none = eval_ragged_ao_segments(plan, *packed, pts.view(), 1, 1);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->offsets, std::vector<std::uint64_t>{0});
  EXPECT_TRUE(none->values.empty());
}

TEST(AoValues, EffectiveAtomCharges) {
  const auto water = effective_atom_charges(test::water_basis(), test::water());
  ASSERT_TRUE(water);
  EXPECT_EQ(*water, (std::vector<std::int64_t>{8, 1, 1}));
  const std::vector<QcAtom> gold = {{{}, 79, {0, 0, 0}}};
  auto ecp = EcpRecord::create(0, 60, 1, {{2, 1.0, 1.0}}, {{{2, 1.0, 1.0}}});
  ASSERT_TRUE(ecp);
  auto b = test::water_basis();
  b.shells = {test::shell(0, 0, {1.0}, {1.0})};
  b.ecps = {*ecp};
  const auto au = effective_atom_charges(b, gold);
  ASSERT_TRUE(au) << error_text(au);
  EXPECT_EQ(*au, std::vector<std::int64_t>{19});
  auto full_core = EcpRecord::create(0, 79, 1, {{2, 1.0, 1.0}}, {{{2, 1.0, 1.0}}});
  b.ecps = {*full_core};
  EXPECT_EQ(error_text(effective_atom_charges(b, gold)),
            "ECP on atom index 0 replaces 79 core electrons but atom Z=79 would have no positive effective charge");
}

}  // namespace
}  // namespace zephra::qc

#include "zephra/qc/xc/numint.hpp"

namespace zephra::qc {
namespace {

// Orbital densities with occupations of both signs against the point-by-point sums over the
// orbital values, with and without the Laplacian row.
TEST(OrbitalDensities, MatchPointSums) {
  const auto basis = test::water_basis();
  const auto atoms = test::water();
  const GridArray pts = lattice_points(70, 0.07, 3, 13, 37, 1.2);
  const auto ao = *eval_ao(atoms, basis, pts.view(), nullptr, 10);
  const std::size_t nao = ao.nao;
  linalg::Matrix c(nao, 4);
  for (std::size_t i = 0; i < c.data.size(); ++i) c.data[i] = std::sin(0.37 * static_cast<double>(i) + 0.1);
  const std::vector<double> occ = {2.0, 1e-13, 0.7, -0.4};
  const auto with = eval_rho2(ao, c.view(), occ, true);
  const auto without = eval_rho2(ao, c.view(), occ, false);
  ASSERT_TRUE(with && without) << error_text(with);
  xc::XcTable gga{4, 70, std::vector<double>(280, 0.0)};
  ASSERT_TRUE(packed_eval_rho2_gga(ao, c.view(), occ, false, gga));
  ASSERT_TRUE(packed_eval_rho2_gga(ao, c.view(), occ, true, gga));
  for (std::size_t g = 0; g < 70; ++g) {
    double want[6] = {0, 0, 0, 0, 0, 0};
    for (std::size_t k = 0; k < 4; ++k) {
      if (std::abs(occ[k]) <= 1e-12) continue;
      double psi[10] = {};
      for (std::size_t comp = 0; comp < 10; ++comp)
        for (std::size_t mu = 0; mu < nao; ++mu) psi[comp] += ao(comp, g, mu) * c(mu, k);
      const double g2 = psi[1] * psi[1] + psi[2] * psi[2] + psi[3] * psi[3];
      want[0] += occ[k] * psi[0] * psi[0];
      for (int i = 1; i < 4; ++i) want[i] += 2 * occ[k] * psi[0] * psi[i];
      want[4] += 2 * occ[k] * (psi[0] * (psi[4] + psi[7] + psi[9]) + g2);
      want[5] += 0.5 * occ[k] * g2;
    }
    for (std::size_t r = 0; r < 6; ++r) EXPECT_NEAR(with->at(r, g), want[r], 1e-12);
    for (std::size_t r = 0; r < 4; ++r) {
      EXPECT_NEAR(without->at(r, g), want[r], 1e-12);
      EXPECT_NEAR(gga.at(r, g), want[r], 1e-12);
    }
    EXPECT_NEAR(without->at(4, g), want[5], 1e-12);
  }
  const auto four = *eval_ao(atoms, basis, pts.view(), nullptr, 4);
  linalg::Matrix out(4, 70), wrong(3, 70);
  std::vector<double> rho(70), short_rho(69);
  const struct {
    std::string got, want;
  } table[] = {
      {error_text(eval_rho2(four, c.view(), occ, true)),
       fmt("qc eval_rho2 MGGA AO shape (4, 70, {}) requires at least 10 derivative components and positive grid/AO dimensions", nao)},
      {error_text(eval_rho2(ao, linalg::Matrix(nao - 1, 4).view(), occ, false)),
       fmt("qc eval_rho2 MGGA MO coefficients shape ({}, 4), expected ({}, nmo)", nao - 1, nao)},
      {error_text(eval_rho2(ao, c.view(), std::vector<double>{1.0}, false)), "qc eval_rho2 occupation length 1, expected 4"},
      {error_text(VXCdot_ao_dm(wrong.view(), ao.component(0).transposed(), c.view())),
       fmt("qc VXCdot_ao_dm output shape (3, 70), expected (4, 70)")},
      {error_text(VXCdot_ao_dm(out.view(), ao.component(0).transposed(), linalg::Matrix(2, 4).view())),
       fmt("qc VXCdot_ao_dm dm shape (2, 4), expected ({}, nocc)", nao)},
      {error_text(VXC_dcontract_rho(rho, out.view(), wrong.view())), "qc VXC_dcontract_rho ket shape (3, 70), expected (4, 70)"},
      {error_text(VXC_dcontract_rho(short_rho, out.view(), out.view())), "qc VXC_dcontract_rho rho length 69, expected 70"},
      {error_text(ao_dot_scaled_occupied(ao.component(0), c.view(), std::vector<double>{1.0}, false)),
       fmt("qc eval_rho2 AO/MO shape mismatch: AO (70, {}), MO ({}, 4), occupations 1", nao, nao)},
  };
  for (const auto& row : table) EXPECT_EQ(row.got, row.want);
  // Grid-major orbital values of the negative pass: one column, sqrt(0.4) times the orbital.
  const auto neg = ao_dot_scaled_occupied(ao.component(0), c.view(), occ, true);
  ASSERT_TRUE(neg);
  ASSERT_EQ(neg->cols, 1u);
  double psi = 0.0;
  for (std::size_t mu = 0; mu < nao; ++mu) psi += ao(0, 5, mu) * c(mu, 3);
  EXPECT_NEAR((*neg)(5, 0), std::sqrt(0.4) * psi, 1e-14);
}

}  // namespace
}  // namespace zephra::qc

namespace zephra::qc {
namespace {

// The vector exponential against the C library's exp: within 2 ulp over the arguments the AO
// kernel meets (-a r^2 down to deep underflow), exact at 0, 0 below the subnormal range.
TEST(AoValues, VectorExponential) {
  std::vector<double> args, vals;
  for (int i = 0; i <= 200000; ++i) args.push_back(-745.0 * i / 200000.0);
  for (double x : {0.0, -1e-300, -0.5 * std::log(2.0), -708.39, -744.4, -746.0, 1.0, 700.0})
    args.push_back(x);
  vals.resize(args.size());
  ASSERT_TRUE(vector_exp(args, vals));
  for (std::size_t i = 0; i < args.size(); ++i) {
    const double want = std::exp(args[i]);
    const double ulp = std::max(std::nextafter(want, INFINITY) - want, std::numeric_limits<double>::denorm_min());
    ASSERT_LE(std::abs(vals[i] - want), 2 * ulp) << args[i];
  }
  EXPECT_EQ(vals[0], 1.0);
  std::vector<double> nan_in = {std::nan("")}, nan_out(1);
  ASSERT_TRUE(vector_exp(nan_in, nan_out));
  EXPECT_TRUE(std::isnan(nan_out[0]));
}

}  // namespace
}  // namespace zephra::qc
