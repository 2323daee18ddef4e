// Bloch overlap and kinetic sums over lattice translations, shell pair by shell pair.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <cmath>
#include <numbers>

#include "zephra/qc/integrals/bloch.hpp"
#include "zephra/qc/integrals/one_electron.hpp"

namespace zephra::qc {
namespace {

std::size_t ao_total(std::span<const PositionedShell> shells) {
  std::size_t n = 0;
  for (const PositionedShell& s : shells) n += shell_ao_count(s);
  return n;
}

std::array<double, 3> shifted(const std::array<double, 3>& c, const LatticeImage& image) {
  return {c[0] + image.t[0], c[1] + image.t[1], c[2] + image.t[2]};
}

// Adds φ_k·v[a][b] into out[k][a][b] for every k-point.
void broadcast_phases(std::vector<Complex>& out, std::span<const double> v, std::span<const Complex> phases) {
  const std::size_t n = v.size();
  for (std::size_t k = 0; k < phases.size(); ++k) {
    const Complex ph = phases[k];
    Complex* dst = out.data() + k * n;
    for (std::size_t e = 0; e < n; ++e) dst[e] += ph * v[e];
  }
}

BlochPairBlock pair_block(const PositionedShell& a, const PositionedShell& b, std::size_t i, std::size_t j,
                          std::span<const LatticeImage> images, std::span<const std::vector<Complex>> phases,
                          std::size_t nk, BlochOutputs outputs) {
  const bool want_s = outputs != BlochOutputs::Kinetic;
  const bool want_t = outputs != BlochOutputs::Overlap;
  BlochPairBlock r;
  r.bra = i;
  r.ket = j;
  r.ni = shell_ao_count(a);
  r.nj = shell_ao_count(b);
  if (want_s) r.overlap.emplace(nk * r.ni * r.nj, Complex(0.0, 0.0));
  if (want_t) r.kinetic.emplace(nk * r.ni * r.nj, Complex(0.0, 0.0));
  const std::vector<double>& ea = *a.exponents;
  const std::vector<double>& eb = *b.exponents;
  const std::vector<double>& ca = *a.normalized_coefficients;
  const std::vector<double>& cb = *b.normalized_coefficients;
  if (ea.empty() || eb.empty()) return r;
  const std::size_t ncart_pair = ncart(a.l) * ncart(b.l);
  std::vector<double> blk_s(want_s ? ncart_pair : 0), blk_t(want_t ? ncart_pair : 0);
  const double base = 1.7 - 1.5 * std::log(ea.back() + eb.back());
  const double lsum = static_cast<double>(a.l + b.l);
  const std::size_t ntrans = std::min(images.size(), phases.size());
  for (std::size_t m = 0; m < ntrans; ++m) {
    const std::array<double, 3> bc = shifted(b.center, images[m]);
    const double dx = a.center[0] - bc[0], dy = a.center[1] - bc[1], dz = a.center[2] - bc[2];
    const double r2 = dx * dx + dy * dy + dz * dz;
    const double rr = std::sqrt(r2);
    const double lr = std::log(1.0 + rr);
    const double s_s = a.l + b.l == 0 ? base : base + lsum * lr;
    const double s_t = base + (lsum + 2.0) * lr;
    std::fill(blk_s.begin(), blk_s.end(), 0.0);
    std::fill(blk_t.begin(), blk_t.end(), 0.0);
    bool pass_s = false, pass_t = false;
    for (std::size_t q = 0; q < eb.size(); ++q) {
      const double d = cb[q];
      if (d == 0.0) continue;
      const GaussianPrimitive pb{eb[q], bc, b.l};
      for (std::size_t p = 0; p < ea.size(); ++p) {
        const double c = ca[p];
        if (c == 0.0) continue;
        const double alpha = ea[p], beta = eb[q];
        const double e = alpha * beta * r2 / (alpha + beta) - std::log(std::abs(c)) - std::log(std::abs(d));
        const GaussianPrimitive pa{alpha, a.center, a.l};
        if (want_s && e - s_s < kBlochPrimitiveScreen) {
          add_primitive_overlap(pa, pb, blk_s, c * d);
          pass_s = true;
        }
        if (want_t && e - s_t < kBlochPrimitiveScreen) {
          add_primitive_kinetic(pa, pb, blk_t, c * d);
          pass_t = true;
        }
      }
    }
    if (pass_s)
      broadcast_phases(*r.overlap, cart2sph_pair_block(blk_s, a.l, a.spherical, b.l, b.spherical), phases[m]);
    if (pass_t)
      broadcast_phases(*r.kinetic, cart2sph_pair_block(blk_t, a.l, a.spherical, b.l, b.spherical), phases[m]);
  }
  return r;
}

}  // namespace

Complex bloch_phase(const FractionalKpoint& k, const LatticeImage& im, bool conjugate) {
  const double theta = 2.0 * std::numbers::pi * (k[0] * im.i1 + k[1] * im.i2 + k[2] * im.i3);
  const double s = std::sin(theta);
  return Complex(std::cos(theta), conjugate ? -s : s);
}

std::vector<std::vector<Complex>> bloch_phase_tables(std::span<const FractionalKpoint> kpts,
                                                     std::span<const LatticeImage> images) {
  std::vector<std::vector<Complex>> table(images.size(), std::vector<Complex>(kpts.size()));
  for (std::size_t m = 0; m < images.size(); ++m)
    for (std::size_t k = 0; k < kpts.size(); ++k) table[m][k] = bloch_phase(kpts[k], images[m]);
  return table;
}

std::vector<std::pair<std::size_t, std::size_t>> bloch_pair_list(std::size_t nshell) {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  pairs.reserve(nshell * (nshell + 1) / 2);
  for (std::size_t j = 0; j < nshell; ++j)
    for (std::size_t i = j; i < nshell; ++i) pairs.emplace_back(i, j);
  return pairs;
}

std::vector<BlochPairBlock> bloch_pair_blocks(std::span<const PositionedShell> shells,
                                              std::span<const std::pair<std::size_t, std::size_t>> pairs,
                                              std::span<const LatticeImage> images,
                                              std::span<const std::vector<Complex>> phases, std::size_t nk,
                                              BlochOutputs outputs) {
  std::vector<BlochPairBlock> out(pairs.size());
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, pairs.size()),
      [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t p = range.begin(); p < range.end(); ++p) {
          const auto [i, j] = pairs[p];
          out[p] = pair_block(shells[i], shells[j], i, j, images, phases, nk, outputs);
        }
      });
  return out;
}

std::vector<BlochPairBlock> bloch_overlap_pair_blocks(std::span<const PositionedShell> shells,
                                                      std::span<const std::pair<std::size_t, std::size_t>> pairs,
                                                      std::span<const LatticeImage> images,
                                                      std::span<const std::vector<Complex>> phases, std::size_t nk) {
  return bloch_pair_blocks(shells, pairs, images, phases, nk, BlochOutputs::Overlap);
}
std::vector<BlochPairBlock> bloch_kinetic_pair_blocks(std::span<const PositionedShell> shells,
                                                      std::span<const std::pair<std::size_t, std::size_t>> pairs,
                                                      std::span<const LatticeImage> images,
                                                      std::span<const std::vector<Complex>> phases, std::size_t nk) {
  return bloch_pair_blocks(shells, pairs, images, phases, nk, BlochOutputs::Kinetic);
}
std::vector<BlochPairBlock> bloch_overlap_kinetic_pair_blocks(
    std::span<const PositionedShell> shells, std::span<const std::pair<std::size_t, std::size_t>> pairs,
    std::span<const LatticeImage> images, std::span<const std::vector<Complex>> phases, std::size_t nk) {
  return bloch_pair_blocks(shells, pairs, images, phases, nk, BlochOutputs::OverlapAndKinetic);
}

std::vector<std::vector<Complex>> assemble_bloch_matrices(std::span<const PositionedShell> shells,
                                                          std::span<const BlochPairBlock> blocks, std::size_t nk,
                                                          bool kinetic) {
  const std::size_t nao = ao_total(shells);
  const std::vector<std::size_t> off = shell_ao_offsets(shells);
  std::vector<std::vector<Complex>> out(nk, std::vector<Complex>(nao * nao, Complex(0.0, 0.0)));
  for (const BlochPairBlock& b : blocks) {
    const auto& values = kinetic ? b.kinetic : b.overlap;
    if (!values) continue;
    const std::size_t n = b.ni * b.nj;
    for (std::size_t k = 0; k < nk; ++k)
      for (std::size_t x = 0; x < b.ni; ++x)
        for (std::size_t y = 0; y < b.nj; ++y)
          out[k][(off[b.bra] + x) * nao + off[b.ket] + y] = (*values)[k * n + x * b.nj + y];
  }
  for (std::vector<Complex>& m : out)
    for (std::size_t r = 0; r < nao; ++r) {
      m[r * nao + r] = Complex(m[r * nao + r].real(), 0.0);
      for (std::size_t c = r + 1; c < nao; ++c) m[r * nao + c] = std::conj(m[c * nao + r]);
    }
  return out;
}

std::vector<std::vector<Complex>> bloch_overlap_block(std::span<const PositionedShell> shells,
                                                      std::span<const FractionalKpoint> kpts,
                                                      std::span<const LatticeImage> images) {
  const auto phases = bloch_phase_tables(kpts, images);
  const auto pairs = bloch_pair_list(shells.size());
  const auto blocks = bloch_overlap_pair_blocks(shells, pairs, images, phases, kpts.size());
  return assemble_bloch_matrices(shells, blocks, kpts.size(), false);
}

std::vector<CrossImageBlock> bloch_cross_image_blocks(std::span<const PositionedShell> kets, std::size_t first_ket,
                                                      std::span<const PositionedShell> bras, const LatticeImage& image) {
  std::vector<std::vector<CrossImageBlock>> per_ket(kets.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, kets.size()), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t j = range.begin(); j < range.end(); ++j) {
      const PositionedShell& b = kets[j];
      const std::array<double, 3> bc = shifted(b.center, image);
      per_ket[j].reserve(bras.size());
      for (std::size_t i = 0; i < bras.size(); ++i) {
        const PositionedShell& a = bras[i];
        std::vector<double> blk(ncart(a.l) * ncart(b.l), 0.0);
        for (std::size_t p = 0; p < a.nprim(); ++p)
          for (std::size_t q = 0; q < b.nprim(); ++q)
            add_primitive_overlap({(*a.exponents)[p], a.center, a.l}, {(*b.exponents)[q], bc, b.l}, blk,
                                  (*a.normalized_coefficients)[p] * (*b.normalized_coefficients)[q]);
        per_ket[j].push_back({i, first_ket + j, cart2sph_pair_block(std::move(blk), a.l, a.spherical, b.l, b.spherical)});
      }
    }
  });
  std::vector<CrossImageBlock> out;
  out.reserve(kets.size() * bras.size());
  for (auto& v : per_ket)
    for (auto& b : v) out.push_back(std::move(b));
  return out;
}

void add_bloch_cross_block(std::span<std::vector<Complex>> out, std::span<const std::size_t> offsets_a,
                           std::span<const std::size_t> offsets_b, std::size_t nao_b, const CrossImageBlock& block,
                           std::size_t ni, std::size_t nj, std::span<const Complex> phases) {
  const std::size_t nk = std::min(out.size(), phases.size());
  for (std::size_t k = 0; k < nk; ++k)
    for (std::size_t a = 0; a < ni; ++a)
      for (std::size_t b = 0; b < nj; ++b)
        out[k][(offsets_a[block.bra] + a) * nao_b + offsets_b[block.ket] + b] += phases[k] * block.block[a * nj + b];
}

}  // namespace zephra::qc
