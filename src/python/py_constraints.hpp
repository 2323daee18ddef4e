// The records behind the thirteen Python constraint classes. An instance holds exactly the
// values its constructor stored (in Å, eV and eV/Å² as the user gave them) and never changes;
// the native constraint is built from its to_spec description when it is attached to atoms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "binding.hpp"

namespace zephra::py {

using IndexList = std::vector<std::uint64_t>;
using Flags3 = std::array<bool, 3>;
using Vector3 = std::array<double, 3>;

struct FixAtomsRecord {
  IndexList index;
};
struct FixComRecord {};
struct FixSubsetComRecord {
  IndexList index;
};
struct FixCartesianRecord {
  IndexList index;
  Flags3 mask{true, true, true};
};
struct FixScaledRecord {
  IndexList index;
  Flags3 mask{true, true, true};
};
struct FixedPlaneRecord {
  IndexList index;
  Vector3 dir{};
};
struct FixedLineRecord {
  IndexList index;
  Vector3 dir{};
};
struct FixedModeRecord {
  std::vector<Vector3> mode;
};
struct FixBondLengthRecord {
  std::uint64_t a1 = 0;
  std::uint64_t a2 = 0;
};
struct FixBondLengthsRecord {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
};
struct FixLinearTriatomicRecord {
  std::vector<std::array<std::uint64_t, 3>> triples;
};
struct HookeanRecord {
  std::optional<double> rt;  // Å
  std::uint64_t a1 = 0;
  std::uint64_t a2 = 0;
  double k = 0.0;  // eV/Å²
};
struct ExternalForceRecord {
  std::uint64_t a1 = 0;
  std::uint64_t a2 = 0;
  double f_ext = 0.0;  // eV/Å
};

}  // namespace zephra::py
