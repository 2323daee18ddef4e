// The exact four-centre Coulomb matrix J_μν = Σ_λσ (μν|λσ) D_λσ of a molecule without density
// fitting: the shell-pair table and context every four-centre worker reads, the double-precision
// in-core store of Schwarz-retained shell-quartet blocks (built once, contracted every SCF cycle)
// and the direct route that evaluates the retained blocks of screened bra-pair tasks at every call.
//
// Densities and Coulomb matrices are dense nao × nao row-major arrays; with nset densities the set
// index runs fastest: element (μ, ν) of set s at (μ·nao + ν)·nset + s. Integrals are in Hartree
// over the orbital basis, positions in Bohr.
//
// Threads: the parallel drivers start scoped operating-system threads per call, join them in start
// order and add their partial matrices in that order, so the result is bit-for-bit reproducible for
// a given worker count. At most kFourCentreThreadsPerCore threads per hardware thread are started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zephra/qc/integrals/integrals.hpp"
#include "zephra/support/errors.hpp"
#include "zephra/support/result.hpp"

namespace zephra::qc {

// A block is kept unless the product of its two pair bounds is below this; NaN and +∞ products are
// kept (a backend without bounds has +∞ everywhere and must still see every block).
inline constexpr double kFourCentreScreenThreshold = 1e-12;
// Cap on the threads one parallel driver starts, as a multiple of the hardware threads: a larger
// worker setting gains nothing and would only exhaust the operating system's thread limit.
inline constexpr std::size_t kFourCentreThreadsPerCore = 4;

// The orbital shells as the four-centre workers read them. Pairs (i, j ≥ 0, j ≤ i) are listed by i,
// then j, so pair (i, j) has index i(i+1)/2 + j.
struct OrbitalPairTable {
  std::vector<std::uint64_t> ao_offsets;
  std::vector<std::uint64_t> ao_counts;
  std::vector<std::vector<double>> coefficients;  // normalised, handed to the quartet front
  std::vector<std::optional<std::span<const double>>> spherical_matrices;  // none for Cartesian shells
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
};
OrbitalPairTable build_orbital_pair_table(std::span<const PositionedShell> shells);

// Read-only context of every four-centre worker. kernel 0 is 1/r₁₂, kernel 1 erf(ω r₁₂)/r₁₂.
struct FourCentreContext {
  std::uint32_t kernel = 0;
  double omega = 0.0;
  std::span<const PositionedShell> shells;
  std::uint64_t nshell = 0;
  const OrbitalPairTable* pairs = nullptr;
  std::uint64_t nao = 0;
  EriPath path = EriPath::Automatic;
};
FourCentreContext make_four_centre_context(std::span<const PositionedShell> shells, const OrbitalPairTable& pairs);

// Schwarz bound of pair (i, j), j ≤ i, from a full nshell² square or a packed lower triangle.
// Any other length is refused with GammaLengthMismatch {expected nshell², got the length}.
IntegralResult<Unit> check_pair_bounds_length(std::span<const double> bounds, std::uint64_t nshell);
double pair_bound(std::span<const double> bounds, std::uint64_t nshell, std::uint64_t i, std::uint64_t j);

// The AO block (ab|cd) of shells a, b, c, d: n_a·n_b·n_c·n_d values at ((r·n_b + s)·n_c + t)·n_d + u.
// Within each pair the shell of higher l is handed to the quartet front first (the recursion keeps
// its digits that way) and the result is permuted back. The returned span lives in `out`.
struct QuartetBlockScratch {
  QuartetBuffers buffers;
  std::vector<double> permuted;
};
std::span<const double> four_centre_block(const FourCentreContext& ctx, QuartetBlockScratch& scratch, std::uint64_t a,
                                          std::uint64_t b, std::uint64_t c, std::uint64_t d);

// One stored block of an in-core store: bra pair p, ket pair q ≤ p, first value in the store.
struct InCoreEntry {
  std::uint32_t bra = 0;
  std::uint32_t ket = 0;
  std::uint64_t offset = 0;
  friend bool operator==(const InCoreEntry&, const InCoreEntry&) = default;
};
static_assert(sizeof(InCoreEntry) == 16);

struct InCoreFillStats {
  std::uint64_t entries = 0;
  std::uint64_t values = 0;
  std::uint64_t considered = 0;
  std::uint64_t skipped = 0;
  double threshold = kFourCentreScreenThreshold;
};

// Entries and values (saturating) the retained blocks (p, q ≤ p) of bra tasks [start, end) need.
std::pair<std::uint64_t, std::uint64_t> count_incore_quartets(std::uint64_t nshell, const OrbitalPairTable& pairs,
                                                              std::span<const double> bounds, std::uint64_t start,
                                                              std::uint64_t end, double threshold);
// Evaluates and writes the retained blocks of bra tasks [start, end) into exactly sized slices;
// offsets are global (value_base + position in the slice).
InCoreFillStats fill_incore_quartets(const FourCentreContext& ctx, std::span<const double> bounds,
                                     std::span<InCoreEntry> entries, std::span<double> values, double threshold,
                                     std::uint64_t start, std::uint64_t end, std::uint64_t value_base);

// Every Schwarz-retained unique block (eight-fold symmetry: q ≤ p, i ≥ j within each pair).
struct InCoreEriStore {
  std::vector<InCoreEntry> entries;
  std::vector<double> values;
  std::uint64_t considered = 0;
  std::uint64_t skipped = 0;
  double threshold = kFourCentreScreenThreshold;
  // Memory of the store: 16 bytes per entry and 8 per value, saturating.
  std::uint64_t bytes() const;
};

// Boundaries 0 = b_0 ≤ … ≤ b_n = P of n = max(1, min(P, workers)) bra-pair ranges, b_i =
// round(P·sqrt(i/n)): bra row p holds p+1 blocks, so the ranges hold about equal block counts.
std::vector<std::uint64_t> incore_row_boundaries(std::uint64_t pair_count, std::uint64_t workers);

// The full store over the given boundaries, one counting and one fill thread per range. A wrong
// bounds length is refused ("native integral backend rejected input: …"); a store whose size
// saturates or cannot be allocated, and a thread that cannot be started, are backend-unavailable
// errors (the threads already started are joined first).
Result<InCoreEriStore, EngineError> build_incore_eri_store(const FourCentreContext& ctx, std::span<const double> bounds,
                                                   std::span<const std::uint64_t> boundaries);

// J (nao² values) of the store's entries [first, last) and one density of nao² values; each
// off-diagonal block serves both of its pairs.
IntegralResult<std::vector<double>> contract_incore_entry_range(const OrbitalPairTable& pairs, std::uint64_t nao,
                                                                const InCoreEriStore& store,
                                                                std::span<const double> density, std::uint64_t first,
                                                                std::uint64_t last);

// Result of a Coulomb build on threads: J, the threads started (1 when run on the calling thread)
// and the screening counts of the quartets considered and skipped.
struct FourCentreJ {
  std::vector<double> j;
  std::uint64_t threads = 1;
  std::uint64_t considered = 0;
  std::uint64_t skipped = 0;
  double threshold = kFourCentreScreenThreshold;
};

// J of the whole store over min(entries, workers) equal entry ranges (calling thread when ≤ 1).
// The counts are the store's build counts.
Result<FourCentreJ, EngineError> contract_incore_f64(const OrbitalPairTable& pairs, std::uint64_t nao,
                                              const InCoreEriStore& store, std::span<const double> density,
                                              std::uint64_t workers);

// Block operations of a shell pair (i, j): the gathered density block D_ij + D_jiᵀ (D_ii when not
// symmetric) and the scatter of a block into J's (i, j) and, when symmetric, (j, i) positions.
void gather_density_block(std::span<const double> density, std::uint64_t nao, std::uint64_t oi, std::uint64_t ni,
                          std::uint64_t oj, std::uint64_t nj, bool symmetric, std::span<double> out);
void scatter_coulomb_block(std::span<double> j, std::uint64_t nao, std::uint64_t oi, std::uint64_t ni,
                           std::uint64_t oj, std::uint64_t nj, bool symmetric, std::span<const double> block);

// The screened task fill of bra tasks [first, last) over every ket pair, with nset interleaved
// densities (nset ≥ 1). Each task writes only J's blocks of its own pair.
IntegralResult<FourCentreJ> screened_coulomb_tasks_multi(const FourCentreContext& ctx,
                                                         std::span<const double> density, std::uint64_t nset,
                                                         std::span<const double> bounds, std::uint64_t first,
                                                         std::uint64_t last);
IntegralResult<FourCentreJ> screened_coulomb_tasks(const FourCentreContext& ctx, std::span<const double> density,
                                                   std::span<const double> bounds, std::uint64_t first,
                                                   std::uint64_t last);

// The direct route: bra pairs in min(P, workers) equal chunks on threads (calling thread below 2).
Result<FourCentreJ, EngineError> direct_coulomb(const FourCentreContext& ctx, std::span<const double> density,
                                         std::uint64_t nset, std::span<const double> bounds, std::uint64_t workers);

}  // namespace zephra::qc
