// Shell offsets, primitive normalisation, the overlap condition and the grid screening mask.
#include <algorithm>
#include <cmath>
#include <limits>

#include "grids/parallel.hpp"
#include "zephra/qc/xc/grid_screening.hpp"
#include "zephra/support/checked.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

EngineError invalid(std::string m) { return EngineError::invalid_input(std::move(m)); }

std::uint64_t shell_nao(const GaussianShell& s) {
  const auto l = static_cast<std::uint64_t>(std::max<std::int32_t>(s.l, 0));
  return s.spherical ? 2 * l + 1 : (l + 1) * (l + 2) / 2;
}

// 2l + 2 in 32-bit arithmetic, wrapping as the integer of the published routine does.
std::int32_t radial_power(std::int32_t l) {
  return static_cast<std::int32_t>(2u * static_cast<std::uint32_t>(l) + 2u);
}

// What the screening of one shell needs, computed once per call.
struct ShellScreen {
  std::array<double, 3> centre;
  double a;       // smallest exponent
  double lnc;     // ln of the largest |normalised coefficient|
  unsigned l;
  double r2sup;   // r^2 at which r^l exp(-a r^2) peaks
  double peak;    // -ln of that peak value, shifted by lnc
};

constexpr std::size_t kMaskBlocksPerTask = 16;

}  // namespace

std::vector<std::uint64_t> make_ao_loc(const GaussianBasis& basis) {
  const auto& shells = basis.shells;
  std::vector<std::uint64_t> loc(shells.size() + 1, 0);
  for (std::size_t k = 0; k < shells.size(); ++k) loc[k + 1] = loc[k] + shell_nao(shells[k]);
  return loc;
}

GridResult<double> gaussian_int(std::int32_t n, double alpha) {
  if (n < 0) return make_err(invalid(fmt("qc gto.mole.gaussian_int requires n >= 0, got {}", n)));
  if (!(alpha > 0.0) || !std::isfinite(alpha))
    return make_err(invalid(fmt("qc gto.mole.gaussian_int alpha must be positive and finite, got {}", alpha)));
  const double p = (static_cast<double>(n) + 1.0) / 2.0;
  return std::tgamma(p) / (2.0 * std::pow(alpha, p));
}

GridResult<double> gto_norm(std::int32_t l, double exponent) {
  if (l < 0) return make_err(invalid(fmt("qc gto.mole.gto_norm l should be >= 0, got {}", l)));
  const double v = ZTRY(gaussian_int(radial_power(l), 2.0 * exponent));
  return 1.0 / std::sqrt(v);
}

GridResult<std::vector<double>> normalize_contracted_ao(const GaussianShell& shell) {
  const std::size_t m = std::min(shell.exponents.size(), shell.coefficients.size());
  std::vector<double> r(m);
  for (std::size_t i = 0; i < m; ++i) r[i] = shell.coefficients[i] * ZTRY(gto_norm(shell.l, shell.exponents[i]));
  if (shell.exponents.size() != shell.coefficients.size())
    return make_err(invalid(fmt("qc gto.mole._nomalize_contracted_ao exponent length {} does not match coefficient length {}",
                                shell.exponents.size(), shell.coefficients.size())));
  if (m == 0) return make_err(invalid("qc gto.mole._nomalize_contracted_ao requires at least one primitive"));
  const std::int32_t n = radial_power(shell.l);
  double s = 0.0;
  for (std::size_t j = 0; j < m; ++j)
    for (std::size_t k = 0; k < m; ++k)
      s += r[j] * r[k] * ZTRY(gaussian_int(n, shell.exponents[j] + shell.exponents[k]));
  if (!(s > 0.0) || !std::isfinite(s))
    return make_err(invalid(fmt("qc gto.mole._nomalize_contracted_ao contraction norm must be positive and finite, got {}", s)));
  const double inv = 1.0 / std::sqrt(s);
  for (double& v : r) v *= inv;
  return r;
}

GridResult<GridArray> get_overlap_cond(std::span<const QcAtom> atoms, const GaussianBasis& basis,
                                       std::optional<ShellSlice> slice) {
  ZTRY_VOID(validate_mol_basis(basis, atoms));
  const auto& shells = basis.shells;
  const std::size_t nsh = shells.size();
  const ShellSlice s = slice.value_or(ShellSlice{0, nsh, 0, nsh});
  if (!(s.ish0 <= s.ish1 && s.ish1 <= nsh && s.jsh0 <= s.jsh1 && s.jsh1 <= nsh))
    return make_err(invalid(fmt("qc gto.mole.get_overlap_cond shls_slice ({}, {}, {}, {}) is invalid for {} shell(s)",
                                s.ish0, s.ish1, s.jsh0, s.jsh1, nsh)));
  std::vector<std::vector<double>> lnc(nsh);
  for (std::size_t k = 0; k < nsh; ++k) {
    lnc[k] = ZTRY(normalize_contracted_ao(shells[k]));
    for (double& c : lnc[k]) c = std::log(std::fabs(c));
  }
  GridArray out(s.ish1 - s.ish0, s.jsh1 - s.jsh0);
  for (std::size_t i = s.ish0; i < s.ish1; ++i) {
    const auto& ri = atoms[shells[i].atom].position;
    for (std::size_t j = s.jsh0; j < s.jsh1; ++j) {
      const auto& rj = atoms[shells[j].atom].position;
      const double dx = ri[0] - rj[0], dy = ri[1] - rj[1], dz = ri[2] - rj[2];
      const double rr = dx * dx + dy * dy + dz * dz;
      const std::int32_t lsum = static_cast<std::int32_t>(static_cast<std::uint32_t>(shells[i].l) +
                                                           static_cast<std::uint32_t>(shells[j].l) + 1u);
      const double d = std::log(rr + 1.0) * static_cast<double>(lsum) * 0.5;
      double cond = 1e9;
      for (std::size_t q = 0; q < shells[j].exponents.size(); ++q) {
        const double b = shells[j].exponents[q];
        for (std::size_t p = 0; p < shells[i].exponents.size(); ++p) {
          const double a = shells[i].exponents[p];
          const double t = b * (rr * a) / (b + a) - d - lnc[i][p] - lnc[j][q];
          if (t < cond) cond = t;
        }
      }
      out(i - s.ish0, j - s.jsh0) = cond;
    }
  }
  return out;
}

double screen_scale(double cutoff) { return -100.0 / std::log(std::min(cutoff, 0.1)); }

std::int64_t screen_bins(double cutoff) {
  const std::int64_t q = saturating_cast<std::int64_t>(-2993.3606208922592 / std::log(cutoff));
  const std::int64_t bins = checked_sub<std::int64_t>(200, q).value_or(std::numeric_limits<std::int64_t>::max());
  return std::max<std::int64_t>(0, bins);
}

GridResult<ByteTable> make_mask(std::span<const QcAtom> atoms, const GaussianBasis& basis,
                                const GridArray& coords, double cutoff,
                                std::optional<std::pair<std::size_t, std::size_t>> shell_range) {
  ZTRY_VOID(validate_mol_basis(basis, atoms));
  const auto& shells = basis.shells;
  if (coords.cols != 3)
    return make_err(invalid(fmt("qc gen_grid.make_mask coords shape ({}, {}), expected (ngrids, 3)", coords.rows, coords.cols)));
  for (std::size_t i = 0; i < coords.rows; ++i)
    for (std::size_t c = 0; c < 3; ++c)
      if (!std::isfinite(coords(i, c)))
        return make_err(invalid(fmt("qc gen_grid.make_mask coords[{},{}] must be finite, got {}", i, c, coords(i, c))));
  if (!(cutoff > 0.0) || !std::isfinite(cutoff))
    return make_err(invalid(fmt("qc gen_grid.make_mask cutoff must be positive and finite, got {}", cutoff)));
  const auto [sh0, sh1] = shell_range.value_or(std::pair<std::size_t, std::size_t>{0, shells.size()});
  if (!(sh0 <= sh1 && sh1 <= shells.size()))
    return make_err(invalid(fmt("qc eval_gto.make_screen_index shls_slice ({}, {}) is invalid for {} shell(s)", sh0, sh1,
                                shells.size())));
  const std::size_t ngrids = coords.rows;
  const std::size_t nblk = (ngrids + kGridBlockSize - 1) / kGridBlockSize;
  const double scale = screen_scale(cutoff);

  std::vector<ShellScreen> rec;
  rec.reserve(sh1 - sh0);
  for (std::size_t k = sh0; k < sh1; ++k) {
    const GaussianShell& s = shells[k];
    double a = std::numeric_limits<double>::infinity();
    for (double e : s.exponents) {
      if (!(e > 0.0) || !std::isfinite(e))
        return make_err(invalid(fmt("qc GTO_screen_index requires positive finite primitive exponent, got {}", e)));
      a = std::min(a, e);
    }
    const std::vector<double> c = ZTRY(normalize_contracted_ao(s));
    double cmax = 0.0;
    for (double v : c) cmax = std::max(cmax, std::fabs(v));
    const double lnc = cmax == 0.0 ? -std::numeric_limits<double>::infinity() : std::log(cmax);
    if (s.l < 0) return make_err(invalid(fmt("qc GTO_screen_index shell angular momentum {} cannot convert to usize", s.l)));
    const auto l = static_cast<unsigned>(s.l);
    const double r2sup = l == 0 ? 0.0 : static_cast<double>(l) / (a + a);
    const double peak = l == 0 ? -lnc : a * r2sup + (std::log(r2sup) * -0.5) * static_cast<double>(l) - lnc;
    rec.push_back({atoms[s.atom].position, a, lnc, l, r2sup, peak});
  }

  const std::size_t nsh = rec.size();
  ByteTable mask(nblk, nsh);
  if (nsh == 0 || nblk == 0) return mask;
  const std::size_t tasks = (nblk + kMaskBlocksPerTask - 1) / kMaskBlocksPerTask;
  ZTRY_VOID(detail::parallel_chunks(tasks, [&](std::size_t t) -> GridResult<Unit> {
    const std::size_t b1 = std::min(nblk, (t + 1) * kMaskBlocksPerTask);
    for (std::size_t b = t * kMaskBlocksPerTask; b < b1; ++b) {
      const std::size_t p0 = b * kGridBlockSize;
      const std::size_t p1 = std::min(ngrids, p0 + kGridBlockSize);
      std::uint8_t* row = &mask(b, 0);
      for (std::size_t s = 0; s < nsh; ++s) {
        const ShellScreen& r = rec[s];
        double rr = std::numeric_limits<double>::max();
        for (std::size_t p = p0; p < p1; ++p) {
          const double dx = coords(p, 0) - r.centre[0];
          const double dy = coords(p, 1) - r.centre[1];
          const double dz = coords(p, 2) - r.centre[2];
          const double d2 = dx * dx + dy * dy + dz * dz;
          if (d2 < rr) rr = d2;
        }
        double si;
        if (r.l == 0)
          si = 100.0 - (r.a * rr - r.lnc) * scale;
        else if (rr < r.r2sup)
          si = 100.0 - r.peak * scale;
        else
          si = 100.0 - (r.a * rr + (std::log(rr) * -0.5) * static_cast<double>(r.l) - r.lnc) * scale;
        std::uint8_t v;
        if (std::isnan(si))
          v = 1;
        else if (si <= 0.0)
          v = 0;
        else if (si > 254.0)
          v = 255;
        else
          v = static_cast<std::uint8_t>(static_cast<int>(si) + 1);
        row[s] = v;
      }
    }
    return unit;
  }));
  return mask;
}

}  // namespace zephra::qc
