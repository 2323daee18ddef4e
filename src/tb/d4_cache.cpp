#include "zephra/tb/d4_cache.hpp"

namespace zephra::tb {

void ensure_d4_cache_workspace(D4Cache& cache, std::size_t m, std::size_t n, std::size_t k) {
  const auto fit_matrix = [&cache](std::optional<linalg::Matrix>& a, std::size_t r, std::size_t c) {
    if (a && a->has_shape(r, c)) return;
    a = linalg::Matrix(r, c);
    cache.valid = false;
  };
  if (k == 1) {
    fit_matrix(cache.atom_pairs, n, n);
    fit_matrix(cache.reference_atoms, m, n);
    if (cache.reference_pairs) {
      cache.reference_pairs.reset();
      cache.valid = false;
    }
  } else {
    const std::array<std::size_t, 4> shape{m, n, m, n};
    if (!cache.reference_pairs || cache.reference_pairs->shape != shape) {
      cache.reference_pairs = Array4::zeros(shape);
      cache.count = 0;
      cache.atom_buffers_a.clear();
      cache.atom_buffers_b.clear();
      cache.valid = false;
    }
    if (cache.atom_pairs || cache.reference_atoms || cache.further) {
      cache.atom_pairs.reset();
      cache.reference_atoms.reset();
      cache.further.reset();
      cache.valid = false;
    }
  }
  auto& three = cache.reference_channels;
  if (!three || three->d0 != m || three->d1 != n || three->d2 != k) {
    three = Array3::zeros(m, n, k);
    cache.valid = false;
  }
  cache.channels = k;
}

}  // namespace zephra::tb
