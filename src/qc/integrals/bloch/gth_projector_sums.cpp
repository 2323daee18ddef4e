// Bloch sums of the overlaps between the basis and the separable projectors of one GTH channel,
// with their derivatives with respect to the basis-function centres.
#include <cmath>
#include <numbers>

#include "zephra/qc/integrals/bloch.hpp"
#include "zephra/qc/integrals/one_electron.hpp"
#include "zephra/qc/integrals/one_electron_derivatives.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

// Norm of the primitive x^d exp(−α r²): (2α/π)^(3/4)·√((4α)^d/(2d−1)!!).
double primitive_norm(double alpha, std::size_t d) {
  double dfact = 1.0;
  for (std::size_t k = 2 * d - 1; d > 1 && k > 1; k -= 2) dfact *= static_cast<double>(k);
  return std::pow(2.0 * alpha / std::numbers::pi, 0.75) * std::sqrt(std::pow(4.0 * alpha, static_cast<double>(d)) / dfact);
}

// The GTH projector normalisation N_i^l.
double projector_norm(double rl, std::size_t l, std::size_t i) {
  const double e = static_cast<double>(l) + (4.0 * static_cast<double>(i) - 1.0) / 2.0;
  return std::sqrt(2.0) / (std::pow(rl, e) * std::sqrt(std::tgamma(e)));
}

// The row `m` of the degree-l table matrix multiplied `times` times by r² = x² + y² + z²: the
// Cartesian coefficients of degree l + 2·times.
std::vector<double> raised_harmonic_row(std::size_t l, std::size_t m, std::size_t times) {
  const std::vector<double>& table = cart2sph_table().at(l);
  std::vector<double> row(table.begin() + static_cast<std::ptrdiff_t>(m * ncart(l)),
                          table.begin() + static_cast<std::ptrdiff_t>((m + 1) * ncart(l)));
  std::size_t deg = l;
  for (std::size_t k = 0; k < times; ++k) {
    std::vector<double> up(ncart(deg + 2), 0.0);
    const CartPowerTable& comps = cart_powers_cache()[deg];
    for (std::size_t q = 0; q < row.size(); ++q) {
      if (row[q] == 0.0) continue;
      for (std::size_t axis = 0; axis < 3; ++axis) {
        CartPower e = comps[q];
        e[axis] += 2;
        up[cart_pos(e[0], e[1], e[2])] += row[q];
      }
    }
    row.swap(up);
    deg += 2;
  }
  return row;
}

}  // namespace

Result<GthProjectorBlochSums, EngineError> gth_projector_bloch_sums(std::span<const PositionedShell> shells,
                                                                    const latx::Cell& cell,
                                                                    const GthProjectorChannel& channel,
                                                                    std::span<const FractionalKpoint> kpts, double r) {
  const std::size_t l = channel.l, np = channel.count;
  if (np > 0 && l + 2 * (np - 1) > kMaxShellL)
    return make_err(EngineError::invalid_input(
        fmt("GTH projector channel l={} with {} projectors needs Cartesian degree {}, above {}", l, np,
            l + 2 * (np - 1), kMaxShellL)));
  if (np > 0 && l > kMaxShellL)
    return make_err(EngineError::invalid_input(fmt("GTH projector channel l={} exceeds {}", l, kMaxShellL)));
  if (!(std::isfinite(channel.radius) && channel.radius > 0.0))
    return make_err(EngineError::invalid_input(
        fmt("GTH projector channel radius must be positive and finite, got {}", channel.radius)));
  for (double c : channel.centre)
    if (!std::isfinite(c))
      return make_err(EngineError::invalid_input(fmt("GTH projector channel centre must be finite, got [{}, {}, {}]",
                                                     channel.centre[0], channel.centre[1], channel.centre[2])));
  const std::vector<LatticeImage> images = ZTRY(lattice_images_within(cell, r));

  std::size_t nao = 0;
  for (const PositionedShell& s : shells) nao += shell_ao_count(s);
  const std::vector<std::size_t> off = shell_ao_offsets(shells);
  const std::size_t nm = 2 * l + 1;
  GthProjectorBlochSums out;
  out.ncol = np * nm;
  const std::size_t ncol = out.ncol;
  for (auto* list : {&out.value, &out.x, &out.y, &out.z})
    list->assign(kpts.size(), std::vector<Complex>(nao * ncol, Complex(0.0, 0.0)));
  if (ncol == 0 || nao == 0) return out;

  const double alpha = 1.0 / (2.0 * channel.radius * channel.radius);
  const double n1 = projector_norm(channel.radius, l, 1);
  std::vector<std::vector<std::vector<double>>> rows(np);  // [i][m] raised rows
  for (std::size_t i = 0; i < np; ++i)
    for (std::size_t m = 0; m < nm; ++m) rows[i].push_back(raised_harmonic_row(l, m, i));

  std::array<std::vector<double>, 4> buffer, scratch;
  DerivativeKernelScratch kernel;
  std::vector<double> cart, deriv, first, second;
  std::vector<Complex> phi(kpts.size());
  for (const LatticeImage& im : images) {
    const std::array<double, 3> cp{channel.centre[0] + im.t[0], channel.centre[1] + im.t[1],
                                   channel.centre[2] + im.t[2]};
    for (auto& b : buffer) b.assign(nao * ncol, 0.0);
    for (std::size_t i = 1; i <= np; ++i) {
      const std::size_t d = l + 2 * (i - 1);
      const std::size_t nq = ncart(d);
      // Coefficient 1/N(α, d): the normalised coefficient of the projector primitive is 1.
      const PositionedShell proj =
          *normalize_shell_coefficients(d, cp, {alpha}, {1.0 / primitive_norm(alpha, d)}, false);
      for (auto& s : scratch) s.assign(nao * nq, 0.0);
      for (std::size_t sh = 0; sh < shells.size(); ++sh) {
        const PositionedShell& a = shells[sh];
        if (a.nprim() == 0) continue;
        const std::size_t na = ncart(a.l);
        cart.assign(na * nq, 0.0);
        for (std::size_t p = 0; p < a.nprim(); ++p)
          add_primitive_overlap({(*a.exponents)[p], a.center, a.l}, {alpha, cp, d}, cart,
                                (*a.normalized_coefficients)[p] * (*proj.normalized_coefficients)[0]);
        primitive_pair_derivative_block(a, proj, overlap_derivative_kernel, kernel, deriv);
        const std::size_t nf = shell_ao_count(a);
        for (std::size_t comp = 0; comp < 4; ++comp) {
          const std::span<const double> src =
              comp == 0 ? std::span<const double>(cart) : std::span<const double>(deriv).subspan((comp - 1) * na * nq, na * nq);
          // Whole shell blocks: the transform cannot refuse.
          (void)component_block_to_spherical(src, a.l, a.spherical, d, false, first, second);
          for (std::size_t x = 0; x < nf; ++x)
            for (std::size_t q = 0; q < nq; ++q) scratch[comp][(off[sh] + x) * nq + q] = first[x * nq + q];
        }
      }
      const double h = primitive_norm(alpha, l) * projector_norm(channel.radius, l, i) / n1;
      for (std::size_t m = 0; m < nm; ++m) {
        const std::vector<double>& row = rows[i - 1][m];
        const std::size_t col = (i - 1) * nm + m;
        for (std::size_t comp = 0; comp < 4; ++comp)
          for (std::size_t mu = 0; mu < nao; ++mu) {
            double sum = 0.0;
            for (std::size_t q = 0; q < nq; ++q) sum += row[q] * scratch[comp][mu * nq + q];
            buffer[comp][mu * ncol + col] = h * sum;
          }
      }
    }
    for (std::size_t k = 0; k < kpts.size(); ++k) phi[k] = bloch_phase(kpts[k], im);
    std::array<std::vector<std::vector<Complex>>*, 4> lists{&out.value, &out.x, &out.y, &out.z};
    for (std::size_t comp = 0; comp < 4; ++comp)
      for (std::size_t k = 0; k < kpts.size(); ++k) {
        std::vector<Complex>& dst = (*lists[comp])[k];
        for (std::size_t e = 0; e < nao * ncol; ++e) dst[e] += phi[k] * buffer[comp][e];
      }
  }
  return out;
}

}  // namespace zephra::qc
