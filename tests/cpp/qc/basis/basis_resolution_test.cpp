#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>

#include "psi4_reference.hpp"
#include "zephra/core/element.hpp"
#include "zephra/qc/basis/basis_resolution.hpp"
#include "zephra/qc/basis/cp2k.hpp"
#include "zephra/qc/integrals/one_electron.hpp"

using namespace zephra::qc;

namespace {

std::string error_of(const auto& r) { return r ? std::string("ok") : r.error().message; }

std::vector<QcAtom> atoms_of(std::initializer_list<std::uint64_t> zs) {
  std::vector<QcAtom> out;
  double x = 0.0;
  for (auto z : zs) out.push_back(QcAtom{std::nullopt, z, {x, 0.0, 0.0}}), x += 2.0;
  return out;
}

std::vector<QcAtom> water() {
  return {QcAtom{std::nullopt, 8, {0.0, 0.0, 0.225373}}, QcAtom{std::nullopt, 1, {0.0, 1.442312, -0.901495}},
          QcAtom{std::nullopt, 1, {0.0, -1.442312, -0.901495}}};
}

void expect_psi4_figures(const GaussianBasis& basis, std::size_t nao, double lo, double hi, double trace) {
  ASSERT_EQ(basis.nao(), nao);
  const auto molecule = new_molecular_system(water(), 0, 1).value();
  const auto placed = place_basis_shells(molecule, basis, "test").value().shells;
  const long n = static_cast<long>(nao);
  const Eigen::MatrixXd S = Eigen::Map<const Eigen::MatrixXd>(build_overlap_matrix(placed).data(), n, n);
  const Eigen::MatrixXd T = Eigen::Map<const Eigen::MatrixXd>(build_kinetic_matrix(placed).data(), n, n);
  for (long k = 0; k < n; ++k) EXPECT_NEAR(S(k, k), 1.0, 1e-12) << k;
  const Eigen::VectorXd w = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(S).eigenvalues();
  EXPECT_NEAR(w(0), lo, 1e-10);
  EXPECT_NEAR(w(n - 1), hi, 1e-10);
  EXPECT_NEAR(T.trace(), trace, 1e-9 * trace);
}

}  // namespace

TEST(BasisResolution, WaterAgainstPsi4) {
  using namespace psi4_reference;
  auto svp = resolve_basis_set("def2-SVP", water());
  ASSERT_TRUE(svp) << svp.error().message;
  EXPECT_FALSE(svp->name);
  EXPECT_FALSE(svp->name_flag);
  expect_psi4_figures(*svp, kDef2SvpNao, kDef2SvpOverlapMin, kDef2SvpOverlapMax, kDef2SvpKineticTrace);

  auto molopt = resolve_basis_set("DZVP-MOLOPT-GTH", water());
  ASSERT_TRUE(molopt) << molopt.error().message;
  EXPECT_EQ(molopt->name, "DZVP-MOLOPT-GTH");
  EXPECT_TRUE(molopt->name_flag);
  expect_psi4_figures(*molopt, kDzvpMoloptGthNao, kDzvpMoloptGthOverlapMin, kDzvpMoloptGthOverlapMax,
                      kDzvpMoloptGthKineticTrace);
}

TEST(BasisResolution, Cp2kTextBlocks) {
  auto parse = [](const std::string& body) {
    return resolve_basis_set("#BASIS SET\nH TEST-GTH\n" + body, atoms_of({1, 1}));
  };
  auto two_s_one_p = parse("1\n1 0 1 3 2 1\n2.0 0.5 0.0 1.0\n0.7 0.5 1.0 0.0\n0.2 0.0 0.5 0.5\n");
  ASSERT_TRUE(two_s_one_p) << two_s_one_p.error().message;
  ASSERT_EQ(two_s_one_p->shells.size(), 6u);
  EXPECT_EQ(two_s_one_p->shells[0].l, 0);
  EXPECT_EQ(two_s_one_p->shells[1].l, 0);
  EXPECT_EQ(two_s_one_p->shells[2].l, 1);
  // The first s column has a zero entry and keeps all its primitives; the second s column
  // loses no row either (a row is dropped only when every coefficient of it is zero).
  EXPECT_EQ(two_s_one_p->shells[0].exponents.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(two_s_one_p->shells[k].atom, 0u);
    EXPECT_EQ(two_s_one_p->shells[k + 3].atom, 1u);
    EXPECT_EQ(two_s_one_p->shells[k + 3].coefficients, two_s_one_p->shells[k].coefficients);
  }
  auto zero_row = parse("1\n1 0 0 3 1\n2.0 0.5\n0.7 0.0\n0.2 0.5\n");
  ASSERT_TRUE(zero_row);
  EXPECT_EQ(zero_row->shells[0].exponents, (std::vector<double>{2.0, 0.2}));
  auto high_l = parse("1\n1 0 8 1 1 1 1 1 1 1 1 1 1\n1.0 1 1 1 1 1 1 1 1 1\n");
  ASSERT_TRUE(high_l) << high_l.error().message;
  EXPECT_EQ(high_l->shells.size(), 16u);
  struct Case {
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {"1\n1 0 1 3 2 1\n2.0 0.5 0.0\n", "Basis data incomplete"},
      {"1\n1 8 8 1 1\n1.0 1.0\n", "Basis data not found"},
      {"0\n", "Basis data not found"},
      {"1 2\n", "Failed to parse integer \"1 2\""},
      {"1\n1 0 0 1 0\n1.0\n", "qc CP2K basis primitive row must contain exponent and coefficient"},
      {"1\n1 0 0 0 1\n", "qc CP2K basis shell requires at least one primitive row"},
      {"1\n1 0 0 -1 1\n", "qc CP2K basis nexps must be non-negative, got -1"},
      {"1\n1 1 0 1 1\n", "qc CP2K basis invalid lmin/lmax 1/0"},
      {"1\n1 0 0 1 -2\n", "qc CP2K basis contraction count must be non-negative, got -2"},
      {"1\n1 0 2147483647 1 1\n", "qc CP2K basis angular momentum range overflow"},
      {"1\n1 0 1 1 1\n", "Basis data incomplete"},
      {"1\n1 0 0 1\n", "Basis data incomplete"},
      {"2\n1 0 0 1 1\n1.0 1.0\n", "Basis data incomplete"},
      {"1\n1 0 0 1000000000 1\n1.0 1.0\n", "Basis data incomplete"},
      {"1\n1 0 0 1 1\n1.0 x\n", "Failed to parse float \"x\""},
      {"1\n1 0 0 2 1\n1.0 1.0\n1.0 -1.0\n", "basis contraction self-overlap must be positive and finite, got 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(parse(c.body)), c.message) << c.body;
  EXPECT_EQ(error_of(resolve_basis_set("H plain\n1\n", atoms_of({1}))),
            "basis set loader error: basis set 'H plain\n1' is not available in local BSE data");
  EXPECT_EQ(error_of(resolve_basis_set("DZVP-MOLOPT-GTH", {})), "Gaussian basis requires at least one shell");
  EXPECT_EQ(error_of(resolve_basis_set("DZVP-MOLOPT-GTH", atoms_of({119}))), "qc CP2K basis loader does not know element Z=119");
}

TEST(BasisResolution, BseRoadCoverageAndEcps) {
  EXPECT_EQ(error_of(resolve_basis_set("def2-SVP", atoms_of({58, 1}))),
            "basis def2-SVP (quorvane) is missing element coverage: requested elements [1, 58], covered elements [1], "
            "missing elements [58], ECP-backed requested elements []");
  EXPECT_EQ(error_of(resolve_basis_set("def2-SVP", atoms_of({118}))),
            "basis def2-SVP (quorvane) is missing element coverage: requested elements [118], covered elements [], "
            "missing elements [118], ECP-backed requested elements []");
  EXPECT_EQ(error_of(resolve_basis_set("def2-SVP", {})),
            "basis set loader error: invalid BSE request: basis requests require at least one element");
  auto iodine = resolve_basis_set("def2-TZVPP", atoms_of({53, 53, 55}));
  ASSERT_TRUE(iodine) << iodine.error().message;
  ASSERT_EQ(iodine->ecps.size(), 3u);
  EXPECT_EQ(iodine->ecps[0].atom, 0u);
  EXPECT_EQ(iodine->ecps[1].atom, 1u);
  EXPECT_EQ(iodine->ecps[0].local, iodine->ecps[1].local);
  EXPECT_EQ(iodine->ecps[2].core_electrons, 46u);
  EXPECT_EQ(iodine->ecps[2].max_l, 3u);
  EXPECT_EQ(iodine->ecps[2].semilocal.size(), 3u);
  EXPECT_EQ(iodine->ecps[2].extra_channels.size(), 4u);
}

TEST(BasisResolution, Minao) {
  auto w = resolve_basis_set("MINAO", water());
  ASSERT_TRUE(w) << w.error().message;
  std::vector<std::pair<int, std::size_t>> oxygen;
  for (const auto& s : w->shells)
    if (s.atom == 0) oxygen.emplace_back(s.l, s.exponents.size());
  EXPECT_EQ(oxygen, (std::vector<std::pair<int, std::size_t>>{{0, 10}, {0, 10}, {1, 5}}));
  // Built-in oxygen shells carry the stored coefficients unscaled.
  EXPECT_EQ(w->shells[0].coefficients[0], 0.000508);
  EXPECT_EQ(w->shells[1].coefficients[9], 0.378765);
  EXPECT_TRUE(w->ecps.empty());
  auto fe = resolve_basis_set("minao", atoms_of({26}));
  ASSERT_TRUE(fe);
  std::vector<std::pair<int, std::size_t>> iron;
  for (const auto& s : fe->shells) iron.emplace_back(s.l, s.exponents.size());
  EXPECT_EQ(iron, (std::vector<std::pair<int, std::size_t>>{{0, 20}, {0, 20}, {0, 20}, {0, 20}, {1, 16}, {1, 16}, {2, 8}}));
  EXPECT_EQ(fe->shells[0].exponents[0], 4316265.0);
  EXPECT_EQ(fe->shells[3].coefficients[0], -2.063008e-07);
  EXPECT_EQ(fe->shells[6].coefficients[7], 0.060118);
  auto ni = resolve_basis_set("MINAO", atoms_of({28})).value();
  EXPECT_EQ(ni.shells[5].exponents[15], 0.042366);
  EXPECT_EQ(ni.shells[5].coefficients[15], 0.001309);
  EXPECT_EQ(ni.shells[6].coefficients[0], 0.003376);
  // Without O, Fe or Ni the MINAO data are normalised like any BSE basis.
  auto methane = resolve_basis_set("MINAO", atoms_of({6, 1}));
  ASSERT_TRUE(methane);
  EXPECT_EQ(error_of(resolve_basis_set("MINAO", atoms_of({8, 37}))),
            "basis set loader error: basis set 'MINAO' has no local data for element Z=37");
}

// Every embedded set and CP2K family, on every element it holds, gives contractions whose first
// function has unit self-overlap; only the built-in MINAO shells of O, Fe and Ni keep their
// published coefficients (off by up to 1.5e-6).
TEST(BasisResolution, UnitSelfOverlapEverywhere) {
  auto worst = [](const GaussianBasis& basis) {
    double dev = 0.0;
    for (const auto& s : basis.shells) {
      auto placed = normalize_shell_coefficients(static_cast<std::size_t>(s.l), {0, 0, 0}, s.exponents,
                                                 s.coefficients, s.spherical)
                        .value();
      dev = std::max(dev, std::fabs(contraction_self_overlap(placed) - 1.0));
    }
    return dev;
  };
  for (const char* name : {"ANO", "MINAO", "STO-3G", "cc-pVTZ", "def2-SV(P)", "def2-SVP", "def2-TZVP", "def2-TZVPP",
                           "def2-QZVP", "def2-universal-JKFIT", "def2-universal-JFIT"}) {
    auto data = cached_basis_data(*bse_file_for_basis(name)).value();
    std::vector<QcAtom> atoms;
    for (const auto& e : data.elements)
      if (!(std::string(name) == "MINAO" && (e.atomic_number == 8 || e.atomic_number == 26 || e.atomic_number == 28)))
        atoms.push_back(QcAtom{std::nullopt, static_cast<std::uint64_t>(e.atomic_number), {0, 0, 0}});
    auto basis = load_bse_basis(name, atoms);
    ASSERT_TRUE(basis) << name << ": " << basis.error().message;
    EXPECT_LT(worst(*basis), 1e-12) << name;
  }
  auto builtin = resolve_basis_set("MINAO", atoms_of({8, 26, 28})).value();
  EXPECT_GT(worst(builtin), 1e-8);
  EXPECT_LT(worst(builtin), 1.5e-6);
  std::vector<std::string> malformed;
  for (const char* family : {"gth-szv", "gth-dzv", "gth-dzvp", "gth-tzvp", "gth-tzv2p", "gth-qzv2p", "gth-qzv3p",
                             "gth-aug-dzvp", "gth-aug-tzvp", "gth-aug-tzv2p", "gth-aug-qzv2p", "gth-aug-qzv3p",
                             "gth-szv-molopt", "gth-dzvp-molopt", "gth-tzvp-molopt", "gth-tzv2p-molopt",
                             "gth-szv-molopt-sr", "gth-dzvp-molopt-sr", "DZVP-MOLOPT-PBE-GTH", "TZV2P-MOLOPT-PBE-GTH"}) {
    std::size_t found = 0;
    for (std::uint8_t z = 1; z <= 118; ++z) {
      const auto lines = cp2k_basis_lines(family, zephra::symbol_of_atomic_number(z));
      if (!lines) continue;
      ++found;
      auto basis = resolve_basis_set(family, std::vector<QcAtom>{QcAtom{std::nullopt, z, {0, 0, 0}}});
      if (!basis) {
        malformed.push_back(std::string(family) + " " + std::string(zephra::symbol_of_atomic_number(z)) + ": " +
                            basis.error().message);
        continue;
      }
      EXPECT_LT(worst(*basis), 1e-12) << family << " Z=" << int(z);
    }
    EXPECT_GT(found, 0u) << family;
  }
  // The published oxygen entries of these two families list eight columns on rows whose set
  // line declares seven; they are refused as the format requires, not repaired.
  EXPECT_EQ(malformed, (std::vector<std::string>{"gth-aug-tzvp O: Basis data incomplete",
                                                 "gth-aug-tzv2p O: Basis data incomplete"}));
}

TEST(BasisResolution, AuxiliaryDefaultsAndPreflight) {
  for (const char* name : {"def2-SVP", "def2_tzvp", "DEF2-QZVP", "def2-SV(P)", "def2-TZVPP"})
    EXPECT_EQ(default_auxiliary_basis(name).value(), "def2-universal-JFIT") << name;
  EXPECT_EQ(default_auxiliary_basis("DZVP-MOLOPT-GTH").value(), std::nullopt);
  EXPECT_EQ(error_of(default_auxiliary_basis("def2-QZVPP")),
            "no embedded qc-default PBE density-fitting auxiliary basis for orbital basis \"def2-QZVPP\"; provide an "
            "explicit auxiliary BSE basis name");
  EXPECT_EQ(error_of(default_auxiliary_basis("STO_3G")),
            "no embedded qc-default PBE density-fitting auxiliary basis for orbital basis \"STO_3G\"; qc would generate "
            "an even-tempered auxiliary basis, so provide an explicit auxiliary BSE basis instead");

  auto pair = ri_j_coverage_preflight(water(), "def2-SVP", "def2-universal-JFIT");
  ASSERT_TRUE(pair) << pair.error().message;
  EXPECT_EQ(pair->first.nao(), 24u);
  EXPECT_GT(pair->second.nao(), pair->first.nao());
  EXPECT_EQ(error_of(ri_j_coverage_preflight(atoms_of({1, 53}), "def2-SVP", "cc-pVTZ")),
            "RI-J basis coverage preflight failed: auxiliary basis cc-pVTZ (external) is missing element coverage: "
            "requested elements [1, 53], covered elements [1], missing elements [53], ECP-backed requested elements []");
  EXPECT_EQ(error_of(ri_j_coverage_preflight(atoms_of({1, 58}), "def2-SVP", "cc-pVTZ")),
            "RI-J basis coverage preflight failed: orbital basis def2-SVP (quorvane) is missing element coverage: "
            "requested elements [1, 58], covered elements [1], missing elements [58], ECP-backed requested elements []; "
            "auxiliary basis cc-pVTZ (external) is missing element coverage: requested elements [1, 58], covered "
            "elements [1], missing elements [58], ECP-backed requested elements []");
  EXPECT_EQ(error_of(ri_j_coverage_preflight(atoms_of({1}), "nope", "def2-SVP")),
            "basis set loader error: basis set 'nope' is not available in local BSE data");
}
