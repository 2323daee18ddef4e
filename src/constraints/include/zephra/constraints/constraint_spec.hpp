// ConstraintSpec: the serialisable description of one constraint, as the Python constraint
// classes write it (a JSON object tagged by "kind") and as the native core reads it back.
// Lengths are in Å, forces in eV/Å and spring constants in eV/Å²; the native constraint built
// from a record converts them to atomic units once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zephra/support/result.hpp"

namespace zephra::spec {

using AtomIndex = std::uint64_t;
using Vector3 = std::array<double, 3>;

struct FixAtoms {
  std::vector<AtomIndex> indices;
  friend bool operator==(const FixAtoms&, const FixAtoms&) = default;
};
struct FixBondLength {
  AtomIndex a = 0;
  AtomIndex b = 0;
  std::optional<double> length_angstrom;
  friend bool operator==(const FixBondLength&, const FixBondLength&) = default;
};
struct FixBondLengths {
  std::vector<std::pair<AtomIndex, AtomIndex>> pairs;
  friend bool operator==(const FixBondLengths&, const FixBondLengths&) = default;
};
struct FixLinearTriatomic {
  std::vector<std::array<AtomIndex, 3>> triples;
  friend bool operator==(const FixLinearTriatomic&, const FixLinearTriatomic&) = default;
};
struct Hookean {
  AtomIndex a = 0;
  AtomIndex b = 0;
  double threshold_angstrom = 0.0;
  double spring_ev_per_angstrom2 = 0.0;
  friend bool operator==(const Hookean&, const Hookean&) = default;
};
struct FixCom {
  friend bool operator==(const FixCom&, const FixCom&) = default;
};
struct FixSubsetCom {
  std::vector<AtomIndex> indices;
  friend bool operator==(const FixSubsetCom&, const FixSubsetCom&) = default;
};
struct FixCartesian {
  std::vector<AtomIndex> indices;
  std::array<bool, 3> mask{};
  friend bool operator==(const FixCartesian&, const FixCartesian&) = default;
};
struct FixScaled {
  std::vector<AtomIndex> indices;
  std::array<bool, 3> mask{};
  friend bool operator==(const FixScaled&, const FixScaled&) = default;
};
struct FixedPlane {
  std::vector<AtomIndex> indices;
  Vector3 normal{};
  friend bool operator==(const FixedPlane&, const FixedPlane&) = default;
};
struct FixedLine {
  std::vector<AtomIndex> indices;
  Vector3 direction{};
  friend bool operator==(const FixedLine&, const FixedLine&) = default;
};
struct FixedMode {
  std::vector<Vector3> mode;
  friend bool operator==(const FixedMode&, const FixedMode&) = default;
};
struct ExternalForce {
  AtomIndex a = 0;
  AtomIndex b = 0;
  double force_ev_per_angstrom = 0.0;
  friend bool operator==(const ExternalForce&, const ExternalForce&) = default;
};

}  // namespace zephra::spec

namespace zephra {

// The thirteen variants in declaration order (the order of the "unknown variant" message and
// of the fields in the array form).
using ConstraintSpec =
    std::variant<spec::FixAtoms, spec::FixBondLength, spec::FixBondLengths, spec::FixLinearTriatomic,
                 spec::Hookean, spec::FixCom, spec::FixSubsetCom, spec::FixCartesian, spec::FixScaled,
                 spec::FixedPlane, spec::FixedLine, spec::FixedMode, spec::ExternalForce>;

// The "kind" tag of a record ("fix_atoms", ...).
std::string_view constraint_spec_kind(const ConstraintSpec& spec);

// Reads the JSON text of one record: an object with a "kind" member (anywhere among the
// members) or an array whose first element is the kind and whose other elements are the fields
// in declared order. Nesting deeper than 128 levels is refused. The error is one message:
// syntax and tag errors end in " at line {} column {}", field errors carry no position.
Result<ConstraintSpec, std::string> parse_constraint_spec(std::string_view text);

}  // namespace zephra
