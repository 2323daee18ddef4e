// Structure-file module functions: Python Atoms objects in and out of the structure texts and
// ASE trajectory files of the io library. Formats, readers and writers live there; this file
// converts arguments, atoms.info values and frames, and chooses exceptions.
#include <cmath>

#include "classes.hpp"
#include "convert.hpp"
#include "py_atoms.hpp"
#include "zephra/core/element.hpp"
#include "zephra/io/structure_io.hpp"
#include "zephra/io/trajectory.hpp"
#include "zephra/support/format.hpp"

namespace zephra::py {

namespace {

using io::InfoMap;
using io::InfoValue;
using io::StructureFormat;

PyResult<StructureFormat> parse_format(const std::string& name) {
  auto f = io::parse_structure_format(name);
  if (!f) return make_err(PyError(f.error()));
  return *f;
}

bool has_dummy(const std::vector<std::string>& symbols) {
  return std::find(symbols.begin(), symbols.end(), "X") != symbols.end();
}

PyError dummy_error(StructureFormat format) {
  return PyError::value_error(
      fmt("dummy atoms (X, atomic number 0) cannot be written as {}", io::structure_format_name(format)));
}

// One atoms.info value: bool, int, float and str as they are; other objects through their
// item() (NumPy scalars) when allowed, else through str(), which must give a single line.
PyResult<InfoValue> info_value_from_python(const std::string& key, PyObject* value, bool allow_item) {
  if (PyBool_Check(value)) return InfoValue(ZTRY(flag_from(value)));
  if (PyLong_Check(value)) {
    const long long v = PyLong_AsLongLong(value);
    if (v == -1 && PyErr_Occurred()) return make_err(PyError::fetch());
    return InfoValue(static_cast<std::int64_t>(v));
  }
  if (PyFloat_Check(value)) {
    const double v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) return make_err(PyError::fetch());
    return InfoValue(v);
  }
  if (PyUnicode_Check(value)) return InfoValue(ZTRY(text_from(value)));
  if (allow_item) {
    auto item = call_method(value, "item", {});
    if (item) return info_value_from_python(key, item->get(), false);
  }
  const std::string text = ZTRY(str_of(value));
  if (text.find_first_of("\r\n") != std::string::npos)
    return make_err(PyError::value_error(fmt("atoms.info[{}] is a {} whose text spans several lines, which an extxyz "
                                             "comment line cannot hold; store a scalar or a single-line string instead",
                                             quote(key), type_name(value))));
  return InfoValue(text);
}

// atoms.info as an ordered map. The items are copied out first, so that Python code run by the
// conversions (item(), str()) cannot disturb the walk.
PyResult<InfoMap> info_dict_to_map(PyObject* dict) {
  InfoMap map;
  PyRef items = ZTRY(owned(PyMapping_Items(dict)));
  const Py_ssize_t n = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GetItem(items.get(), i);
    PyObject* key = PyTuple_GetItem(pair, 0);
    PyObject* value = PyTuple_GetItem(pair, 1);
    if (!key || !value) return make_err(PyError::fetch());
    if (!PyUnicode_Check(key)) return make_err(PyError::type_error(fmt("atoms.info key {} is not a string", ZTRY(str_of(key)))));
    const std::string k = ZTRY(text_from(key));
    map.insert_or_assign(k, ZTRY(info_value_from_python(k, value, true)));
  }
  return map;
}

PyResult<PyRef> info_value_to_python(const InfoValue& v) {
  switch (v.index()) {
    case 0: return make_bool(std::get<bool>(v));
    case 1: return make_int(std::get<std::int64_t>(v));
    case 2: return make_float(std::get<double>(v));
    default: return make_str(std::get<std::string>(v));
  }
}

// A new Atoms from a frame, with its information in atoms.info in key order.
PyResult<PyRef> frame_to_atoms(NativeAtoms atoms, std::vector<std::string> symbols, const InfoMap& info) {
  PyRef obj = ZTRY(atoms_from_native(std::move(atoms), std::move(symbols)));
  if (info.empty()) return obj;
  PyRef dict = ZTRY(get_attr(obj.get(), "info"));
  for (const auto& [key, value] : info) {
    PyRef k = ZTRY(make_str(key));
    PyRef v = ZTRY(info_value_to_python(value));
    ZTRY(status(PyObject_SetItem(dict.get(), k.get(), v.get())));
  }
  return obj;
}

// Trajectory info values become the four info kinds; anything structured becomes its JSON text.
InfoValue info_from_json(const io::Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return static_cast<double>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return v.get<double>();
  if (v.is_string()) return v.get<std::string>();
  return io::compact_json_text(v);
}

io::Json info_to_json(const InfoMap& info) {
  io::Json out = io::Json::object();
  for (const auto& [key, value] : info) {
    switch (value.index()) {
      case 0: out[key] = std::get<bool>(value); break;
      case 1: out[key] = std::get<std::int64_t>(value); break;
      case 2: {
        const double d = std::get<double>(value);
        out[key] = std::isfinite(d) ? io::Json(d) : io::Json();
        break;
      }
      default: out[key] = std::get<std::string>(value);
    }
  }
  return out;
}

// Copies of every image (native record, symbols, info), each taken under its own borrow.
PyResult<std::vector<io::StructureFrame>> snapshot_images(const std::vector<PyRef>& images) {
  std::vector<io::StructureFrame> frames;
  frames.reserve(images.size());
  for (const PyRef& image : images) {
    NativeAtoms copy;
    std::vector<std::string> symbols;
    PyRef info;
    {
      AtomsRead a = ZTRY(borrow_atoms(image.get()));
      copy = a.native().clone();
      symbols = a.symbols();
      info = a.record->info;
    }
    InfoMap map = ZTRY(info_dict_to_map(info.get()));
    frames.push_back(io::StructureFrame{std::move(copy), std::move(symbols), std::move(map)});
  }
  return frames;
}

PyResult<std::string> frames_text(PyObject* images_obj, StructureFormat format) {
  std::vector<PyRef> images = ZTRY(extract_atoms_images(images_obj));
  std::vector<io::StructureFrame> frames = ZTRY(snapshot_images(images));
  auto text = io::write_frames_text(frames, format);
  if (!text) return make_err(PyError(text.error()));
  return std::move(*text);
}

PyResult<Unit> emit_warnings(const std::vector<std::string>& warnings) {
  for (const auto& w : warnings)
    if (PyErr_WarnEx(PyExc_UserWarning, w.c_str(), 1) < 0) return make_err(PyError::fetch());
  return unit;
}

std::vector<std::string> element_symbols(const NativeAtoms& atoms) {
  std::vector<std::string> s;
  s.reserve(atoms.atom_count());
  for (std::uint8_t z : atoms.structure.atomic_numbers) s.emplace_back(symbol_of_atomic_number(z));
  return s;
}

PyResult<io::TrajFrame> traj_frame_of(PyObject* image) {
  io::TrajFrame frame;
  PyRef info;
  {
    AtomsRead a = ZTRY(borrow_atoms(image));
    if (has_dummy(a.symbols())) return make_err(dummy_error(StructureFormat::Traj));
    frame.atoms = a.native().clone();
    info = a.record->info;
  }
  frame.info = info_to_json(ZTRY(info_dict_to_map(info.get())));
  return frame;
}

}  // namespace

PyResult<Unit> write_atoms_to_trajectory(io::TrajectoryFileWriter& writer, PyObject* atoms) {
  const io::TrajFrame frame = ZTRY(traj_frame_of(atoms));
  auto warnings = writer.write(std::span<const io::TrajFrame>(&frame, 1));
  if (!warnings) return make_err(PyError(warnings.error()));
  return emit_warnings(*warnings);
}

PyResult<PyRef> py_read_structures(std::string text, std::string format) {
  const StructureFormat f = ZTRY(parse_format(format));
  auto frames = io::read_frames_from_text(text, f);
  if (!frames) return make_err(PyError(frames.error()));
  PyRef list = ZTRY(owned(PyList_New(0)));
  for (auto& frame : *frames) {
    PyRef obj = ZTRY(frame_to_atoms(std::move(frame.atoms), std::move(frame.symbols), frame.info));
    ZTRY(status(PyList_Append(list.get(), obj.get())));
  }
  return list;
}

PyResult<PyRef> py_read_structures_from_path(std::string path, std::string format) {
  const StructureFormat f = ZTRY(parse_format(format));
  PyRef list = ZTRY(owned(PyList_New(0)));
  auto append_pair = [&](PyRef atoms, PyRef constraints) -> PyResult<Unit> {
    PyRef pair = ZTRY(owned(PyTuple_New(2)));
    PyTuple_SetItem(pair.get(), 0, atoms.release());
    PyTuple_SetItem(pair.get(), 1, constraints.release());
    return status(PyList_Append(list.get(), pair.get()));
  };
  if (f == StructureFormat::Traj) {
    auto bytes = io::read_file_bytes(path);
    if (!bytes) return make_err(PyError(bytes.error()));
    auto frames = io::read_trajectory(std::move(*bytes));
    if (!frames) return make_err(PyError(frames.error()));
    for (auto& frame : *frames) {
      InfoMap info;
      for (auto it = frame.info.begin(); it != frame.info.end(); ++it) info[it.key()] = info_from_json(*it);
      std::vector<std::string> symbols = element_symbols(frame.atoms);
      PyRef atoms = ZTRY(frame_to_atoms(std::move(frame.atoms), std::move(symbols), info));
      PyRef constraints = frame.constraints_json ? ZTRY(make_str(*frame.constraints_json)) : PyRef::none();
      ZTRY(append_pair(std::move(atoms), std::move(constraints)));
    }
    return list;
  }
  auto text = io::read_text_file(path);
  if (!text) return make_err(PyError(text.error()));
  auto frames = io::read_frames_from_text(*text, f);
  if (!frames) return make_err(PyError(frames.error()));
  for (auto& frame : *frames) {
    PyRef atoms = ZTRY(frame_to_atoms(std::move(frame.atoms), std::move(frame.symbols), frame.info));
    ZTRY(append_pair(std::move(atoms), PyRef::none()));
  }
  return list;
}

PyResult<PyRef> py_write_structure(AtomsRead atoms, std::string format) {
  const StructureFormat f = ZTRY(parse_format(format));
  const InfoMap info = ZTRY(info_dict_to_map(atoms.record->info.get()));
  const bool dummy = has_dummy(atoms.symbols());
  if (dummy && f != StructureFormat::Xyz && f != StructureFormat::Extxyz) return make_err(dummy_error(f));
  auto text = io::write_frame_text(atoms.native(), dummy ? &atoms.symbols() : nullptr, info, f);
  if (!text) return make_err(PyError(text.error()));
  return make_str(*text);
}

PyResult<PyRef> py_write_structures(PyObject* images, std::string format) {
  const StructureFormat f = ZTRY(parse_format(format));
  return make_str(ZTRY(frames_text(images, f)));
}

PyResult<PyRef> py_write_structures_to_path(std::string path, PyObject* images_obj, std::string format,
                                            std::optional<bool> append_opt, PyObject* constraints_obj) {
  std::vector<PyRef> images = ZTRY(extract_atoms_images(images_obj));
  std::vector<std::optional<std::string>> constraints;
  if (constraints_obj && constraints_obj != Py_None) {
    auto texts = FromPy<std::vector<std::optional<std::string>>>::from(constraints_obj);
    if (!texts) return make_err(argument_error("constraints_json", std::move(texts).error()));
    constraints = std::move(*texts);
  }
  const StructureFormat f = ZTRY(parse_format(format));
  const bool append = append_opt.value_or(false);
  if (f != StructureFormat::Traj) {
    std::vector<io::StructureFrame> frames = ZTRY(snapshot_images(images));
    auto r = io::write_structure_file(path, frames, f, append);
    if (!r) return make_err(PyError(r.error()));
    return PyRef::none();
  }
  if (!constraints.empty() && constraints.size() != images.size())
    return make_err(PyError::value_error(
        fmt("constraints_json has {} entries but there are {} images", constraints.size(), images.size())));
  std::vector<io::TrajFrame> frames;
  frames.reserve(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    frames.push_back(ZTRY(traj_frame_of(images[i].get())));
    if (i < constraints.size()) frames.back().constraints_json = constraints[i];
  }
  auto warnings = append ? io::append_trajectory_file(path, frames) : io::write_trajectory_file(path, frames);
  if (!warnings) return make_err(PyError(warnings.error()));
  ZTRY(emit_warnings(*warnings));
  return PyRef::none();
}

PyResult<PyRef> py_sniff_format(std::string filename) {
  const auto f = io::sniff_format(filename);
  if (!f) return PyRef::none();
  return make_str(io::structure_format_name(*f));
}

}  // namespace zephra::py
