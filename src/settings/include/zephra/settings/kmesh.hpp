// An explicit k-point mesh: dimensions, centring, symmetry reduction and the two flags of the
// k-point generation. The dimensions alone do not identify a sampling: the Gamma-centred and the
// shifted Monkhorst-Pack sets differ for every even dimension.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "zephra/support/result.hpp"

namespace zephra {

enum class KMeshCentering : std::uint8_t { Gamma, MonkhorstPack };
enum class KMeshSymmetry : std::uint8_t { None, TimeReversal, SpaceGroup, SpaceGroupAndTimeReversal };

inline constexpr std::array<std::string_view, 2> kKMeshCenteringNames = {"gamma", "monkhorst_pack"};
inline constexpr std::array<std::string_view, 4> kKMeshSymmetryNames = {"none", "time_reversal", "space_group",
                                                                        "space_group_and_time_reversal"};

struct KMeshSpec {
  std::array<std::uint64_t, 3> size{1, 1, 1};
  KMeshCentering centering = KMeshCentering::Gamma;
  KMeshSymmetry symmetry = KMeshSymmetry::None;
  bool wrap_around = false;
  bool ao_symmetry = false;
  friend bool operator==(const KMeshSpec&, const KMeshSpec&) = default;
};

inline constexpr std::size_t kKMeshFieldCount = 5;
extern const std::array<std::string_view, kKMeshFieldCount> kKMeshFieldNames;
extern const std::array<std::string_view, kKMeshFieldCount> kKMeshFieldDescriptions;

// Every dimension at least 1 ("KMesh dimensions must be >= 1, got [a, b, c]") and a point count
// that fits a size (kmesh_point_count below).
Result<void, std::string> check_kmesh_dimensions(const std::array<std::uint64_t, 3>& size);

// Total number of k-points of a mesh, or "k-point mesh {} overflows usize".
Result<std::uint64_t, std::string> kmesh_point_count(const std::array<std::uint64_t, 3>& size);

// The k-point count per axis for a density in points times angstrom: max(1, ceil(density / |a_i|))
// with |a_i| the length of lattice vector i (rows, given in Bohr) in angstrom; the ceiling
// saturates at the largest count.
// Fails for a lattice vector of zero or non-finite length with
// "periodic QC lattice vector {} has invalid length {} angstrom".
Result<std::array<std::uint64_t, 3>, std::string> kmesh_from_density(const std::array<std::array<double, 3>, 3>& lattice_bohr,
                                                                      double kpoint_density);

}  // namespace zephra
