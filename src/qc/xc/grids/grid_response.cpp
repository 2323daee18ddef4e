// Nuclear derivatives of Becke partition weights (grid response).
#include "zephra/qc/xc/grid_response.hpp"

#include <cmath>

#include "grids/parallel.hpp"
#include "zephra/core/element.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

EngineError invalid(std::string m) { return EngineError::invalid_input(std::move(m)); }

constexpr std::size_t kResponseChunk = 256;

inline double becke_p(double x) { return 1.5 * x - 0.5 * x * x * x; }

}  // namespace

GridResult<BeckeWeightDerivatives> becke_weight_derivatives(std::span<const std::array<double, 3>> centres,
                                                            const GridArray& coords,
                                                            std::span<const double> quadrature_weights,
                                                            std::size_t owner, std::span<const double> adjust) {
  const std::size_t natm = centres.size();
  const std::size_t ngrid = coords.rows;
  const bool adjusted = !adjust.empty();
  // The bounds a caller must keep, refused by name rather than read out of range.
  if (owner >= natm)
    return make_err(invalid(fmt("qc grid response owner atom {} is out of range for {} atom(s)", owner, natm)));
  if (ngrid > 0 && coords.cols < 3)
    return make_err(invalid(fmt("qc grid response coords have {} columns, expected at least 3", coords.cols)));
  if (quadrature_weights.size() < ngrid)
    return make_err(invalid(fmt("qc grid response needs {} quadrature weights, got {}", ngrid, quadrature_weights.size())));
  if (adjusted && adjust.size() != natm * natm)
    return make_err(invalid(fmt("qc grid response size-adjustment matrix has {} values, expected {}", adjust.size(), natm * natm)));
  // Pair geometry, checked even when there are no points.
  for (std::size_t i = 0; i < natm; ++i)
    for (std::size_t j = 0; j < i; ++j) {
      const double dx = centres[i][0] - centres[j][0];
      const double dy = centres[i][1] - centres[j][1];
      const double dz = centres[i][2] - centres[j][2];
      if (dx * dx + dy * dy + dz * dz == 0.0)
        return make_err(invalid(fmt("qc grid response atom centers {} and {} are coincident", i, j)));
    }
  BeckeWeightDerivatives out;
  out.weights.assign(ngrid, 0.0);
  out.weight1.assign(natm * 3 * ngrid, 0.0);
  const std::size_t b = owner;
  const std::size_t chunks = (ngrid + kResponseChunk - 1) / kResponseChunk;
  ZTRY_VOID(detail::parallel_chunks(chunks, [&](std::size_t ch) -> GridResult<Unit> {
    const std::size_t g0 = ch * kResponseChunk;
    const std::size_t ng = std::min(ngrid, g0 + kResponseChunk) - g0;
    std::vector<double> d(natm * ng), u(natm * 3 * ng), p(natm * ng, 1.0);
    for (std::size_t i = 0; i < natm; ++i)
      for (std::size_t g = 0; g < ng; ++g) {
        const double* r = &coords.data[(g0 + g) * coords.cols];
        const double ux = centres[i][0] - r[0], uy = centres[i][1] - r[1], uz = centres[i][2] - r[2];
        const double dist = std::sqrt(ux * ux + uy * uy + uz * uz) + 1e-200;
        d[i * ng + g] = dist;
        u[(i * 3 + 0) * ng + g] = ux / dist;
        u[(i * 3 + 1) * ng + g] = uy / dist;
        u[(i * 3 + 2) * ng + g] = uz / dist;
      }
    for (std::size_t i = 0; i < natm; ++i)
      for (std::size_t j = 0; j < i; ++j) {
        const double dx = centres[i][0] - centres[j][0];
        const double dy = centres[i][1] - centres[j][1];
        const double dz = centres[i][2] - centres[j][2];
        const double a = adjusted ? adjust[i * natm + j] : 0.0;
        const double inv = 1.0 / std::sqrt(dx * dx + dy * dy + dz * dz);
        for (std::size_t g = 0; g < ng; ++g) {
          const double mu = inv * (d[i * ng + g] - d[j * ng + g]);
          const double nu = mu + a * (1.0 - mu * mu);
          const double f = becke_p(becke_p(becke_p(nu)));
          p[i * ng + g] *= (1.0 - f + 1e-200) * 0.5;
          p[j * ng + g] *= (1.0 + f + 1e-200) * 0.5;
        }
      }
    for (std::size_t g = 0; g < ng; ++g) {
      double z = 0.0;
      for (std::size_t i = 0; i < natm; ++i) z += p[i * ng + g];
      if (z == 0.0 || !std::isfinite(z))
        return make_err(invalid("qc grid response partition normalization is zero or non-finite"));
      const double inv_z = 1.0 / z;
      for (std::size_t i = 0; i < natm; ++i) p[i * ng + g] *= inv_z;
      out.weights[g0 + g] = quadrature_weights[g0 + g] * p[b * ng + g];
    }
    // Derivatives of ln w through every pair's mu, accumulated per moving atom X.
    auto w1 = [&](std::size_t x, std::size_t c, std::size_t g) -> double& {
      return out.weight1[(x * 3 + c) * ngrid + g0 + g];
    };
    for (std::size_t k = 1; k < natm; ++k)
      for (std::size_t i = 0; i < k; ++i) {
        const double rx = centres[k][0] - centres[i][0];
        const double ry = centres[k][1] - centres[i][1];
        const double rz = centres[k][2] - centres[i][2];
        const double inv = 1.0 / std::sqrt(rx * rx + ry * ry + rz * rz);
        const double inv3 = inv * inv * inv;
        const double e[3] = {rx * inv3, ry * inv3, rz * inv3};
        const double a = adjusted ? adjust[k * natm + i] : 0.0;
        for (std::size_t g = 0; g < ng; ++g) {
          const double dr = d[k * ng + g] - d[i * ng + g];
          const double mu = inv * dr;
          const double nu = mu + a * (1.0 - mu * mu);
          const double q1 = becke_p(nu), q2 = becke_p(q1), q3 = becke_p(q2);
          const double t = 0.5 * (1.5 * (1.0 - nu * nu)) * (1.5 * (1.0 - q1 * q1)) * (1.5 * (1.0 - q2 * q2)) *
                            (1.0 - 2.0 * a * mu);
          const double da = -t / ((1.0 - q3 + 1e-200) * 0.5);
          const double db = t / ((1.0 + q3 + 1e-200) * 0.5);
          const double coef = ((b == k ? 1.0 : 0.0) - p[k * ng + g]) * da + ((b == i ? 1.0 : 0.0) - p[i * ng + g]) * db;
          for (std::size_t c = 0; c < 3; ++c) {
            const double uk = u[(k * 3 + c) * ng + g];
            const double ui = u[(i * 3 + c) * ng + g];
            const double v = uk * inv - dr * e[c];
            const double x = ui * inv - dr * e[c];
            w1(k, c, g) += coef * (b == k ? x : v);
            w1(i, c, g) += coef * (b == i ? -v : -x);
            if (b != k && b != i) w1(b, c, g) += coef * ((ui - uk) * inv);
          }
        }
      }
    for (std::size_t x = 0; x < natm; ++x)
      for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t g = 0; g < ng; ++g) w1(x, c, g) *= out.weights[g0 + g];
    return unit;
  }));
  return out;
}

GridResult<Unit> for_each_becke_grid_response(std::span<const QcAtom> atoms, const Grids& grids,
                                              const std::function<GridResult<Unit>(AtomGridResponse&&)>& visit) {
  if (grids.becke_scheme != BeckeScheme::OriginalBecke)
    return make_err(EngineError::unsupported(
        fmt("qc grid response for Becke scheme {} is not translated yet", becke_scheme_name(grids.becke_scheme))));
  const AtomGridTable table = ZTRY(gen_atomic_grids(atoms, grids.atom_grid, grids.radial_scheme, grids.level, grids.prune));
  const std::size_t natm = atoms.size();
  std::vector<std::uint64_t> z(natm);
  std::vector<std::array<double, 3>> centres(natm);
  for (std::size_t i = 0; i < natm; ++i) {
    z[i] = atoms[i].atomic_number;
    centres[i] = atoms[i].position;
  }
  std::vector<double> adjust;
  if (grids.radii_adjust) adjust = ZTRY(treutler_radii_adjustment(z));
  for (std::size_t ia = 0; ia < natm; ++ia) {
    if (z[ia] < 1 || z[ia] > 118) return make_err(invalid(fmt("qc grid response unknown atomic number {}", z[ia])));
    const std::string symbol(symbol_of_atomic_number(static_cast<std::uint8_t>(z[ia])));
    const auto it = table.find(symbol);
    if (it == table.end()) return make_err(invalid(fmt("qc grid response missing atom-grid entry for {}", symbol)));
    const AtomGrid& g = it->second;
    AtomGridResponse rec;
    rec.atom = ia;
    rec.coords = GridArray(g.weights.size(), 3);
    for (std::size_t k = 0; k < g.weights.size(); ++k)
      for (std::size_t c = 0; c < 3; ++c) rec.coords(k, c) = g.coords(k, c) + centres[ia][c];
    BeckeWeightDerivatives dw = ZTRY(becke_weight_derivatives(centres, rec.coords, g.weights, ia, adjust));
    rec.weights = std::move(dw.weights);
    rec.weight1 = std::move(dw.weight1);
    ZTRY_VOID(visit(std::move(rec)));
  }
  return unit;
}

GridResult<std::vector<AtomGridResponse>> becke_grid_response(std::span<const QcAtom> atoms, const Grids& grids) {
  std::vector<AtomGridResponse> out;
  ZTRY_VOID(for_each_becke_grid_response(atoms, grids, [&](AtomGridResponse&& r) -> GridResult<Unit> {
    out.push_back(std::move(r));
    return unit;
  }));
  return out;
}

}  // namespace zephra::qc
