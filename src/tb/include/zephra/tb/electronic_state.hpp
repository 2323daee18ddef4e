// The tight-binding wavefunction kept between calls: electron counts, spin channels, density
// matrices, orbital coefficients and energies, occupations, atom- and shell-resolved charges and
// atomic multipoles. One state belongs to one layout (one basis over one structure).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zephra/core/atomic_structure.hpp"
#include "zephra/linalg/matrix.hpp"
#include "zephra/tb/basis_set.hpp"
#include "zephra/tb/tb_error.hpp"

namespace zephra::tb {

using linalg::Matrix;

// A zero-filled three-index array d0 x d1 x d2, last index fastest.
struct Array3 {
  std::size_t d0 = 0, d1 = 0, d2 = 0;
  std::vector<double> data;
  static Array3 zeros(std::size_t a, std::size_t b, std::size_t c) { return {a, b, c, std::vector<double>(a * b * c, 0.0)}; }
  double& operator()(std::size_t i, std::size_t j, std::size_t k) { return data[(i * d1 + j) * d2 + k]; }
  double operator()(std::size_t i, std::size_t j, std::size_t k) const { return data[(i * d1 + j) * d2 + k]; }
};

struct ElectronicState {
  double kt = 0.0;      // electronic temperature of the last SCF (Hartree)
  double nocc = 0.0;    // total electron count
  double nuhf = 0.0;    // unpaired electrons (alpha minus beta)
  std::uint64_t nspin = 1;
  std::vector<double> nel{0.0, 0.0};  // (nocc + nuhf) / 2, (nocc - nuhf) / 2
  std::vector<double> n0at, n0sh;     // reference occupations
  std::vector<Matrix> density;        // per spin, nao x nao
  std::vector<Matrix> coeff;          // per spin, nao x nao, one orbital per column
  std::vector<std::vector<double>> emo;   // per spin, nao
  std::vector<std::vector<double>> focc;  // always two channels (alpha, beta), nao
  std::vector<std::vector<double>> qat;   // per spin, nat
  std::vector<std::vector<double>> qsh;   // per spin, nsh
  std::vector<Matrix> dpat;           // per spin, 3 x nat
  std::vector<Matrix> qpat;           // per spin, 6 x nat (xx, xy, yy, xz, yz, zz)
  std::vector<std::uint64_t> ao2at, ao2sh, sh2at;  // the layout, copied from the basis
  std::vector<double> atomic_numbers;              // identifies the structure
  // Derivative work lists: per spin 3 x nat x nat (first two) or 3 x nat x nsh (last two).
  std::array<std::vector<Array3>, 4> derivative_work;
  std::vector<Matrix> orbital_workspace;  // per spin, 0 x 0 until used
  std::vector<Matrix> occupied_block;     // per spin, nao x 0 until used
  std::uint64_t nat = 0;
  std::uint64_t nsh = 0;

  std::size_t nao() const { return ao2at.size(); }
};

ElectronicState new_electronic_state(const BasisSet& basis, const AtomicStructure& structure);

// Refusals: InvalidInput "electronic state does not match the prepared layout: {} AOs, {} shells,
// {} atoms, {} spin channels" and "electronic state channels must have contiguous storage".
TbStatus check_electronic_state_layout(const ElectronicState& state, const BasisSet& basis,
                                       const AtomicStructure& structure);
bool can_reuse_electronic_state(const ElectronicState& state, std::size_t nsh, std::size_t nao, std::size_t nat);

// Sets nspin and the electron count, and re-shapes and clears every per-spin list. Callers set
// nuhf first.
void set_electron_count_and_spin(ElectronicState& state, std::uint64_t count, std::uint64_t nspin);
// Sets nocc and refills both occupation channels by the aufbau rule.
void set_electron_count(ElectronicState& state, double count);
// Brings the four derivative work lists to nspin zero arrays before a derivative run.
void size_derivative_work(ElectronicState& state);

// Checks atom-resolved initial magnetic moments against the structure and the requested
// unpaired count; returns whether any moment is nonzero.
TbResult<bool> initial_magnetic_moments(const AtomicStructure& structure, std::uint64_t num_unpaired,
                                        std::span<const double> moments);

// Occupations of a restricted channel: for a one-channel state and channel 0, the sum of the two
// occupation channels (when of equal length); for a two-channel state a copy of the requested
// channel; otherwise none.
std::optional<std::vector<double>> restricted_occupation_view(const ElectronicState& state, std::size_t channel);

// Aufbau occupation of one channel of length n with x electrons (zero for a count that is not
// finite and positive), and the index of the highest touched orbital plus one when its
// fractional part exceeds one half.
struct AufbauOccupation {
  std::vector<double> occupations;
  std::uint64_t rounded_count = 0;
};
AufbauOccupation aufbau_occupations(std::size_t n, double x);
// Truncates or extends a per-spin list to `count` zero vectors of `length`.
void resize_vector_channels(std::vector<std::vector<double>>& channels, std::size_t count, std::size_t length);
// `count` zero three-index arrays of the given shape.
std::vector<Array3> alloc_state_work_arrays(std::size_t count, std::size_t d0, std::size_t d1, std::size_t d2);

// The storage rule of state arrays: a vector is contiguous with stride 1 or length at most 1; a
// matrix with its row-major strides, both strides 0 when a dimension is 0, or contiguous in some
// axis order (the faster axis of stride 1, the other of stride equal to the faster's length).
bool vector_is_contiguous(std::size_t length, std::ptrdiff_t stride);
bool matrix_is_contiguous(std::size_t d0, std::size_t d1, std::ptrdiff_t s0, std::ptrdiff_t s1);

}  // namespace zephra::tb
