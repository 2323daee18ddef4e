#include "zephra/dynamics/vibrations.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <memory>

#include "zephra/core/units.hpp"
#include "zephra/support/format.hpp"

namespace zephra {
namespace {
CalcError invalid(std::string m) { return CalcError::invalid_input(std::move(m)); }

// Drops the saved reference state on every way out of the displaced loop.
struct ReferenceStateGuard {
  Calculator& calc;
  ~ReferenceStateGuard() { calc.clear_reference_state(); }
};
}  // namespace

const std::vector<double>& VibrationRecord::eigenvalues() {
  if (eigenvalues_) return *eigenvalues_;
  const std::size_t n = inputs_.hessian.rows;
  const std::vector<double> masses = inputs_.atoms.masses();
  std::vector<double> w(n);
  for (std::size_t r = 0; r < n; ++r)
    w[r] = 1.0 / std::sqrt(masses[inputs_.indices[r / 3]] * units::kAmuToElectronMass);
  Eigen::MatrixXd m(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t s = 0; s < n; ++s)
      m(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(s)) = inputs_.hessian.values[r * n + s] * w[r] * w[s];
  std::vector<double> values;
  if (n > 0) {
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(m, Eigen::EigenvaluesOnly);
    values.assign(es.eigenvalues().data(), es.eigenvalues().data() + n);
  }
  eigenvalues_ = std::move(values);
  return *eigenvalues_;
}

std::vector<double> vibration_energies_ev(VibrationRecord& record) {
  std::vector<double> out;
  for (double l : record.eigenvalues())
    out.push_back((l >= 0 ? std::sqrt(l) : -std::sqrt(-l)) * units::kHartreeToEv);
  std::stable_sort(out.begin(), out.end());
  return out;
}

std::vector<std::uint64_t> all_atom_indices(std::uint64_t n) {
  std::vector<std::uint64_t> v(n);
  for (std::uint64_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

DenseMatrix flatten_hessian_blocks(const Array2& blocks, std::size_t n) {
  // Blocks are stored as (n, n, 3, 3) in row-major order: element [i][j][a][b] at
  // ((i n + j) 3 + a) 3 + b.
  const std::size_t m = 3 * n;
  DenseMatrix out{m, m, std::vector<double>(m * m, 0.0)};
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t a = 0; a < 3; ++a)
        for (std::size_t b = 0; b < 3; ++b)
          out.values[(3 * i + a) * m + 3 * j + b] = blocks.data[((i * n + j) * 3 + a) * 3 + b];
  return out;
}

CalcResult<VibrationRecord> finite_difference_hessian(const NativeAtoms& atoms, Calculator& calc,
                                                      const VibrationOptions& options) {
  const double delta = options.displacement;
  if (!(delta > 0) || !std::isfinite(delta)) return make_err(invalid("vibrational displacement must be positive"));
  if (options.nfree != 2 && options.nfree != 4) return make_err(invalid("vibrational nfree must be 2 or 4"));
  const std::size_t n = atoms.atom_count();
  std::vector<std::uint64_t> active;
  if (options.active_indices) {
    active = *options.active_indices;
  } else {
    std::unique_ptr<bool[]> mask(new bool[n]());
    for (const auto& c : atoms.constraints) c->mark_fully_fixed(std::span<bool>(mask.get(), n));
    for (std::size_t i = 0; i < n; ++i)
      if (!mask[i]) active.push_back(i);
  }
  ZTRY_VOID(check_vibration_indices(n, active));
  // Masses are checked before any force call: a zero mass would fail only after the whole
  // (possibly expensive) loop otherwise.
  const std::vector<double> masses = atoms.masses();
  for (std::uint64_t a : active)
    if (!(masses[a] > 0) || !std::isfinite(masses[a]))
      return make_err(invalid(
          fmt("vibrations active atom {} has zero mass; vibrational analysis requires positive masses", a)));
  static const std::vector<std::string> forces_name{"forces"};
  ZTRY_VOID(calc.check_request(atoms, forces_name));
  ZTRY_VOID(calc.save_reference_state(atoms));
  ReferenceStateGuard guard{calc};

  const std::size_t m = 3 * active.size();
  std::vector<double> d(m * m);
  const double shifts2[] = {-delta, delta};
  const double shifts4[] = {-delta, delta, -2 * delta, 2 * delta};
  const std::span<const double> shifts = options.nfree == 2 ? std::span<const double>(shifts2) : std::span<const double>(shifts4);
  std::vector<Array2> images(shifts.size());
  for (std::size_t ai = 0; ai < active.size(); ++ai) {
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t k = 0; k < shifts.size(); ++k) {
        NativeAtoms displaced = atoms.clone();
        displaced.structure.positions[active[ai]][c] += shifts[k];
        ZTRY_VOID(calc.restore_reference_state());
        ZTRY_VOID(calc.forces_into(displaced, images[k]));
        if (!images[k].has_shape(n, 3))
          return make_err(invalid(fmt("force shape mismatch: got [{}, {}], expected [{}, 3]", images[k].rows, images[k].cols, n)));
      }
      const std::size_t r = 3 * ai + c;
      for (std::size_t j = 0; j < active.size(); ++j) {
        for (std::size_t dd = 0; dd < 3; ++dd) {
          const std::size_t atom = active[j];
          double v;
          if (options.nfree == 2) v = (images[0](atom, dd) - images[1](atom, dd)) * 0.5;
          else v = (8.0 * images[0](atom, dd) - images[2](atom, dd) - 8.0 * images[1](atom, dd) + images[3](atom, dd)) / 12.0;
          d[r * m + 3 * j + dd] = v / (2.0 * delta);
        }
      }
    }
  }
  DenseMatrix h{m, m, std::vector<double>(m * m)};
  for (std::size_t r = 0; r < m; ++r)
    for (std::size_t s = 0; s < m; ++s) h.values[r * m + s] = d[r * m + s] + d[s * m + r];
  auto inputs = ZTRY(prepare_vibrations(atoms.clone(), std::move(h), std::move(active)));
  return VibrationRecord(std::move(inputs));
}

CalcResult<void> rescale_velocities(NativeAtoms& atoms, double target) {
  if (std::isnan(target) || std::isinf(target) || target < 0)
    return make_err(invalid("temperature rescaling, temperature must be finite and non-negative"));
  if (target <= 1e-12) {
    if (atoms.atom_count() == 0) {
      atoms.velocities.clear();
      atoms.velocities_set = true;
      atoms.apply_momentum_constraints();
      return {};
    }
    return atoms.set_velocities(std::vector<Vec3>(atoms.atom_count(), Vec3{0, 0, 0}));
  }
  const double t0 = atoms.temperature();
  if (!(t0 > 0) || !std::isfinite(t0)) return make_err(invalid("cannot rescale zero-temperature momenta"));
  const double s = std::sqrt(target / t0);
  atoms.velocities.resize(atoms.atom_count(), Vec3{0, 0, 0});
  for (auto& v : atoms.velocities) v = s * v;
  atoms.velocities_set = true;
  atoms.apply_momentum_constraints();
  return {};
}

}  // namespace zephra
