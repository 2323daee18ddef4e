#include "zephra/tb/ao_multipole_scatter.hpp"

#include "zephra/support/format.hpp"

namespace zephra::tb {
namespace {

TbStatus scatter(MultipoleScatterContext& c, std::size_t first, std::size_t second, bool shifted) {
  ZTRY_VOID(c.producer(first, second, shifted ? c.shift : c.origin, shifted ? c.setting_a : 0.0, c.setting_b,
                       c.blocks));
  if (!c.targets) return make_err(TbError::internal("multipole scatter has no target matrices"));
  for (std::size_t k = 0; k < 10; ++k) {
    if (c.blocks[k].rows < c.rows || c.blocks[k].cols < c.columns)
      return tb_invalid(fmt("multipole scatter block {} does not cover the shell pair", k));
    const linalg::Matrix& t = (*c.targets)[k];
    const std::size_t hi = std::max(c.row_offset + c.rows, c.column_offset + c.columns);
    if (t.rows < hi || t.cols < hi) return tb_invalid(fmt("multipole scatter target {} does not cover the shell pair", k));
  }
  auto& m = *c.targets;
  const Vec3 r = c.shift;
  for (std::size_t i = 0; i < c.columns; ++i)
    for (std::size_t j = 0; j < c.rows; ++j) {
      const std::size_t d = c.row_offset + j, e = c.column_offset + i;
      std::array<double, 10> v{};
      for (std::size_t k = 0; k < 10; ++k) {
        v[k] = c.blocks[k](j, i);
        m[k](d, e) += v[k];
      }
      if (first == second) continue;
      if (!shifted) {
        for (std::size_t k = 0; k < 10; ++k) m[k](e, d) += v[k];
        continue;
      }
      // Moments about the other centre: D' = D + s R, and the traceless quadrupole
      // Q' = Q + 3/2 (D R + R D + s R R) - 1/2 tr(...) I.
      const double s = v[0], dx = v[1], dy = v[2], dz = v[3];
      const double u = dx * (2.0 * r[0]) + s * r[0] * r[0];
      const double w_y = dy * (2.0 * r[1]) + s * r[1] * r[1];
      const double w_z = dz * (2.0 * r[2]) + s * r[2] * r[2];
      const double x = (u + w_y + w_z) * 0.5;
      m[0](e, d) += s;
      m[1](e, d) += dx + s * r[0];
      m[2](e, d) += dy + s * r[1];
      m[3](e, d) += dz + s * r[2];
      m[4](e, d) += v[4] + 1.5 * u - x;
      m[5](e, d) += v[5] + 1.5 * (dy * r[0] + dx * r[1] + s * r[0] * r[1]);
      m[6](e, d) += v[6] + 1.5 * (dz * r[0] + dx * r[2] + s * r[0] * r[2]);
      m[7](e, d) += v[7] + 1.5 * w_y - x;
      m[8](e, d) += v[8] + 1.5 * (dz * r[1] + dy * r[2] + s * r[1] * r[2]);
      m[9](e, d) += v[9] + 1.5 * w_z - x;
    }
  return {};
}

}  // namespace

TbStatus scatter_shifted_multipole_block(MultipoleScatterContext& context, std::size_t first_shell,
                                         std::size_t second_shell) {
  return scatter(context, first_shell, second_shell, true);
}

TbStatus scatter_multipole_block(MultipoleScatterContext& context, std::size_t first_shell, std::size_t second_shell) {
  return scatter(context, first_shell, second_shell, false);
}

}  // namespace zephra::tb
