#include "zephra/settings/dft_u.hpp"

#include <cmath>

#include "zephra/support/format.hpp"

namespace zephra {

Result<void, std::string> validate_dft_u(const DftU& map) {
  if (map.empty()) return make_err(std::string("dft_u must name at least one element, as {\"Fe\": {\"3d\": 4.0}}"));
  for (const auto& [element, shells] : map) {
    if (shells.empty())
      return make_err(fmt("dft_u[{}] must name at least one shell, as {{\"3d\": 4.0}}", quote(element)));
    for (const auto& [shell, u] : shells)
      if (!std::isfinite(u)) return make_err(fmt("dft_u[{}][{}] must be finite, got {}", quote(element), quote(shell), u));
  }
  return {};
}

}  // namespace zephra
