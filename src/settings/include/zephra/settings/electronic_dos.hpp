// Gaussian-broadened densities of states from a calculator's retained spectrum, and the
// Mulliken-projected density of states of a molecular (Gamma-point) orbital set. Energies in eV,
// relative to the Fermi level of the spectrum; densities in states/eV.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <vector>

#include "zephra/calculators/electronic_state.hpp"

namespace zephra {

// Broadening g(x) = exp(-(x/width)^2) / (width sqrt(pi)); it integrates to one.
double gaussian_broadening(double x, double width);

// The grid: the window as given, or every level -5 width .. +5 width; npts points computed from
// their index. InvalidInput for a bad width, npts of zero or a reversed/non-finite window.
CalcResult<std::vector<double>> dos_energy_grid(const EigenSpectrum& spectrum, const std::optional<std::array<double, 2>>& window,
                                                std::uint64_t npts, double width);

struct DensityOfStates {
  std::vector<double> energies;
  std::vector<double> dos;             // restricted: twice the single channel
  std::vector<double> integrated_dos;  // trapezoidal running integral of dos
  std::vector<std::vector<double>> spin_dos;
};
CalcResult<DensityOfStates> density_of_states(const EigenSpectrum& spectrum, double width,
                                              const std::optional<std::array<double, 2>>& window, std::uint64_t npts);

// Mulliken projection of the Gamma-point orbitals: `overlap` nao x nao, one coefficient matrix
// (nao x nband) per spin channel, `ao_label` the label row of every AO, `label_count` rows.
CalcResult<ProjectedDensities> mulliken_pdos_gamma(const EigenSpectrum& spectrum, const Array2& overlap,
                                                   const std::vector<Array2>& coefficients,
                                                   const std::vector<std::size_t>& ao_label, std::size_t label_count,
                                                   double width, const std::optional<std::array<double, 2>>& window,
                                                   std::uint64_t npts);

// A dense complex matrix, row-major.
struct ComplexMatrix {
  std::size_t rows = 0, cols = 0;
  std::vector<std::complex<double>> data;
  const std::complex<double>& operator()(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
  bool has_shape(std::size_t r, std::size_t c) const { return rows == r && cols == c && data.size() == r * c; }
};

// The same projection over k-points: one complex overlap (nao x nao) per k-point, and per spin
// channel one complex coefficient matrix (nao x nband) per k-point; nao is the length of
// `ao_label`. Each k-point contributes with its weight.
CalcResult<ProjectedDensities> mulliken_pdos_kpoints(const EigenSpectrum& spectrum, const std::vector<ComplexMatrix>& overlaps,
                                                     const std::vector<std::vector<ComplexMatrix>>& coefficients,
                                                     const std::vector<std::size_t>& ao_label, std::size_t label_count,
                                                     double width, const std::optional<std::array<double, 2>>& window,
                                                     std::uint64_t npts);

}  // namespace zephra
