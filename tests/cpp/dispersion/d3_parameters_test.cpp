// The damping-parameter document and the functional/variant lookup.
#include <gtest/gtest.h>

#include <map>

#include "zephra/dispersion/d3_engine.hpp"
#include "zephra/dispersion/d3_parameters.hpp"

namespace zephra::dispersion {
namespace {

TEST(D3Parameters, EmbeddedDocumentReads) {
  auto db = load_d3_parameter_database();
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(db->default_d3, (std::vector<std::string>{"bj", "zero"}));
  const D3MethodParams& pbe = db->parameter.at("pbe").d3;
  EXPECT_TRUE(pbe.bj && pbe.zero && pbe.bjm && pbe.zerom && pbe.op && pbe.cso);
  const D3MethodParams& slater = db->parameter.at("slaterdirac").d3;
  EXPECT_TRUE(slater.zero && !slater.bj && !slater.bjm && !slater.zerom && !slater.op && !slater.cso);
  EXPECT_EQ(slater.zero->at("s8").number, -1.957);
  EXPECT_EQ(db->parameter.at("ssb").d3.bj->at("a1").number, -0.0952);
  // Every entry reads as a damping model of its variant.
  for (const auto& [key, entry] : db->parameter) {
    const std::pair<const char*, const std::optional<D3Table>*> variants[] = {
        {"bj", &entry.d3.bj}, {"zero", &entry.d3.zero}, {"bjm", &entry.d3.bjm}, {"zerom", &entry.d3.zerom}, {"op", &entry.d3.op}, {"cso", &entry.d3.cso}};
    for (const auto& [variant, table] : variants) {
      if (!table->has_value() || key == "cf22d") continue;
      auto model = d3_damping_for(key, variant);
      EXPECT_TRUE(model) << key << " " << variant << ": " << model.error().display();
    }
  }
  EXPECT_TRUE(db->parameter.count("skala-1.0"));
  const D3Table& cf22d = *db->parameter.at("cf22d").d3.zero;
  EXPECT_TRUE(cf22d.count("rs6") && !cf22d.count("s8"));
  EXPECT_FALSE(db->defaults.op->count("s6"));
  EXPECT_EQ(db->defaults.cso->at("rs8").number, 6.25);
  EXPECT_EQ(db->defaults.cso->at("rs6").number, 0.0);
}

TEST(D3Parameters, RecordRules) {
  const std::string defaults = R"([default]
d3 = ["bj", "zero"]
[default.parameter]
d3.bj = {s6=1.0}
d3.zero = {s6=1.0}
d3.bjm = {s6=1.0}
d3.zerom = {s6=1.0}
)";
  struct Case { std::string text; std::string error; };  // empty error: reads
  const Case cases[] = {
      {defaults + "[parameter.x]\nd3.bj = {a1=1.0}\nd3.xyz = {a1=2.0}\n", ""},
      {defaults + "[parameter.x]\n", "missing field `d3`"},
      {defaults + "[parameter.x]\nd3.bj = 1.0\n", "invalid type: floating point `1`, expected a map"},
      {defaults + "[parameter.x]\nd3.bj = {}\n[parameter.x]\nd3.zero = {}\n", "redefine"},
      {R"([default]
d3 = "bj"
[default.parameter]
d3.bj = {}
[parameter]
)", "invalid type: string \"bj\", expected a sequence"},
      {R"([default]
d3 = [1]
[parameter]
)", "invalid type: integer `1`, expected a string"},
      {R"([default]
d3 = []
[default.parameter]
d3.zero = {}
d3.bjm = {}
d3.zerom = {}
[parameter]
)", "missing field `bj`"},
      {R"([default]
d3 = []
[default.parameter]
d3.bj = {}
d3.zero = {}
d3.zerom = {}
[parameter]
)", "missing field `bjm`"},
      {R"([default]
d3 = []
[default.parameter]
d3.bj = {}
d3.zero = {}
d3.bjm = {}
d3.zerom = {}
[parameter]
)", ""},
  };
  for (const Case& c : cases) {
    auto db = parse_d3_parameter_document(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(db) << c.text << "\n" << db.error();
    } else {
      ASSERT_FALSE(db) << c.text;
      EXPECT_NE(db.error().find(c.error), std::string::npos) << db.error();
    }
  }
}

TEST(D3Parameters, Folding) {
  struct Case { std::string text; std::optional<D3Variant> variant; };
  const Case cases[] = {
      {"D3-BJ", D3Variant::Bj}, {"d3_bj", D3Variant::Bj}, {"BJ", D3Variant::Bj}, {"Zero-M", D3Variant::Zerom},
      {"mbj", D3Variant::Bjm},  {"D3 Op", D3Variant::Op}, {"cso", D3Variant::Cso}, {"d3mzero", D3Variant::Zerom},
      {"D3(BJ)", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(d3_variant_from_folded(fold_variant_text(c.text)), c.variant) << c.text;
  EXPECT_EQ(fold_variant_text("D3(BJ)"), "d3(bj)");
  EXPECT_EQ(normalize_functional_key("B3-LYP"), "b3lyp");
  EXPECT_EQ(normalize_functional_key("B3 LYP"), "b3lyp");
  EXPECT_EQ(normalize_functional_key("SKALA-1.0"), "skala10");
  // Full Unicode lower-casing: the Kelvin sign lowers to an ASCII k, dotted capital I to i with a
  // combining dot (which then matches nothing), Greek capitals to Greek small letters.
  EXPECT_EQ(normalize_functional_key("S\u212AALA-1.0"), "skala10");
  EXPECT_EQ(normalize_functional_key("\u0130"), "i\u0307");
  EXPECT_EQ(normalize_functional_key("\u03A9B97X"), "\u03C9b97x");
}

template <class R>
R record_of(const char* method, const char* version) {
  auto model = d3_damping_for(method, version);
  EXPECT_TRUE(model) << model.error().display();
  return std::get<R>(model->record());
}

TEST(D3Parameters, WorkedExamples) {
  const auto pbe = record_of<RationalDamping>("PBE", "bj");
  EXPECT_EQ(pbe.s6, 1.0); EXPECT_EQ(pbe.s8, 0.7875); EXPECT_EQ(pbe.s9, 0.0);
  EXPECT_EQ(pbe.a1, 0.4289); EXPECT_EQ(pbe.a2, 4.4407); EXPECT_EQ(pbe.alp, 14.0);
  const auto b3lyp = record_of<ZeroDamping>("B3-LYP", "D3-Zero");
  EXPECT_EQ(b3lyp.s6, 1.0); EXPECT_EQ(b3lyp.s8, 1.703); EXPECT_EQ(b3lyp.s9, 0.0);
  EXPECT_EQ(b3lyp.rs6, 1.261); EXPECT_EQ(b3lyp.rs8, 1.0); EXPECT_EQ(b3lyp.alp, 14.0);
  const auto cso = record_of<CsoDamping>("pbe", "cso");
  EXPECT_EQ(cso.s6, 1.0); EXPECT_EQ(cso.s9, 0.0); EXPECT_EQ(cso.a1, 0.24); EXPECT_EQ(cso.a2, 2.5);
  EXPECT_EQ(cso.a3, 0.0); EXPECT_EQ(cso.a4, 6.25); EXPECT_EQ(cso.alp, 14.0);
  const auto zm = record_of<ModifiedZeroDamping>("pbe", "zerom");
  EXPECT_EQ(zm.rs6, 2.340218); EXPECT_EQ(zm.s8, 0.0); EXPECT_EQ(zm.bet, 0.129434); EXPECT_EQ(zm.rs8, 1.0);
  const auto op = record_of<OptimizedPowerDamping>("pbe", "op");
  EXPECT_EQ(op.s6, 0.91826); EXPECT_EQ(op.a1, 0.2); EXPECT_EQ(op.a2, 4.75); EXPECT_EQ(op.bet, 6.0);
  const auto b2 = record_of<RationalDamping>("B2PLYP", "bj");
  EXPECT_EQ(b2.s6, 0.64); EXPECT_EQ(b2.a2, 5.057);
  const auto wb = record_of<ZeroDamping>("wB97X", "zero");
  EXPECT_EQ(wb.rs8, 1.094);
  const auto skala = record_of<RationalDamping>("skala-1.0", "bj");
  EXPECT_EQ(skala.a1, 0.3981); EXPECT_EQ(skala.s8, 1.9889); EXPECT_EQ(skala.a2, 4.4211);
  const auto r2 = record_of<RationalDamping>("r2SCAN", "bj");
  EXPECT_EQ(r2.a1, 0.49484001); EXPECT_EQ(r2.s8, 0.78981345); EXPECT_EQ(r2.a2, 5.73083694);
}

TEST(D3Parameters, EveryPublishedFunctionalAndVariant) {
  auto db = load_d3_parameter_database();
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(db->parameter.size(), 172u);
  std::map<std::string, int> per_variant;
  for (const auto& [key, entry] : db->parameter) {
    const std::pair<const char*, bool> present[] = {{"bj", entry.d3.bj.has_value()},     {"zero", entry.d3.zero.has_value()},
                                                    {"bjm", entry.d3.bjm.has_value()},   {"zerom", entry.d3.zerom.has_value()},
                                                    {"op", entry.d3.op.has_value()},     {"cso", entry.d3.cso.has_value()}};
    for (const auto& [variant, has] : present) per_variant[variant] += has;
  }
  EXPECT_EQ(per_variant, (std::map<std::string, int>{{"bj", 156}, {"zero", 82}, {"bjm", 8}, {"zerom", 8}, {"op", 14}, {"cso", 8}}));
  // Functionals users ask for that the first table lacked.
  const std::pair<const char*, const char*> common[] = {{"M06", "zero"}, {"MN15", "bj"},   {"B97-3c", "bj"},
                                                        {"B97-1", "zero"}, {"wB97M", "bj"}, {"PBEh-3c", "bj"}};
  for (const auto& [method, version] : common) {
    auto model = d3_damping_for(method, version);
    EXPECT_TRUE(model) << method << " " << version << ": " << model.error().display();
  }
  // OPBE-D3(zero) keeps the published s8 of 2.055.
  EXPECT_EQ(record_of<ZeroDamping>("opbe", "zero").s8, 2.055);
}

TEST(D3Parameters, CalculatorBuildAndErrors) {
  struct Case { std::string method, version, error; };
  const std::string wrap = "invalid input: failed to load DFT-D3 parameters for method ";
  const Case cases[] = {
      {"PBE", "", ""},
      {"R2-SCAN", "", ""},
      {"Skala 1.1", "", ""},
      {"B3LYP", "bj", ""},
      {"b3lyp", "bjm", ""},
      {"B3LYP", "", "invalid input: no recommended DFT-D3 correction is registered for method 'B3LYP'"},
      {"pbe", "D3(BJ)", wrap + "'pbe' and variant 'D3(BJ)': Variant 'd3(bj)' not found for this method"},
      {"tpss", "bjm", wrap + "'tpss' and variant 'bjm': Variant 'bjm' not found for this method"},
      {"slaterdirac", "bj", wrap + "'slaterdirac' and variant 'bj': Variant 'bj' not found for this method"},
      {"cf22d", "zero", wrap + "'cf22d' and variant 'zero': Deserialization error: missing field `s8`"},
      {"foo", "nonsense", wrap + "'foo' and variant 'nonsense': Method 'foo' not found in database"},
      {"S\u212Aala-1.0", "bj", ""},
  };
  for (const Case& c : cases) {
    auto calc = D3Engine::build(c.method, c.version);
    if (c.error.empty()) {
      EXPECT_TRUE(calc) << c.method << " " << c.version << ": " << calc.error().display();
      if (calc) {
        EXPECT_EQ(calc->damping().s9(), 0.0);
        EXPECT_EQ(calc->method(), c.method);
      }
    } else {
      ASSERT_FALSE(calc) << c.method;
      EXPECT_EQ(calc.error().display(), c.error);
    }
  }
  // The skala name finds the quoted key, with the numbers of b3lyp's bj entry.
  auto skala = D3Engine::build("Skala 1.1", "");
  ASSERT_TRUE(skala);
  EXPECT_EQ(std::get<RationalDamping>(skala->damping().record()).a1, 0.3981);
}

}  // namespace
}  // namespace zephra::dispersion
