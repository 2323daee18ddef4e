// Pieces the ECP matrix and the ECP gradient share.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "one_electron/shell_centers.hpp"
#include "zephra/qc/integrals/ecp.hpp"

namespace zephra::qc::detail {

// The first ECP whose atom is not below the number of centres, as its refusal.
std::optional<EcpError> check_ecp_atoms(std::span<const Ecp> ecps, std::size_t ncentres);
// Shell s with the given coefficients and degree, its centre taken relative to the ECP centre c.
EcpShellView ecp_view(const PositionedShell& s, std::span<const double> coefficients, std::size_t l,
                      const std::array<double, 3>& c);

}  // namespace zephra::qc::detail
