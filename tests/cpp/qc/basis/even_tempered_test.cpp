#include <gtest/gtest.h>

#include <cmath>

#include "zephra/qc/basis/even_tempered.hpp"

using namespace zephra::qc;

namespace {

std::string error_of(const auto& r) { return r ? std::string("ok") : r.error().message; }

QcAtom atom(std::uint64_t z) { return QcAtom{std::nullopt, z, {0, 0, 0}}; }
GaussianShell shell(std::size_t a, int l, std::vector<double> e, std::vector<double> c) {
  return GaussianShell::create(a, l, true, std::move(e), std::move(c)).value();
}

}  // namespace

TEST(EvenTempered, LaddersFollowTheOrbitalExponents) {
  // Water-like: H with s and p, O with s, p and d.
  const std::vector<QcAtom> atoms{atom(8), atom(1), atom(1)};
  std::vector<GaussianShell> shells{shell(0, 0, {100.0, 10.0}, {0.5, 0.5}), shell(0, 1, {5.0, 1.0}, {0.5, 0.5}),
                                    shell(0, 2, {1.2}, {1.0})};
  for (std::size_t h = 1; h <= 2; ++h) {
    shells.push_back(shell(h, 0, {13.0, 0.12}, {0.2, 0.8}));
    shells.push_back(shell(h, 1, {0.8}, {1.0}));
  }
  auto d = aug_etb_element(atoms, shells);
  ASSERT_TRUE(d) << d.error().message;
  std::vector<std::pair<std::string, int>> ladders;
  for (const auto& x : *d) ladders.emplace_back(x.atom, x.l);
  // Hydrogen (L = 1): l = 0, 1, 2 for each of the two atoms, atom order kept; oxygen (L = 2):
  // l = 0 .. 4.
  EXPECT_EQ(ladders, (std::vector<std::pair<std::string, int>>{{"H", 0}, {"H", 0}, {"H", 1}, {"H", 1}, {"H", 2}, {"H", 2},
                                                               {"O", 0}, {"O", 1}, {"O", 2}, {"O", 3}, {"O", 4}}));
  // H s: Emin = 2·0.12, Emax = 2·13 → n = ceil(log2((0.24 + 26)/0.24)).
  EXPECT_EQ((*d)[0].emin, 2.0 * std::sqrt(0.12 * 0.12));
  EXPECT_EQ((*d)[0].primitive_count, static_cast<std::uint64_t>(std::ceil(std::log2((0.24 + 26.0) / 0.24))));
  EXPECT_EQ((*d)[0].beta, 2.0);

  auto basis = materialize_aug_etb_basis(atoms, *d, true);
  ASSERT_TRUE(basis) << basis.error().message;
  for (std::size_t k = 1; k < basis->shells.size(); ++k) {
    const auto& a = basis->shells[k - 1];
    const auto& b = basis->shells[k];
    ASSERT_LE(a.atom, b.atom);
    if (a.atom == b.atom && a.l == b.l) EXPECT_GT(a.exponents[0], b.exponents[0]);
  }

  // A coefficient of exactly 1e-3 does not count for the ranges; the d shell of hydrogen (L = 1)
  // and the missing p shell leave the s ladder alone.
  auto cut = aug_etb_element(std::vector<QcAtom>{atom(1)},
                             std::vector<GaussianShell>{shell(0, 0, {50.0, 1.0}, {1e-3, 1.0}), shell(0, 2, {3.0}, {1.0})});
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->size(), 1u);
  EXPECT_EQ((*cut)[0].emin, 2.0);
  EXPECT_EQ((*cut)[0].primitive_count, 1u);
  EXPECT_EQ(error_of(aug_etb_element(std::vector<QcAtom>{atom(1)}, {})),
            "qc df.addons._aug_etb_element requires basis shells for Z=1");
  EXPECT_EQ(error_of(aug_etb_element(std::vector<QcAtom>{atom(0)}, {})), "qc df.addons.aug_etb unknown atomic number 0");
}

TEST(EvenTempered, MaterialisationChecksAndPowers) {
  const std::vector<QcAtom> hh{atom(1), atom(1)};
  const EtbDescriptor d{"H", 0, 3, 0.5, 2.0};
  auto basis = materialize_aug_etb_basis(hh, std::vector<EtbDescriptor>{d, d}, true);
  ASSERT_TRUE(basis);
  ASSERT_EQ(basis->shells.size(), 6u);
  EXPECT_EQ(basis->shells[0].exponents[0], 2.0);
  EXPECT_EQ(basis->shells[1].exponents[0], 1.0);
  EXPECT_EQ(basis->shells[2].exponents[0], 0.5);
  EXPECT_EQ(basis->shells[3].atom, 1u);

  // Binary exponentiation of sqrt(2), lowest bit first: not the correctly rounded powers.
  const EtbDescriptor dense = densify(d);
  EXPECT_EQ(dense.primitive_count, 5u);
  EXPECT_EQ(dense.beta, std::sqrt(2.0));
  auto fine = materialize_aug_etb_basis(std::vector<QcAtom>{atom(1)}, std::vector<EtbDescriptor>{dense}, true).value();
  const double b = std::sqrt(2.0);
  const double expected[] = {2.0 + std::ldexp(1.0, -50), b + std::ldexp(1.0, -52), 1.0 + std::ldexp(1.0, -52), b / 2,
                             0.5};
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(fine.shells[k].exponents[0], expected[k]) << k;
  EXPECT_EQ(densified_ladder(std::vector<EtbDescriptor>{d, EtbDescriptor{"O", 1, 2, 1.0, 2.0}}, "H", 3)[0].primitive_count, 9u);
  EXPECT_EQ(densified_ladder(std::vector<EtbDescriptor>{d}, "H", 1)[0], d);

  const std::string m = "qc df.addons.materialize_aug_etb_basis";
  struct Case {
    std::vector<EtbDescriptor> descriptors;
    std::string message;
  };
  const Case cases[] = {
      {{}, m + " requires non-empty PySCF aug_etb descriptors"},
      {{{"", 0, 1, 1.0, 2.0}}, m + " descriptor atom must be non-empty"},
      {{{"H", -1, 1, 1.0, 2.0}}, m + " descriptor angular momentum must be non-negative, got -1"},
      {{{"H", 1, 0, 1.0, 2.0}}, m + " descriptor primitive count must be positive for H l=1"},
      {{{"H", 1, 1, 0.0, 2.0}}, m + " descriptor emin must be positive and finite for H l=1, got 0"},
      {{{"H", 1, 1, 1.0, 1.0}}, m + " descriptor beta must be finite and > 1 for H l=1, got 1"},
      {{{"Xe", 1, 1, 1.0, 2.0}}, m + " descriptor atom Xe is absent from the molecular system"},
      {{{"H", 1, 3, 1.0, 2.0}, {"H", 1, 4, 1.0, 2.0}}, m + " has conflicting PySCF aug_etb descriptors for H l=1"},
      {{{"H", 7, 1, 1.0, 2.0}}, m + " has no PySCF aug_etb descriptor for atom 0 (H)"},
      {{{"H", 0, (1ull << 31) + 1, 1.0, 2.0}}, m + " cannot expand 2147483649 ETB primitives for H l=0; PySCF exponent power exceeds i32"},
      {{{"H", 0, 2000, 1.0, 2.0}}, m + " generated invalid PySCF ETB exponent inf for H l=0 power=1999"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(materialize_aug_etb_basis(hh, c.descriptors, true)), c.message);
  // On the periodic road (no high-l filter) an l = 7 ladder is expanded.
  EXPECT_TRUE(materialize_aug_etb_basis(hh, std::vector<EtbDescriptor>{{"H", 7, 1, 1.0, 2.0}}, false));
  EXPECT_EQ(error_of(materialize_aug_etb_basis(std::vector<QcAtom>{atom(119)}, std::vector<EtbDescriptor>{d}, true)),
            m + " unknown atomic number 119");
  EXPECT_EQ(error_of(atom_element_symbols(std::vector<QcAtom>{atom(0)}, SymbolLookupCaller::MakeAuxbasis)),
            "qc df.addons.make_auxbasis unknown atomic number 0");

  auto single = single_atom_shells(std::vector<GaussianShell>{shell(0, 0, {1.0}, {1.0}), shell(1, 1, {2.0}, {1.0})}, 1);
  ASSERT_TRUE(single);
  ASSERT_EQ(single->size(), 1u);
  EXPECT_EQ((*single)[0].atom, 0u);
  EXPECT_EQ((*single)[0].l, 1);
}
