#include "zephra/settings/electronic_spectrum.hpp"

#include <cmath>

#include "zephra/support/checked.hpp"
#include "zephra/support/format.hpp"

namespace zephra {

namespace {

// States at or below this energy (eV) count as occupied when no occupations are known; states
// with more than this occupation count as occupied otherwise.
constexpr double kOccupiedThreshold = 1e-12;

std::string shape_text(const std::array<std::uint64_t, 3>& s) { return fmt("[{}, {}, {}]", s[0], s[1], s[2]); }

}  // namespace

FrontierOrbitals find_frontier_orbitals(const SpectrumArray& eig, const std::optional<SpectrumArray>& occ) {
  FrontierOrbitals f;
  const auto [ns, nk, nb] = eig.shape;
  std::size_t i = 0;
  for (std::uint64_t s = 0; s < ns; ++s)
    for (std::uint64_t k = 0; k < nk; ++k)
      for (std::uint64_t b = 0; b < nb; ++b, ++i) {
        const double e = eig.values[i];
        FrontierState st;
        st.energy = e, st.spin = s, st.kpoint = k, st.band = b;
        bool occupied = false;
        if (occ) {
          st.by_occupation = true;
          st.occupation = occ->values[i];
          occupied = occ->values[i] > kOccupiedThreshold;
        } else {
          occupied = e <= kOccupiedThreshold;
        }
        if (occupied) {
          if (!f.highest_occupied || e > f.highest_occupied->energy) f.highest_occupied = st;
        } else {
          if (!f.lowest_empty || e < f.lowest_empty->energy) f.lowest_empty = st;
        }
      }
  return f;
}

CalcResult<EigenSpectrum> build_eigen_spectrum(const SpectrumArray& eig, const std::optional<SpectrumArray>& occ,
                                               const std::vector<double>& weights) {
  const auto [ns, nk, nb] = eig.shape;
  if (ns == 0) return make_err(CalcError::invalid_input("eigenvalue spectrum requires at least one spin channel"));
  if (nk == 0) return make_err(CalcError::invalid_input("eigenvalue spectrum requires at least one k-point"));
  if (nb == 0) return make_err(CalcError::invalid_input("eigenvalue spectrum requires at least one band"));
  if (weights.size() != nk)
    return make_err(CalcError::invalid_input(fmt("k-point weight count {} does not match k-point count {}", weights.size(), nk)));
  for (double w : weights)
    if (!std::isfinite(w) || w < 0.0)  // -0.0 < 0.0 is false: a negative zero is a zero weight
      return make_err(CalcError::invalid_input("k-point weights must be finite and non-negative"));
  // A buffer that disagrees with its shape is the engine's fault; refuse it rather than read past it.
  std::optional<std::uint64_t> count = checked_mul<std::uint64_t>(ns, nk);
  if (count) count = checked_mul<std::uint64_t>(*count, nb);
  if (!count || eig.values.size() != *count)
    return make_err(CalcError::invalid_input(
        fmt("eigenvalue buffer of {} values does not match shape {}", eig.values.size(), shape_text(eig.shape))));
  for (double e : eig.values)
    if (!std::isfinite(e)) return make_err(CalcError::invalid_input("eigenvalue spectrum contains non-finite eigenvalues"));
  if (occ) {
    if (occ->shape != eig.shape || occ->values.size() != eig.values.size())
      return make_err(CalcError::invalid_input(
          fmt("occupation shape {} does not match eigenvalue shape {}", shape_text(occ->shape), shape_text(eig.shape))));
    for (double o : occ->values)
      if (!std::isfinite(o)) return make_err(CalcError::invalid_input("occupation array contains non-finite values"));
  }
  const FrontierOrbitals f = find_frontier_orbitals(eig, occ);
  EigenSpectrum s;
  s.nspins = ns, s.nkpoints = nk, s.nbands = nb;
  s.eigenvalues_ev = eig.values;
  if (occ) s.occupations = occ->values;
  s.kpoint_weights = weights;
  if (f.highest_occupied && f.lowest_empty)
    s.fermi_level_ev = (f.highest_occupied->energy + f.lowest_empty->energy) / 2.0;
  else if (f.highest_occupied)
    s.fermi_level_ev = f.highest_occupied->energy;
  else if (f.lowest_empty)
    s.fermi_level_ev = f.lowest_empty->energy;
  if (s.occupations) s.electron_count = spectrum_electron_count(s).value();
  return s;
}

CalcResult<double> spectrum_electron_count(const EigenSpectrum& s) {
  if (!s.occupations) return make_err(CalcError::property_unavailable("occupation numbers"));
  double n = 0.0;
  for (std::uint64_t sp = 0; sp < s.nspins; ++sp)
    for (std::uint64_t k = 0; k < s.nkpoints; ++k)
      for (std::uint64_t b = 0; b < s.nbands; ++b) n += s.kpoint_weights[k] * (*s.occupations)[s.index(sp, k, b)];
  return n;
}

CalcResult<std::vector<double>> occupation_numbers_row(const EigenSpectrum& s, std::uint64_t kpoint, std::uint64_t spin) {
  if (!s.occupations) return make_err(CalcError::property_unavailable("occupation numbers"));
  if (spin >= s.nspins || kpoint >= s.nkpoints)
    return make_err(CalcError::invalid_input(fmt("occupation indices out of bounds: spin={}, kpoint={}", spin, kpoint)));
  const auto first = s.occupations->begin() + static_cast<std::ptrdiff_t>(s.index(spin, kpoint, 0));
  return std::vector<double>(first, first + static_cast<std::ptrdiff_t>(s.nbands));
}

}  // namespace zephra
