// Construction of the native integral backend and the route of its four-centre Coulomb builds.
#include "zephra/qc/backend/native_integral_backend.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <tbb/task_arena.h>

#include "zephra/core/element.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {

namespace {

std::atomic<std::uint64_t> g_next_backend_id{1};

// An environment switch is on only for the exact one-character text "1".
bool env_is_one(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}

std::string element_symbol_or_unknown(std::uint64_t z) {
  if (z < 1 || z > 118) return "unknown";
  auto e = element_from_atomic_number(static_cast<std::uint8_t>(z));
  return e ? std::string(e->symbol()) : std::string("unknown");
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

EngineStatus check_regularisation(double value, const char* which) {
  if (!std::isfinite(value) || value < 0.0)
    return make_err(EngineError::invalid_input(std::string("density-fitting metric ") + which +
                                               " regularization must be non-negative and finite, got " +
                                               format_f64(value)));
  return {};
}

// One screening bound per auxiliary shell: sqrt((P|P)), read as the quartet (P 1|P 1) with the
// constant function 1 (an s primitive of exponent 0 and coefficient 1), which leaves P unchanged.
std::vector<double> aux_shell_self_bounds(std::span<const PositionedShell> aux) {
  std::vector<double> out;
  out.reserve(aux.size());
  for (const PositionedShell& p : aux) {
    const PositionedShell one = *normalize_shell_coefficients(0, p.center, {0.0}, {1.0}, false);
    const std::vector<PositionedShell> pair = {p, one};
    const std::vector<double> block = eri_shell_quartet_block(pair, 0, 1, 0, 1);
    const std::size_t n = shell_ao_count(p);
    double big = 0.0;
    for (std::size_t d = 0; d < n; ++d) big = std::max(big, std::fabs(block[d * n + d]));
    out.push_back(std::sqrt(big));
  }
  return out;
}

}  // namespace

EngineResult<NativeIntegralBackend> ri_backend_build(MolecularSystem molecule, GaussianBasis basis,
                                                     std::optional<GaussianBasis> aux_basis,
                                                     std::uint64_t coulomb_workers,
                                                     std::uint64_t direct_gradient_workers, bool compute_bounds,
                                                     double df_metric_relative, double df_metric_absolute) {
  const bool diagnostics = env_is_one("QC_RI_DIAGNOSTICS");
  const auto t_total = std::chrono::steady_clock::now();
  if (coulomb_workers == 0 || direct_gradient_workers == 0)
    return make_err(
        EngineError::invalid_input("coulomb_workers and direct_gradient_workers must be at least 1"));
  ZTRY_VOID(check_regularisation(df_metric_relative, "relative"));
  ZTRY_VOID(check_regularisation(df_metric_absolute, "absolute"));

  const std::span<const QcAtom> atoms = molecule.atoms;
  ZTRY_VOID(validate_mol_basis(basis, atoms));
  // A valence-only (GTH) basis has no core electrons: every atom needs its pseudopotential.
  if (basis.name_flag) {
    std::vector<bool> covered(atoms.size(), false);
    for (const GthPseudopotential& g : basis.gth)
      if (g.atom < covered.size()) covered[g.atom] = true;
    for (std::size_t a = 0; a < atoms.size(); ++a)
      if (!covered[a]) {
        const std::uint64_t z = atoms[a].atomic_number;
        const std::string sym = (z >= 1 && z <= 118) ? element_symbol_or_unknown(z) : "unknown element";
        return make_err(EngineError::invalid_input(
            "molecular basis " + basis.name.value_or("<unnamed GTH basis>") + " is a valence-only GTH basis but atom " +
            std::to_string(a) + " (" + sym + ") has a missing pseudopotential: no named GTH potential was supplied"));
      }
  }
  if (aux_basis) ZTRY_VOID(validate_mol_basis(*aux_basis, atoms));

  NativeIntegralBackend b;
  for (std::size_t a = 0; a < atoms.size(); ++a) {
    const std::int64_t q = ZTRY(effective_atom_charge(basis, atoms, a));
    const auto& p = atoms[a].position;
    b.nuclear_charges.push_back({p[0], p[1], p[2], static_cast<double>(q)});
  }
  std::vector<bool> has_gth(atoms.size(), false);
  for (const GthPseudopotential& g : basis.gth) {
    if (g.atom < has_gth.size()) has_gth[g.atom] = true;
    const std::uint64_t z = g.atom < atoms.size() ? atoms[g.atom].atomic_number : 0;
    b.gth_summaries.push_back(
        {element_symbol_or_unknown(z), g.name, g.atom, static_cast<std::int32_t>(g.ionic_charge())});
  }
  for (std::size_t a = 0; a < atoms.size(); ++a)
    if (!has_gth[a]) b.all_electron_charges.push_back(b.nuclear_charges[a]);
  for (const GthSummary& s : b.gth_summaries)
    std::fprintf(stderr, "qc molecular GTH pseudopotential: atom=%llu symbol=%s potential=%s Z_ion=%d\n",
                 static_cast<unsigned long long>(s.atom), s.symbol.c_str(), s.potential.c_str(), s.z_ion);

  auto t = std::chrono::steady_clock::now();
  PlacedBasis orbital = ZTRY(place_basis_shells(molecule, basis, "native integral basis"));
  const double orbital_conversion_s = seconds_since(t);
  // The molecular GTH projector basis is built by the pseudopotential code; nothing to prepare here.
  const double gth_prepare_s = 0.0;
  t = std::chrono::steady_clock::now();
  if (aux_basis) b.aux_shells = ZTRY(place_basis_shells(molecule, *aux_basis, "native auxiliary basis"));
  const double auxiliary_conversion_s = seconds_since(t);
  b.ecp_records = basis.ecps;

  t = std::chrono::steady_clock::now();
  const std::size_t n = orbital.shells.size();
  std::optional<RiPairBounds> estimated;
  if (!compute_bounds) {
    b.shell_pair_bounds.assign(n * (n + 1) / 2, std::numeric_limits<double>::infinity());
  } else if (!aux_basis) {
    b.shell_pair_bounds = shell_pair_schwarz_factors(orbital.shells);
  } else {
    auto r = ri_shell_pair_bounds(orbital.shells);
    if (!r) return make_err(EngineError::invalid_input("native integral backend rejected input: " + r.error().display()));
    estimated = std::move(r).value();
    b.shell_pair_bounds = estimated->bounds;
  }
  const double orbital_bounds_s = seconds_since(t);
  t = std::chrono::steady_clock::now();
  if (b.aux_shells)
    b.aux_shell_bounds = compute_bounds ? aux_shell_self_bounds(b.aux_shells->shells)
                                        : std::vector<double>(b.aux_shells->shells.size(),
                                                              std::numeric_limits<double>::infinity());
  const double auxiliary_bounds_s = seconds_since(t);
  if (diagnostics) {
    std::fprintf(stderr,
                 "ri_backend_build orbital_conversion_s=%.9f gth_prepare_s=%.9f auxiliary_conversion_s=%.9f "
                 "orbital_bounds_s=%.9f auxiliary_bounds_s=%.9f total_s=%.9f\n",
                 orbital_conversion_s, gth_prepare_s, auxiliary_conversion_s, orbital_bounds_s, auxiliary_bounds_s,
                 seconds_since(t_total));
    if (estimated)
      std::fprintf(stderr, "ri_backend_build_bounds four_center_blocks=%llu primitive_estimates=%llu refined_pairs=%llu\n",
                   static_cast<unsigned long long>(estimated->four_center_blocks),
                   static_cast<unsigned long long>(estimated->primitive_estimates),
                   static_cast<unsigned long long>(estimated->refined_pairs));
  }

  b.molecule = std::move(molecule);
  b.basis = std::move(basis);
  b.orbital_shells = std::make_shared<const PlacedBasis>(std::move(orbital));
  b.coulomb_diagnostics = std::make_shared<LockedSlot<CoulombDiagnostics>>();
  b.overlap_cache = std::make_shared<LockedSlot<std::vector<double>>>();
  b.hcore_cache = std::make_shared<LockedSlot<std::vector<double>>>();
  b.incore_coulomb_cache = std::make_shared<LockedSlot<IncoreCoulombCache>>();
  b.ri_state = std::make_shared<LockedSlot<RiState>>();
  b.ri_state->value.emplace();
  b.shared = std::make_shared<NativeIntegralBackend::Shared>();
  b.coulomb_workers = coulomb_workers;
  b.direct_gradient_workers = direct_gradient_workers;
  b.df_metric_relative = df_metric_relative;
  b.df_metric_absolute = df_metric_absolute;
  b.backend_id = g_next_backend_id.fetch_add(1);
  return b;
}

EngineResult<NativeIntegralBackend> get_ri_backend(MolecularSystem molecule, GaussianBasis basis,
                                                   std::optional<GaussianBasis> aux_basis,
                                                   const ScfSettings& settings) {
  const std::uint64_t workers =
      settings.coulomb_workers
          ? *settings.coulomb_workers
          : static_cast<std::uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const MetricRegularization reg =
      settings.density_fitting_metric_regularization.value_or(MetricRegularization{1e-12, 1e-14});
  return ri_backend_build(std::move(molecule), std::move(basis), std::move(aux_basis), workers, workers, true,
                          reg.relative, reg.absolute);
}

EngineResult<std::int64_t> count_electrons(const GaussianBasis& basis, const MolecularSystem& molecule) {
  ZTRY_VOID(validate_mol_basis(basis, molecule.atoms));
  std::int64_t sum = 0;
  for (std::size_t a = 0; a < molecule.atoms.size(); ++a) sum += ZTRY(effective_atom_charge(basis, molecule.atoms, a));
  const std::int64_t charge = static_cast<std::int32_t>(molecule.charge);
  const std::int64_t electrons = sum - charge;
  if (electrons < 0)
    return make_err(EngineError::invalid_input("charge " + std::to_string(charge) +
                                               " leaves a negative electron count for effective nuclear charge " +
                                               std::to_string(sum)));
  return electrons;
}

std::span<const double> backend_once_vector(const NativeIntegralBackend& backend) {
  NativeIntegralBackend::Shared& s = *backend.shared;
  std::call_once(s.pair_bound_once, [&] {
    const std::size_t n = backend.orbital_shells->shells.size();
    s.pair_bound_matrix.assign(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j <= i; ++j)
        s.pair_bound_matrix[i * n + j] = s.pair_bound_matrix[j * n + i] = backend.shell_pair_bounds[i * (i + 1) / 2 + j];
  });
  return s.pair_bound_matrix;
}

const OrbitalPairTable& backend_pair_table(const NativeIntegralBackend& backend) {
  NativeIntegralBackend::Shared& s = *backend.shared;
  std::call_once(s.pair_table_once, [&] { s.pair_table = build_orbital_pair_table(backend.orbital_shells->shells); });
  return s.pair_table;
}

std::uint64_t incore_eri_max_bytes() {
  constexpr std::uint64_t kDefault = 4'000'000'000ull;
  const char* v = std::getenv("QC_INCORE_ERI_MAX_MB");
  if (v == nullptr || *v == '\0') return kDefault;
  char* end = nullptr;
  const double mb = std::strtod(v, &end);
  if (end == v || *end != '\0') return kDefault;
  if (std::isnan(mb)) return 0;
  const double bytes = std::max(mb, 0.0) * 1e6;
  if (bytes >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(bytes);
}

namespace {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

CoulombDiagnostics four_centre_diagnostics(std::uint64_t workers, std::uint64_t nao, const FourCentreJ& r) {
  CoulombDiagnostics d;
  d.workers = workers;
  d.threads = r.threads;
  d.cold_screening_threshold = r.threshold;
  d.cold_products_considered = r.considered;
  d.cold_products_skipped = r.skipped;
  d.dense_eri_bytes = sat_mul(sat_mul(sat_mul(sat_mul(nao, nao), nao), nao), 8);
  d.peak_bytes = sat_mul(sat_mul(nao, nao), 8);
  if (r.threads >= 2) d.peak_bytes = sat_mul(d.peak_bytes, r.threads + 1);
  return d;
}

}  // namespace

EngineResult<CoulombBuild> four_centre_coulomb_build(const NativeIntegralBackend& backend,
                                                     std::span<const double> density, std::uint64_t nset,
                                                     bool incremental) {
  (void)incremental;  // density screening belongs to the single-precision replay
  if (backend.aux_shells)
    return make_err(EngineError::unsupported("the RI-J Coulomb build is not available in this build"));
  const std::span<const PositionedShell> shells = backend.orbital_shells->shells;
  const OrbitalPairTable& table = backend_pair_table(backend);
  const FourCentreContext ctx = make_four_centre_context(shells, table);
  const std::span<const double> bounds = backend.shell_pair_bounds;
  const std::uint64_t workers = backend.coulomb_workers;

  auto direct = [&]() -> EngineResult<CoulombBuild> {
    FourCentreJ r = ZTRY(direct_coulomb(ctx, density, nset, bounds, workers));
    CoulombDiagnostics d = four_centre_diagnostics(workers, ctx.nao, r);
    return CoulombBuild{std::move(r.j), d};
  };
  if (nset != 1) return direct();

  // Until the single-precision cache exists, either precision family builds the exact f64 store.
  std::shared_ptr<const InCoreEriStore> store;
  {
    LockedSlot<IncoreCoulombCache>& slot = *backend.incore_coulomb_cache;
    std::lock_guard lock(slot.mutex);
    if (slot.poisoned) return make_err(EngineError::backend_unavailable("incore Coulomb cache lock poisoned"));
    if (!slot.value) slot.value.emplace();
    IncoreCoulombCache& cache = *slot.value;
    if (cache.state == IncoreCoulombCache::State::Empty) {
      try {
        auto ok = check_pair_bounds_length(bounds, ctx.nshell);
        if (!ok) return make_err(EngineError::invalid_input("native integral backend rejected input: " + ok.error().display()));
        const std::uint64_t budget = incore_eri_max_bytes();
        const auto [entries, values] =
            count_incore_quartets(ctx.nshell, table, bounds, 0, table.pairs.size(), kFourCentreScreenThreshold);
        const std::uint64_t required = sat_add(sat_mul(values, 8), sat_mul(entries, 16));
        // A store too large for the budget (or whose pair indices outgrow 32 bits) is never tried:
        // the backend computes every later J directly.
        if (required <= budget && table.pairs.size() <= (1ull << 32)) {
          InCoreEriStore built =
              ZTRY(build_incore_eri_store(ctx, bounds, incore_row_boundaries(table.pairs.size(), workers)));
          cache.store = std::make_shared<const InCoreEriStore>(std::move(built));
          cache.state = IncoreCoulombCache::State::F64Full;
        } else {
          cache.state = IncoreCoulombCache::State::Direct;
        }
      } catch (...) {
        slot.poisoned = true;
        return make_err(EngineError::backend_unavailable("incore Coulomb cache lock poisoned"));
      }
    }
    if (cache.state == IncoreCoulombCache::State::F64Full) store = cache.store;
  }
  if (!store) return direct();

  if (env_is_one("QC_INCORE_ERI_DIAGNOSTICS")) {
    const std::uint64_t meta = sat_mul(16, store->entries.size());
    const std::uint64_t vals = sat_mul(8, store->values.size());
    std::fprintf(stderr, "incore_f64 entries=%llu metadata_bytes=%llu values64_bytes=%llu total_bytes=%llu\n",
                 static_cast<unsigned long long>(store->entries.size()), static_cast<unsigned long long>(meta),
                 static_cast<unsigned long long>(vals), static_cast<unsigned long long>(store->bytes()));
  }
  FourCentreJ r = ZTRY(contract_incore_f64(table, ctx.nao, *store, density, workers));
  CoulombDiagnostics d = four_centre_diagnostics(workers, ctx.nao, r);
  return CoulombBuild{std::move(r.j), d};
}

}  // namespace zephra::qc
