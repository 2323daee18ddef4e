// The atomic structure model: elements, geometry records, periodic geometry, the native atoms
// record with its constraints and site arrays, chemical formulas and structure builders.
#pragma once

#include "zephra/core/atomic_structure.hpp"
#include "zephra/core/builders.hpp"
#include "zephra/core/chemical_formula.hpp"
#include "zephra/core/constraint.hpp"
#include "zephra/core/element.hpp"
#include "zephra/core/molecules.hpp"
#include "zephra/core/native_atoms.hpp"
#include "zephra/core/periodic_geometry.hpp"
#include "zephra/core/site_array.hpp"
#include "zephra/core/units.hpp"
#include "zephra/core/vec3.hpp"
