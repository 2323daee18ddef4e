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
#include <mutex>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zephra/qc/integrals/integrals.hpp"
#include "zephra/qc/integrals/lattice_images.hpp"
#include "zephra/support/errors.hpp"

namespace zephra::qc {

using Complex = std::complex<double>;
using FractionalKpoint = std::array<double, 3>;

// e^(+iθ(k, t)), or e^(−iθ) when `conjugate` is set; θ = 2π (k1·i1 + k2·i2 + k3·i3) from one
// evaluation, so Γ gives exactly 1 + 0i.
Complex bloch_phase(const FractionalKpoint& k, const LatticeImage& image, bool conjugate = false);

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

// ---------------------------------------------------------------------------------------------
// Derivative, strain and stress sums
// ---------------------------------------------------------------------------------------------
//
// These read the bra-centre derivative blocks of the overlap and kinetic integrals, 3·ni·nj values
// ordered [c][a][b] with c = x, y, z: ∂/∂A_c⟨a|X|b⟩ = 2α⟨a+1_c|X|b⟩ − a_c⟨a−1_c|X|b⟩, unscreened.
// Shells of l ≤ 6 (the derivative raises the bra to l+1).

namespace zephra::qc {

// Turns a block of ncomp Cartesian shell blocks [ncomp][ncart(la)][ncart(lb)] into the shells'
// functions (bra axis first, then ket, each only when its shell is spherical); the result is left
// in `first` and its length returned. A block that is not a whole number of shell blocks is
// refused with "component block length must be a multiple of the Cartesian shell block".
Result<std::size_t, EngineError> component_block_to_spherical(std::span<const double> block, std::size_t la, bool sa,
                                                              std::size_t lb, bool sb, std::vector<double>& first,
                                                              std::vector<double>& second);

// Per k-point, the three (x, y, z) complex matrices of a derivative sum, nrows × ncols row-major.
using BlochIpAccumulator = std::vector<std::array<std::vector<Complex>, 3>>;

// Three zeroed nrows × ncols matrices for each k-point index in [first, last).
BlochIpAccumulator new_bloch_ip_accumulator(std::size_t nrows, std::size_t ncols, std::size_t first, std::size_t last);
inline BlochIpAccumulator new_bloch_ip_accumulator(std::size_t nao, std::size_t first, std::size_t last) {
  return new_bloch_ip_accumulator(nao, nao, first, last);
}
inline BlochIpAccumulator new_bloch_ip_cross_accumulator(std::size_t nao_a, std::size_t nao_b, std::size_t first,
                                                         std::size_t last) {
  return new_bloch_ip_accumulator(nao_a, nao_b, first, last);
}

// Worker w of W: translations w, w+W, w+2W, … in order; for each, every ket shell (outer) placed
// at B + t and every bra shell (inner) at A, skipped unless t is the zero translation or
// |A − (B+t)|² < r2 (strict); adds ψ(k, t) = e^(−iθ) times the bra-centre derivative block of the
// overlap (kinetic false) or kinetic integral into row off_bra + a, column off_ket + b.
BlochIpAccumulator bloch_ip_cross_worker(std::size_t w, std::size_t nworkers, std::span<const PositionedShell> bras,
                                         std::span<const std::size_t> offsets_a, std::span<const PositionedShell> kets,
                                         std::span<const std::size_t> offsets_b, std::size_t nao_b,
                                         std::span<const LatticeImage> images, double r2,
                                         std::span<const FractionalKpoint> kpts, bool kinetic);
BlochIpAccumulator bloch_ip_worker(std::size_t w, std::size_t nworkers, std::span<const PositionedShell> shells,
                                   std::span<const LatticeImage> images, double r2,
                                   std::span<const FractionalKpoint> kpts, bool kinetic,
                                   std::span<const std::size_t> offsets);

// Budget of the workers' private accumulators together (bytes): the worker count drops below the
// pool's thread count when nk·3·nao²·16 bytes per worker would exceed it (never below one).
inline constexpr std::size_t kBlochIpWorkerBudgetBytes = std::size_t{1} << 30;

// The worker count of bloch_ip_kpts: min(translations, threads, budget / per-worker bytes), ≥ 1.
std::size_t bloch_ip_worker_count(std::size_t ntranslations, std::size_t threads, std::size_t nk, std::size_t nrows,
                                  std::size_t ncols);

// M_c(k)_μν = Σ_t e^(−iθ(k,t)) ∂/∂A_c⟨μ|X|ν(t)⟩ over the translations within r of
// lattice_images_within, pairs cut at r: per k-point the (x, y, z) matrices. The workers'
// accumulators are summed in worker order: the result is reproducible for a given pool size.
Result<BlochIpAccumulator, EngineError> bloch_ip_kpts(std::span<const PositionedShell> shells, const latx::Cell& cell,
                                                      std::span<const FractionalKpoint> kpts, bool kinetic, double r);

// One output matrix of the cross strain sums with its own lock.
struct LockedBlochMatrix {
  std::mutex lock;
  std::vector<Complex> values;
};

// For each bra shell of the slice (global index first_bra + position) and all 9·nk outputs
// (matrix 9k + 3c + d): rows of that shell set to Σ_t φ(k, t)·(B + t − A)_d·⟨∇_c μ|X|ν(t)⟩, ν in
// the ket basis, unscreened; `phases` is flat [translation][k]. Each matrix is written under its
// lock; different bra shells write disjoint rows.
void bloch_cross_strain_rows(std::span<const PositionedShell> bras, std::size_t first_bra,
                             std::span<const PositionedShell> kets, std::span<const std::size_t> offsets_a,
                             std::span<const std::size_t> offsets_b, std::size_t nao_b,
                             std::span<const LatticeImage> images, std::span<const Complex> phases, std::size_t nk,
                             bool kinetic, std::span<LockedBlochMatrix> out);

// The kinetic (first 9, row-major c, d) and overlap (last 9) stress contributions
// Σ_t Σ_pairs (B + t − A)_d ⟨∇_c a|X|b(t)⟩ Re D(t)[b][a], D(t) = Σ_k w_k φ(k, t) W(k), the weight
// matrices read transposed (row = ket function). With one k-point whose three coordinates are
// below 1e-14 in magnitude, D = W and the sum carries the weight once. Refuses, before any work:
// counts that do not align ("k-points and weights must align", "kinetic matrices must align with
// k-points", "overlap matrices must align with k-points", each showing both counts), a weight
// matrix that is not nao² long, and a shell of l > 6.
Result<std::array<double, 18>, EngineError> bloch_hcore_stress(std::span<const PositionedShell> shells,
                                                               std::span<const FractionalKpoint> kpts,
                                                               std::span<const double> weights,
                                                               std::span<const std::vector<Complex>> kinetic_weights,
                                                               std::span<const std::vector<Complex>> overlap_weights,
                                                               std::span<const LatticeImage> images);

}  // namespace zephra::qc

// ---------------------------------------------------------------------------------------------
// GTH projector Bloch sums
// ---------------------------------------------------------------------------------------------

namespace zephra::qc {

// One nonlocal channel of a GTH pseudopotential on one atom: centre C (Bohr), angular momentum l,
// n_p radial projectors and the channel radius r_l (Bohr).
struct GthProjectorChannel {
  std::array<double, 3> centre{};
  std::size_t l = 0;
  std::size_t count = 0;
  double radius = 0.0;
};

// Per k-point one complex nao × ncol matrix (row = basis function, column (i−1)(2l+1) + m for
// radial index i and magnetic index m) in each list: the overlaps P and their basis-centre
// derivatives D^x, D^y, D^z.
struct GthProjectorBlochSums {
  std::vector<std::vector<Complex>> value, x, y, z;
  std::size_t ncol = 0;
};

// P_μ,p(k) = Σ_t e^(iθ) ⟨μ|p(C + t)⟩ and D^c_μ,p(k) = Σ_t e^(iθ) ∂/∂A_c⟨μ(A)|p(C + t)⟩ over
// the translations within r, unscreened, with the separable projectors
//   p_i^lm(r) = N_i^l · r^(2(i−1)) · S_lm(r − C') · exp(−|r − C'|²/(2 r_l²)),
//   N_i^l = √2 / (r_l^(l + (4i−1)/2) · √Γ(l + (4i−1)/2)),
// S_lm the real solid harmonic of the Cartesian-to-spherical table, so that i = 1 is the
// unit-normalised spherical Gaussian. Runs on the calling thread. Refuses (InvalidInput) before
// any work a channel whose top degree l + 2(n_p − 1) exceeds 7, a radius r_l that is not positive
// and finite, a non-finite centre, and the refusals of the image search.
Result<GthProjectorBlochSums, EngineError> gth_projector_bloch_sums(std::span<const PositionedShell> shells,
                                                                    const latx::Cell& cell,
                                                                    const GthProjectorChannel& channel,
                                                                    std::span<const FractionalKpoint> kpts, double r);

}  // namespace zephra::qc
