// Structure builders at the Python surface: named molecules, bulk crystals, fcc(111) slabs and
// adsorbates. Lengths are in Å here; the native builders store Bohr.
#include "classes.hpp"
#include "convert.hpp"
#include "py_atoms.hpp"
#include "zephra/core/builders.hpp"
#include "zephra/core/element.hpp"
#include "zephra/core/molecules.hpp"

namespace zephra::py {

PyResult<PyRef> py_build_molecule(std::string name) {
  MoleculeTemplate molecule = ZTRY(find_molecule(name));
  NativeAtoms atoms = ZTRY(molecule_from_template(molecule));
  std::vector<std::string> symbols;
  symbols.reserve(atoms.atom_count());
  for (std::uint8_t z : atoms.structure.atomic_numbers) symbols.emplace_back(symbol_of_atomic_number(z));
  return atoms_from_native(std::move(atoms), std::move(symbols));
}

PyResult<PyRef> py_molecule_names() { return list_of_str(list_molecule_names()); }

PyResult<PyRef> py_build_bulk(std::string symbol, std::optional<std::string> crystal, std::optional<double> a,
                              std::optional<double> covera, std::optional<double> u, PyObject* cell) {
  std::string cell_name = "primitive";
  if (cell) {
    auto c = text_from(cell);
    if (!c) return make_err(argument_error("cell", std::move(c).error()));
    cell_name = std::move(c).value();
  }
  std::optional<std::string_view> crystal_name;
  if (crystal) crystal_name = *crystal;
  BuiltAtoms built = ZTRY(build_bulk_crystal(symbol, crystal_name, a, covera, u, cell_name));
  return atoms_from_native(std::move(built.atoms), std::move(built.symbols));
}

PyResult<PyRef> py_build_fcc111(std::string symbol, double a, PyObject* size, double vacuum) {
  auto counts = extract_count_triple(size);
  if (!counts) return make_err(argument_error("size", std::move(counts).error()));
  auto [nx, ny, nlayers] = *counts;
  BuiltAtoms built = ZTRY(build_fcc111_slab(symbol, a, nx, ny, nlayers, vacuum));
  return atoms_from_native(std::move(built.atoms), std::move(built.symbols));
}

PyResult<Unit> py_add_adsorbate(AtomsWrite slab, AtomsRead adsorbate, double height_angstrom, PyObject* position_xy) {
  auto xy = extract_double_tuple(position_xy, 2);
  if (!xy) return make_err(argument_error("position_xy", std::move(xy).error()));
  ZTRY(attach_adsorbate(slab.native(), adsorbate.native(), height_angstrom, (*xy)[0], (*xy)[1]));
  slab.symbols().insert(slab.symbols().end(), adsorbate.symbols().begin(), adsorbate.symbols().end());
  return unit;
}

}  // namespace zephra::py
