#include "zephra/qc/basis/gaussian_basis.hpp"

#include <cmath>
#include <limits>

#include "zephra/support/checked.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {

namespace {

Err<EngineError> invalid(std::string message) { return make_err(EngineError::invalid_input(std::move(message))); }

std::size_t ao_count_of(std::int32_t l, bool spherical) {
  const auto u = static_cast<std::size_t>(l);
  return spherical ? 2 * u + 1 : (u + 1) * (u + 2) / 2;
}

EngineStatus check_finite(const std::vector<double>& values, std::string_view label) {
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!std::isfinite(values[i])) return invalid(fmt("{} entry {} must be finite, got {}", label, i, values[i]));
  return {};
}

}  // namespace

EngineResult<MolecularSystem> new_molecular_system(std::vector<QcAtom> atoms, std::int64_t charge,
                                                   std::uint64_t multiplicity) {
  if (atoms.empty()) return invalid("molecular system requires at least one atom");
  if (multiplicity == 0) return invalid("spin multiplicity must be positive");
  MolecularSystem system;
  system.atoms = std::move(atoms);
  system.charge = charge;
  system.multiplicity = multiplicity;
  return system;
}

EngineResult<GaussianShell> GaussianShell::create(std::size_t atom, std::int32_t l, bool spherical,
                                                  std::vector<double> exponents, std::vector<double> coefficients) {
  if (l < 0) return invalid(fmt("shell angular momentum must be non-negative, got {}", l));
  if (exponents.empty()) return invalid("shell requires at least one primitive");
  if (coefficients.size() != exponents.size())
    return invalid(fmt("shell coefficients length {} does not match exponents length {}", coefficients.size(),
                       exponents.size()));
  ZTRY_VOID(check_finite(exponents, "shell exponents"));
  ZTRY_VOID(check_finite(coefficients, "shell coefficients"));
  return GaussianShell{atom, l, spherical, std::move(exponents), std::move(coefficients)};
}

std::size_t GaussianShell::ao_count() const { return ao_count_of(l, spherical); }

EngineResult<EcpRecord> EcpRecord::create(std::size_t atom, std::uint32_t core_electrons, std::size_t max_l,
                                          std::vector<EcpPrimitive> local,
                                          std::vector<std::vector<EcpPrimitive>> semilocal) {
  if (core_electrons == 0) return invalid("ECP core_electrons must be positive");
  if (max_l == 0) return invalid("ECP max_l must be positive");
  if (semilocal.size() != max_l)
    return invalid(fmt("ECP semilocal channel count {} does not match max_l {}", semilocal.size(), max_l));
  EcpRecord r;
  r.atom = atom;
  r.core_electrons = core_electrons;
  r.max_l = max_l;
  r.local = std::move(local);
  r.semilocal = std::move(semilocal);
  r.extra_channels.resize(max_l + 1);
  return r;
}

EngineResult<GthProjector> GthProjector::create(std::vector<std::vector<double>> hl, double rl) {
  if (!(rl > 0.0) || !std::isfinite(rl)) return invalid(fmt("qc GTH projector rl must be positive and finite, got {}", rl));
  for (const auto& row : hl) {
    if (row.size() != hl.size())
      return invalid(fmt("qc GTH projector hl must be square; got row length {} for nl {}", row.size(), hl.size()));
    for (double v : row)
      if (!std::isfinite(v)) return invalid("qc GTH projector hl entries must be finite");
  }
  return GthProjector{rl, std::move(hl)};
}

EngineResult<GthPseudopotential> GthPseudopotential::create(std::vector<std::int32_t> nelecs, std::uint64_t nexp,
                                                            std::vector<double> cexp, std::uint64_t nproj_types,
                                                            std::vector<GthProjector> projectors, double rloc) {
  if (nelecs.empty()) return invalid("qc GTH pseudo nelecs must contain non-negative channel counts");
  std::int64_t charge = 0;
  for (std::int32_t n : nelecs) {
    if (n < 0) return invalid("qc GTH pseudo nelecs must contain non-negative channel counts");
    charge += n;
  }
  if (charge < 1) return invalid("qc GTH pseudo ionic electron count must be positive");
  if (!(rloc > 0.0) || !std::isfinite(rloc)) return invalid(fmt("qc GTH pseudo rloc must be positive and finite, got {}", rloc));
  if (cexp.size() != nexp) return invalid(fmt("qc GTH pseudo cexp length {} does not match nexp {}", cexp.size(), nexp));
  for (double c : cexp)
    if (!std::isfinite(c)) return invalid("qc GTH pseudo cexp entries must be finite");
  if (projectors.size() != nproj_types)
    return invalid(fmt("qc GTH pseudo projector count {} does not match nproj_types {}", projectors.size(), nproj_types));
  GthPseudopotential p;
  p.nelecs = std::move(nelecs);
  p.rloc = rloc;
  p.nexp = nexp;
  p.cexp = std::move(cexp);
  p.nproj_types = nproj_types;
  p.projectors = std::move(projectors);
  return p;
}

std::int64_t GthPseudopotential::ionic_charge() const {
  std::int64_t sum = 0;
  for (std::int32_t n : nelecs) sum += n;
  return sum;
}

EngineResult<GaussianBasis> GaussianBasis::create(std::vector<GaussianShell> shells, std::vector<EcpRecord> ecps) {
  if (shells.empty()) return invalid("Gaussian basis requires at least one shell");
  for (std::size_t i = 0; i < ecps.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (ecps[j].atom == ecps[i].atom)
        return invalid(fmt("Gaussian basis has more than one ECP for atom index {}", ecps[i].atom));
  GaussianBasis b;
  b.shells = std::move(shells);
  b.ecps = std::move(ecps);
  return b;
}

std::size_t GaussianBasis::nao() const {
  std::size_t n = 0;
  for (const auto& s : shells) n += s.ao_count();
  return n;
}

std::vector<std::size_t> GaussianBasis::shell_ao_offsets() const {
  std::vector<std::size_t> offsets;
  offsets.reserve(shells.size());
  std::size_t next = 0;
  for (const auto& s : shells) {
    offsets.push_back(next);
    next += s.ao_count();
  }
  return offsets;
}

EngineStatus validate_mol_basis(const GaussianBasis& basis, std::span<const QcAtom> atoms) {
  const std::size_t natm = atoms.size();
  for (const auto& s : basis.shells)
    if (s.atom >= natm) return invalid(fmt("shell atom index {} is out of range for {} atom(s)", s.atom, natm));
  for (const auto& e : basis.ecps) {
    if (e.atom >= natm) return invalid(fmt("ECP atom index {} is out of range for {} atom(s)", e.atom, natm));
    const std::uint64_t z = atoms[e.atom].atomic_number;
    if (e.core_electrons >= z)
      return invalid(fmt("ECP on atom index {} replaces {} core electrons but atom Z={} would have no positive "
                         "effective charge",
                         e.atom, e.core_electrons, z));
  }
  for (const auto& g : basis.gth) {
    if (g.atom >= natm)
      return invalid(fmt("GTH pseudopotential atom index {} is out of range for {} atom(s)", g.atom, natm));
    for (const auto& e : basis.ecps)
      if (e.atom == g.atom) return invalid(fmt("atom index {} cannot carry both an ECP and a GTH pseudopotential", g.atom));
    const std::uint64_t z = atoms[g.atom].atomic_number;
    const std::int64_t charge = g.ionic_charge();
    if (charge < 1 || static_cast<std::uint64_t>(charge) > z)
      return invalid(fmt("GTH pseudopotential {} on atom index {} has ionic charge {}, incompatible with Z={}", g.name,
                         g.atom, charge, z));
  }
  return {};
}

EngineResult<std::int64_t> effective_atom_charge(const GaussianBasis& basis, std::span<const QcAtom> atoms,
                                                 std::size_t atom) {
  if (atom >= atoms.size()) return invalid(fmt("atom index {} is out of range for {} atom(s)", atom, atoms.size()));
  for (const auto& g : basis.gth)
    if (g.atom == atom) return g.ionic_charge();
  std::int64_t charge = static_cast<std::int64_t>(atoms[atom].atomic_number);
  for (const auto& e : basis.ecps)
    if (e.atom == atom) {
      charge -= static_cast<std::int64_t>(e.core_electrons);
      break;
    }
  if (charge <= 0) return invalid(fmt("effective atomic number for atom index {} must be positive, got {}", atom, charge));
  return charge;
}

EngineResult<std::vector<std::vector<std::size_t>>> atom_ao_lists(std::span<const QcAtom> atoms,
                                                                  const GaussianBasis& basis) {
  ZTRY_VOID(validate_mol_basis(basis, atoms));
  std::vector<std::vector<std::size_t>> lists(atoms.size());
  std::size_t offset = 0;
  for (const auto& s : basis.shells) {
    const std::size_t n = s.ao_count();
    const auto next = checked_add(offset, n);
    if (!next) return invalid("basis AO offset overflowed usize");
    for (std::size_t k = offset; k < *next; ++k) lists[s.atom].push_back(k);
    offset = *next;
  }
  if (offset != basis.nao())
    return invalid(fmt("basis shell AO count {} does not match basis nao {}", offset, basis.nao()));
  for (std::size_t a = 0; a < lists.size(); ++a)
    if (lists[a].empty())
      return invalid(fmt("atom-superposition initial guess requires at least one AO on atom index {}", a));
  return lists;
}

std::shared_ptr<const void> DerivedShellData::get_or_build(const std::function<std::shared_ptr<const void>()>& build) {
  std::lock_guard lock(mutex_);
  if (!value_) value_ = build();
  return value_;
}

EngineResult<PlacedBasis> place_basis_shells(const MolecularSystem& molecule, const GaussianBasis& basis,
                                             std::string_view label) {
  ZTRY_VOID(validate_mol_basis(basis, molecule.atoms));
  PlacedBasis placed;
  placed.shells.reserve(basis.shells.size());
  std::size_t placed_count = 0;
  for (const auto& s : basis.shells) {
    if (s.l < 0) return invalid(fmt("shell angular momentum {} cannot convert to usize", s.l));
    auto shell = normalize_shell_coefficients(static_cast<std::size_t>(s.l), molecule.atoms[s.atom].position,
                                              s.exponents, s.coefficients, s.spherical);
    if (!shell) return invalid(fmt("native integral backend rejected input: {}", shell.error().display()));
    placed_count += shell_ao_count(*shell);
    placed.shells.push_back(std::move(*shell));
  }
  if (placed_count != basis.nao())
    return invalid(fmt("{} has {} AO functions, expected {}", label, placed_count, basis.nao()));
  return placed;
}

}  // namespace zephra::qc
