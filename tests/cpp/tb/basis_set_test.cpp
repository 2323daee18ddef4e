// The GFN2 basis: species numbering, every orbital/shell/atom map, refusals, and the basis sizes
// and electron counts that Debian's xtb reports for the same molecules.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "tb_fixtures.hpp"
#include "zephra/tb/basis_set.hpp"
#include "zephra/tb/gfn2_data.hpp"

namespace zephra::tb {
namespace {

using U = std::vector<std::uint64_t>;
using testing::molecule;

TEST(BasisSetTest, WaterMaps) {
  auto b = build_gfn2_basis_set(testing::water());
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(b->nsh_id, (U{2, 1}));
  EXPECT_EQ(b->nsh_at, (U{2, 1, 1}));
  EXPECT_EQ(b->ish_at, (U{0, 2, 3}));
  EXPECT_EQ(b->nao_sh, (U{1, 3, 1, 1}));
  EXPECT_EQ(b->iao_sh, (U{0, 1, 4, 5}));
  EXPECT_EQ(b->ao2at, (U{0, 0, 0, 0, 1, 2}));
  EXPECT_EQ(b->ao2sh, (U{0, 1, 1, 1, 2, 3}));
  EXPECT_EQ(b->sh2at, (U{0, 0, 1, 2}));
  EXPECT_EQ(b->id_sh, (U{0, 0, 1, 1}));
  EXPECT_EQ(b->num_at, (U{8, 1, 1}));
  EXPECT_EQ(b->nsh, 4u);
  EXPECT_EQ(b->nao, 6u);
  EXPECT_EQ(b->maxl, 1u);
  EXPECT_EQ(b->intcut, 25.0);
  // Slot-major table: slot s of species i at s * nid + i; hydrogen has no second slot.
  ASSERT_EQ(b->cgto.size(), 6u);
  EXPECT_EQ(b->cgto[0].front().l, 0u);
  EXPECT_EQ(b->cgto[1].front().nprim, 3u);
  EXPECT_EQ(b->cgto[2].front().l, 1u);
  EXPECT_TRUE(b->cgto[3].empty() && b->cgto[4].empty() && b->cgto[5].empty());
  EXPECT_EQ(b->global_shell_cgto(3), b->shell_cgto(0, 1));
  double smallest = 1e300;
  for (const auto& slot : b->cgto)
    for (const Cgto& c : slot)
      for (double a : c.exponents) smallest = std::min(smallest, a);
  EXPECT_EQ(b->min_alpha, smallest);
}

TEST(BasisSetTest, BenzeneAndHeavyRowMaps) {
  auto c6h6 = build_gfn2_basis_set(testing::benzene());
  ASSERT_TRUE(c6h6);
  EXPECT_EQ(c6h6->nsh_id, (U{2, 1}));
  EXPECT_EQ(c6h6->nsh, 18u);
  EXPECT_EQ(c6h6->nao, 30u);
  EXPECT_EQ(c6h6->ish_at[6], 12u);    // the first hydrogen follows six two-shell carbons
  EXPECT_EQ(c6h6->iao_sh[12], 24u);
  EXPECT_EQ(c6h6->ao2at[23], 5u);
  EXPECT_EQ(c6h6->ao2at[29], 11u);
  // Br (4s 4p 4d), Hg (6s 6p), I (5s 5p 5d): rows four to six with six-primitive n = 6 shells.
  auto heavy = build_gfn2_basis_set(testing::hgbri());
  ASSERT_TRUE(heavy);
  EXPECT_EQ(heavy->nsh_at, (U{3, 2, 3}));
  EXPECT_EQ(heavy->nao_sh, (U{1, 3, 5, 1, 3, 1, 3, 5}));
  EXPECT_EQ(heavy->iao_sh, (U{0, 1, 4, 9, 10, 13, 14, 17}));
  EXPECT_EQ(heavy->nao, 22u);
  EXPECT_EQ(heavy->maxl, 2u);
  EXPECT_EQ(heavy->shell_cgto(0, 1)->nprim, 6u);
  EXPECT_EQ(heavy->shell_cgto(2, 0)->nprim, 3u);
  EXPECT_EQ(heavy->global_shell_cgto(4)->l, 1u);
}

TEST(BasisSetTest, ShellCgtoLookup) {
  auto b = build_gfn2_basis_set(testing::water());
  ASSERT_TRUE(b);
  auto p = basis_shell_cgto(*b, 1);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->l, 1u);
  EXPECT_EQ(basis_shell_cgto(*b, 4).error().display(), "Invalid input: basis shell index 4 is out of range");
  BasisSet broken = *b;
  broken.cgto[1].clear();  // hydrogen's only shell
  EXPECT_EQ(basis_shell_cgto(broken, 2).error().display(), "Invalid input: basis is missing CGTO data for shell 2");
  broken.sh2at[3] = 7;
  EXPECT_EQ(basis_shell_cgto(broken, 3).error().display(),
            "Invalid input: basis shell 3 names atom 7 outside the atom maps");
}

TEST(BasisSetTest, SpeciesFollowFirstOccurrence) {
  auto b = build_gfn2_basis_set(molecule({1, 8, 1}, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id_at, (U{0, 1, 0}));
  EXPECT_EQ(b->nsh_id, (U{1, 2}));
  EXPECT_EQ(distinct_in_order({5, 3, 5, 7, 3}), (U{5, 3, 7}));
}

TEST(BasisSetTest, IronShellsKeepTheElementOrder) {
  auto b = build_gfn2_basis_set(molecule({26}, {{0, 0, 0}}));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->nao_sh, (U{5, 1, 3}));
  EXPECT_EQ(b->nao, 9u);
  EXPECT_EQ(b->maxl, 2u);
}

TEST(BasisSetTest, EmptyAndGhostAtoms) {
  auto empty = build_gfn2_basis_set(AtomicStructure{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->nsh, 0u);
  EXPECT_EQ(empty->nao, 0u);
  EXPECT_EQ(empty->maxl, 0u);
  EXPECT_TRUE(std::isinf(empty->min_alpha));
  auto ghost = build_gfn2_basis_set(molecule({0, 1}, {{0, 0, 0}, {1, 0, 0}}));
  ASSERT_TRUE(ghost);
  EXPECT_EQ(ghost->nsh_at, (U{0, 1}));
  EXPECT_EQ(ghost->ish_at, (U{0, 0}));
  EXPECT_EQ(ghost->num_at, (U{0, 1}));
  EXPECT_EQ(ghost->nao, 1u);
}

TEST(BasisSetTest, EveryElementUpToRadonBuildsAndFranciumIsRefused) {
  for (unsigned z = 1; z <= 86; ++z) {
    auto b = build_gfn2_basis_set(molecule({static_cast<std::uint8_t>(z)}, {{0, 0, 0}}));
    ASSERT_TRUE(b) << z << ": " << b.error().display();
    EXPECT_EQ(b->nsh, gfn2_element(z).nshell);
  }
  for (std::uint8_t z : {87, 118}) {
    auto b = build_gfn2_basis_set(molecule({1, z}, {{0, 0, 0}, {1, 0, 0}}));
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().display(), "Invalid input: Element with atomic number " + std::to_string(z) +
                                       " > 86 (Radon) not supported by GFN2");
  }
}

// Basis sizes and electron counts of xtb 6.5.1 (tools/xtb_reference.sh). xtb counts Cartesian
// d functions (six per d shell) where this basis has five spherical ones.
struct XtbRow {
  int charge = 0;
  std::uint64_t functions = 0, shells = 0, electrons = 0;
};
std::map<std::string, XtbRow> read_xtb_table() {
  std::map<std::string, XtbRow> rows;
  std::ifstream in(std::string(ZEPHRA_TB_DATA) + "/xtb_reference.tsv");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string name;
    XtbRow r;
    int uhf = 0;
    f >> name >> r.charge >> uhf >> r.functions >> r.shells >> r.electrons;
    rows[name] = r;
  }
  return rows;
}

TEST(BasisSetTest, SizesAndElectronCountsMatchXtb) {
  const auto table = read_xtb_table();
  const std::pair<const char*, AtomicStructure> cases[] = {
      {"water", testing::water()},
      {"benzene", testing::benzene()},
      {"hgbri", testing::hgbri()},
      {"fe_cation", molecule({26, 36}, {{0, 0, 0}, {0, 0, 3.2}})},
      {"hydroxyl_radical", molecule({8, 1}, {{0, 0, 0}, {0.97, 0, 0}})},
      {"radon_pair", molecule({86, 86}, {{0, 0, 0}, {0, 0, 4.4}})},
  };
  for (const auto& [name, s] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(table.count(name));
    const XtbRow& want = table.at(name);
    auto b = build_gfn2_basis_set(s);
    ASSERT_TRUE(b);
    std::uint64_t d_shells = 0;
    double electrons = -want.charge;
    for (std::size_t a = 0; a < b->nat(); ++a)
      for (std::uint64_t k = 0; k < b->nsh_at[a]; ++k) {
        const Cgto* c = b->shell_cgto(k, b->id_at[a]);
        d_shells += c->l == 2;
        electrons += gfn2_element(static_cast<unsigned>(b->num_at[a])).refocc[c->l];
      }
    EXPECT_EQ(b->nsh, want.shells);
    EXPECT_EQ(b->nao + d_shells, want.functions);
    EXPECT_EQ(electrons, static_cast<double>(want.electrons));
  }
}

}  // namespace
}  // namespace zephra::tb
