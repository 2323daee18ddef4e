// Assembling and reading the orbital spectrum an engine retains after a calculation: shape and
// value checks, the frontier orbitals, the Fermi level placed between them, electron counts and
// occupation rows. Energies in eV.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "zephra/calculators/electronic_state.hpp"

namespace zephra {

// A (spin, kpoint, band) array of f64, flattened row-major.
struct SpectrumArray {
  std::array<std::uint64_t, 3> shape{0, 0, 0};
  std::vector<double> values;
};

struct FrontierState {
  bool by_occupation = false;  // false: found by the sign of the energy (no occupations)
  double energy = 0.0;
  std::optional<double> occupation;
  std::uint64_t spin = 0, kpoint = 0, band = 0;
};

struct FrontierOrbitals {
  std::optional<FrontierState> highest_occupied;
  std::optional<FrontierState> lowest_empty;
};

// Visits the states in (spin, kpoint, band) order; the first of equal energies wins.
FrontierOrbitals find_frontier_orbitals(const SpectrumArray& eigenvalues, const std::optional<SpectrumArray>& occupations);

// Checks the arrays and fixes the Fermi level: the midpoint of the frontier energies, the one
// present, or 0 when neither exists.
CalcResult<EigenSpectrum> build_eigen_spectrum(const SpectrumArray& eigenvalues, const std::optional<SpectrumArray>& occupations,
                                               const std::vector<double>& kpoint_weights);

// Sum over the states of kpoint weight x occupation.
CalcResult<double> spectrum_electron_count(const EigenSpectrum& spectrum);

CalcResult<std::vector<double>> occupation_numbers_row(const EigenSpectrum& spectrum, std::uint64_t kpoint, std::uint64_t spin);

}  // namespace zephra
