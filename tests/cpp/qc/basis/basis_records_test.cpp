#include <gtest/gtest.h>

#include <cmath>

#include <cmath>
#include <limits>
#include <numbers>

#include "zephra/qc/basis/basis_resolution.hpp"
#include "zephra/qc/basis/gaussian_basis.hpp"

using namespace zephra::qc;
using zephra::EngineError;

namespace {

GaussianShell shell(std::size_t atom, int l, bool spherical = true) {
  return GaussianShell::create(atom, l, spherical, {1.0}, {1.0}).value();
}
std::vector<QcAtom> atoms_of(std::initializer_list<std::uint64_t> zs) {
  std::vector<QcAtom> out;
  double x = 0.0;
  for (auto z : zs) out.push_back(QcAtom{std::nullopt, z, {x++, 0.0, 0.0}});
  return out;
}
std::string error_of(const auto& r) { return r ? std::string("ok") : r.error().message; }

}  // namespace

TEST(GaussianRecords, ShellConstructorChecksInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    int l;
    std::vector<double> e, c;
    const char* message;
  };
  const Case cases[] = {
      {-1, {}, {}, "shell angular momentum must be non-negative, got -1"},
      {0, {}, {}, "shell requires at least one primitive"},
      {0, {1.0, 2.0}, {1.0}, "shell coefficients length 1 does not match exponents length 2"},
      {0, {1.0, nan}, {1.0, nan}, "shell exponents entry 1 must be finite, got NaN"},
      {0, {1.0, 2.0, 3.0}, {1.0, 1.0, nan}, "shell coefficients entry 2 must be finite, got NaN"},
      {0, {0.0}, {0.0}, "ok"},
      {2, {-1.0}, {1.0}, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(GaussianShell::create(0, c.l, true, c.e, c.c)), c.message);
  EXPECT_EQ(shell(0, 2, false).ao_count(), 6u);
  EXPECT_EQ(shell(0, 2, true).ao_count(), 5u);
  EXPECT_EQ(shell(0, 3, false).ao_count(), 10u);
}

TEST(GaussianRecords, BasisAndEcpConstructors) {
  auto ecp = [](std::size_t atom, std::uint32_t core) {
    return EcpRecord::create(atom, core, 1, {EcpPrimitive{2, 1.0, 1.0}}, {{}}).value();
  };
  EXPECT_EQ(error_of(GaussianBasis::create({}, {ecp(0, 2)})), "Gaussian basis requires at least one shell");
  EXPECT_EQ(error_of(GaussianBasis::create({shell(3, 0)}, {ecp(3, 2), ecp(1, 2), ecp(3, 2)})),
            "Gaussian basis has more than one ECP for atom index 3");
  auto basis = GaussianBasis::create({shell(0, 0)}, {}).value();
  EXPECT_TRUE(basis.gth.empty());
  EXPECT_FALSE(basis.name);
  EXPECT_FALSE(basis.name_flag);

  EXPECT_EQ(error_of(EcpRecord::create(0, 0, 1, {}, {{}})), "ECP core_electrons must be positive");
  EXPECT_EQ(error_of(EcpRecord::create(0, 2, 0, {}, {})), "ECP max_l must be positive");
  EXPECT_EQ(error_of(EcpRecord::create(0, 2, 3, {}, {{}, {}})), "ECP semilocal channel count 2 does not match max_l 3");
  auto three = EcpRecord::create(0, 28, 3, {EcpPrimitive{2, 1.0, 1.0}}, {{}, {}, {}}).value();
  EXPECT_EQ(three.extra_channels.size(), 4u);

  EXPECT_EQ(error_of(check_ecp_term(0.0, 1.0, -1)), "ECP primitive power n must be non-negative, got -1");
  EXPECT_EQ(error_of(check_ecp_term(0.0, 1.0, 0)), "ECP primitive exponent must be positive and finite, got 0");
  EXPECT_EQ(error_of(check_ecp_term(1.0, INFINITY, 2)), "ECP primitive coefficient must be finite, got inf");
}

TEST(GaussianRecords, ValidationAgainstAMolecule) {
  auto atoms = atoms_of({10, 11});
  auto ecp = [](std::size_t atom, std::uint32_t core) {
    return EcpRecord::create(atom, core, 1, {EcpPrimitive{2, 1.0, 1.0}}, {{}}).value();
  };
  auto gth = [](std::size_t atom, std::vector<std::int32_t> nelecs) {
    GthPseudopotential g;
    g.name = "GTH-X";
    g.atom = atom;
    g.nelecs = std::move(nelecs);
    return g;
  };
  auto with = [&](std::vector<EcpRecord> ecps, std::vector<GthPseudopotential> gths) {
    auto b = GaussianBasis::create({shell(0, 0), shell(1, 0)}, std::move(ecps)).value();
    b.gth = std::move(gths);
    return b;
  };
  EXPECT_EQ(error_of(validate_mol_basis(GaussianBasis::create({shell(2, 0)}, {}).value(), atoms)),
            "shell atom index 2 is out of range for 2 atom(s)");
  EXPECT_EQ(error_of(validate_mol_basis(with({ecp(0, 10)}, {}), atoms)),
            "ECP on atom index 0 replaces 10 core electrons but atom Z=10 would have no positive effective charge");
  EXPECT_EQ(error_of(validate_mol_basis(with({ecp(1, 10)}, {}), atoms)), "ok");
  EXPECT_EQ(effective_atom_charge(with({ecp(1, 10)}, {}), atoms, 1).value(), 1);
  EXPECT_EQ(error_of(validate_mol_basis(with({}, {gth(0, {})}), atoms)),
            "GTH pseudopotential GTH-X on atom index 0 has ionic charge 0, incompatible with Z=10");
  EXPECT_EQ(error_of(validate_mol_basis(with({}, {gth(0, {2, 8})}), atoms)), "ok");
  EXPECT_EQ(error_of(validate_mol_basis(with({ecp(1, 10)}, {gth(1, {1})}), atoms)),
            "atom index 1 cannot carry both an ECP and a GTH pseudopotential");
  EXPECT_EQ(effective_atom_charge(with({}, {gth(0, {2, 6})}), atoms, 0).value(), 8);
  EXPECT_EQ(error_of(effective_atom_charge(with({}, {}), atoms, 2)), "atom index 2 is out of range for 2 atom(s)");

  auto lists = atom_ao_lists(atoms, GaussianBasis::create({shell(0, 0), shell(1, 1), shell(0, 2, false)}, {}).value());
  ASSERT_TRUE(lists);
  EXPECT_EQ((*lists)[0], (std::vector<std::size_t>{0, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ((*lists)[1], (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(error_of(atom_ao_lists(atoms, GaussianBasis::create({shell(0, 0)}, {}).value())),
            "atom-superposition initial guess requires at least one AO on atom index 1");
}

TEST(GaussianRecords, PlacementPrimitiveNormalises) {
  auto molecule = new_molecular_system(atoms_of({1, 8}), 0, 1).value();
  auto basis = GaussianBasis::create({GaussianShell::create(1, 1, true, {2.0, 0.5}, {0.3, 0.7}).value()}, {}).value();
  auto placed = place_basis_shells(molecule, basis, "native integral basis");
  ASSERT_TRUE(placed);
  ASSERT_EQ(placed->shells.size(), 1u);
  const auto& s = placed->shells[0];
  EXPECT_EQ(s.center, (std::array<double, 3>{1.0, 0.0, 0.0}));
  const double n = std::pow(2.0 * 2.0 / std::numbers::pi, 0.75) * std::sqrt(4.0 * 2.0);
  EXPECT_NEAR((*s.normalized_coefficients)[0], 0.3 * n, 1e-14);
  EXPECT_EQ(error_of(new_molecular_system({}, 0, 1)), "molecular system requires at least one atom");
  EXPECT_EQ(error_of(new_molecular_system(atoms_of({1}), 0, 0)), "spin multiplicity must be positive");
  auto bad = GaussianBasis::create({GaussianShell::create(0, 8, true, {1.0}, {1.0}).value()}, {}).value();
  EXPECT_EQ(error_of(place_basis_shells(molecule, bad, "x")),
            "native integral backend rejected input: angular momentum l=8 exceeds supported maximum 7");
}

// The self-overlap of a contraction against a radial quadrature of the same function on a fine
// logarithmic grid.
TEST(ContractionNormalisation, SelfOverlapAgreesWithRadialQuadrature) {
  const std::vector<double> exps{13.01, 1.962, 0.4445, 0.122};
  const std::vector<double> coefs{0.0197, 0.138, 0.478, -0.3};
  for (std::size_t l = 0; l <= 4; ++l) {
    auto shell = zephra::qc::normalize_shell_coefficients(l, {0, 0, 0}, exps, coefs, true).value();
    // <x^l|x^l> angular factor: ∫ x^{2l} over the unit sphere, times the radial integral
    // ∫ r^{2l+2} f(r)² dr of the contracted radial part.
    double radial = 0.0;
    const double h = 1e-3;
    for (double t = -12.0; t < 5.0; t += h) {
      const double r = std::exp(t);
      double f = 0.0;
      for (std::size_t k = 0; k < exps.size(); ++k) f += (*shell.normalized_coefficients)[k] * std::exp(-exps[k] * r * r);
      radial += std::pow(r, 2.0 * l + 3.0) * f * f * h;
    }
    double odd = 1.0;
    for (std::size_t k = 1; k <= l; ++k) odd *= 2.0 * k - 1.0;
    const double angular = 4.0 * std::numbers::pi * odd / [&] {
      double p = 1.0;
      for (std::size_t k = 0; k <= l; ++k) p *= 2.0 * k + 1.0;
      return p;
    }();
    EXPECT_NEAR(contraction_self_overlap(shell), angular * radial, 1e-9 * angular * radial) << l;
  }
}

TEST(ContractionNormalisation, BseShellConversion) {
  std::vector<GaussianShell> out;
  const BseShell sp{"gto", {0, 1}, {3.0, 0.7, 0.2}, {{0.1, 0.4, 0.7}, {0.2, 0.6, 0.4}}};
  ASSERT_TRUE(add_bse_element_shells(out, "STO-3G", 6, 4, {sp}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].l, 0);
  EXPECT_EQ(out[1].l, 1);
  EXPECT_FALSE(out[1].spherical);
  EXPECT_EQ(out[1].atom, 4u);
  EXPECT_EQ(out[1].exponents, sp.exponents);
  for (const auto& s : out) {
    auto placed = zephra::qc::normalize_shell_coefficients(static_cast<std::size_t>(s.l), {0, 0, 0}, s.exponents,
                                                           s.coefficients, s.spherical);
    EXPECT_NEAR(contraction_self_overlap(*placed), 1.0, 1e-14);
  }

  BseShell three_rows = sp;
  three_rows.coefficients.push_back({1.0, 1.0, 1.0});
  EXPECT_EQ(error_of(add_bse_element_shells(out, "STO-3G", 6, 0, {three_rows})),
            "BSE combined shell for basis STO-3G Z=6 has 2 angular momentum entries but 3 coefficient rows");
  out.clear();
  const BseShell general{"gto_spherical", {2}, {1.0, 0.3}, {{1.0, 0.0}, {0.0, 1.0}, {0.5, 0.5}}};
  ASSERT_TRUE(add_bse_element_shells(out, "x", 1, 0, {general, BseShell{"gto", {}, {1.0}, {{1.0}}}}));
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(error_of(add_bse_element_shells(out, "x", 1, 0, {BseShell{"GTO", {0}, {1.0}, {{1.0}}}})),
            "unsupported BSE shell function_type 'GTO'");

  out.clear();
  for (double c : {3.0, -3.0}) ASSERT_TRUE(normalize_contraction(out, 0, true, {0.8}, {c}, 0));
  EXPECT_NEAR(out[0].coefficients[0], 1.0, 1e-15);
  EXPECT_NEAR(out[1].coefficients[0], -1.0, 1e-15);
  EXPECT_EQ(error_of(normalize_contraction(out, 0, true, {1.0, 1.0}, {1.0, -1.0}, 0)),
            "basis contraction self-overlap must be positive and finite, got 0");
  EXPECT_EQ(error_of(normalize_contraction(out, 1, true, {1.0, 1.0}, {1.0}, 0)),
            "basis normalization failed: contraction length mismatch: 2 exponents but 1 coefficients");
  EXPECT_EQ(error_of(normalize_contraction(out, -1, true, {1.0}, {1.0}, 0)),
            "shell angular momentum -1 cannot convert to usize");
}
