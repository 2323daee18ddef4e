// Grid response: the Becke-partitioned weights of every atom's grid and their derivatives with
// respect to every nuclear position, for analytic nuclear gradients on a Becke grid. The points
// of an atom's grid move with that atom; the partition weights change when any atom moves.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "zephra/qc/xc/grids.hpp"

namespace zephra::qc {

// The grid of one atom with its partitioned weights and their nuclear derivatives.
struct AtomGridResponse {
  std::vector<double> weights;  // ngrid partitioned weights w
  GridArray coords;             // ngrid x 3 absolute positions (Bohr), in atom-grid order
  std::vector<double> weight1;  // natm x 3 x ngrid: dw[g] / dR[X][c] at [(X * 3 + c) * ngrid + g]
  std::size_t atom = 0;         // owner of the grid
};

struct BeckeWeightDerivatives {
  std::vector<double> weights;
  std::vector<double> weight1;  // natm x 3 x ngrid
};

// The partitioned weights of points owned by atom `owner` (which they move with) and their
// derivatives with respect to all centres. `coords` holds ngrid rows of at least three columns
// (absolute positions), `quadrature_weights` at least ngrid values; `adjust` is the natm x natm
// size-adjustment matrix or empty for the plain Becke cells; inputs outside these bounds are
// refused as invalid input. Work arrays are per chunk of points, so memory stays at
// natm x 3 x ngrid for the result.
GridResult<BeckeWeightDerivatives> becke_weight_derivatives(std::span<const std::array<double, 3>> centres,
                                                            const GridArray& coords,
                                                            std::span<const double> quadrature_weights,
                                                            std::size_t owner, std::span<const double> adjust);

// Builds each atom's grid with the settings of `grids` and hands the atoms' records to `visit`
// one at a time, in atom order; an error from `visit` stops the walk and is returned. This is
// the primary form: memory holds one atom's natm x 3 x ngrid derivatives at a time.
GridResult<Unit> for_each_becke_grid_response(std::span<const QcAtom> atoms, const Grids& grids,
                                              const std::function<GridResult<Unit>(AtomGridResponse&&)>& visit);

// All records at once (memory natm^2 x 3 x points per atom); built on the visitor.
GridResult<std::vector<AtomGridResponse>> becke_grid_response(std::span<const QcAtom> atoms, const Grids& grids);

}  // namespace zephra::qc
