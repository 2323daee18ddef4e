#include <gtest/gtest.h>

#include <thread>

#include "zephra/qc/basis/bse.hpp"

using namespace zephra::qc;

namespace {

std::string error_of(const auto& r) { return r ? std::string("ok") : r.error().display(); }

std::vector<QcAtom> atoms_of(std::initializer_list<std::uint64_t> zs) {
  std::vector<QcAtom> out;
  for (auto z : zs) out.push_back(QcAtom{std::nullopt, z, {0, 0, 0}});
  return out;
}

std::vector<std::int64_t> zs(std::initializer_list<std::int64_t> v) { return v; }

}  // namespace

// First: in one process these bases are not loaded yet, so six threads race for the first load.
TEST(BseLibrary, ParallelFirstRequestsAgree) {
  std::vector<BseResult<BseBasisData>> results(6, BseBasisData{});
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < results.size(); ++k)
    threads.emplace_back([&, k] { results[k] = request_basis(k % 2 ? "def2-QZVP" : "def2-universal-JKFIT", zs({8, 1, 26})); });
  for (auto& t : threads) t.join();
  for (std::size_t k = 0; k < results.size(); ++k) {
    ASSERT_TRUE(results[k]) << results[k].error().display();
    EXPECT_EQ(*results[k], *results[k % 2]);
  }
}

TEST(BseLibrary, NameLookup) {
  for (const char* name : {"def2-SVP", "def2svp", "DEF2-SVP", "def2_svp", "def2 svp"})
    EXPECT_EQ(bse_file_for_basis(name), "def2-SVP.1.table.json") << name;
  EXPECT_EQ(bse_file_for_basis("def2-SV(P)"), "quorvane/def2-SV(P).1.element.json");
  EXPECT_EQ(bse_file_for_basis("def2-TZVP"), "quorvane/def2-TZVP.1.element.json");
  EXPECT_EQ(bse_file_for_basis("def2-svp-fit"), "def2-universal-JKFIT.1.table.json");
  EXPECT_EQ(bse_file_for_basis("foo"), std::nullopt);
  EXPECT_EQ(bse_file_for_basis(""), std::nullopt);
}

TEST(BseLibrary, Requests) {
  auto svp = request_basis("def2-SVP", zs({8, 1, 8}));
  ASSERT_TRUE(svp) << svp.error().display();
  EXPECT_EQ(svp->name, "def2-SVP");
  EXPECT_EQ(svp->family, "quorvane");
  ASSERT_EQ(svp->elements.size(), 2u);
  EXPECT_EQ(svp->elements[0].atomic_number, 8);
  EXPECT_EQ(svp->elements[1].atomic_number, 1);
  // Hydrogen: base s, s and the SVP p shell; oxygen: 3 s, 2 p, 1 d.
  EXPECT_EQ(svp->elements[1].shells.size(), 3u);
  EXPECT_EQ(svp->elements[0].shells.size(), 6u);

  EXPECT_EQ(error_of(request_basis("def2-SVP", {})), "invalid BSE request: basis requests require at least one element");
  EXPECT_EQ(error_of(request_basis("def2-SVP", zs({6, -1}))), "invalid BSE request: atomic numbers must be positive, got -1");
  EXPECT_EQ(error_of(request_basis("cc-pVTZ", zs({6}))), "basis set 'cc-pVTZ' has no local data for element Z=6");
  EXPECT_EQ(error_of(request_basis("  foo  ", zs({1}))), "basis set 'foo' is not available in local BSE data");
  EXPECT_EQ(error_of(request_basis("def2-SVP", zs({58}))), "basis set 'def2-SVP' has no local data for element Z=58");

  auto cs = request_basis("def2-TZVPP", zs({55}));
  ASSERT_TRUE(cs);
  ASSERT_TRUE(cs->elements[0].ecp);
  EXPECT_EQ(cs->elements[0].ecp->core_electrons, 46u);
  EXPECT_FALSE(cs->elements[0].shells.empty());

  auto rb = request_basis("def2-SVP", zs({37}));
  ASSERT_TRUE(rb);
  const BseEcp& ecp = *rb->elements[0].ecp;
  EXPECT_EQ(ecp.max_l, 3u);
  EXPECT_EQ(ecp.local.size(), 1u);
  for (const auto& channel : ecp.semilocal) EXPECT_EQ(channel.size(), 3u);

  auto h = request_basis("cc-pVTZ", zs({1}));
  ASSERT_TRUE(h);
  const BseShell& s = h->elements[0].shells[0];
  EXPECT_EQ(s.exponents.size(), 5u);
  EXPECT_EQ(s.coefficients.size(), 3u);

  auto sto = request_basis("STO-3G", zs({6}));
  ASSERT_TRUE(sto);
  EXPECT_EQ(sto->elements[0].shells[1].angular_momentum, (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(sto->elements[0].shells[1].coefficients.size(), 2u);
}

TEST(BseLibrary, TableManifestsFollowComponents) {
  auto table = load_bse_document("/__qc_embedded_bse__/def2-SVP.1.table.json", kEmbeddedBseRoot);
  ASSERT_TRUE(table) << table.error().display();
  // 86 elements less the lanthanides Ce-Lu, which no source here carries.
  EXPECT_EQ(table->elements.size(), 72u);
  auto svp_paren = load_bse_document("/__qc_embedded_bse__/quorvane/def2-SV(P).1.element.json", kEmbeddedBseRoot).value();
  auto base = load_bse_document("/__qc_embedded_bse__/quorvane/SV/def2-SV-base.1.json", kEmbeddedBseRoot).value();
  auto find = [](const BseBasisData& d, std::int64_t z) {
    for (const auto& e : d.elements)
      if (e.atomic_number == z) return e;
    return BseElementData{};
  };
  EXPECT_EQ(find(*table, 6).shells, find(base, 6).shells);
  EXPECT_EQ(find(*table, 6), find(svp_paren, 6));
  EXPECT_GT(find(*table, 1).shells.size(), find(base, 1).shells.size());
  EXPECT_TRUE(find(*table, 40).ecp);
}

TEST(BseLibrary, Coverage) {
  auto water = basis_coverage("def2-SVP", atoms_of({8, 1, 1}));
  ASSERT_TRUE(water) << water.error().message;
  EXPECT_EQ(water->name, "def2-SVP");
  EXPECT_EQ(water->family, "quorvane");
  EXPECT_EQ(water->requested, zs({1, 8}));
  EXPECT_EQ(water->covered, zs({1, 8}));
  EXPECT_TRUE(water->missing.empty());
  EXPECT_TRUE(water->ecp_backed.empty());
  EXPECT_EQ(basis_coverage("def2-SVP", atoms_of({37, 1}))->ecp_backed, zs({37}));
  auto methane = basis_coverage("cc-pVTZ", atoms_of({6, 1, 1, 1, 1}));
  ASSERT_TRUE(methane);
  EXPECT_EQ(methane->covered, zs({1}));
  EXPECT_EQ(methane->missing, zs({6}));
  EXPECT_EQ(methane->family, "external");
  EXPECT_EQ(basis_coverage("def2-TZVP", atoms_of({8, 1}))->family, "external");
  EXPECT_EQ(basis_coverage("def2-SVP", atoms_of({58}))->missing, zs({58}));
  auto empty = basis_coverage("def2-SVP", {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->requested.empty() && empty->covered.empty() && empty->missing.empty());
  auto unknown = basis_coverage("foo", atoms_of({1}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "basis set loader error: basis set 'foo' is not available in local BSE data");
  EXPECT_EQ(format_element_list(zs({1, 6, 8})), "[1, 6, 8]");
  EXPECT_EQ(format_element_list({}), "[]");
}

TEST(BseLibrary, References) {
  auto none = basis_references("def2-SVP", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto refs = basis_references("def2-SVP", zs({8, 8, 1, 37}));
  ASSERT_TRUE(refs) << refs.error().display();
  std::vector<std::string> keys;
  for (const auto& r : *refs) {
    keys.push_back(r.key);
    EXPECT_FALSE(r.title.empty());
    EXPECT_EQ(r.doi.substr(0, 3), "10.");
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"weigend2005a", "schaefer1992a", "leininger1996a"}));
  EXPECT_EQ(error_of(basis_references("foo", zs({0}))), "basis set 'foo' is not available in local BSE data");
  EXPECT_EQ(error_of(basis_references("def2-SVP", zs({8, 0}))), "invalid BSE request: atomic numbers must be positive, got 0");
  EXPECT_EQ(error_of(basis_references("def2-SVP", zs({58}))), "basis set 'def2-SVP' has no local data for element Z=58");
  // The keys of the first and last element of every embedded set resolve.
  for (const char* name : {"ANO", "MINAO", "STO-3G", "cc-pVTZ", "def2-SV(P)", "def2-SVP", "def2-TZVP", "def2-TZVPP",
                           "def2-QZVP", "def2-universal-JKFIT", "def2-universal-JFIT"}) {
    auto data = cached_basis_data(*bse_file_for_basis(name));
    ASSERT_TRUE(data);
    const std::vector<std::int64_t> ends{data->elements.front().atomic_number, data->elements.back().atomic_number};
    auto r = basis_references(name, ends);
    EXPECT_TRUE(r) << name << ": " << error_of(r);
  }
}
