#include "zephra/qc/basis/basis_resolution.hpp"

#include <array>
#include <cmath>
#include <map>
#include <limits>

#include "minao_builtin_tables.hpp"
#include "zephra/core/element.hpp"
#include "zephra/qc/integrals/one_electron.hpp"
#include "zephra/qc/basis/basis_names.hpp"
#include "zephra/qc/basis/cp2k.hpp"
#include "zephra/support/format.hpp"
#include "zephra/support/text_scan.hpp"

namespace zephra::qc {

namespace {

Err<EngineError> invalid(std::string message) { return make_err(EngineError::invalid_input(std::move(message))); }

EngineError loader_error(const BseError& e) {
  return EngineError::invalid_input(fmt("basis set loader error: {}", e.display()));
}

// ---- CP2K road ----

// One contraction of a CP2K basis before normalisation.
struct RawContraction {
  std::int32_t l;
  std::vector<double> exponents;
  std::vector<double> coefficients;
};

EngineResult<std::vector<std::int32_t>> parse_int_tokens(std::string_view line) {
  std::vector<std::int32_t> out;
  for (std::string_view t : text::split_whitespace(line)) out.push_back(ZTRY(parse_cp2k_int(t)));
  return out;
}

// The shell blocks of one element's CP2K basis, ordered by angular momentum with all-zero rows
// dropped. Every count in the text only bounds a loop over lines that must exist; nothing is
// sized from it.
EngineResult<std::vector<Cp2kShellBlock>> parse_cp2k_blocks(const std::vector<std::string>& lines) {
  if (lines.size() < 2) return invalid("Not basis data");
  const std::int32_t nset = ZTRY(parse_cp2k_int(lines[1]));
  std::vector<Cp2kShellBlock> blocks;
  std::size_t next = 2;
  for (std::int32_t set = 0; set < nset; ++set) {
    if (next >= lines.size()) return invalid("Basis data incomplete");
    const std::vector<std::int32_t> head = ZTRY(parse_int_tokens(lines[next++]));
    if (head.size() < 5) return invalid("Basis data incomplete");
    const std::int32_t lmin = head[1], lmax = head[2], nexp = head[3];
    if (nexp < 0) return invalid(fmt("qc CP2K basis nexps must be non-negative, got {}", nexp));
    if (lmin < 0 || lmax < lmin) return invalid(fmt("qc CP2K basis invalid lmin/lmax {}/{}", lmin, lmax));
    const std::vector<std::int32_t> counts(head.begin() + 4, head.end());
    for (std::int32_t c : counts)
      if (c < 0) return invalid(fmt("qc CP2K basis contraction count must be non-negative, got {}", c));
    const std::int64_t nl = static_cast<std::int64_t>(lmax) - lmin + 1;
    if (nl > std::numeric_limits<std::int32_t>::max()) return invalid("qc CP2K basis angular momentum range overflow");
    if (static_cast<std::int64_t>(counts.size()) != nl) return invalid("Basis data incomplete");
    std::int64_t width = 1;
    for (std::int32_t c : counts) width += c;
    std::vector<std::vector<std::vector<double>>> groups(counts.size());
    for (std::int32_t row = 0; row < nexp; ++row) {
      if (next >= lines.size()) return invalid("Basis data incomplete");
      std::vector<double> values;
      for (std::string_view t : text::split_whitespace(lines[next++])) values.push_back(ZTRY(parse_cp2k_float(t)));
      if (static_cast<std::int64_t>(values.size()) != width) return invalid("Basis data incomplete");
      std::size_t v = 1;
      for (std::size_t g = 0; g < counts.size(); ++g) {
        std::vector<double> r{values[0]};
        r.insert(r.end(), values.begin() + static_cast<std::ptrdiff_t>(v),
                 values.begin() + static_cast<std::ptrdiff_t>(v + static_cast<std::size_t>(counts[g])));
        v += static_cast<std::size_t>(counts[g]);
        groups[g].push_back(std::move(r));
      }
    }
    for (std::size_t g = 0; g < groups.size(); ++g)
      blocks.push_back(ZTRY(Cp2kShellBlock::create(lmin + static_cast<std::int32_t>(g), std::move(groups[g]))));
  }
  std::vector<Cp2kShellBlock> ordered;
  for (std::int32_t l = 0; l <= 7; ++l) {
    for (const Cp2kShellBlock& b : blocks) {
      if (b.l != l) continue;
      std::vector<std::vector<double>> rows;
      for (const auto& r : b.rows)
        if (std::any_of(r.begin() + 1, r.end(), [](double c) { return c != 0.0; })) rows.push_back(r);
      if (rows.empty()) continue;
      ordered.push_back(ZTRY(Cp2kShellBlock::create(l, std::move(rows))));
    }
  }
  if (ordered.empty()) return invalid("Basis data not found");
  return ordered;
}

// The normalised shells of one element on atom 0, ready to be copied to every atom of it.
EngineResult<std::vector<GaussianShell>> cp2k_element_shells(std::string_view name, std::string_view symbol) {
  const auto lines = ZTRY(cp2k_basis_lines(name, symbol));
  const auto blocks = ZTRY(parse_cp2k_blocks(lines));
  std::vector<GaussianShell> shells;
  for (const Cp2kShellBlock& b : blocks) {
    std::vector<double> exponents;
    for (const auto& r : b.rows) exponents.push_back(r[0]);
    for (std::size_t c = 1; c < b.rows[0].size(); ++c) {
      std::vector<double> column;
      for (const auto& r : b.rows) column.push_back(r[c]);
      ZTRY_VOID(normalize_contraction(shells, b.l, true, exponents, column, 0));
    }
  }
  return shells;
}

EngineResult<GaussianBasis> resolve_cp2k(std::string_view name, std::span<const QcAtom> atoms) {
  // One element's block is cut out, parsed and normalised once per call and copied to every
  // atom of that element (the lookup does not depend on the atom).
  std::map<std::uint64_t, EngineResult<std::vector<GaussianShell>>> per_element;
  std::vector<GaussianShell> shells;
  for (std::size_t k = 0; k < atoms.size(); ++k) {
    const std::uint64_t z = atoms[k].atomic_number;
    if (z < 1 || z > 118) return invalid(fmt("qc CP2K basis loader does not know element Z={}", z));
    auto it = per_element.find(z);
    if (it == per_element.end())
      it = per_element.emplace(z, cp2k_element_shells(name, symbol_of_atomic_number(static_cast<std::uint8_t>(z)))).first;
    if (!it->second) return make_err(it->second.error());
    for (GaussianShell s : *it->second) {
      s.atom = k;
      shells.push_back(std::move(s));
    }
  }
  GaussianBasis basis = ZTRY(GaussianBasis::create(std::move(shells), {}));
  basis.name = std::string(name);
  basis.name_flag = is_gth_basis_name(name);
  return basis;
}

// ---- BSE and MINAO roads ----

std::string coverage_gap_text(const BasisCoverage& c) {
  return fmt("basis {} ({}) is missing element coverage: requested elements {}, covered elements {}, missing elements {}, "
             "ECP-backed requested elements {}",
             c.name, c.family, format_element_list(c.requested), format_element_list(c.covered),
             format_element_list(c.missing), format_element_list(c.ecp_backed));
}

EngineResult<GaussianBasis> resolve_bse(std::string_view name, std::span<const QcAtom> atoms) {
  const BasisCoverage coverage = ZTRY(basis_coverage(name, atoms));
  if (!coverage.missing.empty()) return invalid(coverage_gap_text(coverage));
  return load_bse_basis(name, atoms);
}

EngineResult<GaussianBasis> resolve_minao(std::span<const QcAtom> atoms) {
  std::vector<std::int64_t> elements;
  for (const QcAtom& a : atoms) elements.push_back(static_cast<std::int64_t>(a.atomic_number));
  std::sort(elements.begin(), elements.end());
  elements.erase(std::unique(elements.begin(), elements.end()), elements.end());
  auto data = request_basis("MINAO", elements);
  if (!data) return make_err(loader_error(data.error()));
  std::vector<GaussianShell> shells;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    const std::uint64_t z = atoms[i].atomic_number;
    if (z == 8) {
      ZTRY_VOID(add_minao_shell_pair(shells, i, 0, kOMinaoRowsS));
      ZTRY_VOID(add_minao_shell(shells, i, 1, kOMinaoRowsP));
    } else if (z == 26 || z == 28) {
      const bool iron = z == 26;
      ZTRY_VOID(add_minao_s_shells(shells, i, iron ? kFeMinaoRowsS : kNiMinaoRowsS));
      ZTRY_VOID(add_minao_shell_pair(shells, i, 1, iron ? kFeMinaoRowsP : kNiMinaoRowsP));
      ZTRY_VOID(add_minao_shell(shells, i, 2, iron ? kFeMinaoRowsD : kNiMinaoRowsD));
    } else {
      auto it = std::find_if(data->elements.begin(), data->elements.end(),
                             [&](const BseElementData& e) { return e.atomic_number == static_cast<std::int64_t>(z); });
      if (it == data->elements.end()) return invalid(fmt("basis {} has no data for element Z={}", data->name, z));
      ZTRY_VOID(add_bse_element_shells(shells, data->name, it->atomic_number, i, it->shells));
    }
  }
  return GaussianBasis::create(std::move(shells), {});
}

template <std::size_t W>
std::vector<double> column(std::span<const double[W]> rows, std::size_t c) {
  std::vector<double> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r[c]);
  return out;
}

template <std::size_t W>
EngineStatus add_minao_columns(std::vector<GaussianShell>& out, std::size_t atom, std::int32_t l,
                               std::span<const double[W]> rows) {
  const std::vector<double> exponents = column<W>(rows, 0);
  for (std::size_t c = 1; c < W; ++c)
    out.push_back(ZTRY(GaussianShell::create(atom, l, true, exponents, column<W>(rows, c))));
  return {};
}

}  // namespace

double contraction_self_overlap(const PositionedShell& shell) {
  const std::vector<double> block = overlap_pair_block(shell, shell);
  return block.empty() ? std::numeric_limits<double>::quiet_NaN() : block[0];
}

EngineStatus normalize_contraction(std::vector<GaussianShell>& out, std::int32_t l, bool spherical,
                                   const std::vector<double>& exponents, const std::vector<double>& coefficients,
                                   std::size_t atom) {
  if (l < 0) return invalid(fmt("shell angular momentum {} cannot convert to usize", l));
  auto shell = normalize_shell_coefficients(static_cast<std::size_t>(l), {0.0, 0.0, 0.0}, exponents, coefficients,
                                            spherical);
  if (!shell) return invalid(fmt("basis normalization failed: {}", shell.error().display()));
  const std::vector<double> block = overlap_pair_block(*shell, *shell);
  if (block.empty()) return invalid("basis normalization produced empty overlap matrix");
  const double s = block[0];
  if (!(s > 0.0) || !std::isfinite(s))
    return invalid(fmt("basis contraction self-overlap must be positive and finite, got {}", s));
  const double scale = 1.0 / std::sqrt(s);
  std::vector<double> scaled = coefficients;
  for (double& c : scaled) c *= scale;
  out.push_back(ZTRY(GaussianShell::create(atom, l, spherical, exponents, std::move(scaled))));
  return {};
}

EngineStatus add_bse_element_shells(std::vector<GaussianShell>& out, std::string_view basis_name, std::int64_t z,
                                    std::size_t atom, const std::vector<BseShell>& shells) {
  for (const BseShell& s : shells) {
    bool spherical;
    if (s.function_type == "gto" || s.function_type == "gto_cartesian") spherical = false;
    else if (s.function_type == "gto_spherical") spherical = true;
    else return invalid(fmt("unsupported BSE shell function_type '{}'", s.function_type));
    const std::size_t m = s.angular_momentum.size();
    if (m > 1) {
      if (s.coefficients.size() != m)
        return invalid(fmt("BSE combined shell for basis {} Z={} has {} angular momentum entries but {} coefficient rows",
                           basis_name, z, m, s.coefficients.size()));
      for (std::size_t k = 0; k < m; ++k)
        ZTRY_VOID(normalize_contraction(out, s.angular_momentum[k], spherical, s.exponents, s.coefficients[k], atom));
    } else if (m == 1) {
      for (const auto& row : s.coefficients)
        ZTRY_VOID(normalize_contraction(out, s.angular_momentum[0], spherical, s.exponents, row, atom));
    }
  }
  return {};
}

EngineStatus add_minao_shell_pair(std::vector<GaussianShell>& out, std::size_t atom, std::int32_t l,
                                  std::span<const double[3]> rows) {
  return add_minao_columns<3>(out, atom, l, rows);
}

EngineStatus add_minao_shell(std::vector<GaussianShell>& out, std::size_t atom, std::int32_t l,
                             std::span<const double[2]> rows) {
  return add_minao_columns<2>(out, atom, l, rows);
}

EngineStatus add_minao_s_shells(std::vector<GaussianShell>& out, std::size_t atom, std::span<const double[5]> rows) {
  return add_minao_columns<5>(out, atom, 0, rows);
}

EngineResult<EcpPrimitive> check_ecp_term(double exponent, double coefficient, std::int32_t power) {
  if (power < 0) return invalid(fmt("ECP primitive power n must be non-negative, got {}", power));
  if (!(exponent > 0.0) || !std::isfinite(exponent))
    return invalid(fmt("ECP primitive exponent must be positive and finite, got {}", exponent));
  if (!std::isfinite(coefficient)) return invalid(fmt("ECP primitive coefficient must be finite, got {}", coefficient));
  return EcpPrimitive{power, exponent, coefficient};
}

EngineResult<std::vector<EcpPrimitive>> collect_ecp_terms(const std::vector<BseEcpPrimitive>& terms) {
  std::vector<EcpPrimitive> out;
  out.reserve(terms.size());
  for (const BseEcpPrimitive& t : terms) out.push_back(ZTRY(check_ecp_term(t.exponent, t.coefficient, t.power)));
  return out;
}

EngineResult<GaussianBasis> build_bse_basis(const BseBasisData& data, std::span<const QcAtom> atoms) {
  std::vector<GaussianShell> shells;
  std::vector<EcpRecord> ecps;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    const auto z = static_cast<std::int64_t>(atoms[i].atomic_number);
    auto it = std::find_if(data.elements.begin(), data.elements.end(),
                           [&](const BseElementData& e) { return e.atomic_number == z; });
    if (it == data.elements.end()) return invalid(fmt("basis {} has no data for element Z={}", data.name, z));
    ZTRY_VOID(add_bse_element_shells(shells, data.name, z, i, it->shells));
    if (it->ecp) {
      std::vector<EcpPrimitive> local = ZTRY(collect_ecp_terms(it->ecp->local));
      std::vector<std::vector<EcpPrimitive>> semilocal;
      for (const auto& channel : it->ecp->semilocal) semilocal.push_back(ZTRY(collect_ecp_terms(channel)));
      ecps.push_back(ZTRY(EcpRecord::create(i, it->ecp->core_electrons, it->ecp->max_l, std::move(local),
                                            std::move(semilocal))));
    }
  }
  return GaussianBasis::create(std::move(shells), std::move(ecps));
}

EngineResult<GaussianBasis> load_bse_basis(std::string_view name, std::span<const QcAtom> atoms) {
  std::vector<std::int64_t> elements;
  for (const QcAtom& a : atoms) elements.push_back(static_cast<std::int64_t>(a.atomic_number));
  auto data = request_basis(name, elements);
  if (!data) return make_err(loader_error(data.error()));
  return build_bse_basis(*data, atoms);
}

EngineResult<GaussianBasis> resolve_basis_set(std::string_view name, std::span<const QcAtom> atoms) {
  if (is_cp2k_basis_name(name)) return resolve_cp2k(name, atoms);
  if (basis_name_key(name) == "minao" &&
      std::any_of(atoms.begin(), atoms.end(),
                  [](const QcAtom& a) { return a.atomic_number == 8 || a.atomic_number == 26 || a.atomic_number == 28; }))
    return resolve_minao(atoms);
  return resolve_bse(name, atoms);
}

EngineResult<std::optional<std::string>> default_auxiliary_basis(std::string_view orbital_basis) {
  if (is_gth_basis_name(orbital_basis)) return std::optional<std::string>{};
  const std::string key = basis_name_key(orbital_basis);
  if (key == "def2svp" || key == "def2tzvp" || key == "def2qzvp" || key == "def2sv(p)" || key == "def2tzvpp")
    return std::optional<std::string>("def2-universal-JFIT");
  if (key == "sto3g")
    return invalid(fmt("no embedded qc-default PBE density-fitting auxiliary basis for orbital basis {}; qc would "
                       "generate an even-tempered auxiliary basis, so provide an explicit auxiliary BSE basis instead",
                       quote(orbital_basis)));
  return invalid(fmt("no embedded qc-default PBE density-fitting auxiliary basis for orbital basis {}; provide an "
                     "explicit auxiliary BSE basis name",
                     quote(orbital_basis)));
}

EngineResult<std::pair<GaussianBasis, GaussianBasis>> ri_j_coverage_preflight(std::span<const QcAtom> atoms,
                                                                              std::string_view orbital_basis,
                                                                              std::string_view auxiliary_basis) {
  const BasisCoverage orbital = ZTRY(basis_coverage(orbital_basis, atoms));
  const BasisCoverage auxiliary = ZTRY(basis_coverage(auxiliary_basis, atoms));
  std::vector<std::string> gaps;
  for (const auto& [word, c] : {std::pair<std::string_view, const BasisCoverage*>{"orbital", &orbital},
                                std::pair<std::string_view, const BasisCoverage*>{"auxiliary", &auxiliary}}) {
    if (c->missing.empty()) continue;
    gaps.push_back(fmt("{} {}", word, coverage_gap_text(*c)));
  }
  if (!gaps.empty()) {
    std::string joined;
    for (std::size_t k = 0; k < gaps.size(); ++k) joined += (k > 0 ? "; " : "") + gaps[k];
    return invalid(fmt("RI-J basis coverage preflight failed: {}", joined));
  }
  GaussianBasis orbital_basis_set = ZTRY(load_bse_basis(orbital_basis, atoms));
  GaussianBasis auxiliary_basis_set = ZTRY(load_bse_basis(auxiliary_basis, atoms));
  return std::pair<GaussianBasis, GaussianBasis>{std::move(orbital_basis_set), std::move(auxiliary_basis_set)};
}

}  // namespace zephra::qc
