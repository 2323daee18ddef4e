// The one entry for a full Coulomb matrix J[D], the density-fitting packing of densities, and the
// RI state that keeps the snapshots of past RI-J builds for the incremental update.
#include <algorithm>
#include <cstring>

#include "zephra/qc/backend/native_integral_backend.hpp"

namespace zephra::qc {

namespace {

std::uint64_t saturating_increment(std::uint64_t x) { return x == UINT64_MAX ? x : x + 1; }

bool all_zero(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return x == 0.0; });
}

// Equal length and equal bits (so −0 differs from +0 and NaN equals the same NaN).
bool same_bits(std::span<const double> a, std::span<const double> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

EngineError ri_state_poisoned() { return EngineError::backend_unavailable("RI state lock poisoned"); }

}  // namespace

EngineResult<std::shared_ptr<const RiSnapshot>> store_ri_snapshot(const NativeIntegralBackend& backend,
                                                                  RiSnapshot snapshot) {
  bool exact = all_zero(snapshot.projection_bounds) && all_zero(snapshot.coefficient_bounds);
  exact = exact && snapshot.error_bound == 0.0 && all_zero(snapshot.packed_j_bounds);
  LockedSlot<RiState>& slot = *backend.ri_state;
  std::lock_guard lock(slot.mutex);
  if (slot.poisoned || !slot.value) return make_err(ri_state_poisoned());
  RiState& st = *slot.value;
  snapshot.sequence = st.build_count;
  st.build_count = saturating_increment(st.build_count);
  if (exact != st.last_exact) {
    st.last_exact = exact;
    st.exactness_changes = saturating_increment(st.exactness_changes);
  }
  st.run_length = snapshot.extends_run ? saturating_increment(st.run_length) : 0;
  snapshot.backend_id = backend.backend_id;
  snapshot.exactness_changes = st.exactness_changes;
  snapshot.exact = exact;
  auto shared = std::make_shared<const RiSnapshot>(std::move(snapshot));
  if (st.plan_generation && shared->plan_generation == *st.plan_generation) st.latest_snapshot = shared;
  if (shared->route_exact) st.retained_snapshot = shared;
  return shared;
}

EngineResult<std::shared_ptr<const RiSnapshot>> find_ri_snapshot(const NativeIntegralBackend& backend,
                                                                 std::span<const double> packed_density,
                                                                 std::uint64_t plan_generation) {
  LockedSlot<RiState>& slot = *backend.ri_state;
  std::lock_guard lock(slot.mutex);
  if (slot.poisoned || !slot.value) return make_err(ri_state_poisoned());
  const RiState& st = *slot.value;
  if (const auto& s = st.latest_snapshot; s && s->plan_generation == plan_generation &&
                                          s->backend_id == backend.backend_id &&
                                          same_bits(s->packed_density, packed_density))
    return s;
  if (const auto& s = st.retained_snapshot;
      s && s->exact && s->backend_id == backend.backend_id && same_bits(s->packed_density, packed_density))
    return s;
  return std::shared_ptr<const RiSnapshot>();
}

EngineResult<bool> ri_state_has_run(const NativeIntegralBackend& backend) {
  LockedSlot<RiState>& slot = *backend.ri_state;
  std::lock_guard lock(slot.mutex);
  if (slot.poisoned || !slot.value) return make_err(ri_state_poisoned());
  return slot.value->run_length != 0;
}

EngineResult<std::vector<double>> pack_ri_density(const DensityBlocks& density, std::uint64_t nao) {
  bool shapes_ok = density.nao == nao;
  for (const linalg::Matrix& m : density.blocks) shapes_ok = shapes_ok && m.rows == nao && m.cols == nao;
  if (!shapes_ok)
    return make_err(EngineError::invalid_input("qc RI-J density AO dimension " + std::to_string(density.nao) +
                                               " does not match expected " + std::to_string(nao)));
  std::vector<double> packed(nao * (nao + 1) / 2, 0.0);
  for (const linalg::Matrix& m : density.blocks)
    for (std::uint64_t i = 0; i < nao; ++i)
      for (std::uint64_t j = 0; j <= i; ++j) packed[i * (i + 1) / 2 + j] += i == j ? m(i, i) : m(i, j) + m(j, i);
  return packed;
}

EngineResult<std::vector<double>> check_ri_j_density(std::span<const double> density, std::uint64_t nao,
                                                     std::uint64_t nset) {
  const unsigned __int128 wide = static_cast<unsigned __int128>(nao) * nao * nset;
  const std::uint64_t expected = wide > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(wide);
  if (density.size() != expected)
    return make_err(EngineError::invalid_input("qc RI-J density contains " + std::to_string(density.size()) +
                                               " values, expected " + std::to_string(expected)));
  std::vector<double> packed(nset * (nao * (nao + 1) / 2));
  std::size_t k = 0;
  for (std::uint64_t i = 0; i < nao; ++i)
    for (std::uint64_t j = 0; j <= i; ++j)
      for (std::uint64_t s = 0; s < nset; ++s) {
        const double dij = density[(i * nao + j) * nset + s];
        packed[k++] = i == j ? dij : dij + density[(j * nao + i) * nset + s];
      }
  return packed;
}

EngineResult<linalg::Matrix> coulomb_from_density(const NativeIntegralBackend& backend, const DensityBlocks& density) {
  std::uint64_t nao = 0;
  for (const PositionedShell& s : backend.orbital_shells->shells) nao += shell_ao_count(s);
  if (density.nao != nao)
    return make_err(EngineError::invalid_input("density AO dimension " + std::to_string(density.nao) +
                                               " does not match native integral basis dimension " +
                                               std::to_string(nao)));
  if (backend.aux_shells) {
    ZTRY(pack_ri_density(density, nao));
    return make_err(EngineError::unsupported("the RI-J Coulomb build is not available in this build"));
  }
  std::vector<double> total(nao * nao, 0.0);
  for (const linalg::Matrix& m : density.blocks)
    for (std::uint64_t i = 0; i < nao; ++i)
      for (std::uint64_t j = 0; j < nao; ++j) total[i * nao + j] += m(i, j);
  CoulombBuild built = ZTRY(four_centre_coulomb_build(backend, total, 1, false));
  if (built.j.size() != nao * nao)
    return make_err(EngineError::invalid_input("Coulomb matrix from native integral backend had invalid shape: " +
                                               std::to_string(built.j.size()) + " values for a " +
                                               std::to_string(nao) + "x" + std::to_string(nao) + " matrix"));
  {
    // The newest record always lands, whatever happened to an earlier holder of the slot.
    LockedSlot<CoulombDiagnostics>& slot = *backend.coulomb_diagnostics;
    std::lock_guard lock(slot.mutex);
    slot.value = built.diagnostics;
    slot.poisoned = false;
  }
  linalg::Matrix j(nao, nao);
  j.data = std::move(built.j);
  return j;
}

}  // namespace zephra::qc
