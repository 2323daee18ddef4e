#include "zephra/calculators/records.hpp"

#include <bit>
#include <cstring>

#include "zephra/core/native_atoms.hpp"

namespace zephra {

const CitationList& empty_citations() {
  static const CitationList empty = std::make_shared<const std::vector<Citation>>();
  return empty;
}

std::uint64_t normalized_bits(double x) {
  if (x == 0.0) x = 0.0;  // −0.0 compares equal to zero and is stored as +0.0
  return std::bit_cast<std::uint64_t>(x);
}

namespace {

template <class Out>
void normalize_list(std::span<const double> values, Out& out) {
  out.resize(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = normalized_bits(values[i]);
}

bool same_list(std::span<const double> values, const std::vector<std::uint64_t>& key) {
  if (values.size() != key.size()) return false;
  for (std::size_t i = 0; i < values.size(); ++i)
    if (normalized_bits(values[i]) != key[i]) return false;
  return true;
}

}  // namespace

CalcKey CalcKey::from_inputs(const Inputs& in) {
  CalcKey key;
  key.numbers.assign(in.numbers.begin(), in.numbers.end());
  key.positions.resize(in.positions.size());
  for (std::size_t i = 0; i < in.positions.size(); ++i)
    for (int k = 0; k < 3; ++k) key.positions[i][k] = normalized_bits(in.positions[i][k]);
  if (in.lattice) {
    std::array<std::uint64_t, 9> l{};
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) l[3 * r + c] = normalized_bits((*in.lattice)[r][c]);
    key.lattice = l;
  }
  key.pbc = in.pbc;
  key.charge = normalized_bits(in.charge);
  key.unpaired = in.unpaired;
  normalize_list(in.initial_charges, key.initial_charges);
  normalize_list(in.initial_magnetic_moments, key.initial_magnetic_moments);
  return key;
}

bool CalcKey::matches_inputs(const Inputs& in, std::optional<double> charge_override,
                             std::optional<std::uint64_t> unpaired_override) const {
  if (in.numbers.size() != numbers.size() || in.positions.size() != positions.size()) return false;
  if (std::memcmp(in.numbers.data(), numbers.data(), numbers.size()) != 0) return false;
  for (std::size_t i = 0; i < positions.size(); ++i)
    for (int k = 0; k < 3; ++k)
      if (normalized_bits(in.positions[i][k]) != positions[i][k]) return false;
  if (in.lattice) {
    if (!lattice) return false;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        if (normalized_bits((*in.lattice)[r][c]) != (*lattice)[3 * r + c]) return false;
  } else if (lattice) {
    return false;
  }
  if (in.pbc != pbc) return false;
  if (normalized_bits(charge_override.value_or(in.charge)) != charge) return false;
  if (unpaired_override.value_or(in.unpaired) != unpaired) return false;
  return same_list(in.initial_charges, initial_charges) &&
         same_list(in.initial_magnetic_moments, initial_magnetic_moments);
}

namespace {

CalcKey::Inputs inputs_of(const NativeAtoms& a) {
  CalcKey::Inputs in;
  in.numbers = a.structure.atomic_numbers;
  in.positions = a.structure.positions;
  in.lattice = a.structure.lattice ? &a.structure.lattice->matrix : nullptr;
  in.pbc = a.pbc;
  in.charge = a.structure.charge;
  in.unpaired = static_cast<std::uint64_t>(a.structure.unpaired_electrons);
  in.initial_charges = a.initial_charges;
  in.initial_magnetic_moments = a.initial_magnetic_moments;
  return in;
}

}  // namespace

CalcKey CalcKey::from_atoms(const NativeAtoms& atoms) { return from_inputs(inputs_of(atoms)); }

bool CalcKey::matches(const NativeAtoms& atoms, std::optional<double> charge_override,
                      std::optional<std::uint64_t> unpaired_override) const {
  return matches_inputs(inputs_of(atoms), charge_override, unpaired_override);
}

PropertyRequest parse_property_request(std::span<const std::string> names) {
  PropertyRequest r;
  for (const std::string& name : names) {
    if (name == "energy") continue;
    if (name == "forces") r.forces = true;
    else if (name == "gradient") r.gradient = true;
    else if (name == "stress") r.stress = true;
    else if (name == "dipole") r.dipole = true;
    else if (name == "overlap") r.overlap = true;
    else if (name == "hamiltonian") r.hamiltonian = true;
    else r.unsupported = true;
  }
  return r;
}

bool cached_results_serve(const CalcResults& cached, const PropertyRequest& r) {
  if (r.unsupported || r.overlap || r.hamiltonian) return false;
  if (r.forces && !cached.forces) return false;
  if (r.gradient && !cached.gradient) return false;
  if (r.stress && !cached.stress) return false;
  if (r.dipole && !cached.dipole) return false;
  return true;
}

}  // namespace zephra
