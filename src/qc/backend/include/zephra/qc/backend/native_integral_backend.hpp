// The native integral backend of one molecular calculation: built once per molecule, basis and
// settings before the SCF, it holds the placed shells, the shell-pair screening bounds, the
// effective nuclear charges and the lock-guarded caches that the Coulomb builds fill on first use.
// Copies of the record share one set of caches. Positions are in Bohr, energies in Hartree.
//
// The exact four-centre Coulomb build (no density fitting) lives here too: the first build fixes
// the route for the life of the backend (an in-core double-precision store, or direct evaluation
// when the store does not fit the byte budget) and every later build reuses it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zephra/qc/basis/gaussian_basis.hpp"
#include "zephra/qc/integrals/four_centre.hpp"
#include "zephra/qc/xc/density_blocks.hpp"
#include "zephra/settings/scf_settings.hpp"

namespace zephra::qc {

// A value behind its own lock, shared by every copy of the backend. `poisoned` is set when a holder
// ended abnormally while filling it; users then report the slot's lock as poisoned.
template <class T>
struct LockedSlot {
  std::mutex mutex;
  std::optional<T> value;
  bool poisoned = false;
};

// Position (Bohr) and effective nuclear charge of one atom.
struct NuclearCharge {
  double x = 0.0, y = 0.0, z = 0.0, charge = 0.0;
  friend bool operator==(const NuclearCharge&, const NuclearCharge&) = default;
};

struct GthSummary {
  std::string symbol;
  std::string potential;
  std::uint64_t atom = 0;
  std::int32_t z_ion = 0;
  friend bool operator==(const GthSummary&, const GthSummary&) = default;
};

// The statistics of one Coulomb build. Every field starts empty; each build fills its own.
struct CoulombDiagnostics {
  std::optional<double> direct_scf_tol;
  std::optional<double> all_f32_energy_bound, cached_energy_bound, cached_packed_j_bound_max;
  std::optional<double> energy_error_bound, packed_j_error_bound_max;
  std::uint64_t workers = 0;
  std::uint64_t threads = 0;
  double cold_screening_threshold = 0.0;
  std::uint64_t cold_products_considered = 0, cold_products_skipped = 0;
  std::uint64_t direct_scf_products_considered = 0, direct_scf_products_skipped = 0;
  std::uint64_t cache_build_products_considered = 0, cache_build_products_skipped = 0;
  std::uint64_t ri_pass1_blocks_considered = 0, ri_pass1_blocks_skipped = 0;
  std::uint64_t ri_pass2_blocks_considered = 0, ri_pass2_blocks_skipped = 0;
  double metric_diagonal_shift = 0.0;
  // Byte counts, saturating.
  std::uint64_t dense_eri_bytes = 0;  // nao⁴·8
  std::uint64_t peak_bytes = 0;       // nao²·8, times (threads + 1) with two or more threads
  std::uint64_t metric_factor_bytes = 0, store_value_bytes = 0, certificate_metadata_bytes = 0;
  std::uint64_t s8_metadata_bytes = 0, s8_f32_bytes = 0, s8_f64_bytes = 0;
  // Kinds and flags; 0 means none.
  std::uint8_t q_index = 0, exception_q_index = 0, ri_flag = 0, metric_kind = 0, delta_flag = 0,
               store_precision = 0;
  friend bool operator==(const CoulombDiagnostics&, const CoulombDiagnostics&) = default;
};

// What an RI-J build keeps for the next cycle's incremental update; immutable once stored.
struct RiSnapshot {
  std::vector<double> packed_density;  // the lookup key
  std::vector<double> projection, projection_bounds;
  std::vector<double> coefficients, coefficient_bounds;
  std::vector<double> packed_j, packed_j_bounds;
  std::optional<std::vector<double>> shell_pair_bounds;
  double error_bound = 0.0;
  std::uint64_t plan_generation = 0;
  double metric_diagonal_shift = 0.0;
  std::uint8_t metric_kind = 0;
  bool extends_run = false;  // true from an incremental update
  bool route_exact = false;
  // Set when stored.
  std::uint64_t backend_id = 0;
  std::uint64_t sequence = 0;
  std::uint64_t exactness_changes = 0;
  bool exact = false;
};

// Past RI-J builds of one backend. The installed plan is known here by its generation.
struct RiState {
  std::optional<std::uint64_t> plan_generation;
  std::shared_ptr<const RiSnapshot> retained_snapshot;
  std::shared_ptr<const RiSnapshot> latest_snapshot;
  std::uint64_t build_count = 1;
  std::uint64_t exactness_changes = 0;
  std::uint64_t run_length = 0;
  bool last_exact = true;
};

// The route of the four-centre builds, fixed by the first build of a backend.
struct IncoreCoulombCache {
  enum class State : std::uint8_t { Empty, Direct, F64Full };
  State state = State::Empty;
  std::shared_ptr<const InCoreEriStore> store;  // set in F64Full
};

struct NativeIntegralBackend {
  MolecularSystem molecule;
  GaussianBasis basis;
  std::vector<EcpRecord> ecp_records;
  // Packed lower triangle, pair (i, j ≤ i) at i(i+1)/2 + j; +∞ everywhere when built without bounds.
  std::vector<double> shell_pair_bounds;
  std::vector<NuclearCharge> nuclear_charges;
  std::vector<NuclearCharge> all_electron_charges;  // atoms without a GTH pseudopotential
  std::vector<GthSummary> gth_summaries;
  std::optional<PlacedBasis> aux_shells;
  std::optional<std::vector<double>> aux_shell_bounds;
  std::shared_ptr<const PlacedBasis> orbital_shells;
  std::shared_ptr<LockedSlot<CoulombDiagnostics>> coulomb_diagnostics;
  std::shared_ptr<LockedSlot<std::vector<double>>> overlap_cache;
  std::shared_ptr<LockedSlot<std::vector<double>>> hcore_cache;
  std::shared_ptr<LockedSlot<IncoreCoulombCache>> incore_coulomb_cache;
  std::shared_ptr<LockedSlot<RiState>> ri_state;
  std::uint64_t backend_id = 0;
  std::uint64_t coulomb_workers = 1;
  std::uint64_t direct_gradient_workers = 1;
  double df_metric_relative = 1e-12;
  double df_metric_absolute = 1e-14;

  // Shared between copies: the orbital pair table and the square bound matrix, built on first use.
  struct Shared {
    std::once_flag pair_bound_once;
    std::vector<double> pair_bound_matrix;
    std::once_flag pair_table_once;
    OrbitalPairTable pair_table;
  };
  std::shared_ptr<Shared> shared;
};

// Builds the backend (see the messages in the implementation for the refusals, in order: worker
// counts, regularisation, basis against atoms, effective charges, shell placement, bounds).
// `compute_bounds` false gives +∞ bounds: nothing is ever screened out.
EngineResult<NativeIntegralBackend> ri_backend_build(MolecularSystem molecule, GaussianBasis basis,
                                                     std::optional<GaussianBasis> aux_basis,
                                                     std::uint64_t coulomb_workers,
                                                     std::uint64_t direct_gradient_workers, bool compute_bounds,
                                                     double df_metric_relative, double df_metric_absolute);

// The backend of an SCF: the worker count is `coulomb_workers` when set, else the thread count of
// the work-stealing pool the caller runs on (at least 1), for both worker fields; the metric
// regularisation is the given pair, else (1e-12, 1e-14); bounds are computed.
EngineResult<NativeIntegralBackend> get_ri_backend(MolecularSystem molecule, GaussianBasis basis,
                                                   std::optional<GaussianBasis> aux_basis,
                                                   const ScfSettings& settings);

// Electrons of the molecule: Σ effective nuclear charges − total charge; a negative count is refused.
EngineResult<std::int64_t> count_electrons(const GaussianBasis& basis, const MolecularSystem& molecule);

// The n × n row-major square of the shell-pair bounds, built once per backend.
std::span<const double> backend_once_vector(const NativeIntegralBackend& backend);
const OrbitalPairTable& backend_pair_table(const NativeIntegralBackend& backend);

// The in-core byte budget from QC_INCORE_ERI_MAX_MB (decimal megabytes; default 4 000 000 000 bytes).
std::uint64_t incore_eri_max_bytes();

struct CoulombBuild {
  std::vector<double> j;
  CoulombDiagnostics diagnostics;
};
// J of nset interleaved nao × nao densities from four-centre integrals (backend without an
// auxiliary basis). nset 1 goes through the backend's in-core cache, other counts direct.
EngineResult<CoulombBuild> four_centre_coulomb_build(const NativeIntegralBackend& backend,
                                                     std::span<const double> density, std::uint64_t nset,
                                                     bool incremental);

// Stores a snapshot in the backend's RI state (sequence, exactness and run bookkeeping) and returns
// the shared record; it becomes the latest snapshot under the installed plan generation and, from
// an exact route, the retained one.
EngineResult<std::shared_ptr<const RiSnapshot>> store_ri_snapshot(const NativeIntegralBackend& backend,
                                                                  RiSnapshot snapshot);
// The snapshot built from exactly this packed density (bit for bit): the latest one under the
// given plan generation, else the retained exact one; none otherwise.
EngineResult<std::shared_ptr<const RiSnapshot>> find_ri_snapshot(const NativeIntegralBackend& backend,
                                                                 std::span<const double> packed_density,
                                                                 std::uint64_t plan_generation);
EngineResult<bool> ri_state_has_run(const NativeIntegralBackend& backend);

// The lower triangle of the summed density with doubled off-diagonal elements: entry i(i+1)/2 + j
// holds Σ_blocks D[i][j] + D[j][i] for j < i and Σ_blocks D[i][i] on the diagonal.
EngineResult<std::vector<double>> pack_ri_density(const DensityBlocks& density, std::uint64_t nao);
// The density-fitting form of nset interleaved dense densities: nset values per AO pair, pair-major.
EngineResult<std::vector<double>> check_ri_j_density(std::span<const double> density, std::uint64_t nao,
                                                     std::uint64_t nset);
// J[D] (nao × nao) of the summed density blocks; the build's diagnostics replace the backend's.
EngineResult<linalg::Matrix> coulomb_from_density(const NativeIntegralBackend& backend, const DensityBlocks& density);

}  // namespace zephra::qc
