// Structure-file module functions. Arguments and format names are checked here; reading and
// writing wait for the structure-file layer, which completes this file.
#include <cctype>

#include "classes.hpp"
#include "convert.hpp"
#include "py_atoms.hpp"
#include "zephra/support/format.hpp"

namespace zephra::py {

namespace {

std::string ascii_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Display name of a format name, or ValueError "invalid input: unknown structure format {}".
PyResult<std::string> parse_format(const std::string& name) {
  std::string lower = ascii_lower(name);
  for (const char* known : {"xyz", "extxyz", "poscar", "cif", "json", "traj"})
    if (lower == known) return lower;
  if (lower == "trajectory") return std::string("traj");
  return make_err(PyError(CalcError::invalid_input(fmt("unknown structure format {}", quote(lower)))));
}

PyError missing_layer(const char* function) {
  return PyError::not_implemented(fmt("{} needs the structure-file layer, which this build does not include yet", function));
}

PyResult<Unit> check_constraints_json(PyObject* obj) {
  if (!obj || obj == Py_None) return unit;
  auto texts = FromPy<std::vector<std::optional<std::string>>>::from(obj);
  if (!texts) return make_err(argument_error("constraints_json", std::move(texts).error()));
  return unit;
}

}  // namespace

PyResult<PyRef> py_read_structures(std::string, std::string format) {
  ZTRY(parse_format(format));
  return make_err(missing_layer("read_structures"));
}

PyResult<PyRef> py_write_structure(AtomsRead, std::string format) {
  ZTRY(parse_format(format));
  return make_err(missing_layer("write_structure"));
}

PyResult<PyRef> py_write_structures(PyObject* images, std::string format) {
  ZTRY(extract_atoms_images(images));
  ZTRY(parse_format(format));
  return make_err(missing_layer("write_structures"));
}

PyResult<PyRef> py_read_structures_from_path(std::string, std::string format) {
  ZTRY(parse_format(format));
  return make_err(missing_layer("read_structures_from_path"));
}

PyResult<PyRef> py_write_structures_to_path(std::string, PyObject* images, std::string format, std::optional<bool>,
                                            PyObject* constraints_json) {
  ZTRY(extract_atoms_images(images));
  ZTRY(check_constraints_json(constraints_json));
  ZTRY(parse_format(format));
  return make_err(missing_layer("write_structures_to_path"));
}

// Only the final path component matters: POSCAR/CONTCAR by name, everything else by extension.
PyResult<PyRef> py_sniff_format(std::string filename) {
  std::string_view path = filename;
  while (!path.empty()) {
    std::size_t slash = path.find_last_of('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == ".") {
      path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
      continue;
    }
    if (last == "..") return PyRef::none();
    std::string name = ascii_lower(std::string(last));
    if (name == "poscar" || name == "contcar") return make_str("poscar");
    std::size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return PyRef::none();
    std::string ext = name.substr(dot + 1);
    if (ext == "xyz") return make_str("xyz");
    if (ext == "extxyz" || ext == "exyz") return make_str("extxyz");
    if (ext == "poscar" || ext == "contcar" || ext == "vasp") return make_str("poscar");
    if (ext == "cif") return make_str("cif");
    if (ext == "json") return make_str("json");
    if (ext == "traj") return make_str("traj");
    return PyRef::none();
  }
  return PyRef::none();
}

}  // namespace zephra::py
