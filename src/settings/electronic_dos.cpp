#include "zephra/settings/electronic_dos.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zephra/support/format.hpp"

namespace zephra {

namespace {
constexpr double kSqrtPi = 1.7724538509055159;
}

double gaussian_broadening(double x, double width) {
  double u = x / width;
  return std::exp(-(u * u)) / (width * kSqrtPi);
}

CalcResult<std::vector<double>> dos_energy_grid(const EigenSpectrum& spectrum, const std::optional<std::array<double, 2>>& window,
                                                std::uint64_t npts, double width) {
  if (!(std::isfinite(width) && width > 0.0))
    return make_err(CalcError::invalid_input("DOS broadening width must be positive and finite"));
  if (npts < 1) return make_err(CalcError::invalid_input("DOS grid requires at least one point"));
  double emin = 0.0, emax = 0.0;
  if (window) {
    emin = (*window)[0], emax = (*window)[1];
    if (!std::isfinite(emin) || !std::isfinite(emax) || emax < emin)
      return make_err(CalcError::invalid_input("DOS window requires finite emax >= emin"));
  } else {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (double e : spectrum.eigenvalues_ev) {
      lo = std::min(lo, e - spectrum.fermi_level_ev);
      hi = std::max(hi, e - spectrum.fermi_level_ev);
    }
    if (spectrum.eigenvalues_ev.empty()) lo = hi = 0.0;
    emin = lo - 5.0 * width, emax = hi + 5.0 * width;
  }
  std::vector<double> grid(static_cast<std::size_t>(npts));
  if (npts == 1) {
    grid[0] = emin;
    return grid;
  }
  double step = (emax - emin) / static_cast<double>(npts - 1);
  for (std::size_t i = 0; i < grid.size(); ++i) grid[i] = emin + step * static_cast<double>(i);
  return grid;
}

CalcResult<DensityOfStates> density_of_states(const EigenSpectrum& s, double width,
                                              const std::optional<std::array<double, 2>>& window, std::uint64_t npts) {
  DensityOfStates out;
  out.energies = ZTRY(dos_energy_grid(s, window, npts, width));
  const std::size_t n = out.energies.size();
  if (s.eigenvalues_ev.size() != s.nspins * s.nkpoints * s.nbands || s.kpoint_weights.size() != s.nkpoints)
    return make_err(CalcError::invalid_input("electronic spectrum arrays do not match their shape"));
  out.spin_dos.assign(s.nspins, std::vector<double>(n, 0.0));
  for (std::uint64_t sp = 0; sp < s.nspins; ++sp)
    for (std::uint64_t k = 0; k < s.nkpoints; ++k)
      for (std::uint64_t b = 0; b < s.nbands; ++b) {
        double level = s.eigenvalues_ev[s.index(sp, k, b)] - s.fermi_level_ev;
        double w = s.kpoint_weights[k];
        for (std::size_t i = 0; i < n; ++i) out.spin_dos[sp][i] += w * gaussian_broadening(out.energies[i] - level, width);
      }
  out.dos.assign(n, 0.0);
  if (s.nspins == 1) {
    for (std::size_t i = 0; i < n; ++i) out.dos[i] = 2.0 * out.spin_dos[0][i];
  } else {
    for (const auto& row : out.spin_dos)
      for (std::size_t i = 0; i < n; ++i) out.dos[i] += row[i];
  }
  out.integrated_dos.assign(n, 0.0);
  for (std::size_t i = 0; i + 1 < n; ++i)
    out.integrated_dos[i + 1] =
        out.integrated_dos[i] + (out.dos[i] + out.dos[i + 1]) / 2.0 * (out.energies[i + 1] - out.energies[i]);
  return out;
}

CalcResult<ProjectedDensities> mulliken_pdos_gamma(const EigenSpectrum& s, const Array2& S, const std::vector<Array2>& C,
                                                   const std::vector<std::size_t>& ao_label, std::size_t label_count,
                                                   double width, const std::optional<std::array<double, 2>>& window,
                                                   std::uint64_t npts) {
  if (S.rows == 0 || S.rows != S.cols || S.data.size() != S.rows * S.cols)
    return make_err(CalcError::invalid_input(fmt("PDOS overlap must be a non-empty square matrix, got ({}, {})", S.rows, S.cols)));
  if (s.nkpoints != 1)
    return make_err(CalcError::invalid_input("molecular-orbital PDOS is Gamma-only until k-resolved coefficients are available"));
  const std::size_t nao = S.rows;
  if (ao_label.size() != nao)
    return make_err(CalcError::invalid_input(fmt("PDOS overlap shape ({}, {}) does not match AO count {}", S.rows, S.cols, ao_label.size())));
  if (label_count == 0 || std::any_of(ao_label.begin(), ao_label.end(), [&](std::size_t l) { return l >= label_count; }))
    return make_err(CalcError::invalid_input("PDOS projection mapping references a missing label"));
  ProjectedDensities out;
  out.energies = ZTRY(dos_energy_grid(s, window, npts, width));
  const std::size_t n = out.energies.size();
  out.projections = Array2{label_count, n, std::vector<double>(label_count * n, 0.0)};
  out.fermi_level_ev = s.fermi_level_ev;
  const double spin_factor = s.nspins == 1 ? 2.0 : 1.0;
  const double w0 = s.kpoint_weights.empty() ? 1.0 : s.kpoint_weights[0];
  std::vector<double> weight(label_count, 0.0);
  std::vector<std::size_t> touched;
  for (std::uint64_t sp = 0; sp < s.nspins; ++sp) {
    if (sp >= C.size()) return make_err(CalcError::property_unavailable("molecular-orbital coefficients"));
    const Array2& c = C[sp];
    if (!c.has_shape(nao, s.nbands))
      return make_err(CalcError::invalid_input(fmt("coefficient shape mismatch for spin {}: got ({}, {}), expected ({}, {})", sp,
                                                   c.rows, c.cols, nao, s.nbands)));
    // SC = S C, then per band the Mulliken charges C_mu,b (SC)_mu,b normalised by their sum.
    std::vector<double> sc(nao * s.nbands, 0.0);
    for (std::size_t mu = 0; mu < nao; ++mu)
      for (std::size_t nu = 0; nu < nao; ++nu) {
        double smn = S(mu, nu);
        if (smn == 0.0) continue;
        for (std::size_t b = 0; b < s.nbands; ++b) sc[mu * s.nbands + b] += smn * c(nu, b);
      }
    for (std::size_t b = 0; b < s.nbands; ++b) {
      double norm = 0.0;
      for (std::size_t mu = 0; mu < nao; ++mu) norm += c(mu, b) * sc[mu * s.nbands + b];
      if (std::abs(norm) <= 1e-14) continue;
      for (std::size_t mu = 0; mu < nao; ++mu) {
        double q = c(mu, b) * sc[mu * s.nbands + b];
        if (q == 0.0) continue;
        std::size_t l = ao_label[mu];
        if (std::find(touched.begin(), touched.end(), l) == touched.end()) touched.push_back(l);
        weight[l] += q / norm;
      }
      if (!touched.empty()) {
        double level = s.eigenvalues_ev[s.index(sp, 0, b)] - s.fermi_level_ev;
        for (std::size_t i = 0; i < n; ++i) {
          double t = spin_factor * w0 * gaussian_broadening(out.energies[i] - level, width);
          if (t == 0.0) continue;
          for (std::size_t l : touched) out.projections(l, i) += t * weight[l];
        }
      }
      for (std::size_t l : touched) weight[l] = 0.0;
      touched.clear();
    }
  }
  out.dos.assign(n, 0.0);
  for (std::size_t l = 0; l < label_count; ++l)
    for (std::size_t i = 0; i < n; ++i) out.dos[i] += out.projections(l, i);
  return out;
}

}  // namespace zephra
