// Lattice (Bloch) sums of the one-electron overlap and kinetic integrals of a periodic cell:
//   X_μν(k) = Σ_t e^(iθ(k,t)) ⟨μ(0)|X|ν(t)⟩,   θ(k, t) = 2π (k1·i1 + k2·i2 + k3·i3),
// ν(t) the function ν displaced by the translation t = i1·a1 + i2·a2 + i3·a3. k-points are
// fractional (k_i = k·a_i/(2π)); the phase is formed from the integer multiples, never from t.
// Complex matrices are row-major nao × nao. The shell pairs run on the shared oneTBB pool, each
// into a record of its own, and are assembled on the calling thread: the matrices are bitwise the
// same for every thread count.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zephra/qc/integrals/integrals.hpp"
#include "zephra/qc/integrals/lattice_images.hpp"

namespace zephra::qc {

using Complex = std::complex<double>;
using FractionalKpoint = std::array<double, 3>;

// φ(k, t) = cos θ + i sin θ for every translation (outer, list order) and k-point (inner).
std::vector<std::vector<Complex>> bloch_phase_tables(std::span<const FractionalKpoint> kpts,
                                                     std::span<const LatticeImage> images);

// The shell pairs i ≥ j column by column: (0,0), (1,0), …, (n−1,0), (1,1), (2,1), …
std::vector<std::pair<std::size_t, std::size_t>> bloch_pair_list(std::size_t nshell);

enum class BlochOutputs { Overlap, Kinetic, OverlapAndKinetic };

// The sums of one shell pair (bra i, ket j), nk·ni·nj complex values each ordered [k][a][b]; an
// output not asked for is absent.
struct BlochPairBlock {
  std::optional<std::vector<Complex>> overlap;
  std::size_t bra = 0;
  std::size_t ket = 0;
  std::size_t ni = 0;
  std::size_t nj = 0;
  std::optional<std::vector<Complex>> kinetic;
};

// Primitive pairs whose screening value E − s reaches this are never evaluated: E is the Gaussian
// product exponent αβR²/(α+β) less ln|c| and ln|d|, s the shell pair's offset.
inline constexpr double kBlochPrimitiveScreen = 60.0;

// One record per pair, in pair order, over the translations (one phase vector each). A primitive
// pair adds its overlap when E − s_S < 60 and its kinetic term when E − s_T < 60, with
// base = 1.7 − 1.5·ln(α_last + β_last), s_S = base + (l_i + l_j)·ln(1 + R),
// s_T = base + (l_i + l_j + 2)·ln(1 + R) and R the distance of the bra to the displaced ket; a
// zero coefficient is never passed to a kernel.
std::vector<BlochPairBlock> bloch_pair_blocks(std::span<const PositionedShell> shells,
                                              std::span<const std::pair<std::size_t, std::size_t>> pairs,
                                              std::span<const LatticeImage> images,
                                              std::span<const std::vector<Complex>> phases, std::size_t nk,
                                              BlochOutputs outputs);
std::vector<BlochPairBlock> bloch_overlap_pair_blocks(std::span<const PositionedShell> shells,
                                                      std::span<const std::pair<std::size_t, std::size_t>> pairs,
                                                      std::span<const LatticeImage> images,
                                                      std::span<const std::vector<Complex>> phases, std::size_t nk);
std::vector<BlochPairBlock> bloch_kinetic_pair_blocks(std::span<const PositionedShell> shells,
                                                      std::span<const std::pair<std::size_t, std::size_t>> pairs,
                                                      std::span<const LatticeImage> images,
                                                      std::span<const std::vector<Complex>> phases, std::size_t nk);
std::vector<BlochPairBlock> bloch_overlap_kinetic_pair_blocks(
    std::span<const PositionedShell> shells, std::span<const std::pair<std::size_t, std::size_t>> pairs,
    std::span<const LatticeImage> images, std::span<const std::vector<Complex>> phases, std::size_t nk);

// The nk Hermitian nao × nao matrices of one output (overlap when `kinetic` is false) of the
// records of bloch_pair_list: the lower triangle assigned from the records, the diagonal's
// imaginary parts set to 0, and every (r, c > r) set to the conjugate of (c, r).
std::vector<std::vector<Complex>> assemble_bloch_matrices(std::span<const PositionedShell> shells,
                                                          std::span<const BlochPairBlock> blocks, std::size_t nk,
                                                          bool kinetic);

// S(k) for every k-point, in k-point order.
std::vector<std::vector<Complex>> bloch_overlap_block(std::span<const PositionedShell> shells,
                                                      std::span<const FractionalKpoint> kpts,
                                                      std::span<const LatticeImage> images);

// One real overlap block ⟨a|b(t)⟩, ni × nj ordered [a][b], between a bra shell of basis A and a
// ket shell of basis B; `ket` is the ket's global index.
struct CrossImageBlock {
  std::size_t bra = 0;
  std::size_t ket = 0;
  std::vector<double> block;
};

// For each ket shell (in order; global index first_ket + position) placed at B + t, one block per
// bra shell, unscreened.
std::vector<CrossImageBlock> bloch_cross_image_blocks(std::span<const PositionedShell> kets, std::size_t first_ket,
                                                      std::span<const PositionedShell> bras, const LatticeImage& image);

// out_k[(offA[bra] + a)·nao_B + offB[ket] + b] += φ_k·block[a][b] for every k-point matrix.
void add_bloch_cross_block(std::span<std::vector<Complex>> out, std::span<const std::size_t> offsets_a,
                           std::span<const std::size_t> offsets_b, std::size_t nao_b, const CrossImageBlock& block,
                           std::size_t ni, std::size_t nj, std::span<const Complex> phases);

}  // namespace zephra::qc
