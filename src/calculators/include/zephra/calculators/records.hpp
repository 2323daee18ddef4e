// The value types that carry one calculation between the Python calculator classes, the property
// protocol, the native engines and the drivers. Everything here is in Hartree atomic units:
// energies in Hartree, lengths in Bohr, forces in Hartree/Bohr, stress in Hartree/Bohr³.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zephra/support/errors.hpp"

namespace zephra {

class NativeAtoms;

// A dense row-major two-dimensional array of doubles (forces, gradients, stress, Hessians).
struct Array2 {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> data;

  static Array2 zeros(std::size_t r, std::size_t c) { return Array2{r, c, std::vector<double>(r * c, 0.0)}; }
  bool has_shape(std::size_t r, std::size_t c) const { return rows == r && cols == c && data.size() == r * c; }
  double& operator()(std::size_t r, std::size_t c) { return data[r * cols + c]; }
  double operator()(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
  friend bool operator==(const Array2&, const Array2&) = default;
};

// One bibliography entry of an engine's theory; only the quantum-chemistry engine fills these.
struct Citation {
  std::string key;
  std::string title;
  std::string source;
  std::vector<std::string> authors;
};
using CitationList = std::shared_ptr<const std::vector<Citation>>;
// The one process-wide empty list handed out by every engine that cites nothing.
const CitationList& empty_citations();

// The result of one native calculation.
struct CalcResults {
  double energy = 0.0;
  double energy_term_a = 0.0;
  double energy_term_b = 0.0;
  std::vector<double> energy_terms;
  std::optional<Array2> forces;    // n × 3, Hartree/Bohr
  std::optional<Array2> gradient;  // n × 3, Hartree/Bohr, the negative of the forces
  std::optional<Array2> stress;    // 3 × 3, Hartree/Bohr³
  std::optional<std::array<double, 3>> dipole;  // e·Bohr
  bool converged = true;
  std::uint64_t iterations = 1;
  std::optional<std::string> method_label;
  std::array<std::optional<double>, 5> optional_scalars{};
  CitationList citations = empty_citations();

  // Deep copy of arrays and texts; the citation list is shared.
  CalcResults clone() const { return *this; }
};

// Bits of a double for exact comparison, with −0.0 folded onto +0.0 (NaN keeps its own bits).
std::uint64_t normalized_bits(double x);

// The inputs of one calculation, compared bit for bit to decide whether cached results still hold.
struct CalcKey {
  std::vector<std::uint8_t> numbers;
  std::vector<std::array<std::uint64_t, 3>> positions;
  std::optional<std::array<std::uint64_t, 9>> lattice;
  std::array<bool, 3> pbc{};
  std::uint64_t charge = 0;
  std::uint64_t unpaired = 0;
  std::vector<std::uint64_t> initial_charges;
  std::vector<std::uint64_t> initial_magnetic_moments;

  // The parts of an atoms record that a key reads, as plain views.
  struct Inputs {
    std::span<const std::uint8_t> numbers;
    std::span<const std::array<double, 3>> positions;
    const std::array<std::array<double, 3>, 3>* lattice = nullptr;
    std::array<bool, 3> pbc{};
    double charge = 0.0;
    std::uint64_t unpaired = 0;
    std::span<const double> initial_charges;
    std::span<const double> initial_magnetic_moments;
  };

  static CalcKey from_inputs(const Inputs& in);
  // Exact match; the overrides, when present, replace the inputs' charge and unpaired count.
  bool matches_inputs(const Inputs& in, std::optional<double> charge_override,
                      std::optional<std::uint64_t> unpaired_override) const;

  // The same on an atoms record (no overrides are applied by from_atoms).
  static CalcKey from_atoms(const NativeAtoms& atoms);
  bool matches(const NativeAtoms& atoms, std::optional<double> charge_override,
               std::optional<std::uint64_t> unpaired_override) const;

  friend bool operator==(const CalcKey&, const CalcKey&) = default;
};

// Flags parsed from a list of requested property names; the energy has none, it is always computed.
struct PropertyRequest {
  bool forces = false;
  bool gradient = false;
  bool stress = false;
  bool dipole = false;
  bool overlap = false;
  bool hamiltonian = false;
  bool unsupported = false;
  friend bool operator==(const PropertyRequest&, const PropertyRequest&) = default;
};

PropertyRequest parse_property_request(std::span<const std::string> names);

// The rule for engines that keep their own result cache: a cached result serves a request only
// when nothing unsupported is asked, every requested array is present, and neither overlap nor
// Hamiltonian is asked.
bool cached_results_serve(const CalcResults& cached, const PropertyRequest& request);

}  // namespace zephra
