#include "zephra/constraints/constraint_build.hpp"

#include <algorithm>
#include <cmath>

#include "zephra/core/units.hpp"
#include "zephra/support/format.hpp"

namespace zephra {
namespace {

std::vector<std::uint64_t> sorted_unique(std::vector<std::uint64_t> indices) {
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  return indices;
}

// A direction given by the user: finite and non-zero, returned at unit length.
CalcResult<Vec3> unit_direction(const Vec3& v, const char* subject) {
  if (!all_finite(v)) return make_err(CalcError::invalid_input(fmt("{} must be finite", subject)));
  // Scale by the largest component first so that the squares neither overflow nor underflow.
  const double largest = std::max({std::abs(v[0]), std::abs(v[1]), std::abs(v[2])});
  if (largest == 0.0) return make_err(CalcError::invalid_input(fmt("{} must be a non-zero vector", subject)));
  const Vec3 s{v[0] / largest, v[1] / largest, v[2] / largest};
  const double length = norm(s);
  return Vec3{s[0] / length, s[1] / length, s[2] / length};
}

template <class Kind, class... Args>
CalcResult<SharedConstraint> validated(std::uint64_t n, Args&&... args) {
  auto constraint = std::make_shared<Kind>(std::forward<Args>(args)...);
  ZTRY_VOID(constraint->validate(n));
  return SharedConstraint(std::move(constraint));
}

struct Builder {
  std::uint64_t n;

  CalcResult<SharedConstraint> operator()(const spec::FixAtoms& s) const {
    return validated<FixAtoms>(n, sorted_unique(s.indices));
  }
  CalcResult<SharedConstraint> operator()(const spec::FixBondLength& s) const {
    std::optional<double> length;
    if (s.length_angstrom) length = *s.length_angstrom * units::kAngstromToBohr;
    return validated<FixBondLength>(n, s.a, s.b, length);
  }
  CalcResult<SharedConstraint> operator()(const spec::FixBondLengths& s) const {
    return validated<FixBondLengths>(n, s.pairs, std::nullopt);
  }
  CalcResult<SharedConstraint> operator()(const spec::FixLinearTriatomic& s) const {
    return validated<FixLinearTriatomic>(n, s.triples);
  }
  CalcResult<SharedConstraint> operator()(const spec::Hookean& s) const {
    return validated<Hookean>(n, s.a, s.b, s.threshold_angstrom * units::kAngstromToBohr,
                              s.spring_ev_per_angstrom2 / units::kHartreeToEv * units::kAngstrom2PerBohr2);
  }
  CalcResult<SharedConstraint> operator()(const spec::FixCom&) const { return validated<FixCom>(n); }
  CalcResult<SharedConstraint> operator()(const spec::FixSubsetCom& s) const {
    return validated<FixSubsetCom>(n, sorted_unique(s.indices));
  }
  CalcResult<SharedConstraint> operator()(const spec::FixCartesian& s) const {
    return validated<FixCartesian>(n, sorted_unique(s.indices), s.mask);
  }
  CalcResult<SharedConstraint> operator()(const spec::FixScaled& s) const {
    return validated<FixScaled>(n, sorted_unique(s.indices), s.mask);
  }
  CalcResult<SharedConstraint> operator()(const spec::FixedPlane& s) const {
    const Vec3 normal = ZTRY(unit_direction(s.normal, "FixedPlane normal"));
    return validated<FixedPlane>(n, sorted_unique(s.indices), normal);
  }
  CalcResult<SharedConstraint> operator()(const spec::FixedLine& s) const {
    const Vec3 direction = ZTRY(unit_direction(s.direction, "FixedLine direction"));
    return validated<FixedLine>(n, sorted_unique(s.indices), direction);
  }
  CalcResult<SharedConstraint> operator()(const spec::FixedMode& s) const {
    double largest = 0.0;
    bool finite = true;
    for (const Vec3& v : s.mode) {
      finite = finite && all_finite(v);
      largest = std::max({largest, std::abs(v[0]), std::abs(v[1]), std::abs(v[2])});
    }
    if (!finite || largest == 0.0) {
      return make_err(CalcError::invalid_input("FixedMode requires a finite non-zero mode"));
    }
    double sum = 0.0;
    for (const Vec3& v : s.mode) {
      for (double x : v) sum += (x / largest) * (x / largest);
    }
    const double scale = 1.0 / (largest * std::sqrt(sum));
    std::vector<Vec3> mode;
    mode.reserve(s.mode.size());
    for (const Vec3& v : s.mode) mode.push_back({v[0] * scale, v[1] * scale, v[2] * scale});
    return validated<FixedMode>(n, std::move(mode));
  }
  CalcResult<SharedConstraint> operator()(const spec::ExternalForce& s) const {
    return validated<ExternalForce>(n, s.a, s.b, s.force_ev_per_angstrom / units::kHartreeToEv * units::kBohrToAngstrom);
  }
};

}  // namespace

CalcResult<SharedConstraint> build_constraint(const ConstraintSpec& spec, std::uint64_t n_atoms) {
  return std::visit(Builder{n_atoms}, spec);
}

CalcResult<std::vector<SharedConstraint>> build_constraints_from_json(std::span<const std::string> texts,
                                                                      std::uint64_t n_atoms) {
  std::vector<SharedConstraint> built;
  built.reserve(texts.size());
  for (const std::string& text : texts) {
    auto spec = parse_constraint_spec(text);
    if (!spec) return make_err(CalcError::message("bad constraint spec: " + spec.error()));
    built.push_back(ZTRY(build_constraint(spec.value(), n_atoms)));
  }
  return built;
}

CalcResult<void> install_constraints_from_json(NativeAtoms& atoms, std::span<const std::string> texts) {
  auto built = ZTRY(build_constraints_from_json(texts, atoms.atom_count()));
  return atoms.set_constraints(std::move(built));
}

}  // namespace zephra
