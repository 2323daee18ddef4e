#include <gtest/gtest.h>

#include "bse_test_files.hpp"
#include "zephra/qc/basis/bse.hpp"

using namespace zephra::qc;

namespace {

std::string error_of(const auto& r) { return r ? std::string("ok") : r.error().display(); }

const char* kHeader = R"("molssi_bse_schema": {"schema_type": "complete", "schema_version": "0.1"})";

std::string complete(const std::string& elements, const std::string& extra = "") {
  return std::string("{") + kHeader + extra + R"(, "elements": {)" + elements + "}}";
}

std::string shell_json(const std::string& body) { return R"({"electron_shells": [)" + body + "]}"; }

const char* kSShell = R"({"function_type": "gto", "angular_momentum": [0], "exponents": ["1.0"], "coefficients": [["1.0"]]})";

}  // namespace

TEST(BseFiles, EmbeddedEntryNames) {
  EXPECT_EQ(embedded_entry_name("/__qc_embedded_bse__/def2-SVP.1.table.json"), "def2-SVP.1.table.json");
  EXPECT_EQ(embedded_entry_name("/__qc_embedded_bse__//sto///STO-3G.1.json"), "sto/STO-3G.1.json");
  EXPECT_EQ(embedded_entry_name("/__qc_embedded_bse__/./sto/STO-3G.1.json"), "sto/STO-3G.1.json");
  EXPECT_EQ(embedded_entry_name("/__qc_embedded_bse__/sto/../sto/x.json"), "sto/../sto/x.json");
  EXPECT_EQ(embedded_entry_name("/__qc_embedded_bse__"), std::nullopt);
  EXPECT_EQ(embedded_entry_name("/__qc_embedded_bse__/"), std::nullopt);
  EXPECT_EQ(embedded_entry_name("__qc_embedded_bse__/sto/STO-3G.1.json"), std::nullopt);
  EXPECT_EQ(embedded_entry_name("/data/__qc_embedded_bse__/x.json"), std::nullopt);

  EXPECT_TRUE(read_basis_data_file("/__qc_embedded_bse__//sto///STO-3G.1.json"));
  EXPECT_EQ(error_of(read_basis_data_file("/__qc_embedded_bse__/sto/../sto/STO-3G.1.json")),
            "invalid BSE request: failed to read embedded basis data file /__qc_embedded_bse__/sto/../sto/STO-3G.1.json: "
            "no entry named 'sto/../sto/STO-3G.1.json' in the ZIP archive");
  EXPECT_FALSE(read_basis_data_file("/__qc_embedded_bse__/STO-3G.1.TABLE.json"));
  EXPECT_EQ(error_of(read_basis_data_file("/__qc_embedded_bse__")),
            "invalid BSE request: failed to read basis data file /__qc_embedded_bse__: No such file or directory (os "
            "error 2)");
  EXPECT_FALSE(basis_data_file_exists("/__qc_embedded_bse__/sto/STO-3G.metadata.json"));
  EXPECT_TRUE(basis_data_file_exists("/__qc_embedded_bse__/def2-SVP.metadata.json"));

  BseTempDir dir;
  dir.write("bad.json", "{\"a\": \"\xff\"}");
  std::filesystem::create_directories(dir.root() + "/x.metadata.json");
  EXPECT_FALSE(basis_data_file_exists(dir.root() + "/x.metadata.json"));
  EXPECT_EQ(error_of(read_basis_data_file(dir.root() + "/bad.json")),
            "invalid BSE request: failed to read basis data file " + dir.root() +
                "/bad.json: stream did not contain valid UTF-8");
}

TEST(BseFiles, DocumentNames) {
  const std::pair<const char*, const char*> bases[] = {
      {"def2-SVP.1.table.json", "def2-SVP"}, {"quorvane/def2-SV(P).1.element.json", "def2-SV(P)"},
      {"sto/STO-3G.1.json", "STO-3G"},       {"def2-SVP.table.json", "def2-SVP"},
      {"my.basis.json", "my.basis"},         {"set.rev2.json", "set.rev2"},
      {".1.json", ".1"},                     {"x.12.json", "x"}};
  for (const auto& [path, base] : bases) EXPECT_EQ(document_base_name(path), base) << path;
  EXPECT_EQ(document_base_name("notes.txt"), std::nullopt);
  EXPECT_EQ(basis_name_from_file_name("notes.txt"), "notes");
  EXPECT_EQ(basis_name_from_file_name("README"), "README");
  EXPECT_EQ(basis_name_from_file_name(".json"), ".json");
  EXPECT_EQ(sibling_metadata_path("/__qc_embedded_bse__/def2-SVP.1.table.json"), "/__qc_embedded_bse__/def2-SVP.metadata.json");
  EXPECT_EQ(sibling_metadata_path("/__qc_embedded_bse__/sto/STO-3G.1.json"), "/__qc_embedded_bse__/sto/STO-3G.metadata.json");
  EXPECT_EQ(sibling_metadata_path("/a/def2-SVP.metadata.json"), std::nullopt);
}

TEST(BseDocuments, SyntaxKindsAndKeys) {
  BseTempDir dir;
  struct Case {
    std::string text;
    std::string message;  // after "invalid BSE data: {file}"
  };
  const Case cases[] = {
      {"[1]", ": expected public BSE JSON basis data"},
      {"", ": expected public BSE JSON basis data"},
      {"{} {}", ": invalid BSE JSON syntax: trailing characters at line 1 column 4"},
      {R"({"molssi_bse_schema": {"schema_type": "metadata"}, "elements": {}})",
       R"(:$.molssi_bse_schema.schema_type: unsupported BSE JSON schema_type "metadata"; load complete/component JSON data or element manifests)"},
      {R"({"molssi_bse_schema": {"schema_type": "Table"}})",
       R"(:$.molssi_bse_schema.schema_type: unsupported BSE JSON schema_type "Table"; load complete/component JSON data or element manifests)"},
      {R"({"molssi_bse_schema": {"schema_type": 3}})", ":$.molssi_bse_schema.schema_type: expected JSON string"},
      {R"({"molssi_bse_schema": {}})", ":$.molssi_bse_schema: missing required BSE JSON field \"schema_type\""},
      {"{" + std::string(kHeader) + "}", ":$: missing required BSE JSON field \"elements\""},
      {complete(""), ":$.elements: BSE JSON basis data contains no elements"},
      {complete(R"("1": {}, "x": {}, "2": {})"), ":$.elements: invalid atomic number key \"x\": invalid digit found in string"},
      {complete(R"("0": {})"), ":$.elements: atomic number must be positive, got 0"},
      {complete(R"("-3": {})"), ":$.elements: atomic number must be positive, got -3"},
      {complete(R"("8.0": {})"), ":$.elements: invalid atomic number key \"8.0\": invalid digit found in string"},
      {complete(R"(" 8": {})"), ":$.elements: invalid atomic number key \" 8\": invalid digit found in string"},
      {complete(R"("+": {})"), ":$.elements: invalid atomic number key \"+\": invalid digit found in string"},
      {complete(R"("": {})"), ":$.elements: invalid atomic number key \"\": cannot parse integer from empty string"},
      {complete(R"("a\"b\\": {})"), ":$.elements: invalid atomic number key \"a\\\"b\\\\\": invalid digit found in string"},
      {complete(R"("8": 3)"), ":$.elements.8: expected JSON object"},
  };
  int k = 0;
  for (const Case& c : cases) {
    const std::string path = dir.write("doc" + std::to_string(k++) + ".json", c.text);
    EXPECT_EQ(error_of(load_bse_document(path, dir.root())), "invalid BSE data: " + path + c.message) << c.text;
  }
  // Leading white space before "{" is fine; keys "+8" and "08" both read as 8.
  const std::string ok = dir.write("ok.json", " \n" + complete(std::string(R"("+8": )") + shell_json(kSShell) +
                                                                 R"(, "08": )" + shell_json("") + R"(, "1": {})"));
  auto data = load_bse_document(ok, dir.root());
  ASSERT_TRUE(data) << data.error().display();
  ASSERT_EQ(data->elements.size(), 3u);
  EXPECT_EQ(data->elements[0].atomic_number, 1);
  EXPECT_EQ(data->elements[1].atomic_number, 8);
  // Keys run in byte order ("+8" before "08"), so the "+8" record comes first.
  EXPECT_EQ(data->elements[1].shells.size(), 1u);
  EXPECT_TRUE(data->elements[2].shells.empty());
  EXPECT_EQ(data->name, "ok");
  EXPECT_EQ(data->family, "external");
}

TEST(BseDocuments, ShellAndNumberRules) {
  BseTempDir dir;
  auto load_shell = [&](const std::string& shell) {
    static int n = 0;
    const std::string path = dir.write("s" + std::to_string(n++) + ".json", complete(R"("8": )" + shell_json(shell)));
    auto r = load_bse_document(path, dir.root());
    return std::make_pair(path, std::move(r));
  };
  struct Case {
    std::string shell;
    std::string message;
  };
  const std::string at = ":$.elements.8.electron_shells[0]";
  const Case cases[] = {
      {"3", at + ": expected JSON object"},
      {R"({"function_type": 3, "angular_momentum": [0], "exponents": [1], "coefficients": [[1]]})", at + ".function_type: expected JSON string"},
      {R"({"function_type": "  ", "angular_momentum": [0], "exponents": [1], "coefficients": [[1]]})", at + ".function_type: function_type is empty"},
      {R"({"angular_momentum": [0], "exponents": [1], "coefficients": [[1]]})", at + ": missing required BSE JSON field \"function_type\""},
      {R"({"function_type": "gto", "angular_momentum": [1.0], "exponents": [1], "coefficients": [[1]]})", at + ".angular_momentum[0]: expected integer number"},
      {R"({"function_type": "gto", "angular_momentum": [3000000000], "exponents": [1], "coefficients": [[1]]})", at + ".angular_momentum[0]: number too large to fit in target type"},
      {R"({"function_type": "gto", "angular_momentum": [-1], "exponents": [1], "coefficients": [[1]]})", at + ".angular_momentum: angular momentum must be nonnegative"},
      {R"({"function_type": "gto", "angular_momentum": [true], "exponents": [1], "coefficients": [[1]]})", at + ".angular_momentum[0]: expected integer"},
      {R"({"function_type": "gto", "angular_momentum": ["1.0"], "exponents": [1], "coefficients": [[1]]})", at + ".angular_momentum[0]: invalid integer \"1.0\": invalid digit found in string"},
      {R"({"function_type": "gto", "angular_momentum": [0], "exponents": [0], "coefficients": [[1]]})", at + ".exponents: shell exponents must be positive finite numbers"},
      {R"({"function_type": "gto", "angular_momentum": [0], "exponents": ["nan"], "coefficients": [[1]]})", at + ".exponents: shell exponents must be positive finite numbers"},
      {R"({"function_type": "gto", "angular_momentum": [0], "exponents": ["1,5"], "coefficients": [[1]]})", at + ".exponents[0]: invalid float \"1,5\": invalid float literal"},
      {R"({"function_type": "gto", "angular_momentum": [0], "exponents": [""], "coefficients": [[1]]})", at + ".exponents[0]: invalid float \"\": cannot parse float from empty string"},
      {R"({"function_type": "gto", "angular_momentum": [0], "exponents": [true], "coefficients": [[1]]})", at + ".exponents[0]: expected number or numeric string"},
      {R"({"function_type": "gto", "angular_momentum": [0, 1], "exponents": [1], "coefficients": [[1]]})", at + ".coefficients: combined shell has 2 angular momentum entries but 1 coefficient rows"},
      {R"({"function_type": "gto", "angular_momentum": [0], "exponents": [1, 2], "coefficients": [[1]]})", at + ".coefficients[0]: coefficient row has 1 entries but shell has 2 exponents"},
      {R"({"function_type": "gto", "angular_momentum": [0], "exponents": [1], "coefficients": [["nan"]]})", at + ".coefficients[0]: shell coefficients must be finite numbers"},
      {R"({"function_type": "gto", "angular_momentum": [0], "exponents": [1], "coefficients": 1})", at + ".coefficients: expected JSON array"},
  };
  for (const Case& c : cases) {
    auto [path, r] = load_shell(c.shell);
    EXPECT_EQ(error_of(r), "invalid BSE data: " + path + c.message) << c.shell;
  }
  auto [path, r] = load_shell(
      R"({"function_type": " gto_spherical ", "angular_momentum": [" 12 ", "+1"], "exponents": ["0.7161683735E+02", "0.7161683735D+02"],)"
      R"( "coefficients": [["0.7161683735d+02", 1], [2, 3]]})");
  ASSERT_TRUE(r) << r.error().display();
  const BseShell& s = r->elements[0].shells[0];
  EXPECT_EQ(s.function_type, "gto_spherical");
  EXPECT_EQ(s.angular_momentum, (std::vector<std::int32_t>{12, 1}));
  EXPECT_EQ(s.exponents, (std::vector<double>{71.61683735, 71.61683735}));
  EXPECT_EQ(s.coefficients[0][0], 71.61683735);
}

TEST(BseDocuments, EcpRules) {
  BseTempDir dir;
  auto pot = [](int l, const std::string& rest = R"("r_exponents": [2], "gaussian_exponents": [1.5], "coefficients": [[2.0]])") {
    return R"({"angular_momentum": [)" + std::to_string(l) + "], " + rest + "}";
  };
  struct Case {
    std::string element;
    std::string message;
  };
  const std::string at = ":$.elements.37";
  const Case cases[] = {
      {R"({"ecp_potentials": []})", at + ": ecp_potentials require ecp_electrons"},
      {R"({"ecp_electrons": 28})", at + ": ecp_electrons require ecp_potentials"},
      {R"({"ecp_electrons": 0, "ecp_potentials": []})", at + ".ecp_electrons: ecp_electrons must be positive"},
      {R"({"ecp_electrons": -2, "ecp_potentials": []})", at + ".ecp_electrons: number too small to fit in target type"},
      {R"({"ecp_electrons": 4294967296, "ecp_potentials": []})", at + ".ecp_electrons: number too large to fit in target type"},
      {R"({"ecp_electrons": 28, "ecp_potentials": []})", at + ".ecp_potentials: ECP potentials must not be empty"},
      {R"({"ecp_electrons": 28, "ecp_potentials": [)" + pot(0) + "]}", at + ".ecp_potentials: ECP local channel angular momentum must be positive"},
      {R"({"ecp_electrons": 28, "ecp_potentials": [{"ecp_type": "spinorbit_ecp", "angular_momentum": [1]}]})",
       at + ".ecp_potentials[0].ecp_type: unsupported ECP type \"spinorbit_ecp\""},
      {R"({"ecp_electrons": 28, "ecp_potentials": [)" + pot(1, R"("r_exponents": [2, 2], "gaussian_exponents": [1, 2, 3], "coefficients": [[1, 2, 3]])") + "]}",
       at + ".ecp_potentials[0]: ECP primitive fields have inconsistent lengths: r_exponents=2, gaussian_exponents=3, coefficients=3"},
      {R"({"ecp_electrons": 28, "ecp_potentials": [)" + pot(1, R"("r_exponents": [2], "gaussian_exponents": [0], "coefficients": [[1]])") + "]}",
       at + ".ecp_potentials[0].gaussian_exponents[0]: ECP gaussian exponent must be positive and finite"},
      {R"({"ecp_electrons": 28, "ecp_potentials": [)" + pot(1, R"("r_exponents": [2], "gaussian_exponents": [1], "coefficients": [[1], [2]])") + "]}",
       at + ".ecp_potentials[0].coefficients: ECP potential must have exactly one coefficient row"},
      {R"({"ecp_electrons": 28, "ecp_potentials": [{"angular_momentum": [1, 2]}]})",
       at + ".ecp_potentials[0].angular_momentum: ECP potential must have exactly one angular momentum channel"},
      {R"({"ecp_electrons": 28, "ecp_potentials": [)" + pot(1, R"("r_exponents": [-1], "gaussian_exponents": [1], "coefficients": [[1]])") + "]}",
       at + ".ecp_potentials[0].r_exponents: ECP r_exponents must be nonnegative"},
      {R"({"ecp_electrons": 28, "ecp_potentials": [)" + pot(1, R"("r_exponents": [], "gaussian_exponents": [], "coefficients": [[]])") + "]}",
       at + ".ecp_potentials: ECP local channel is empty"},
      {R"({"ecp_electrons": 28, "ecp_potentials": [)" + pot(1000000) + "]}",
       at + ".ecp_potentials: ECP channel angular momentum 1000000 exceeds 32"},
  };
  int k = 0;
  for (const Case& c : cases) {
    const std::string path = dir.write("e" + std::to_string(k++) + ".json", complete(R"("37": )" + c.element));
    EXPECT_EQ(error_of(load_bse_document(path, dir.root())), "invalid BSE data: " + path + c.message) << c.element;
  }
  // l = 3 first (as def2 writes it) or last gives one record; l = 1 twice merges in order; a
  // missing l leaves an empty channel; ecp_type may be absent or a non-string.
  const std::string rb = dir.write(
      "rb.json", complete(R"("37": {"ecp_electrons": "28", "ecp_potentials": [)" + pot(3) + "," + pot(0) + "," +
                          pot(1, R"("ecp_type": 5, "r_exponents": [2], "gaussian_exponents": [1.0], "coefficients": [[1.0]])") + "," +
                          pot(1, R"("r_exponents": [1], "gaussian_exponents": [2.0], "coefficients": [[3.0]])") + "]}"));
  auto data = load_bse_document(rb, dir.root());
  ASSERT_TRUE(data) << data.error().display();
  const BseEcp& ecp = *data->elements[0].ecp;
  EXPECT_EQ(ecp.max_l, 3u);
  EXPECT_EQ(ecp.core_electrons, 28u);
  EXPECT_EQ(ecp.local, (std::vector<BseEcpPrimitive>{{1.5, 2.0, 2}}));
  ASSERT_EQ(ecp.semilocal.size(), 3u);
  EXPECT_EQ(ecp.semilocal[1], (std::vector<BseEcpPrimitive>{{1.0, 1.0, 2}, {2.0, 3.0, 1}}));
  EXPECT_TRUE(ecp.semilocal[2].empty());
}

TEST(BseDocuments, ManifestsMergeComponents) {
  BseTempDir dir;
  const std::string p_shell = R"({"function_type": "gto", "angular_momentum": [1], "exponents": [2.0], "coefficients": [[1]]})";
  const std::string ecp = R"("ecp_electrons": 2, "ecp_potentials": [{"angular_momentum": [1], "r_exponents": [2], "gaussian_exponents": [1], "coefficients": [[1]]}])";
  dir.write("c/base.json", complete(R"("1": )" + shell_json(std::string(kSShell) + "," + p_shell) + R"(, "3": )" + shell_json(kSShell)));
  dir.write("c/extra.json", complete(R"("1": )" + shell_json(std::string(kSShell)) + R"(, "3": {)" + ecp + "}"));
  auto manifest = [&](const std::string& name, const std::string& element3) {
    return dir.write(name, std::string(R"({"molssi_bse_schema": {"schema_type": "element"}, "elements": {"1": {"components": ["c/base.json", "./c//extra.json"]}, "3": )") +
                               element3 + "}}");
  };
  const std::string good = manifest("good.1.element.json", R"({"components": ["c/base.json", "c/extra.json"]})");
  auto data = load_bse_document(good, dir.root());
  ASSERT_TRUE(data) << data.error().display();
  // s (base), s (extra), p (base): ordered by l, base before extra within one l.
  const auto& h = data->elements[0].shells;
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].angular_momentum[0] + h[1].angular_momentum[0] + 10 * h[2].angular_momentum[0], 10);
  EXPECT_TRUE(data->elements[1].ecp);
  EXPECT_EQ(data->name, "good");

  struct Case {
    std::string element3;
    std::string message;
  };
  const Case cases[] = {
      {R"({"components": []})", ":$.elements.3.components: components must not be empty"},
      {R"({"components": ["   "]})", ":$.elements.3.components[0]: component path is empty"},
      {R"({"components": ["/abs/x.json"]})", ":$.elements.3.components[0]: component path must be relative to the BSE data root"},
      {R"({"components": ["../x.json"]})", ":$.elements.3.components[0]: component path must be relative to the BSE data root"},
      {R"({"components": ["a/../x.json"]})", ":$.elements.3.components[0]: component path must be relative to the BSE data root"},
      {R"({"components": [1]})", ":$.elements.3.components[0]: expected JSON string"},
      {R"({})", ":$.elements.3: element manifest resolved no electron shells or ECP data"},
      {std::string("{") + ecp + R"(, "components": ["c/extra.json"]})", ":$.elements.3.components[0]: duplicate ECP data for an element across BSE components"},
  };
  int k = 0;
  for (const Case& c : cases) {
    const std::string path = manifest("bad" + std::to_string(k++) + ".json", c.element3);
    EXPECT_EQ(error_of(load_bse_document(path, dir.root())), "invalid BSE data: " + path + c.message) << c.element3;
  }
  const std::string missing = dir.write(
      "missing.json", R"({"molssi_bse_schema": {"schema_type": "element"}, "elements": {"2": {"components": ["c/base.json"]}}})");
  EXPECT_EQ(error_of(load_bse_document(missing, dir.root())),
            "invalid BSE data: " + missing + ":$.elements.2.components[0]: component " + dir.root() +
                "/c/base.json has no data for element Z=2");

  // A table routes elements to manifests; one that lacks the element is named.
  const std::string table = dir.write(
      "t.1.table.json", R"({"molssi_bse_schema": {"schema_type": "table"}, "elements": {"1": "good.1.element.json", "2": "good.1.element.json"}})");
  EXPECT_EQ(error_of(load_bse_document(table, dir.root())),
            "invalid BSE data: " + table + ":$.elements.2: element manifest " + dir.root() +
                "/good.1.element.json has no data for element Z=2");
  const std::string table_ok = dir.write(
      "u.1.table.json", R"({"molssi_bse_schema": {"schema_type": "table"}, "elements": {"3": "good.1.element.json"}})");
  dir.write("u.metadata.json", R"({"molssi_bse_schema": {"schema_type": "metadata"}, "names": [" ", " U-basis "], "family": 42})");
  auto t = load_bse_document(table_ok, dir.root());
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(t->name, "U-basis");
  EXPECT_EQ(t->family, "external");
  ASSERT_EQ(t->elements.size(), 1u);
  EXPECT_EQ(t->elements[0].atomic_number, 3);

  const std::string bad_meta_doc = dir.write("v.json", complete(R"("1": {})"));
  dir.write("v.metadata.json", "{");
  EXPECT_EQ(error_of(load_bse_document(bad_meta_doc, dir.root())),
            "invalid BSE data: " + dir.root() + "/v.metadata.json: invalid BSE metadata JSON syntax: EOF while parsing an object at line 1 column 2");
  const std::string wrong_meta_doc = dir.write("w.json", complete(R"("1": {})"));
  dir.write("w.metadata.json", R"({"molssi_bse_schema": {"schema_type": "complete"}, "names": ["a", 3]})");
  EXPECT_EQ(error_of(load_bse_document(wrong_meta_doc, dir.root())),
            "invalid BSE data: " + dir.root() + "/w.metadata.json:$.molssi_bse_schema.schema_type: expected BSE metadata schema_type, got \"complete\"");
  const std::string names_doc = dir.write("y.json", complete(R"("1": {})"));
  dir.write("y.metadata.json", R"({"molssi_bse_schema": {"schema_type": "metadata"}, "names": ["a", 3]})");
  EXPECT_EQ(error_of(load_bse_document(names_doc, dir.root())),
            "invalid BSE data: " + dir.root() + "/y.metadata.json:$.names[1]: expected JSON string");
}

TEST(BseDocuments, ReferenceCyclesAreRefused) {
  BseTempDir dir;
  const std::string a = dir.write(
      "a.1.element.json", R"({"molssi_bse_schema": {"schema_type": "element"}, "elements": {"1": {"components": ["b.1.element.json"]}}})");
  dir.write("b.1.element.json",
            R"({"molssi_bse_schema": {"schema_type": "element"}, "elements": {"1": {"components": ["a.1.element.json"]}}})");
  auto r = load_bse_document(a, dir.root());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BseError::Kind::InvalidData);
  EXPECT_NE(r.error().text.find("manifest reference cycle"), std::string::npos) << r.error().text;
  // A failed load is not cached: after the cycle is broken the same path loads.
  dir.write("b.1.element.json", complete(R"("1": )" + shell_json(kSShell)));
  EXPECT_TRUE(load_bse_document(a, dir.root()));

  // A chain of manifests deeper than any real data stops with an error instead of recursing on.
  const int depth = 80;
  for (int k = 0; k < depth; ++k)
    dir.write("chain" + std::to_string(k) + ".json",
              R"({"molssi_bse_schema": {"schema_type": "element"}, "elements": {"1": {"components": ["chain)" +
                  std::to_string(k + 1) + R"(.json"]}}})");
  dir.write("chain" + std::to_string(depth) + ".json", complete(R"("1": )" + shell_json(kSShell)));
  auto deep = load_bse_document(dir.root() + "/chain0.json", dir.root());
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().text.find("manifests nest more than 64 documents deep"), std::string::npos);
  EXPECT_TRUE(load_bse_document(dir.root() + "/chain30.json", dir.root()));
}
