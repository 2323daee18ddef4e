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
#include "zephra/support/parse.hpp"
#include "zephra/support/text_scan.hpp"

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

constexpr std::string_view kJsonInfoPrefix = "_JSON ";

// "_JSON " and the JSON text of a list or dict, or nothing when json cannot encode it (the caller
// then falls back to the value's str()).
std::optional<std::string> structured_info_text(PyObject* value) {
  auto json = import_module("json");
  if (!json) return std::nullopt;
  auto text = call_method(json->get(), "dumps", {value});
  if (!text) {
    PyErr_Clear();
    return std::nullopt;
  }
  auto s = text_from(text->get());
  if (!s) return std::nullopt;
  return std::string(kJsonInfoPrefix) + *s;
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
  // Lists, tuples, dicts and arrays travel as ASE writes them: "_JSON " and their JSON text.
  if (PyList_Check(value) || PyTuple_Check(value) || PyDict_Check(value)) {
    if (auto text = structured_info_text(value)) return InfoValue(std::move(*text));
  } else if (PyObject_HasAttrString(value, "tolist") && PyObject_HasAttrString(value, "ndim")) {
    PyRef ndim = ZTRY(get_attr(value, "ndim"));
    if (ZTRY(int64_from(ndim.get())) > 0) {
      PyRef list = ZTRY(call_method(value, "tolist", {}));
      if (auto text = structured_info_text(list.get())) return InfoValue(std::move(*text));
    }
  }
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

// A list of numbers or flags as a NumPy array, as ASE returns it; anything else unchanged.
PyResult<PyRef> ase_array_if_numeric(PyRef v) {
  if (!PyList_Check(v.get()) || PyList_Size(v.get()) == 0) return v;
  for (Py_ssize_t i = 0; i < PyList_Size(v.get()); ++i) {
    PyObject* x = PyList_GetItem(v.get(), i);
    if (!(PyLong_Check(x) || PyFloat_Check(x))) return v;  // bool is an int subclass
  }
  PyRef np = ZTRY(numpy());
  return call_method(np.get(), "array", {v.get()});
}

// Texts read from a file: ASE's "_JSON " values become lists, dicts and arrays again, and a run
// of two or more numbers separated by spaces an array, as ASE reads them.
PyResult<PyRef> info_text_to_python(const std::string& s) {
  if (s.starts_with(kJsonInfoPrefix)) {
    PyRef json = ZTRY(import_module("json"));
    PyRef text = ZTRY(make_str(std::string_view(s).substr(kJsonInfoPrefix.size())));
    auto decoded = call_method(json.get(), "loads", {text.get()});
    if (decoded) return ase_array_if_numeric(std::move(*decoded));
    PyErr_Clear();
    return make_str(s);
  }
  std::vector<std::string_view> words = text::split_whitespace(s);
  if (words.size() < 2) return make_str(s);
  bool all_int = true;
  std::vector<double> reals;
  std::vector<std::int64_t> ints;
  for (std::string_view w : words) {
    auto i = parse_int<std::int64_t>(w);
    if (i) ints.push_back(*i);
    else all_int = false;
    auto r = parse_f64(w);
    if (!r || !std::isfinite(*r)) return make_str(s);
    reals.push_back(*r);
  }
  return all_int ? i64_vec_to_array(ints) : f64_vec_to_array1d(reals);
}

PyResult<PyRef> info_value_to_python(const InfoValue& v) {
  switch (v.index()) {
    case 0: return make_bool(std::get<bool>(v));
    case 1: return make_int(std::get<std::int64_t>(v));
    case 2: return make_float(std::get<double>(v));
    default: return info_text_to_python(std::get<std::string>(v));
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
  return std::string(kJsonInfoPrefix) + io::compact_json_text(v);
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
      default: {
        // Structured values go into the trajectory as JSON structure, as ASE stores them.
        const std::string& text = std::get<std::string>(value);
        if (text.starts_with(kJsonInfoPrefix)) {
          io::Json parsed = io::Json::parse(text.substr(kJsonInfoPrefix.size()), nullptr, false);
          if (!parsed.is_discarded()) {
            out[key] = std::move(parsed);
            break;
          }
        }
        out[key] = text;
      }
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
