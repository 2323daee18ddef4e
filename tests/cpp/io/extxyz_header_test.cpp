#include <gtest/gtest.h>

#include "zephra/io/extxyz.hpp"
#include "zephra/io/structure_format.hpp"
#include "zephra/core/units.hpp"
#include "zephra/support/format.hpp"

using namespace zephra;
using namespace zephra::io;

namespace {

std::string show(const InfoValue& v) {
  switch (v.index()) {
    case 0: return std::get<bool>(v) ? "Bool(true)" : "Bool(false)";
    case 1: return "Integer(" + std::to_string(std::get<std::int64_t>(v)) + ")";
    case 2: return "Real(" + format_f64_debug(std::get<double>(v)) + ")";
    default: return "String(" + std::get<std::string>(v) + ")";
  }
}

// The header as one line: info entries, then the property declarations, then cell and pbc.
std::string describe(std::string_view line) {
  auto h = parse_extxyz_header(line);
  if (!h) return h.error().display();
  std::string s;
  for (const auto& [k, v] : h->info) s += k + "=" + show(v) + " ";
  s += "|";
  for (const auto& p : h->properties) s += p.name + ":" + "SIRL"[static_cast<int>(p.type)] + ":" + std::to_string(p.count) + " ";
  if (h->lattice_bohr) s += "| lattice";
  if (h->pbc) s += fmt("| pbc {}{}{}", (*h->pbc)[0] ? 'T' : 'F', (*h->pbc)[1] ? 'T' : 'F', (*h->pbc)[2] ? 'T' : 'F');
  return s;
}

}  // namespace

TEST(ExtxyzHeader, Grammar) {
  struct Case { std::string line; std::string expected; };
  const Case cases[] = {
      {"just a molecule", "|species:S:1 pos:R:3 "},
      {"", "|species:S:1 pos:R:3 "},
      {"a=1 word b=2", "invalid input: malformed extxyz comment line: expected key=value near 'word b=2' in 'a=1 word b=2'"},
      {"=1", "invalid input: malformed extxyz comment line: expected key=value near '=1' in '=1'"},
      {"a=", "a=String() |species:S:1 pos:R:3 "},
      {"a= b", "a=String(b) |species:S:1 pos:R:3 "},
      {"a =b=c", "a=String(b=c) |species:S:1 pos:R:3 "},
      {R"(s="say \"hi\"")", "s=String(say \"hi\") |species:S:1 pos:R:3 "},
      {R"(s='it"s' t=1)", "s=String(it\"s) t=Integer(1) |species:S:1 pos:R:3 "},
      {R"(s="a b"t=2)", "s=String(a b) t=Integer(2) |species:S:1 pos:R:3 "},
      {R"(s="open)", "invalid input: malformed extxyz comment line: unterminated quoted value for key 's' in 's=\"open'"},
      {"a=1 a=2", "invalid input: malformed extxyz comment line: duplicate key 'a' in 'a=1 a=2'"},
      {"pbc=\"F F F\" PBC=x", "|species:S:1 pos:R:3 | pbc FFF"},
      {"properties=x:S:1", "|species:S:1 pos:R:3 "},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.line), c.expected) << c.line;
}

TEST(ExtxyzHeader, InfoTyping) {
  struct Case { std::string text; std::string expected; };
  const Case cases[] = {
      {"T", "Bool(true)"},          {"True", "Bool(true)"},       {"false", "Bool(false)"},
      {"TRUE", "String(TRUE)"},     {"42", "Integer(42)"},        {"-7", "Integer(-7)"},
      {"+", "String(+)"},           {"1e3", "Real(1000.0)"},      {"12345678901234567890", "Real(1.2345678901234567e19)"},
      {"abc", "String(abc)"},       {"nan", "Real(NaN)"},         {"", "String()"},
      {"1", "Integer(1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(parse_extxyz_info_value(c.text)), c.expected) << c.text;
  EXPECT_EQ(describe("q=\"42\""), "q=String(42) |species:S:1 pos:R:3 ");
}

TEST(ExtxyzHeader, PropertiesLatticePbc) {
  struct Case { std::string line; std::string expected; };
  const Case cases[] = {
      {"Properties=species:S:1:pos:R:3:forces:r:3:ok:L:1", "|species:S:1 pos:R:3 forces:R:3 ok:L:1 "},
      {"Properties=species:S:1:pos", "invalid input: extxyz Properties must contain name:type:columns triples, got 'species:S:1:pos'"},
      {"Properties=species:S:", "invalid input: invalid extxyz column count for property 'species': cannot parse integer from empty string"},
      {"Properties=species:S:0", "invalid input: extxyz property 'species' must have at least one column"},
      {"Properties=species:X:1", "invalid input: unsupported extxyz property type 'X'"},
      {"Properties=species:RR:1", "invalid input: unsupported extxyz property type 'RR'"},
      {"Lattice=\"1 0 0 0 1 0\"", "invalid input: extxyz Lattice requires 9 values, got 6"},
      {"Lattice=\"1 0 0 0 1 0 0 0 x\"", "invalid input: Lattice: invalid float literal"},
      {"Lattice=\"1 0 0 0 1 0 0 0 1\"", "|species:S:1 pos:R:3 | lattice"},
      {"Lattice=\"1 0 0 0 1 0 0 0 1\" pbc=\"T F T\"", "|species:S:1 pos:R:3 | lattice| pbc TFT"},
      {"pbc=\"1 0 1\"", "|species:S:1 pos:R:3 | pbc TFT"},
      {"pbc=\"T yes T\"", "invalid input: extxyz pbc: invalid boolean token 'yes'"},
      {"pbc=\"T T\"", "invalid input: extxyz pbc requires 3 flags, got 2"},
      // Properties are checked before Lattice, Lattice before pbc.
      {"pbc=x Lattice=1 Properties=a", "invalid input: extxyz Properties must contain name:type:columns triples, got 'a'"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.line), c.expected) << c.line;
  auto h = parse_extxyz_header("Lattice=\"2 0 0 0 2 0 0 0 2\"");
  EXPECT_EQ((*h->lattice_bohr)[0], 2 * units::kAngstromToBohr);
}

TEST(ExtxyzHeader, AtomLineFields) {
  struct Case { std::string line; std::string expected; };
  const Case cases[] = {
      {"  H 0 0 0.74 ", "[H][0][0][0.74]"},
      {"'H' 1 2 3", "[H][1][2][3]"},
      {"ab\"c d\"ef 1", "[abc def][1]"},
      {R"("a\"b\\c" x)", "[a\"b\\c][x]"},
      {"\"\" 1", "[1]"},
      {"'1 2' 3", "[1 2][3]"},
      {R"(back\slash)", "[back\\slash]"},
      {"\"open 1 2", "invalid input: unterminated quoted field in extxyz atom line '\"open 1 2'"},
  };
  std::vector<std::string_view> out;
  std::string scratch;
  for (const auto& c : cases) {
    auto r = split_atom_line_fields(c.line, out, scratch);
    std::string s;
    if (!r) {
      s = r.error().display();
    } else {
      for (auto f : out) {
        s += '[';
        s += f;
        s += ']';
      }
    }
    EXPECT_EQ(s, c.expected) << c.line;
  }
}

TEST(StructureFormat, NamesAndSniffing) {
  struct Case { std::string name; std::string parsed; };
  const Case names[] = {
      {"XYZ", "xyz"}, {"Cif", "cif"}, {"TRAJECTORY", "traj"}, {"traj", "traj"}, {"json", "json"},
      {" xyz", "invalid input: unknown structure format \" xyz\""},
      {"VASP", "invalid input: unknown structure format \"vasp\""},
      {"exyz", "invalid input: unknown structure format \"exyz\""},
  };
  for (const auto& c : names) {
    auto r = parse_structure_format(c.name);
    EXPECT_EQ(r ? std::string(structure_format_name(*r)) : r.error().display(), c.parsed) << c.name;
  }
  struct Sniff { std::string file; std::string format; };
  const Sniff files[] = {
      {"/data/POSCAR", "poscar"}, {"CONTCAR", "poscar"}, {"run.EXYZ", "extxyz"}, {"x.vasp", "poscar"},
      {"a.trajectory", "-"},      {".xyz", "-"},         {"noext", "-"},         {"dir/a.cif/", "cif"},
      {"a.json/.", "json"},       {"..", "-"},           {"/", "-"},             {"", "-"},
      {"a.", "-"},                {"m.traj", "traj"},    {"a/..", "-"},
  };
  for (const auto& c : files) {
    auto f = sniff_format(c.file);
    EXPECT_EQ(f ? std::string(structure_format_name(*f)) : "-", c.format) << c.file;
  }
}
