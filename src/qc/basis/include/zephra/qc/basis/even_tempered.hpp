// Even-tempered auxiliary (density-fitting) bases generated from an orbital basis after PySCF's
// "aug_etb" recipe: for every element, ladders of single-primitive spherical shells whose
// exponent ranges follow from the exponents of the element's orbital shells.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zephra/qc/basis/gaussian_basis.hpp"

namespace zephra::qc {

// One even-tempered ladder: primitive_count exponents emin·beta^p, p = primitive_count−1 .. 0,
// each an uncontracted spherical shell of angular momentum l on every atom of element `atom`.
struct EtbDescriptor {
  std::string atom;
  std::int32_t l = 0;
  std::uint64_t primitive_count = 0;
  double emin = 0.0;
  double beta = 0.0;
  friend bool operator==(const EtbDescriptor&, const EtbDescriptor&) = default;
};

// Twice as dense over the same range: 2n−1 exponents, ratio sqrt(beta).
EtbDescriptor densify(const EtbDescriptor& d);
// The descriptors of `symbol`, in list order, densified k−1 times (not at all for k ≤ 1).
std::vector<EtbDescriptor> densified_ladder(std::span<const EtbDescriptor> descriptors, std::string_view symbol,
                                            std::uint32_t k);

// The ladders of every atom's element, sorted by (symbol bytes, l), repeats of one element kept.
EngineResult<std::vector<EtbDescriptor>> aug_etb_element(std::span<const QcAtom> atoms,
                                                         std::span<const GaussianShell> shells);
// The auxiliary basis of the descriptors on the atoms: atom order, ascending l, descending
// exponent. With drop_high_l, ladders above l = 6 are left out.
EngineResult<GaussianBasis> materialize_aug_etb_basis(std::span<const QcAtom> atoms,
                                                      std::span<const EtbDescriptor> descriptors, bool drop_high_l);
// The shells of one atom, moved to atom index 0.
EngineResult<std::vector<GaussianShell>> single_atom_shells(std::span<const GaussianShell> shells, std::size_t atom);

// Which caller's words an unknown atomic number is reported in.
enum class SymbolLookupCaller { MaterializeAugEtb, MakeAuxbasis };
// The element symbol of every atom.
EngineResult<std::vector<std::string>> atom_element_symbols(std::span<const QcAtom> atoms, SymbolLookupCaller caller);

}  // namespace zephra::qc
