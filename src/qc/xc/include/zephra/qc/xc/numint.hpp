// Molecular XC integration: the exchange-correlation energy and potential matrix of a molecule's
// density on its integration grid, for the PBE family (PBE, PBEsol, revPBE) and r2SCAN.
//
// The molecular SCF keeps one `MolScfContext` per calculation: the molecule, its basis packed for
// AO evaluation, and for each of the two functional families a grid, a ragged-plan cache and a
// screening cache, each behind its own lock. Every SCF cycle calls `get_vxc_pbe` or
// `get_vxc_r2scan` with its density; the grid and plan are built on first use and reused while
// the grid's generation stays the same. A grid that carries its per-block screening table (every
// grid `Grids.build` makes) is integrated by the streamed route: the rows of the ragged plan are
// cut into slabs under a memory budget and integrated by parallel workers, each accumulating a
// packed lower triangle of Vxc; the calling thread adds the workers' results in worker order.
//
// Units: Bohr, Hartree; densities in electrons per Bohr^3, tau = 1/2 sum |grad psi|^2. The Vxc
// assembly halves the value weight and adds the product and its transpose; the kinetic term is
// weighted by 1/2 w vtau. With one worker a call is deterministic; with several the sums may differ
// in the last bits between calls. Errors are EngineError values whose texts begin with "qc " and
// the routine's name; a poisoned lock is reported by its own name with kind backend-unavailable.
//
// Diagnostics: QC_DENSE_TRACE (any value, even empty) writes one line per streamed call to
// standard error; QC_SCF_INIT_TRACE = "1" times the quadrature legs.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zephra/qc/basis/basis_names.hpp"
#include "zephra/qc/xc/ao_values.hpp"
#include "zephra/qc/xc/density_blocks.hpp"
#include "zephra/qc/xc/functional.hpp"
#include "zephra/qc/xc/grid_screening.hpp"

namespace zephra::qc {

// ---------------------------------------------------------------------------------------------
// Lock cells
// ---------------------------------------------------------------------------------------------

// A value behind a mutex that is poisoned when a holder is left by an exception: from then on
// every lock attempt fails with the cell's message and the content is no longer used.
template <class T>
class LockedCell {
 public:
  class Guard {
   public:
    T& operator*() const { return cell_->value_; }
    T* operator->() const { return &cell_->value_; }
    Guard(Guard&& o) noexcept : cell_(o.cell_), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) { o.cell_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (cell_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) cell_->poisoned_ = true;
    }

   private:
    friend class LockedCell;
    explicit Guard(LockedCell* c) : cell_(c), lock_(c->mutex_), exceptions_(std::uncaught_exceptions()) {}
    LockedCell* cell_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  LockedCell() = default;
  explicit LockedCell(T v) : value_(std::move(v)) {}
  // The guard, or a backend-unavailable error with `poisoned_message`.
  Result<Guard, EngineError> lock(const char* poisoned_message) {
    Guard g(this);
    if (poisoned_) return make_err(EngineError::backend_unavailable(poisoned_message));
    return Result<Guard, EngineError>(std::in_place, std::move(g));
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

// ---------------------------------------------------------------------------------------------
// Screening data and the density overlay
// ---------------------------------------------------------------------------------------------

// The density-independent screening data of a context, kept between SCF cycles.
struct XcScreeningCache {
  std::vector<std::uint64_t> ao_loc;
  GridArray ovlp_cond;   // (nbas, nbas)
  ByteTable ovlp_mask;   // 1 where ovlp_cond < -ln 1e-13
  std::uint64_t nbins = 0;
  double cutoff = 1e-13;
  double grid_cutoff = 0.0;
};

// max(0, 200 - trunc(100 ln(1e-13) / ln(grid cutoff))): 114 for a grid cutoff of 1e-15.
std::uint64_t xc_nbins(double grid_cutoff);
GridResult<XcScreeningCache> build_xc_screening_cache(std::span<const QcAtom> atoms, const GaussianBasis& basis,
                                                      double grid_cutoff);
GridResult<Unit> check_xc_screening_cache(const XcScreeningCache& cache, const GaussianBasis& basis,
                                          double grid_cutoff);

// Largest |D| over each shell block (NaN ignored), (nbas, nbas).
GridResult<GridArray> condense_to_shell(std::span<const std::uint64_t> ao_loc, linalg::ConstMatView dm);
// 1 where exp(-ovlp_cond) dm_cond > cutoff.
ByteTable density_pair_mask(const GridArray& ovlp_cond, const GridArray& dm_cond, double cutoff);
// Consecutive differences of the offsets divided by `divisor`.
std::vector<double> offset_fractions(std::span<const std::uint64_t> offsets, double divisor);
// P / max(T / (2 nao), 1e-8): the fraction of AO pairs the density mask keeps against the
// occupied fraction (T the total occupation).
double density_route_ratio(std::span<const std::uint64_t> ao_loc, std::size_t nao, const ByteTable& pair_mask,
                           const std::vector<std::vector<double>>& occupations);

enum class DensityRoute : std::uint8_t { SparseDensityMatrix = 0, OccupiedOrbitals = 1 };
const char* density_route_name(DensityRoute r);

struct RaggedDensityOverlay {
  ByteTable pair_mask;  // (nbas, nbas) of the plan
  double ratio = 0.0;
  bool has_occupations = false;
};

GridResult<RaggedDensityOverlay> ragged_density_overlay(const RaggedNumIntPlan& plan, const GaussianBasis& basis,
                                                        std::span<const linalg::Matrix> dms,
                                                        const std::vector<std::vector<double>>* occupations);

// ---------------------------------------------------------------------------------------------
// XC evaluation adapters
// ---------------------------------------------------------------------------------------------

using PbeFamilyXc = PbeFamily;
// "PBE", "PBESOL", "REVPBE".
const char* pbe_family_xc_name(PbeFamilyXc v);

// The functional of the streamed route: PBE family (bytes 0, 1, 2) or r2SCAN (255).
struct SemilocalFunctional {
  std::uint8_t code = 0;
  static SemilocalFunctional pbe(PbeFamilyXc v) { return {static_cast<std::uint8_t>(v)}; }
  static SemilocalFunctional r2scan() { return {255}; }
  bool is_mgga() const { return code == 255; }
  PbeFamilyXc variant() const { return static_cast<PbeFamilyXc>(code); }
  // "PbeGga(Pbe)", "PbeGga(PbeSol)", "PbeGga(RevPbe)", "R2scanMgga".
  std::string debug() const;
};

// Reusable input scratch of the PBE adapters; one per worker.
struct PbeXcContext {
  PbeFamilyXc variant = PbeFamilyXc::Pbe;
  std::vector<double> rho;
  std::vector<double> sigma;
};

// Energy per particle and potential rows, row-major (rows, n).
struct XcRowsResult {
  std::vector<double> exc;
  xc::XcTable vxc;
};

// Rows (4, n): rho, d/dx, d/dy, d/dz. Raw vxc (2, n): vrho, vsigma.
GridResult<XcRowsResult> eval_pbe_rks(PbeXcContext& ctx, const xc::DensityRows& rho);
// Raw vxc (5, n): vrho_a, vrho_b, vsigma_aa, vsigma_ab, vsigma_bb.
GridResult<XcRowsResult> eval_pbe_uks(PbeXcContext& ctx, const xc::DensityRows& alpha, const xc::DensityRows& beta);
// Checks of the restricted GGA effective form; returns n.
GridResult<std::size_t> eval_xc_eff_rks_gga(std::size_t rho_rows, std::size_t n, std::size_t exc_len,
                                            std::size_t vxc_rows, std::size_t vxc_cols);
// Effective (2, 4, n) rows (flattened as 8 rows) of an unrestricted GGA.
GridResult<XcRowsResult> transform_vxc_gga_uks(const xc::DensityRows& alpha, const xc::DensityRows& beta,
                                               std::span<const double> exc, const xc::XcTable& vxc);

// Energy per particle and the effective derivative rows, unweighted: (4, n) per spin for the
// PBE family (vrho, 2 vsigma grad rho for one spin set; the spin transform for two), (5, n) per
// spin for r2SCAN (with vtau). One density table for a restricted, two for an unrestricted set.
struct SemilocalEffective {
  std::vector<double> exc;
  xc::XcTable wv;  // (nspin * rows, n)
};
GridResult<SemilocalEffective> eval_semilocal_effective(SemilocalFunctional functional, PbeXcContext& pbe,
                                                        std::span<const xc::XcTable> rho);

// ---------------------------------------------------------------------------------------------
// Ragged AO schedule
// ---------------------------------------------------------------------------------------------

struct RaggedScratchSizes {
  std::uint64_t packed = 0;       // nao (nao + 1) / 2
  std::uint64_t mixed = 0;        // width x capacity
  std::uint64_t tau_weights = 0;  // 3 capacity (meta-GGA)
  std::uint64_t tau_scratch = 0;  // 3 mixed (meta-GGA)
  std::uint64_t compact = 0;      // width^2
  std::uint64_t width = 0;        // largest row AO count
};

GridResult<RaggedScratchSizes> ragged_scratch_sizes(const RaggedNumIntPlan& plan, bool meta_gga);
// Bytes of the scratch one restricted worker holds whatever slab it takes (saturating).
std::uint64_t ragged_fixed_worker_bytes(const RaggedScratchSizes& s, std::uint64_t nbas, bool meta_gga);
GridResult<std::uint64_t> ragged_row_bytes(const RaggedNumIntPlan& plan, std::size_t first, std::size_t end);

struct RaggedAoSchedule {
  std::vector<std::pair<std::size_t, std::size_t>> slabs;  // [start, end) row ranges
  std::size_t workers = 1;
  std::uint64_t slab_budget = 0;
  std::uint64_t fixed_worker_bytes = 0;
};

// Slabs whose AO bytes times `factor` fit `slab_cap` per worker. The fixed worker scratch is
// budgeted separately against `fixed_budget` (the context's memory setting or a quarter of the
// machine, whichever is larger): it limits the worker count but never refuses one worker.
// `pool_threads` caps the workers.
GridResult<RaggedAoSchedule> ragged_ao_schedule(const RaggedNumIntPlan& plan, std::uint64_t slab_cap,
                                                std::uint64_t factor, std::uint64_t fixed,
                                                std::uint64_t fixed_budget, std::size_t pool_threads);
// Slab indices, most expensive first (mixed plus tau product counts for meta-GGA).
std::vector<std::size_t> ragged_slab_order(const RaggedAoSchedule& s, const RaggedNumIntPlan& plan, bool meta_gga);
GridResult<std::span<const std::uint32_t>> ragged_row_ao_indices(const RaggedNumIntPlan& plan, std::size_t row);
GridResult<RaggedAoSegments> eval_ragged_slab_ao(const RaggedNumIntPlan& plan, const PackedMolecularBasis& basis,
                                                 linalg::ConstMatView coords, std::size_t first, std::size_t end);
// The full symmetric n x n matrix of a packed lower triangle ((i, j), i >= j, at i(i+1)/2 + j).
linalg::Matrix unpack_lower_packed(std::span<const double> packed, std::size_t n);

// ---------------------------------------------------------------------------------------------
// Densities of a slab and the Vxc row products
// ---------------------------------------------------------------------------------------------

// Density rows (4 or 5, P) of a slab from a density matrix, over the significant shell pairs of
// each plan row (screen bins and the density pair mask).
GridResult<xc::XcTable> ragged_density(const RaggedAoSegments& slab, const RaggedNumIntPlan& plan,
                                       const ByteTable& pair_mask, linalg::ConstMatView dm, bool meta_gga);
// Density rows (nrows = 4 or 5, P) of a slab from scaled occupied coefficients: C+ adds, C- subtracts.
GridResult<xc::XcTable> ragged_mgga_projection(const RaggedAoSegments& slab, const RaggedNumIntPlan& plan,
                                               const linalg::Matrix& c_pos, const linalg::Matrix& c_neg,
                                               std::size_t nrows);
// Columns with occupation > 1e-12 (or < -1e-12 when `negative`) times sqrt|occ|, in MO order.
linalg::Matrix scaled_occupied_coefficients(linalg::ConstMatView mo_coeff, std::span<const double> mo_occ,
                                            bool negative);

// Densities of one block of AO values from orbitals (occupations may be negative: a difference
// of densities; |occ| <= 1e-12 contributes nothing). Rows: rho, d/dx, d/dy, d/dz, then for the
// meta-GGA form tau (5 rows) or the Laplacian and tau (6 rows, with_lapl).
GridResult<xc::XcTable> eval_rho2(const AoValues& ao, linalg::ConstMatView mo_coeff, std::span<const double> mo_occ,
                                  bool with_lapl);
// Adds the orbitals of one sign to rho (5 or 6 rows; 4 rows for the GGA form).
GridResult<Unit> packed_eval_rho2_mgga(const AoValues& ao, linalg::ConstMatView mo_coeff,
                                       std::span<const double> mo_occ, bool negative, bool with_lapl,
                                       xc::XcTable& rho);
GridResult<Unit> packed_eval_rho2_gga(const AoValues& ao, linalg::ConstMatView mo_coeff,
                                      std::span<const double> mo_occ, bool negative, xc::XcTable& rho);
// Grid-major orbital values (ngrids, nsel) of one AO component (ngrids, nao).
GridResult<linalg::Matrix> ao_dot_scaled_occupied(linalg::ConstMatView ao_component, linalg::ConstMatView mo_coeff,
                                                  std::span<const double> mo_occ, bool negative);
// out (nocc, ngrids) = dm^T ao, ao taken AO-major (nao, ngrids).
GridResult<Unit> VXCdot_ao_dm(linalg::MatView out, linalg::ConstMatView ao, linalg::ConstMatView dm);
// rho[g] = sum_i bra[i, g] ket[i, g].
GridResult<Unit> VXC_dcontract_rho(std::span<double> rho, linalg::ConstMatView bra, linalg::ConstMatView ket);

// Per-worker scratch of the Vxc products, grown on demand and reused.
struct VxcRunWorkspace {
  std::vector<double> weighted;  // n x P
  std::vector<double> values;    // n x P
  std::vector<double> tau_weighted;  // n x 3P
  std::vector<double> compact;   // n x n
  std::vector<std::int64_t> shell_offsets;  // nbas, -1 outside the row
};

// Adds the slab's contribution of the weighted effective rows wv (4 or 5, P), contiguous, to the
// packed accumulator, keeping only the shell pairs the plan marks.
GridResult<Unit> ragged_row_vxc(const RaggedNumIntPlan& plan, const RaggedAoSegments& slab, std::span<const double> wv,
                                std::size_t wv_cols, bool meta_gga, std::span<double> packed, VxcRunWorkspace& ws);

// ---------------------------------------------------------------------------------------------
// Streamed route
// ---------------------------------------------------------------------------------------------

struct StreamedStats {
  std::uint64_t slabs = 0;
  std::uint64_t max_ao_slab_bytes = 0;
  double ao_s = 0.0, density_s = 0.0, functional_s = 0.0, vxc_s = 0.0;
};

struct StreamedRksResult {
  linalg::Matrix vxc;
  double nelec = 0.0;
  double exc = 0.0;
  DensityRoute route = DensityRoute::SparseDensityMatrix;
  StreamedStats stats;
};

struct StreamedUksResult {
  linalg::Matrix vxc_a, vxc_b;
  double nelec_a = 0.0, nelec_b = 0.0;
  double exc = 0.0;
  std::array<DensityRoute, 2> routes{};
  StreamedStats stats;
};

// Inputs shared by both routes. max_memory in MiB (the slab cap is min(max_memory, 128) MiB).
struct StreamedInputs {
  SemilocalFunctional functional;
  const RaggedNumIntPlan* plan = nullptr;
  const PackedMolecularBasis* basis = nullptr;
  linalg::ConstMatView coords;
  std::span<const double> weights;
  double max_memory = 256.0;
};

GridResult<StreamedRksResult> streamed_rks(const StreamedInputs& in, const RaggedDensityOverlay& overlay,
                                           const DensityBlocks& density);
GridResult<StreamedUksResult> streamed_uks(const StreamedInputs& in, const RaggedDensityOverlay& alpha,
                                           const RaggedDensityOverlay& beta, const DensityBlocks& density);

// ---------------------------------------------------------------------------------------------
// The molecular SCF context and its grid caches
// ---------------------------------------------------------------------------------------------

struct PlanSlot {
  std::shared_ptr<const RaggedNumIntPlan> plan;
  std::uint64_t generation = 0;
};
// The AO groups of a grid, filled by the sparse assembly; only emptied here.
struct AoGroupSlot {
  std::shared_ptr<const void> groups;
  std::uint64_t generation = 0;
};

// One family's cells: the grid, the screening cache, the ragged plan and the AO groups.
struct XcGridCells {
  LockedCell<Grids> grids;
  LockedCell<std::optional<XcScreeningCache>> rho_evaluator_cache;
  LockedCell<PlanSlot> ragged_plan_cache;
  LockedCell<AoGroupSlot> ao_group_cache;
};

struct MolScfContext {
  std::vector<QcAtom> atoms;
  GaussianBasis basis;
  PackedMolecularBasis ao_eval_basis;
  std::optional<std::uint64_t> block_size;
  double max_memory = 256.0;  // MiB
  std::optional<PbeFamilyXc> pbe_variant;  // absent for an r2SCAN context
  double xc_route_scale = 256.0;
  std::uint8_t xc_route_mode = 0;
  XcGridCells pbe;
  LockedCell<std::optional<Grids>> pending_grid_phase;
  XcGridCells r2scan;
};

// Checks and packs the basis; unbuilt grids (level 3, alignment 8, cutoff 1e-15), empty caches.
GridResult<std::shared_ptr<MolScfContext>> new_pbe_xc_context(std::vector<QcAtom> atoms, GaussianBasis basis,
                                                               PbeFamilyXc variant);
GridResult<std::shared_ptr<MolScfContext>> new_r2scan_xc_context(std::vector<QcAtom> atoms, GaussianBasis basis);

using GridsGuard = LockedCell<Grids>::Guard;
GridResult<GridsGuard> lock_pbe_xc_grids(MolScfContext& ctx);
GridResult<GridsGuard> lock_r2scan_xc_grids(MolScfContext& ctx);
GridResult<LockedCell<std::optional<Grids>>::Guard> lock_grid_phase(MolScfContext& ctx);

// The plan of the grid's current points: cached while the grid's generation is unchanged,
// rebuilt (and the AO-group cache emptied) otherwise. The caller holds the grid lock.
GridResult<std::shared_ptr<const RaggedNumIntPlan>> pbe_ragged_plan_cached(MolScfContext& ctx, Grids& grid);
GridResult<std::shared_ptr<const RaggedNumIntPlan>> r2scan_ragged_plan_cached(MolScfContext& ctx, Grids& grid);

// Builds the grid and its plan ahead of the first cycle; with QC_SCF_INIT_TRACE = "1" the legs
// print their times.
GridResult<Unit> run_quadrature_leg(MolScfContext& ctx, bool enabled);
GridResult<Unit> traced_r2scan_quadrature_leg(bool requested, MolScfContext& ctx);

// Installs a grid for the next SCF phase, emptying every cache of the old one; returns the old grid.
GridResult<Grids> install_grid_phase(MolScfContext& ctx, Grids grids);
GridResult<Unit> apply_pending_grid_phase(MolScfContext& ctx);

// ---------------------------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------------------------

struct VxcResult {
  std::vector<linalg::Matrix> vxc;  // one (restricted) or two (alpha, beta) nao x nao blocks
  double exc = 0.0;                 // Hartree
};

GridResult<VxcResult> get_vxc_pbe(MolScfContext& ctx, const DensityBlocks& density,
                                  std::optional<std::string_view> functional);
GridResult<VxcResult> get_vxc_r2scan(MolScfContext& ctx, const DensityBlocks& density,
                                     std::optional<std::string_view> functional);
GridResult<VxcResult> finish_vxc_result(std::vector<linalg::Matrix> vxc, std::size_t nao, SpinTreatment spin,
                                        double exc);
GridResult<linalg::Matrix> single_density_set(std::vector<linalg::Matrix> sets, std::string_view label);

// ---------------------------------------------------------------------------------------------
// Dense block route: grid blocks, dense densities and the per-block GGA / meta-GGA integration
// ---------------------------------------------------------------------------------------------

// Grid points per screening block; every dense block size is a multiple of it.
inline constexpr std::size_t kBlkSize = 56;

// Points [start, end) of a grid; block = start / 56.
struct GridBlockRange {
  std::size_t start = 0, end = 0, block = 0;
};

// 56 n points with n = max_memory 1e6 / (nao (comp+1) 8 56), capped to the grid plus one block,
// at least 4 and at most 1200 blocks; comp = (deriv+1)(deriv+2)(deriv+3)/6.
GridResult<std::size_t> choose_block_size(std::size_t ngrids, std::size_t nao, std::size_t deriv, double max_memory);
// Consecutive ranges of the block size (given, a multiple of 56, or chosen) in grid order.
GridResult<std::vector<GridBlockRange>> block_loop_args(std::size_t ngrids, std::size_t nao, std::size_t deriv,
                                                        std::optional<std::uint64_t> blksize, double max_memory);

// The AO values (4 components: value, d/dx, d/dy, d/dz) and weights of one block.
struct AoGridBlock {
  AoValues ao;
  std::vector<double> weights;
  GridBlockRange range;
};
GridResult<AoGridBlock> block_loop(std::span<const QcAtom> atoms, const GaussianBasis& basis,
                                   linalg::ConstMatView coords, std::span<const double> weights,
                                   const ByteTable* non0tab, const GridBlockRange& range);

// Densities of one AO block from a density matrix: rows rho, d/dx, d/dy, d/dz (GGA), then tau
// = 1/2 sum_k grad_k phi . D grad_k phi (meta-GGA). With hermi = 1 D is taken as symmetric and the
// gradient rows use the doubled form 2 sum dphi (D^T phi); hermi = 0 adds both orders.
GridResult<xc::XcTable> eval_rho_gga(const AoValues& ao, linalg::ConstMatView dm, int hermi);
GridResult<xc::XcTable> eval_rho_mgga(const AoValues& ao, linalg::ConstMatView dm, int hermi);

// Half-weighted Vxc of one block, M = phi^T (1/2 wv0 phi + sum_k wv_k dphi_k) (+ 1/4 wv4 sum_k
// dphi_k^T dphi_k for meta-GGA), added into `vmat`; the caller symmetrises once, V = M + M^T.
// wv is (4 or 5, ngrids) with the quadrature weights already applied.
GridResult<Unit> dense_vxc_add(const AoValues& ao, const xc::XcTable& wv, linalg::Matrix& vmat);

// The dense block route of the two entries on a grid without a screening table: blocks of
// `block_loop_args` (deriv 1, the context's block size and `max_memory`), densities by the
// density matrix or, when the orbitals are given and their route ratio reaches the threshold
// (4.0 GGA, 1.0 meta-GGA), by the orbitals. One Vxc block per spin and the XC energy.
struct DenseRouteResult {
  std::vector<linalg::Matrix> vxc;
  std::vector<double> nelec;  // per spin
  double exc = 0.0;
};
GridResult<DenseRouteResult> dense_block_route(MolScfContext& ctx, const Grids& grid, const DensityBlocks& density,
                                               SemilocalFunctional functional);

}  // namespace zephra::qc
