// Cartesian view of one shell pair's block of an AO matrix, so that derivative integrals over
// Cartesian Gaussians contract with it directly.
#include "zephra/qc/integrals/one_electron_derivatives.hpp"

namespace zephra::qc {

void cart_density_block(std::vector<double>& out, std::span<const double> matrix, std::size_t stride,
                        std::size_t row_offset, std::size_t col_offset, std::size_t l_row, bool spherical_row,
                        std::size_t l_col, bool spherical_col) {
  const std::size_t nr = ncart(l_row), nc = ncart(l_col);
  out.assign(nr * nc, 0.0);
  const std::size_t na = shell_ao_count(l_row, spherical_row);
  const std::size_t nb = shell_ao_count(l_col, spherical_col);
  const std::vector<double>* tr = spherical_row ? &cart2sph_table().at(l_row) : nullptr;
  const std::vector<double>* tc = spherical_col ? &cart2sph_table().at(l_col) : nullptr;
  for (std::size_t k = 0; k < na; ++k)
    for (std::size_t l = 0; l < nb; ++l) {
      const double d = matrix[(row_offset + k) * stride + col_offset + l];
      if (!tr && !tc) {
        out[k * nc + l] += d;
      } else if (!tc) {
        for (std::size_t w = 0; w < nr; ++w) {
          const double t = (*tr)[k * nr + w];
          if (t != 0.0) out[w * nc + l] += t * d;
        }
      } else if (!tr) {
        for (std::size_t v = 0; v < nc; ++v) out[k * nc + v] += d * (*tc)[l * nc + v];
      } else {
        for (std::size_t w = 0; w < nr; ++w) {
          const double t = (*tr)[k * nr + w];
          if (t == 0.0) continue;
          for (std::size_t v = 0; v < nc; ++v) out[w * nc + v] += t * d * (*tc)[l * nc + v];
        }
      }
    }
}

}  // namespace zephra::qc
