// Routing of structure texts to the format readers and writers.
#include <algorithm>
#include <cerrno>

#include "zephra/core/element.hpp"
#include "zephra/io/structure_io.hpp"
#include "zephra/io/trajectory.hpp"
#include "zephra/support/format.hpp"

namespace zephra::io {
namespace {

CalcError invalid(std::string m) { return CalcError::invalid_input(std::move(m)); }

constexpr std::string_view kTrajReadText =
    "traj is a binary format and cannot be read from a string; use io::read_with_format, io::read_all_from_reader or "
    "traj::read_frames";
constexpr std::string_view kTrajWriteText =
    "traj is a binary format and cannot be written to a string; use io::write, traj::write_frames or "
    "traj::write_frames_to_bytes";

CalcResult<void> write_one_structure(std::string& out, const NativeAtoms& atoms, StructureFormat format) {
  switch (format) {
    case StructureFormat::Xyz: write_xyz_frame(out, atoms.structure); return {};
    case StructureFormat::Poscar: return write_poscar(out, atoms.structure);
    case StructureFormat::Cif: return write_cif(out, atoms.structure);
    case StructureFormat::Json: return write_json_atoms(out, atoms, 0);
    case StructureFormat::Extxyz:
    case StructureFormat::Traj: break;
  }
  return make_err(invalid(std::string(kTrajWriteText)));
}

bool has_dummy(const StructureFrame& f) {
  for (const auto& s : f.symbols)
    if (s == "X") return true;
  return false;
}

}  // namespace

namespace {

CalcResult<std::vector<StructureFrame>> read_unchecked_frames(std::string_view text, StructureFormat format) {
  switch (format) {
    case StructureFormat::Xyz: return read_xyz_frames(text, false);
    case StructureFormat::Extxyz: return read_xyz_frames(text, true);
    case StructureFormat::Poscar:
    case StructureFormat::Cif: {
      auto atoms = format == StructureFormat::Poscar ? read_poscar(text) : read_cif(text);
      if (!atoms) return make_err(CalcError(std::move(atoms).error()));
      std::vector<NativeAtoms> one;
      one.push_back(std::move(*atoms));
      return frames_from_structures(std::move(one));
    }
    case StructureFormat::Json: return frames_from_structures(ZTRY(read_json_atoms(text)));
    case StructureFormat::Traj: break;
  }
  return make_err(invalid(std::string(kTrajReadText)));
}

}  // namespace

CalcResult<std::vector<StructureFrame>> read_frames_from_text(std::string_view text, StructureFormat format) {
  std::vector<StructureFrame> frames = ZTRY(read_unchecked_frames(text, format));
  for (const StructureFrame& f : frames) ZTRY_VOID(f.atoms.check_input_geometry());
  return frames;
}

std::vector<StructureFrame> frames_from_structures(std::vector<NativeAtoms> structures) {
  std::vector<StructureFrame> frames;
  frames.reserve(structures.size());
  for (auto& atoms : structures) {
    std::vector<std::string> symbols;
    symbols.reserve(atoms.atom_count());
    for (std::uint8_t z : atoms.structure.atomic_numbers) symbols.emplace_back(symbol_of_atomic_number(z));
    frames.push_back(StructureFrame{std::move(atoms), std::move(symbols), {}});
  }
  return frames;
}

CalcResult<void> check_symbol_override(const NativeAtoms& atoms, std::span<const std::string> symbols) {
  const auto& z = atoms.structure.atomic_numbers;
  if (symbols.size() != z.size())
    return make_err(invalid(fmt("symbol count {} does not match atom count {}", symbols.size(), z.size())));
  for (std::size_t i = 0; i < z.size(); ++i) {
    const std::string_view expected = symbol_of_atomic_number(z[i]);
    if (symbols[i] == expected || (symbols[i] == "X" && expected == "H")) continue;
    return make_err(invalid(fmt("symbol override at atom {} is {}, expected {} or X for an H placeholder", i, symbols[i], expected)));
  }
  return {};
}

namespace {

// Appends one frame to `out`; on failure `out` holds a partial frame that the caller drops.
CalcResult<void> append_frame_text(std::string& out, const NativeAtoms& atoms, const std::vector<std::string>* symbols,
                                   const InfoMap& info, StructureFormat format) {
  if (format == StructureFormat::Extxyz) {
    if (symbols) {
      ZTRY_VOID(check_symbol_override(atoms, *symbols));
      return write_extxyz_frame(out, atoms, *symbols, info);
    }
    std::vector<std::string> own;
    own.reserve(atoms.atom_count());
    for (std::uint8_t z : atoms.structure.atomic_numbers) own.emplace_back(symbol_of_atomic_number(z));
    return write_extxyz_frame(out, atoms, own, info);
  }
  if (format == StructureFormat::Traj) return make_err(invalid(std::string(kTrajWriteText)));
  if (symbols && format == StructureFormat::Xyz) {
    ZTRY_VOID(check_symbol_override(atoms, *symbols));
    write_xyz_frame_with_symbols(out, atoms.structure, *symbols);
    return {};
  }
  return write_one_structure(out, atoms, format);
}

}  // namespace

CalcResult<std::string> write_frame_text(const NativeAtoms& atoms, const std::vector<std::string>* symbols,
                                         const InfoMap& info, StructureFormat format) {
  std::string out;
  ZTRY_VOID(append_frame_text(out, atoms, symbols, info, format));
  return out;
}

CalcResult<std::string> write_frames_text(std::span<const StructureFrame> frames, StructureFormat format) {
  bool dummy = false;
  for (const auto& f : frames) dummy = dummy || has_dummy(f);
  std::string out;
  if (format == StructureFormat::Xyz || format == StructureFormat::Extxyz) {
    for (std::size_t k = 0; k < frames.size(); ++k) {
      const StructureFrame& f = frames[k];
      ZTRY_VOID(append_frame_text(out, f.atoms, dummy ? &f.symbols : nullptr, f.info, format));
      // Size the whole text from the first frame, so that it grows without repeated copies.
      if (k == 0 && frames.size() > 1) {
        std::size_t atoms_total = 0;
        for (const auto& g : frames) atoms_total += g.atoms.atom_count();
        const double per_atom = static_cast<double>(out.size()) / static_cast<double>(std::max<std::size_t>(f.atoms.atom_count(), 1));
        out.reserve(static_cast<std::size_t>(per_atom * 1.05 * static_cast<double>(atoms_total)) + 256 * frames.size());
      }
    }
    return out;
  }
  if (dummy)
    return make_err(CalcError::message(fmt("dummy atoms (X, atomic number 0) cannot be written as {}", structure_format_name(format))));
  if (format == StructureFormat::Traj) return make_err(invalid(std::string(kTrajWriteText)));
  if (format == StructureFormat::Poscar || format == StructureFormat::Cif) {
    if (frames.size() != 1)
      return make_err(invalid(fmt("{} supports exactly one frame, got {}", structure_format_name(format), frames.size())));
    ZTRY_VOID(write_one_structure(out, frames[0].atoms, format));
    return out;
  }
  // JSON: one array of records, each one level deeper.
  if (frames.empty()) return std::string("[]");
  out = "[";
  for (std::size_t k = 0; k < frames.size(); ++k) {
    out += k ? ",\n  " : "\n  ";
    ZTRY_VOID(write_json_atoms(out, frames[k].atoms, 1));
  }
  out += "\n]";
  return out;
}

namespace {

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The JSON text of `existing` (one record or an array of them) with the records of `added` (an
// array as write_frames_text gives it) joined at the end. The existing text is kept byte for
// byte up to its closing bracket.
CalcResult<std::string> json_with_records_added(const std::string& existing, std::string_view added) {
  if (auto ok = read_json_atoms(existing); !ok)
    return make_err(invalid(fmt("cannot append to a JSON file that does not read as atoms: {}", ok.error().display())));
  std::string_view body = trim_right(added);
  if (body.size() < 2 || body.front() != '[' || body.back() != ']') return make_err(invalid("JSON records must form an array"));
  body = trim_right(body.substr(1, body.size() - 2));
  std::string_view old = trim_right(existing);
  if (body.empty()) return std::string(old);
  std::string out;
  if (old.back() == ']') {
    old = trim_right(old.substr(0, old.size() - 1));
    out = std::string(old) + (old.back() == '[' ? "" : ",");
  } else {
    out = "[\n" + std::string(old) + ",";
  }
  out += body;
  out += "\n]";
  return out;
}

}  // namespace

CalcResult<void> write_structure_file(const std::string& path, std::span<const StructureFrame> frames,
                                      StructureFormat format, bool append) {
  if (append && (format == StructureFormat::Poscar || format == StructureFormat::Cif))
    return make_err(invalid(fmt("cannot append to a {} file: the format holds one structure", structure_format_name(format))));
  std::string text = ZTRY(write_frames_text(frames, format));
  if (append && format == StructureFormat::Json) {
    auto bytes = read_file_bytes(path);
    const auto* io_error = bytes ? nullptr : bytes.error().get_if<CalcError::Io>();
    if (!bytes && !(io_error && io_error->os_code == ENOENT))
      return make_err(CalcError::message(fmt("cannot read {}: {}", path, bytes.error().display())));
    if (bytes && !trim_right(*bytes).empty()) {
      if (frames.empty()) return {};
      text = ZTRY(json_with_records_added(*bytes, text));
    }
    append = false;
  }
  return write_text_file(path, text, append);
}

}  // namespace zephra::io
