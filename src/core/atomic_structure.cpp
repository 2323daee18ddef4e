#include "zephra/core/atomic_structure.hpp"

#include <cmath>

#include "zephra/core/units.hpp"
#include "zephra/support/format.hpp"
#include "zephra/support/parse.hpp"

namespace zephra {

double determinant_3x3(const Mat3& m) {
  return m[2][0] * (m[0][1] * m[1][2] - m[0][2] * m[1][1]) + m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
         m[1][0] * (m[0][1] * m[2][2] - m[0][2] * m[2][1]);
}

namespace {
Mat3 inverse_with_determinant(const Mat3& m, double det) {
  Mat3 inv;
  inv[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
  inv[0][1] = -(m[0][1] * m[2][2] - m[0][2] * m[2][1]) / det;
  inv[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
  inv[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
  inv[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
  inv[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
  inv[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
  inv[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
  inv[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
  return inv;
}
}  // namespace

Mat3 inverse_3x3_unchecked(const Mat3& m) { return inverse_with_determinant(m, determinant_3x3(m)); }

bool invert_3x3_in_place(Mat3& m) {
  const double det = determinant_3x3(m);
  if (det == 0.0) return false;
  m = inverse_with_determinant(m, det);
  return true;
}

Lattice Lattice::from_matrix(const Mat3& matrix) {
  Lattice lattice;
  lattice.matrix = matrix;
  const double det = determinant_3x3(matrix);
  const Mat3 inv = inverse_with_determinant(matrix, det);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) lattice.reciprocal[i][j] = units::kTwoPi * inv[j][i];
  lattice.volume = std::fabs(det);
  return lattice;
}

std::uint8_t periodic_dimensions_from_pbc(const Pbc& pbc) {
  if (pbc[0] && pbc[1] && pbc[2]) return 3;
  if (pbc[0] && pbc[1] && !pbc[2]) return 2;
  if (pbc[0] && !pbc[1] && !pbc[2]) return 1;
  return 0;
}

bool periodicity_is_supported(const Pbc& pbc) {
  const bool none = !pbc[0] && !pbc[1] && !pbc[2];
  return none || periodic_dimensions_from_pbc(pbc) > 0;
}

CalcResult<void> require_supported_periodicity(const Pbc& pbc, std::string_view engine) {
  if (periodicity_is_supported(pbc)) return {};
  auto flag = [](bool b) { return b ? "T" : "F"; };
  return make_err(CalcError::invalid_input(
      fmt("{} cannot treat periodicity pattern ({}, {}, {}); periodic axes must be leading: none, a, a and b, "
          "or all three",
          engine, flag(pbc[0]), flag(pbc[1]), flag(pbc[2]))));
}

StructureResult<AtomicStructure> AtomicStructure::from_numbers_and_positions(std::vector<std::uint8_t> numbers,
                                                                             std::vector<Vec3> positions) {
  if (numbers.size() != positions.size())
    return make_err(StructureError::invalid_input("Number of elements must match number of positions"));
  AtomicStructure s;
  s.atom_count = numbers.size();
  s.atomic_numbers = std::move(numbers);
  s.positions = std::move(positions);
  return s;
}

StructureResult<AtomicStructure> AtomicStructure::from_numbers_and_angstrom_positions(
    std::vector<std::uint8_t> numbers, std::vector<Vec3> positions) {
  for (auto& p : positions)
    for (double& c : p) c *= units::kAngstromToBohrStructure;
  return from_numbers_and_positions(std::move(numbers), std::move(positions));
}

double wrap_fraction(double f) {
  if (std::fabs(f - 1.0) < 1e-14) return f - 1.0;
  if (f > 1.00000000000001) return f - std::floor(f);
  if (f < -1e-14) return f + std::ceil(-f);
  return f;
}

StructureResult<AtomicStructure> wrap_structure_into_cell(const AtomicStructure& structure) {
  if (structure.periodic_dimensions == 0) return structure.clone();
  if (!structure.lattice) return make_err(StructureError::invalid_input("periodic structure has no lattice"));
  const Mat3& m = structure.lattice->matrix;
  const double det = determinant_3x3(m);
  if (det == 0.0) return make_err(StructureError::invalid_input("periodic structure has a singular lattice"));
  bool finite = true;
  for (const auto& row : m) finite = finite && all_finite(row);
  for (const auto& p : structure.positions) finite = finite && all_finite(p);
  if (!finite) return make_err(StructureError::invalid_input("periodic coordinates and lattice must be finite"));
  const Mat3 inv = inverse_with_determinant(m, det);
  AtomicStructure out = structure.clone();
  for (auto& r : out.positions) {
    Vec3 f = fractional_from_cartesian(r, inv);
    f[0] = wrap_fraction(f[0]);
    if (structure.periodic_dimensions >= 2) f[1] = wrap_fraction(f[1]);
    if (structure.periodic_dimensions >= 3) f[2] = wrap_fraction(f[2]);
    r = cartesian_from_fractional(f, m);
  }
  return out;
}

Mat3 cell_from_lengths_and_angles(double a, double b, double c, double alpha, double beta, double gamma) {
  const double ca = std::cos(alpha * units::kDegreesToRadians);
  const double cb = std::cos(beta * units::kDegreesToRadians);
  const double cg = std::cos(gamma * units::kDegreesToRadians);
  const double sg = std::sin(gamma * units::kDegreesToRadians);
  const double root = std::sqrt(std::fabs(1.0 + 2.0 * ca * cb * cg - ca * ca - cb * cb - cg * cg));
  return Mat3{Vec3{a, 0.0, 0.0}, Vec3{b * cg, b * sg, 0.0}, Vec3{c * cb, c * (ca - cb * cg) / sg, c * root / sg}};
}

StructureResult<Vec3> parse_xyz_coordinates(std::string_view x, std::string_view y, std::string_view z,
                                            std::size_t atom_index) {
  const std::string_view tokens[3] = {x, y, z};
  const char* axes[3] = {"x", "y", "z"};
  Vec3 out{};
  for (int k = 0; k < 3; ++k) {
    auto v = parse_f64(tokens[k]);
    if (!v) {
      return make_err(StructureError::invalid_input(
          fmt("{}: {}", fmt("Invalid {} coordinate on atom {}", axes[k], atom_index), v.error().display())));
    }
    out[k] = *v;
  }
  return out;
}

namespace {
// Length in bytes of a Unicode white-space character at the start of `s`, or 0.
std::size_t whitespace_length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && s.size() >= 3 && b(1) == 0x9A && b(2) == 0x80) return 3;      // U+1680
  if (c == 0xE2 && s.size() >= 3) {
    if (b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) return 3;  // U+2000..200A, 2028, 2029, 202F
    if (b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  }
  if (c == 0xE3 && s.size() >= 3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}
}  // namespace

std::vector<std::string> lowercase_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t ws = whitespace_length(text.substr(i));
    if (ws > 0) {
      if (!current.empty()) tokens.push_back(std::move(current));
      current.clear();
      i += ws;
      continue;
    }
    const char c = text[i];
    current.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    ++i;
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  while (!text.empty() && text.front() == '\'') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\'') text.remove_suffix(1);
  return text;
}

}  // namespace zephra
