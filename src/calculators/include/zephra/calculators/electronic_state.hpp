// The records that the electronic-state operations of a calculator hand out: the orbital spectrum,
// the AO matrices, wavefunction exports and projected densities of states. Engines without an
// electronic structure never build them; the exports above the calculators read them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zephra/calculators/records.hpp"

namespace zephra {

// Orbital energies indexed [spin][k-point][band], flattened row-major; energies in eV.
struct EigenSpectrum {
  std::uint64_t nspins = 1;
  std::uint64_t nkpoints = 1;
  std::uint64_t nbands = 0;
  std::vector<double> eigenvalues_ev;
  std::optional<std::vector<double>> occupations;
  std::vector<double> kpoint_weights;
  double fermi_level_ev = 0.0;
  std::optional<double> electron_count;

  std::size_t index(std::uint64_t spin, std::uint64_t kpt, std::uint64_t band) const {
    return static_cast<std::size_t>((spin * nkpoints + kpt) * nbands + band);
  }
};

// AO overlap, spin-resolved density and orbital coefficients, one matrix per k-point (and spin).
struct ElectronicMatrices {
  std::vector<Array2> overlap;
  std::vector<Array2> density;
  std::vector<Array2> coefficients;
  std::vector<std::array<double, 3>> kpoints_scaled;
};

enum class WavefunctionFormat : std::uint8_t { Hdf5, Molden, Wfn };

struct WavefunctionExportOptions {
  WavefunctionFormat format = WavefunctionFormat::Hdf5;
};

struct WavefunctionExport {
  std::vector<std::uint8_t> bytes;
};

// Grouping "atom" or "shell", the energy window relative to the Fermi level (eV), grid points and
// Gaussian width (eV).
struct ProjectionOptions {
  std::string grouping = "atom";
  std::optional<std::array<double, 2>> window;
  std::uint64_t npts = 401;
  double width = 0.1;
};

struct ProjectedDensities {
  std::vector<double> energies;
  std::vector<double> dos;
  Array2 projections;  // one row per group, one column per energy
  std::vector<std::string> labels;
  double fermi_level_ev = 0.0;
};

}  // namespace zephra
