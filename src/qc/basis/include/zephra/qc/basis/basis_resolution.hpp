// From a basis name and the atoms of a structure to a GaussianBasis: the choice between the
// embedded BSE library and CP2K data, the conversion of BSE shells and ECPs into basis records
// with each contraction normalised, the built-in MINAO shells, the default auxiliary basis and
// the RI-J coverage preflight.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zephra/qc/basis/bse.hpp"
#include "zephra/qc/basis/gaussian_basis.hpp"

namespace zephra::qc {

// The basis of the atoms: CP2K names (and CP2K basis text) from the GTH archive, "MINAO" with
// built-in oxygen, iron and nickel shells, every other name from the embedded BSE library after
// a coverage check that lists the missing elements.
EngineResult<GaussianBasis> resolve_basis_set(std::string_view name, std::span<const QcAtom> atoms);

// Overlap of the first function of a positioned shell with itself (its x^l component, or its
// first real solid harmonic), from the overlap integrals.
double contraction_self_overlap(const PositionedShell& shell);

// Appends the shell of one contraction with its raw coefficients scaled by 1/sqrt(S₀₀), S₀₀ the
// self-overlap of its first function in the integral engines' component order.
EngineStatus normalize_contraction(std::vector<GaussianShell>& out, std::int32_t l, bool spherical,
                                   const std::vector<double>& exponents, const std::vector<double>& coefficients,
                                   std::size_t atom);
// Appends one normalised shell per (angular momentum, coefficient row) of the element's BSE
// shells: combined shells split by angular momentum, general contractions by row. "gto" and
// "gto_cartesian" give Cartesian shells, "gto_spherical" spherical ones.
EngineStatus add_bse_element_shells(std::vector<GaussianShell>& out, std::string_view basis_name, std::int64_t z,
                                    std::size_t atom, const std::vector<BseShell>& shells);

// Built-in MINAO shells, appended spherical with their coefficients as stored. Rows are an
// exponent followed by the contraction columns.
EngineStatus add_minao_shell_pair(std::vector<GaussianShell>& out, std::size_t atom, std::int32_t l,
                                  std::span<const double[3]> rows);
EngineStatus add_minao_shell(std::vector<GaussianShell>& out, std::size_t atom, std::int32_t l,
                             std::span<const double[2]> rows);
EngineStatus add_minao_s_shells(std::vector<GaussianShell>& out, std::size_t atom, std::span<const double[5]> rows);

// ECP records from BSE data.
EngineResult<EcpPrimitive> check_ecp_term(double exponent, double coefficient, std::int32_t power);
EngineResult<std::vector<EcpPrimitive>> collect_ecp_terms(const std::vector<BseEcpPrimitive>& terms);
// Shells and ECP records for every atom from loaded BSE data.
EngineResult<GaussianBasis> build_bse_basis(const BseBasisData& data, std::span<const QcAtom> atoms);
// request_basis for the atoms' elements, then build_bse_basis.
EngineResult<GaussianBasis> load_bse_basis(std::string_view name, std::span<const QcAtom> atoms);

// "def2-universal-JFIT" for the def2 orbital bases, nothing for GTH bases; other names are
// refused with a message that asks for an explicit auxiliary basis.
EngineResult<std::optional<std::string>> default_auxiliary_basis(std::string_view orbital_basis);
// Checks that both bases cover every element (one message naming the gaps of both), then loads
// them: orbital first, auxiliary second.
EngineResult<std::pair<GaussianBasis, GaussianBasis>> ri_j_coverage_preflight(std::span<const QcAtom> atoms,
                                                                              std::string_view orbital_basis,
                                                                              std::string_view auxiliary_basis);

}  // namespace zephra::qc
