// Assembly of full AO matrices of overlap, dipole and traceless quadrupole moment integrals from
// shell-pair blocks, for the AO-integral derivative code. Blocks come from the caller's shell-pair
// integral routine; this layer adds them, and their transposes for off-diagonal pairs, into ten
// AO matrices (S, Dx, Dy, Dz, Qxx, Qxy, Qxz, Qyy, Qyz, Qzz).
#pragma once

#include <array>
#include <cstddef>
#include <functional>

#include "zephra/core/vec3.hpp"
#include "zephra/linalg/matrix.hpp"
#include "zephra/tb/tb_error.hpp"

namespace zephra::tb {

// Ten blocks, rows = functions of the first shell, columns = functions of the second.
using MultipoleBlocks = std::array<linalg::Matrix, 10>;
// Fills the blocks of one shell pair with the moment origin and the two scalar settings.
using MultipoleBlockProducer =
    std::function<TbStatus(std::size_t first_shell, std::size_t second_shell, const Vec3& origin, double a, double b,
                           MultipoleBlocks& blocks)>;

struct MultipoleScatterContext {
  MultipoleBlockProducer producer;
  std::size_t row_offset = 0, column_offset = 0;  // AO offsets of the first and second shell
  std::size_t rows = 0, columns = 0;              // AO counts of the first and second shell
  Vec3 shift{};                                   // origin of the shifted variant
  Vec3 origin{};                                  // origin of the plain variant
  double setting_a = 0.0, setting_b = 0.0;
  MultipoleBlocks blocks;
  std::array<linalg::Matrix, 10>* targets = nullptr;
};

// Adds the pair's blocks at (rows, columns) and, when the shells differ, the transposed blocks
// with their moment origin moved by the shift (the traceless-quadrupole origin shift). Refusals:
// a block or target matrix that does not cover the pair (InvalidInput naming it); the producer's
// own error.
TbStatus scatter_shifted_multipole_block(MultipoleScatterContext& context, std::size_t first_shell,
                                         std::size_t second_shell);
// The same with the transposed blocks unchanged; the producer gets a = 0.
TbStatus scatter_multipole_block(MultipoleScatterContext& context, std::size_t first_shell, std::size_t second_shell);

}  // namespace zephra::tb
