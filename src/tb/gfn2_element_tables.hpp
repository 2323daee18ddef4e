// Layout of the built-in GFN2-xTB element rows (generated into gfn2_element_tables.cpp).
#pragma once

#include <array>

#include "zephra/tb/gfn2_data.hpp"

namespace zephra::tb::detail {

extern const std::array<Gfn2ElementData, 87> kGfn2Elements;

}  // namespace zephra::tb::detail
