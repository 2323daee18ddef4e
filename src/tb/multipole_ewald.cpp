#include "zephra/tb/multipole_ewald.hpp"

#include <bit>
#include <cmath>

#include "shell_coulomb_internal.hpp"

namespace zephra::tb {
namespace {

using namespace shell_coulomb_detail;

// Cut-off tolerance of the multipole sums: 100 x 2^-26.
constexpr double kMultipoleTail = 1.4901161193847656e-6;

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void block(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// The byte stream of a structure hash.
struct HashBytes {
  std::vector<std::uint8_t> bytes;
  void word(std::uint64_t v) {
    for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
  }
  void real(double x) { word(std::bit_cast<std::uint64_t>(x)); }
};

std::uint64_t structure_hash(const AtomicStructure& s, bool identity) {
  HashBytes h;
  h.word(s.positions.size());
  if (identity) {
    h.bytes.push_back(s.periodic_dimensions != 0 ? 1 : 0);
    h.bytes.insert(h.bytes.end(), s.atomic_numbers.begin(), s.atomic_numbers.end());
  }
  for (const Vec3& p : s.positions)
    for (double x : p) h.real(x);
  if (s.lattice)
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t k = 0; k < 3; ++k) h.real(s.lattice->matrix[k][c]);
  return siphash13(h.bytes);
}

}  // namespace

std::uint64_t siphash13(std::span<const std::uint8_t> bytes) {
  SipState s;
  const std::size_t n = bytes.size(), full = n / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(bytes[i + b]) << (8 * b);
    s.block(m);
  }
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xFF) << 56;
  for (std::size_t i = full; i < n; ++i) last |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i - full));
  s.block(last);
  s.v2 ^= 0xFF;
  for (int r = 0; r < 3; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t structure_fingerprint(const AtomicStructure& structure) { return structure_hash(structure, true); }
std::uint64_t multipole_geometry_key(const AtomicStructure& structure) { return structure_hash(structure, false); }

TbResult<std::optional<MultipoleEwald>> new_multipole_ewald(const AtomicStructure& structure) {
  if (structure.periodic_dimensions == 0 || !structure.lattice) return std::optional<MultipoleEwald>{};
  EwaldLattice lat = ZTRY(ewald_lattice(structure, kMultipoleTail, "periodic multipole"));
  MultipoleEwald e;
  e.eta = lat.alpha;
  e.real_translations = std::move(lat.direct);
  e.reciprocal_vectors = std::move(lat.reciprocal);
  e.wigner_seitz = new_wigner_seitz_cell(structure);
  e.fingerprint = structure_fingerprint(structure);
  return std::optional<MultipoleEwald>{std::move(e)};
}

}  // namespace zephra::tb
