// The records in which every quantum-chemistry engine holds a Gaussian basis: contracted shells,
// effective-core-potential and GTH pseudopotential records, the basis of a molecule or cell, the
// molecule record itself, and the placement of a basis on its atoms for the integral engines.
//
// Units are atomic: positions in Bohr, exponents in Bohr⁻², pseudopotential radii in Bohr and
// coefficients in Hartree. Every failure is an EngineError of kind InvalidInput.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zephra/qc/integrals/integrals.hpp"
#include "zephra/support/errors.hpp"
#include "zephra/support/result.hpp"

namespace zephra::qc {

template <class T>
using EngineResult = Result<T, EngineError>;
using EngineStatus = Status<EngineError>;

// One atom of a quantum-chemistry request: an optional label, the atomic number and the
// position in Bohr. An atom's place in its list is the atom index of everything built for it.
struct QcAtom {
  std::optional<std::string> label;
  std::uint64_t atomic_number = 0;
  std::array<double, 3> position{};
};

// The atoms of a molecule (never empty), optional initial magnetic moments (one per atom), the
// spin multiplicity 2S+1 (at least 1) and the total charge.
struct MolecularSystem {
  std::vector<QcAtom> atoms;
  std::optional<std::vector<double>> initial_magnetic_moments;
  std::uint64_t multiplicity = 1;
  std::int64_t charge = 0;

  std::size_t natm() const { return atoms.size(); }
};

// Refuses no atoms ("molecular system requires at least one atom") and multiplicity 0
// ("spin multiplicity must be positive"); the charge is not checked.
EngineResult<MolecularSystem> new_molecular_system(std::vector<QcAtom> atoms, std::int64_t charge,
                                                   std::uint64_t multiplicity);

// One contracted Gaussian shell on an atom: 2l+1 spherical or (l+1)(l+2)/2 Cartesian functions.
// Coefficients are stored as given (the basis library has already normalised them).
struct GaussianShell {
  std::size_t atom = 0;
  std::int32_t l = 0;
  bool spherical = true;
  std::vector<double> exponents;
  std::vector<double> coefficients;

  // Refuses, in order: l < 0, no exponents, lengths that differ, then the first non-finite
  // exponent and the first non-finite coefficient ("shell exponents entry 2 must be finite, got
  // NaN"). Zero or negative exponents pass.
  static EngineResult<GaussianShell> create(std::size_t atom, std::int32_t l, bool spherical,
                                            std::vector<double> exponents, std::vector<double> coefficients);
  std::size_t ao_count() const;
};

// One radial term c·r^(n−2)·exp(−ζr²) of an effective core potential, n as published.
struct EcpPrimitive {
  std::int32_t power = 0;
  double exponent = 0.0;
  double coefficient = 0.0;
  friend bool operator==(const EcpPrimitive&, const EcpPrimitive&) = default;
};

// The effective core potential of one atom: the local channel (angular momentum max_l) and the
// semilocal projector channels l = 0 .. max_l−1.
struct EcpRecord {
  std::size_t atom = 0;
  std::uint32_t core_electrons = 0;
  std::size_t max_l = 0;
  std::vector<EcpPrimitive> local;
  std::vector<std::vector<EcpPrimitive>> semilocal;
  // max_l + 1 further channel lists (spin-orbit terms), created empty and carried unchanged.
  std::vector<std::vector<EcpPrimitive>> extra_channels;

  // Refuses zero core electrons, max_l 0 and a semilocal channel count other than max_l.
  static EngineResult<EcpRecord> create(std::size_t atom, std::uint32_t core_electrons, std::size_t max_l,
                                        std::vector<EcpPrimitive> local,
                                        std::vector<std::vector<EcpPrimitive>> semilocal);
  friend bool operator==(const EcpRecord&, const EcpRecord&) = default;
};

// One nonlocal channel of a GTH pseudopotential: its radius (Bohr) and the symmetric nl × nl
// coupling matrix (Hartree); nl may be 0.
struct GthProjector {
  double rl = 0.0;
  std::vector<std::vector<double>> hl;

  // Refuses an rl that is not positive and finite, a row whose length differs from the row
  // count, and non-finite entries.
  static EngineResult<GthProjector> create(std::vector<std::vector<double>> hl, double rl);
  friend bool operator==(const GthProjector&, const GthProjector&) = default;
};

// The GTH (HGH) separable pseudopotential of one element, in atomic units as read.
struct GthPseudopotential {
  // Name used in messages and the atom that carries it; set by whoever attaches the record to
  // a basis (the loader leaves the name empty and the atom 0).
  std::string name;
  std::size_t atom = 0;
  // Valence electrons per angular-momentum channel s, p, d, ...; their sum is the ionic charge.
  std::vector<std::int32_t> nelecs;
  double rloc = 0.0;
  std::uint64_t nexp = 0;
  std::vector<double> cexp;
  std::uint64_t nproj_types = 0;
  std::vector<GthProjector> projectors;

  // Refuses, in order: empty or negative channel counts, an ionic charge below 1, an rloc that
  // is not positive and finite, len(cexp) ≠ nexp, non-finite cexp, projector count ≠ nproj_types.
  static EngineResult<GthPseudopotential> create(std::vector<std::int32_t> nelecs, std::uint64_t nexp,
                                                 std::vector<double> cexp, std::uint64_t nproj_types,
                                                 std::vector<GthProjector> projectors, double rloc);
  // Sum of the channel counts, the charge of the ion the pseudopotential leaves.
  std::int64_t ionic_charge() const;
  friend bool operator==(const GthPseudopotential&, const GthPseudopotential&) = default;
};

// The basis of a molecule or cell. Shell order defines AO numbering.
struct GaussianBasis {
  std::vector<GaussianShell> shells;
  std::vector<EcpRecord> ecps;
  std::vector<GthPseudopotential> gth;
  std::optional<std::string> name;
  // Set by basis resolution on the CP2K road when the name marks a GTH (pseudopotential) basis.
  bool name_flag = false;

  // Refuses an empty shell list and two ECP records on one atom; GTH list empty, no name, flag
  // false.
  static EngineResult<GaussianBasis> create(std::vector<GaussianShell> shells, std::vector<EcpRecord> ecps);
  // Sum of the shells' AO counts, and the first AO of every shell.
  std::size_t nao() const;
  std::vector<std::size_t> shell_ao_offsets() const;
};

// Checks a basis against the atoms of a molecule: shell, ECP and GTH atom indices in range, an
// ECP leaving a positive effective charge, no atom with both an ECP and a GTH potential, and GTH
// ionic charges within 1..Z.
EngineStatus validate_mol_basis(const GaussianBasis& basis, std::span<const QcAtom> atoms);
// Electrons the atom contributes: the GTH ionic charge, else Z minus the ECP core electrons.
EngineResult<std::int64_t> effective_atom_charge(const GaussianBasis& basis, std::span<const QcAtom> atoms,
                                                 std::size_t atom);
// For each atom, the ascending AO indices of its shells; an atom without AOs is refused.
EngineResult<std::vector<std::vector<std::size_t>>> atom_ao_lists(std::span<const QcAtom> atoms,
                                                                  const GaussianBasis& basis);

// Data the integral engines derive once from a placed shell list and share between copies.
class DerivedShellData {
 public:
  // The stored value, built by `build` on the first call; later calls return the same value.
  std::shared_ptr<const void> get_or_build(const std::function<std::shared_ptr<const void>()>& build);

 private:
  std::mutex mutex_;
  std::shared_ptr<const void> value_;
};

// A basis placed on its atoms: the positioned shells in basis order and the shared slot of
// derived data (empty until an engine fills it).
struct PlacedBasis {
  std::vector<PositionedShell> shells;
  std::shared_ptr<DerivedShellData> derived = std::make_shared<DerivedShellData>();
};

// Places every shell at its atom with primitive-normalised coefficients. `label` names the
// basis in the AO-count message ("{label} has {} AO functions, expected {}").
EngineResult<PlacedBasis> place_basis_shells(const MolecularSystem& molecule, const GaussianBasis& basis,
                                             std::string_view label);

}  // namespace zephra::qc
