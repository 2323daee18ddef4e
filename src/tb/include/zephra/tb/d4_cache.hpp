// The per-structure work arrays of the D4 dispersion update, sized before each update: with one
// charge channel (k = 1) an n x n and an m x n pair matrix, otherwise an (m, n, m, n) array with
// its per-atom buffers; in both modes an (m, n, k) array. m references, n atoms.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "zephra/linalg/matrix.hpp"
#include "zephra/tb/electronic_state.hpp"

namespace zephra::tb {

struct Array4 {
  std::array<std::size_t, 4> shape{};
  std::vector<double> data;
  static Array4 zeros(std::array<std::size_t, 4> s) { return {s, std::vector<double>(s[0] * s[1] * s[2] * s[3], 0.0)}; }
};

struct D4Cache {
  std::optional<linalg::Matrix> atom_pairs;       // n x n (k = 1)
  std::optional<linalg::Matrix> reference_atoms;  // m x n (k = 1)
  std::optional<Array4> reference_pairs;          // (m, n, m, n) (k != 1)
  std::optional<Array3> reference_channels;       // (m, n, k)
  std::optional<std::vector<double>> further;     // released in the k != 1 mode
  std::size_t count = 0;
  std::vector<std::vector<double>> atom_buffers_a, atom_buffers_b;
  std::size_t channels = 0;
  bool valid = false;
};

// Keeps every array whose shape already fits and replaces the others by zeros; any replacement
// clears `valid`, so the next update recomputes the contents.
void ensure_d4_cache_workspace(D4Cache& cache, std::size_t m, std::size_t n, std::size_t k);

}  // namespace zephra::tb
