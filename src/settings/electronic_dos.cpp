#include "zephra/settings/electronic_dos.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include "zephra/support/format.hpp"

namespace zephra {

namespace {
constexpr double kSqrtPi = 1.7724538509055159;

// A hand-built spectrum whose buffers disagree with its counts is refused rather than read past.
bool spectrum_consistent(const EigenSpectrum& s) {
  return s.kpoint_weights.size() == s.nkpoints && s.eigenvalues_ev.size() == s.nspins * s.nkpoints * s.nbands;
}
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
  if (!spectrum_consistent(s))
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

namespace {

// Spreads the Mulliken charges of one band over its labels: the charges q_mu are normalised by
// their sum, and each touched label receives that share of the band's Gaussian. Only the labels a
// band touches are visited and reset, so a band costs O(nao + npts x touched labels).
class ProjectionAccumulator {
 public:
  ProjectionAccumulator(const std::vector<std::size_t>& ao_label, std::size_t label_count, ProjectedDensities& out, double width)
      : ao_label_(ao_label), weight_(label_count, 0.0), out_(out), width_(width) {}

  void add_band(const std::vector<double>& q, double level, double scale) {
    double norm = 0.0;
    for (double v : q) norm += v;
    if (std::abs(norm) <= 1e-14) return;
    for (std::size_t mu = 0; mu < q.size(); ++mu) {
      if (q[mu] == 0.0) continue;
      std::size_t l = ao_label_[mu];
      if (std::find(touched_.begin(), touched_.end(), l) == touched_.end()) touched_.push_back(l);
      weight_[l] += q[mu] / norm;
    }
    if (!touched_.empty()) {
      for (std::size_t i = 0; i < out_.energies.size(); ++i) {
        double t = scale * gaussian_broadening(out_.energies[i] - level, width_);
        if (t == 0.0) continue;
        for (std::size_t l : touched_) out_.projections(l, i) += t * weight_[l];
      }
    }
    for (std::size_t l : touched_) weight_[l] = 0.0;
    touched_.clear();
  }

 private:
  const std::vector<std::size_t>& ao_label_;
  std::vector<double> weight_;
  std::vector<std::size_t> touched_;
  ProjectedDensities& out_;
  double width_;
};

bool labels_valid(const std::vector<std::size_t>& ao_label, std::size_t label_count) {
  return label_count != 0 && std::none_of(ao_label.begin(), ao_label.end(), [&](std::size_t l) { return l >= label_count; });
}

CalcResult<ProjectedDensities> empty_projection(const EigenSpectrum& s, std::size_t label_count, double width,
                                                const std::optional<std::array<double, 2>>& window, std::uint64_t npts) {
  ProjectedDensities out;
  out.energies = ZTRY(dos_energy_grid(s, window, npts, width));
  out.projections = Array2{label_count, out.energies.size(), std::vector<double>(label_count * out.energies.size(), 0.0)};
  out.fermi_level_ev = s.fermi_level_ev;
  return out;
}

void total_of_rows(ProjectedDensities& out) {
  out.dos.assign(out.energies.size(), 0.0);
  for (std::size_t l = 0; l < out.projections.rows; ++l)
    for (std::size_t i = 0; i < out.energies.size(); ++i) out.dos[i] += out.projections(l, i);
}

}  // namespace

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
  if (!labels_valid(ao_label, label_count))
    return make_err(CalcError::invalid_input("PDOS projection mapping references a missing label"));
  if (!spectrum_consistent(s)) return make_err(CalcError::invalid_input("electronic spectrum arrays do not match their shape"));
  ProjectedDensities out = ZTRY(empty_projection(s, label_count, width, window, npts));
  const double spin_factor = s.nspins == 1 ? 2.0 : 1.0;
  const double w0 = s.kpoint_weights.empty() ? 1.0 : s.kpoint_weights[0];
  ProjectionAccumulator acc(ao_label, label_count, out, width);
  std::vector<double> q(nao);
  for (std::uint64_t sp = 0; sp < s.nspins; ++sp) {
    if (sp >= C.size()) return make_err(CalcError::property_unavailable("molecular-orbital coefficients"));
    const Array2& c = C[sp];
    if (!c.has_shape(nao, s.nbands))
      return make_err(CalcError::invalid_input(fmt("coefficient shape mismatch for spin {}: got ({}, {}), expected ({}, {})", sp,
                                                   c.rows, c.cols, nao, s.nbands)));
    // SC = S C; the Mulliken charge of AO mu in band b is C_mu,b (SC)_mu,b.
    std::vector<double> sc(nao * s.nbands, 0.0);
    for (std::size_t mu = 0; mu < nao; ++mu)
      for (std::size_t nu = 0; nu < nao; ++nu) {
        double smn = S(mu, nu);
        if (smn == 0.0) continue;
        for (std::size_t b = 0; b < s.nbands; ++b) sc[mu * s.nbands + b] += smn * c(nu, b);
      }
    for (std::size_t b = 0; b < s.nbands; ++b) {
      for (std::size_t mu = 0; mu < nao; ++mu) q[mu] = c(mu, b) * sc[mu * s.nbands + b];
      acc.add_band(q, s.eigenvalues_ev[s.index(sp, 0, b)] - s.fermi_level_ev, spin_factor * w0);
    }
  }
  total_of_rows(out);
  return out;
}

CalcResult<ProjectedDensities> mulliken_pdos_kpoints(const EigenSpectrum& s, const std::vector<ComplexMatrix>& overlaps,
                                                     const std::vector<std::vector<ComplexMatrix>>& coefficients,
                                                     const std::vector<std::size_t>& ao_label, std::size_t label_count,
                                                     double width, const std::optional<std::array<double, 2>>& window,
                                                     std::uint64_t npts) {
  const std::size_t nao = ao_label.size();
  const std::size_t nk = static_cast<std::size_t>(s.nkpoints), nb = static_cast<std::size_t>(s.nbands);
  if (coefficients.size() != s.nspins)
    return make_err(CalcError::invalid_input(fmt("PDOS has {} coefficient spin channels, expected {}", coefficients.size(), s.nspins)));
  if (overlaps.size() != nk || std::any_of(overlaps.begin(), overlaps.end(), [&](const ComplexMatrix& m) { return !m.has_shape(nao, nao); }))
    return make_err(CalcError::invalid_input(fmt("PDOS requires {} overlap matrices of shape ({}, {})", nk, nao, nao)));
  for (const auto& set : coefficients)
    if (set.size() != nk || std::any_of(set.begin(), set.end(), [&](const ComplexMatrix& m) { return !m.has_shape(nao, nb); }))
      return make_err(CalcError::invalid_input(
          fmt("PDOS coefficients must have logical shape ({}, {}, {}, {})", s.nspins, nk, nao, nb)));
  if (!labels_valid(ao_label, label_count))
    return make_err(CalcError::invalid_input("PDOS projection mapping references a missing label"));
  if (!spectrum_consistent(s)) return make_err(CalcError::invalid_input("electronic spectrum arrays do not match their shape"));
  ProjectedDensities out = ZTRY(empty_projection(s, label_count, width, window, npts));
  const double spin_factor = s.nspins == 1 ? 2.0 : 1.0;
  ProjectionAccumulator acc(ao_label, label_count, out, width);
  std::vector<double> q(nao);
  std::vector<std::complex<double>> sc(nao * nb);
  for (std::uint64_t sp = 0; sp < s.nspins; ++sp)
    for (std::size_t k = 0; k < nk; ++k) {
      const ComplexMatrix& S = overlaps[k];
      const ComplexMatrix& c = coefficients[sp][k];
      std::fill(sc.begin(), sc.end(), std::complex<double>(0.0, 0.0));
      for (std::size_t mu = 0; mu < nao; ++mu)
        for (std::size_t nu = 0; nu < nao; ++nu) {
          std::complex<double> smn = S(mu, nu);
          if (smn == 0.0) continue;
          for (std::size_t b = 0; b < nb; ++b) sc[mu * nb + b] += smn * c(nu, b);
        }
      for (std::size_t b = 0; b < nb; ++b) {
        // The charge is the real part of conj(C_mu,b) (SC)_mu,b; the imaginary parts cancel in the sum.
        for (std::size_t mu = 0; mu < nao; ++mu) q[mu] = (std::conj(c(mu, b)) * sc[mu * nb + b]).real();
        acc.add_band(q, s.eigenvalues_ev[s.index(sp, k, b)] - s.fermi_level_ev, spin_factor * s.kpoint_weights[k]);
      }
    }
  total_of_rows(out);
  return out;
}

}  // namespace zephra
