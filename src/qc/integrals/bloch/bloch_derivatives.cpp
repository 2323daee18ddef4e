// Lattice sums of the bra-centre derivatives of the overlap and kinetic integrals: the nuclear
// derivative sums at any k-point, the cross-basis strain rows, and the core-Hamiltonian stress.
// A strain ε moves every centre and translation, x → (1 + ε)x, so an integral that depends on
// A − (B + t) changes by ∂I/∂A_c·(A − B − t)_d = ⟨∇_c a|X|b⟩·(B + t − A)_d per component ε_cd.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "zephra/qc/integrals/bloch.hpp"
#include "zephra/qc/integrals/one_electron_derivatives.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

std::size_t ao_total(std::span<const PositionedShell> shells) {
  std::size_t n = 0;
  for (const PositionedShell& s : shells) n += shell_ao_count(s);
  return n;
}

PositionedShell displaced(const PositionedShell& s, const LatticeImage& image) {
  PositionedShell d = s;
  for (std::size_t x = 0; x < 3; ++x) d.center[x] += image.t[x];
  return d;
}

// Scratch of one worker: the Cartesian derivative block and the two transform buffers.
struct DerivativeScratch {
  DerivativeKernelScratch kernel;
  std::vector<double> cart;
  std::vector<double> first;
  std::vector<double> second;
};

// The bra-centre derivative block of (a, b) in the shells' functions, left in s.first, [c][a][b].
void derivative_block(const PositionedShell& a, const PositionedShell& b, bool kinetic, DerivativeScratch& s) {
  const std::size_t len = primitive_pair_derivative_block(
      a, b, kinetic ? kinetic_derivative_kernel : overlap_derivative_kernel, s.kernel, s.cart);
  // The length is three whole shell blocks, which the transform always accepts.
  (void)component_block_to_spherical(std::span<const double>(s.cart).first(len), a.l, a.spherical, b.l, b.spherical,
                                     s.first, s.second);
}

}  // namespace

Result<std::size_t, EngineError> component_block_to_spherical(std::span<const double> block, std::size_t la, bool sa,
                                                              std::size_t lb, bool sb, std::vector<double>& first,
                                                              std::vector<double>& second) {
  const std::size_t na = ncart(la), nb = ncart(lb);
  if (block.size() % (na * nb) != 0)
    return make_err(EngineError::invalid_input("component block length must be a multiple of the Cartesian shell block"));
  const std::size_t ncomp = block.size() / (na * nb);
  first.assign(block.begin(), block.end());
  std::size_t rows = na, cols = nb;
  if (sa) {
    const std::vector<double>& m = cart2sph_table().at(la);
    const std::size_t nf = 2 * la + 1;
    second.assign(ncomp * nf * cols, 0.0);
    for (std::size_t J = 0; J < ncomp; ++J)
      for (std::size_t j = 0; j < nf; ++j)
        for (std::size_t p = 0; p < rows; ++p) {
          const double c = m[j * na + p];
          if (c == 0.0) continue;
          for (std::size_t q = 0; q < cols; ++q) second[(J * nf + j) * cols + q] += c * first[(J * rows + p) * cols + q];
        }
    rows = nf;
    first.swap(second);
  }
  if (sb) {
    const std::vector<double>& m = cart2sph_table().at(lb);
    const std::size_t nf = 2 * lb + 1;
    second.assign(ncomp * rows * nf, 0.0);
    for (std::size_t J = 0; J < ncomp; ++J)
      for (std::size_t p = 0; p < rows; ++p)
        for (std::size_t j = 0; j < nf; ++j) {
          double sum = 0.0;
          for (std::size_t q = 0; q < cols; ++q) sum += m[j * nb + q] * first[(J * rows + p) * cols + q];
          second[(J * rows + p) * nf + j] = sum;
        }
    cols = nf;
    first.swap(second);
  }
  first.resize(ncomp * rows * cols);
  return ncomp * rows * cols;
}

BlochIpAccumulator new_bloch_ip_accumulator(std::size_t nrows, std::size_t ncols, std::size_t first, std::size_t last) {
  BlochIpAccumulator acc(last > first ? last - first : 0);
  for (auto& triple : acc)
    for (auto& m : triple) m.assign(nrows * ncols, Complex(0.0, 0.0));
  return acc;
}

BlochIpAccumulator bloch_ip_cross_worker(std::size_t w, std::size_t nworkers, std::span<const PositionedShell> bras,
                                         std::span<const std::size_t> offsets_a, std::span<const PositionedShell> kets,
                                         std::span<const std::size_t> offsets_b, std::size_t nao_b,
                                         std::span<const LatticeImage> images, double r2,
                                         std::span<const FractionalKpoint> kpts, bool kinetic) {
  BlochIpAccumulator acc = new_bloch_ip_accumulator(ao_total(bras), nao_b, 0, kpts.size());
  DerivativeScratch s;
  std::vector<Complex> psi(kpts.size());
  for (std::size_t m = w; m < images.size() && nworkers > 0; m += nworkers) {
    const LatticeImage& im = images[m];
    for (std::size_t k = 0; k < kpts.size(); ++k) psi[k] = bloch_phase(kpts[k], im, true);
    const bool zero = im.i1 == 0 && im.i2 == 0 && im.i3 == 0;
    for (std::size_t j = 0; j < kets.size(); ++j) {
      const PositionedShell b = displaced(kets[j], im);
      const std::size_t nj = shell_ao_count(b);
      for (std::size_t i = 0; i < bras.size(); ++i) {
        const PositionedShell& a = bras[i];
        if (!zero) {
          const double dx = a.center[0] - b.center[0], dy = a.center[1] - b.center[1], dz = a.center[2] - b.center[2];
          if (!(dx * dx + dy * dy + dz * dz < r2)) continue;
        }
        derivative_block(a, b, kinetic, s);
        const std::size_t ni = shell_ao_count(a), n = ni * nj;
        for (std::size_t c = 0; c < 3; ++c)
          for (std::size_t x = 0; x < ni; ++x)
            for (std::size_t y = 0; y < nj; ++y) {
              const double v = s.first[c * n + x * nj + y];
              const std::size_t at = (offsets_a[i] + x) * nao_b + offsets_b[j] + y;
              for (std::size_t k = 0; k < kpts.size(); ++k) acc[k][c][at] += psi[k] * v;
            }
      }
    }
  }
  return acc;
}

BlochIpAccumulator bloch_ip_worker(std::size_t w, std::size_t nworkers, std::span<const PositionedShell> shells,
                                   std::span<const LatticeImage> images, double r2,
                                   std::span<const FractionalKpoint> kpts, bool kinetic,
                                   std::span<const std::size_t> offsets) {
  return bloch_ip_cross_worker(w, nworkers, shells, offsets, shells, offsets, ao_total(shells), images, r2, kpts,
                               kinetic);
}

std::size_t bloch_ip_worker_count(std::size_t ntranslations, std::size_t threads, std::size_t nk, std::size_t nrows,
                                  std::size_t ncols) {
  const double per_worker = 3.0 * static_cast<double>(nk) * static_cast<double>(nrows) * static_cast<double>(ncols) *
                            static_cast<double>(sizeof(Complex));
  std::size_t w = std::min(ntranslations, threads);
  if (per_worker > 0.0) {
    const double fit = std::floor(static_cast<double>(kBlochIpWorkerBudgetBytes) / per_worker);
    if (fit < static_cast<double>(w)) w = static_cast<std::size_t>(fit);
  }
  return std::max<std::size_t>(w, 1);
}

Result<BlochIpAccumulator, EngineError> bloch_ip_kpts(std::span<const PositionedShell> shells, const latx::Cell& cell,
                                                      std::span<const FractionalKpoint> kpts, bool kinetic, double r) {
  const std::size_t nao = ao_total(shells);
  const std::vector<std::size_t> offsets = shell_ao_offsets(shells);
  const std::vector<LatticeImage> images = ZTRY(lattice_images_within(cell, r));
  BlochIpAccumulator total = new_bloch_ip_accumulator(nao, 0, kpts.size());
  if (images.empty()) return total;
  const std::size_t threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const std::size_t nworkers = bloch_ip_worker_count(images.size(), threads, kpts.size(), nao, nao);
  std::vector<BlochIpAccumulator> parts(nworkers);
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, nworkers, 1),
      [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t w = range.begin(); w < range.end(); ++w)
          parts[w] = bloch_ip_worker(w, nworkers, shells, images, r * r, kpts, kinetic, offsets);
      },
      tbb::simple_partitioner());
  for (BlochIpAccumulator& part : parts) {
    for (std::size_t k = 0; k < kpts.size(); ++k)
      for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t e = 0; e < total[k][c].size(); ++e) total[k][c][e] += part[k][c][e];
    BlochIpAccumulator().swap(part);
  }
  return total;
}

void bloch_cross_strain_rows(std::span<const PositionedShell> bras, std::size_t first_bra,
                             std::span<const PositionedShell> kets, std::span<const std::size_t> offsets_a,
                             std::span<const std::size_t> offsets_b, std::size_t nao_b,
                             std::span<const LatticeImage> images, std::span<const Complex> phases, std::size_t nk,
                             bool kinetic, std::span<LockedBlochMatrix> out) {
  DerivativeScratch s;
  for (std::size_t ib = 0; ib < bras.size(); ++ib) {
    const PositionedShell& a = bras[ib];
    const std::size_t nf = shell_ao_count(a);
    const std::size_t off = offsets_a[first_bra + ib];
    const std::size_t chunk = nf * nao_b;
    std::vector<Complex> buffer(nk * 9 * chunk, Complex(0.0, 0.0));
    for (std::size_t m = 0; m < images.size(); ++m) {
      const std::span<const Complex> phi = phases.subspan(m * nk, nk);
      for (std::size_t j = 0; j < kets.size(); ++j) {
        const PositionedShell b = displaced(kets[j], images[m]);
        const std::size_t nj = shell_ao_count(b), n = nf * nj;
        derivative_block(a, b, kinetic, s);
        const std::array<double, 3> R{b.center[0] - a.center[0], b.center[1] - a.center[1], b.center[2] - a.center[2]};
        for (std::size_t c = 0; c < 3; ++c)
          for (std::size_t d = 0; d < 3; ++d)
            for (std::size_t x = 0; x < nf; ++x)
              for (std::size_t y = 0; y < nj; ++y) {
                // ⟨∇_c a|X|b⟩ = −∂/∂A_c⟨a|X|b⟩.
                const double v = R[d] * -s.first[c * n + x * nj + y];
                for (std::size_t k = 0; k < nk; ++k)
                  buffer[(k * 9 + 3 * c + d) * chunk + x * nao_b + offsets_b[j] + y] += phi[k] * v;
              }
      }
    }
    for (std::size_t q = 0; q < 9 * nk && q < out.size(); ++q) {
      std::lock_guard<std::mutex> guard(out[q].lock);
      std::copy_n(buffer.begin() + q * chunk, chunk, out[q].values.begin() + off * nao_b);
    }
  }
}

Result<std::array<double, 18>, EngineError> bloch_hcore_stress(std::span<const PositionedShell> shells,
                                                               std::span<const FractionalKpoint> kpts,
                                                               std::span<const double> weights,
                                                               std::span<const std::vector<Complex>> kinetic_weights,
                                                               std::span<const std::vector<Complex>> overlap_weights,
                                                               std::span<const LatticeImage> images) {
  const auto align = [](std::size_t a, std::size_t b, std::string_view what) -> Status<EngineError> {
    if (a != b) return make_err(EngineError::invalid_input(fmt("{} ({} vs {})", what, a, b)));
    return {};
  };
  ZTRY_VOID(align(kpts.size(), weights.size(), "k-points and weights must align"));
  ZTRY_VOID(align(kpts.size(), kinetic_weights.size(), "kinetic matrices must align with k-points"));
  ZTRY_VOID(align(kpts.size(), overlap_weights.size(), "overlap matrices must align with k-points"));
  const std::size_t nao = ao_total(shells);
  for (auto list : {kinetic_weights, overlap_weights})
    for (const std::vector<Complex>& m : list)
      if (m.size() != nao * nao)
        return make_err(EngineError::invalid_input(fmt("each hcore weight matrix must be nao\u00b2 = {}", nao * nao)));
  for (const PositionedShell& s : shells)
    if (s.l > kMaxGradientShellL)
      return make_err(
          EngineError::invalid_input("Bloch hcore stress needs l < MAX_L (the derivative raises a shell to l+1)"));
  const bool gamma_only = kpts.size() == 1 && std::abs(kpts[0][0]) < 1e-14 && std::abs(kpts[0][1]) < 1e-14 &&
                          std::abs(kpts[0][2]) < 1e-14;
  const std::vector<std::size_t> off = shell_ao_offsets(shells);
  using Tensor = std::array<double, 18>;

  const auto fold = [&](const tbb::blocked_range<std::size_t>& range, Tensor acc) {
    DerivativeScratch s_kin, s_ovl;
    std::vector<Complex> dt, ds;
    for (std::size_t m = range.begin(); m < range.end(); ++m) {
      const LatticeImage& im = images[m];
      double g = 1.0;
      const std::vector<Complex>* wt = &kinetic_weights[0];
      const std::vector<Complex>* ws = &overlap_weights[0];
      if (gamma_only) {
        g = weights[0];
      } else {
        dt.assign(nao * nao, Complex(0.0, 0.0));
        ds.assign(nao * nao, Complex(0.0, 0.0));
        for (std::size_t k = 0; k < kpts.size(); ++k) {
          const Complex f = weights[k] * bloch_phase(kpts[k], im);
          for (std::size_t e = 0; e < nao * nao; ++e) {
            dt[e] += f * kinetic_weights[k][e];
            ds[e] += f * overlap_weights[k][e];
          }
        }
        wt = &dt;
        ws = &ds;
      }
      for (std::size_t i = 0; i < shells.size(); ++i) {
        const PositionedShell& a = shells[i];
        if (a.nprim() == 0) continue;
        const std::size_t ni = shell_ao_count(a);
        for (std::size_t j = 0; j < shells.size(); ++j) {
          const PositionedShell b = displaced(shells[j], im);
          if (b.nprim() == 0) continue;
          const std::size_t nj = shell_ao_count(b), n = ni * nj;
          derivative_block(a, b, true, s_kin);
          derivative_block(a, b, false, s_ovl);
          const std::array<double, 3> R{b.center[0] - a.center[0], b.center[1] - a.center[1],
                                        b.center[2] - a.center[2]};
          for (std::size_t c = 0; c < 3; ++c) {
            double kappa = 0.0, sigma = 0.0;
            for (std::size_t x = 0; x < ni; ++x)
              for (std::size_t y = 0; y < nj; ++y) {
                const std::size_t at = (off[j] + y) * nao + off[i] + x;
                kappa += -s_kin.first[c * n + x * nj + y] * (*wt)[at].real();
                sigma += -s_ovl.first[c * n + x * nj + y] * (*ws)[at].real();
              }
            kappa *= g;
            sigma *= g;
            for (std::size_t d = 0; d < 3; ++d) {
              acc[3 * c + d] += R[d] * kappa;
              acc[9 + 3 * c + d] += R[d] * sigma;
            }
          }
        }
      }
    }
    return acc;
  };
  Tensor zero{};
  if (images.empty() || kpts.empty()) return zero;
  return tbb::parallel_reduce(tbb::blocked_range<std::size_t>(0, images.size()), zero, fold,
                              [](Tensor x, const Tensor& y) {
                                for (std::size_t e = 0; e < 18; ++e) x[e] += y[e];
                                return x;
                              });
}

}  // namespace zephra::qc
