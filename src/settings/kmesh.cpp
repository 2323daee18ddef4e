#include "zephra/settings/kmesh.hpp"

#include <cmath>
#include <limits>

#include "zephra/support/checked.hpp"
#include "zephra/support/format.hpp"

namespace zephra {

const std::array<std::string_view, kKMeshFieldCount> kKMeshFieldNames = {"size", "centering", "symmetry", "wrap_around",
                                                                         "ao_symmetry"};

const std::array<std::string_view, kKMeshFieldCount> kKMeshFieldDescriptions = {
    "Mesh dimensions [kx, ky, kz] along the reciprocal axes; each at least 1.",
    "Brillouin-zone centering: \"gamma\" (default) is the gamma-centred convention of PySCF's k-point generation; "
    "\"monkhorst_pack\" is the shifted set, a different sampling for any even dimension.",
    "Irreducible-wedge reduction: \"none\" (default), \"time_reversal\", \"space_group\", or "
    "\"space_group_and_time_reversal\".",
    "Wrap the mesh coordinates the way PySCF's wrap_around option does.",
    "Use PySCF's AO-irrep block diagonalisation for a symmetry-adapted SCF."};

namespace {
constexpr double kAngstromPerBohr = 0.52917721092;
std::string size_text(const std::array<std::uint64_t, 3>& s) { return fmt("[{}, {}, {}]", s[0], s[1], s[2]); }
}  // namespace

Result<void, std::string> check_kmesh_dimensions(const std::array<std::uint64_t, 3>& size) {
  for (std::uint64_t n : size)
    if (n < 1) return make_err(fmt("KMesh dimensions must be >= 1, got {}", size_text(size)));
  ZTRY(kmesh_point_count(size));
  return {};
}

Result<std::uint64_t, std::string> kmesh_point_count(const std::array<std::uint64_t, 3>& size) {
  auto p = checked_product<std::uint64_t>(size);
  if (!p || *p > std::numeric_limits<std::size_t>::max())
    return make_err(fmt("k-point mesh {} overflows usize", size_text(size)));
  return *p;
}

Result<std::array<std::uint64_t, 3>, std::string> kmesh_from_density(const std::array<std::array<double, 3>, 3>& lattice,
                                                                      double density) {
  std::array<std::uint64_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& v = lattice[i];
    double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) * kAngstromPerBohr;
    if (!std::isfinite(length) || length == 0.0)
      return make_err(fmt("periodic QC lattice vector {} has invalid length {} angstrom", i, length));
    double c = std::ceil(density / length);
    std::uint64_t n = saturating_cast<std::uint64_t>(c);
    out[i] = n < 1 ? 1 : n;
  }
  return out;
}

}  // namespace zephra
